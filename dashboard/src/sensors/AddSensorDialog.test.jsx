import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { endApp, resetApp, serveRoutes } from '../test/app.jsx';
import AddSensorDialog from './AddSensorDialog.jsx';

let saved;
let closed;
beforeEach(() => {
  resetApp();
  saved = vi.fn();
  closed = vi.fn();
});
afterEach(endApp);

const open = (address = '10.0.0.5') =>
  render(<AddSensorDialog deviceId="d1" address={address} onSaved={saved} onClose={closed} />);
const click = (name) => fireEvent.click(screen.getByRole('button', { name }));
const pick = (name) => fireEvent.click(screen.getByRole('radio', { name }));
const type = (label, value) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const posts = (server, path) => server.calls.filter((c) => c.method === 'POST' && c.path === path).map((c) => c.body);

// Sensor creates answered by `answers` in turn ([status, body]), rules and
// deletes accepted.
function serveCreates(answers) {
  let n = 0;
  return serveRoutes({
    'POST /api/v2/devices/d1/sensors': () => answers[n++] ?? [201, { id: `s${n}` }],
    'POST /api/v2/alert-rules': [201, { id: 'r' }],
    'DELETE /api/v2/sensors/s1': [200, {}],
    'DELETE /api/v2/sensors/s2': [200, {}],
    'PUT /api/v2/sensors/s1/node': [200, {}],
  });
}

describe('bundle step', () => {
  it('creates each ticked sensor with its rules, one after another', async () => {
    const server = serveCreates([]);
    open();
    click(/Windows server/);
    expect(screen.getByText('Windows server — confirm sensors')).toBeTruthy();
    expect(screen.getByText(/· 2 rules/)).toBeTruthy();
    fireEvent.click(screen.getByRole('checkbox', { name: /Uptime/ }));
    type('Username', 'Administrator');
    click('Create 4 sensors');
    await waitFor(() => expect(saved).toHaveBeenCalled());
    const sensors = posts(server, '/api/v2/devices/d1/sensors');
    expect(sensors.map((s) => s.name)).toEqual(['CPU load', 'Memory used', 'Disk C: used', 'System event-log errors']);
    expect(sensors[0]).toEqual({ name: 'CPU load', sensor_type: 'winrm', interval: '60s', config: { params: { command: 'cpu', username: 'Administrator' } } });
    expect(posts(server, '/api/v2/alert-rules')).toEqual([
      { sensor_id: 's1', condition: 'gt', threshold: 90, severity: 'warning' },
      { sensor_id: 's1', condition: 'gt', threshold: 95, severity: 'error' },
      { sensor_id: 's2', condition: 'gt', threshold: 90, severity: 'warning' },
      { sensor_id: 's3', condition: 'gt', threshold: 90, severity: 'warning' },
      { sensor_id: 's4', condition: 'gt', threshold: 0, severity: 'warning' },
    ]);
  });

  it('rolls back the sensors of a failed run and says why', async () => {
    const cases = [
      [[[201, { id: 's1' }], [500, { error: 'database unavailable' }]], 'database unavailable — no sensors were created (rolled back). Please try again.', ['s1']],
      [[[201, { id: 's1' }], [201, { id: 's2' }], [409, { error: 'duplicate' }]], 'A sensor like that already exists on this device. — no sensors were created (rolled back). Please try again.', ['s1', 's2']],
      [[[409, { error: 'duplicate' }]], 'A sensor like that already exists on this device.', []],
    ];
    for (const [answers, text, deleted] of cases) {
      const server = serveCreates(answers);
      const view = open();
      click(/Web server/);
      click('Create 3 sensors');
      expect((await screen.findByRole('alert')).textContent).toBe(text);
      const gone = server.calls.filter((c) => c.method === 'DELETE').map((c) => c.path.split('/').pop());
      expect(gone.sort()).toEqual(deleted);
      expect(saved).not.toHaveBeenCalled();
      view.unmount();
    }
  });

  it('asks for at least one sensor', () => {
    serveCreates([]);
    open();
    click(/Database/);
    for (const box of screen.getAllByRole('checkbox')) fireEvent.click(box);
    expect(screen.getByRole('alert').textContent).toBe('Select at least one sensor to create.');
    expect(screen.getByRole('button', { name: 'Create 0 sensors' }).disabled).toBe(true);
  });
});

describe('hand-configured flow', () => {
  it('creates the sensor, then its thresholds, then pins it to the probe', async () => {
    const server = serveCreates([]);
    open();
    click(/Custom/);
    expect(screen.getByText('Step 1 of 3')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Next' }).disabled).toBe(true);
    pick(/SNMP/);
    click('Next');
    type('OID', '1.3.6.1.2.1.1.5.0');
    click('Next');
    click('Create Sensor');
    expect(screen.getByRole('alert').textContent).toBe('Name is required.');
    type('Sensor Name', 'sysName');
    click('Add threshold');
    click('Add threshold');
    type('Condition 2', 'eq');
    expect(screen.getByText(/Exact-equals rarely fires on a measured value like value/)).toBeTruthy();
    type('Threshold 2', '12');
    type('Threshold 1', 'x');
    fireEvent.click(screen.getByRole('button', { name: 'Remove threshold 1' }));
    type('Run check from (optional)', '6f1c0a52-8d57-4bb0-9c2a-7f1e2d3c4b5a');
    click('Create Sensor');
    await waitFor(() => expect(saved).toHaveBeenCalled());
    expect(posts(server, '/api/v2/devices/d1/sensors')).toEqual([
      {
        name: 'sysName',
        sensor_type: 'snmp',
        interval: '60s',
        config: { params: { oid: '1.3.6.1.2.1.1.5.0' } },
        sensor_node_id: '6f1c0a52-8d57-4bb0-9c2a-7f1e2d3c4b5a',
      },
    ]);
    expect(posts(server, '/api/v2/alert-rules')).toEqual([{ sensor_id: 's1', condition: 'eq', threshold: 12, severity: 'warning' }]);
    const pin = server.calls.find((c) => c.method === 'PUT');
    expect(pin).toMatchObject({ path: '/api/v2/sensors/s1/node', body: { node_id: '6f1c0a52-8d57-4bb0-9c2a-7f1e2d3c4b5a' } });
  });

  it('shows a push sensor token once and reports saved on Done', async () => {
    serveCreates([[201, { id: 's1', push_ingest_token: 'tok-123', push_url: 'http://c/api/push/s1' }]]);
    open();
    click(/Custom/);
    pick(/Push Sensor/);
    click('Next');
    click('Next');
    type('Sensor Name', 'batch');
    click('Create Sensor');
    expect(await screen.findByText('Push sensor created — save this token now')).toBeTruthy();
    expect(screen.getByText('tok-123')).toBeTruthy();
    expect(screen.getByText('http://c/api/push/s1')).toBeTruthy();
    expect(saved).not.toHaveBeenCalled();
    click('Done');
    expect(saved).toHaveBeenCalledTimes(1);
  });

  it('shows the server refusal and keeps what was created', async () => {
    const server = serveCreates([[400, { error: 'httpjson config: url is required' }]]);
    open();
    click(/Custom/);
    pick(/HTTP JSON/);
    click('Next');
    click('Next');
    type('Sensor Name', 'api');
    click('Create Sensor');
    expect((await screen.findByRole('alert')).textContent).toBe('httpjson config: url is required');
    expect(server.calls.some((c) => c.method === 'DELETE')).toBe(false);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(closed).toHaveBeenCalled();
  });
});
