import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import DataTable from './DataTable.jsx';
import SearchableSelect from './SearchableSelect.jsx';
import SensorStatus, { sensorStatusKind } from './SensorStatus.jsx';

afterEach(cleanup);

describe('sensor status badge', () => {
  it('maps status and message to a kind and a reason', () => {
    const cases = [
      ['ok', '', 'Up', ''],
      ['UP', 'all fine', 'Up', ''],
      ['warn', 'slow', 'Warning', 'slow'],
      ['warning', '', 'Warning', ''],
      ['crit', '', 'Down', 'check failing'],
      ['down', 'host gone', 'Down', 'host gone'],
      ['error', '', 'Down', 'check failing'],
      ['paused', 'whatever', 'Paused', ''],
      ['unknown', '  connection REFUSED ', 'Failing', 'connection REFUSED'],
      ['', 'dial tcp: no route to host', 'Failing', 'dial tcp: no route to host'],
      ['unknown', 'pushsensor: awaiting external push', 'Unknown', 'pushsensor: awaiting external push'],
      ['unknown', '   ', 'No data yet', 'No data yet — waiting for the first check'],
      [undefined, undefined, 'No data yet', 'No data yet — waiting for the first check'],
    ];
    for (const [status, message, label, reason] of cases) {
      expect(sensorStatusKind(status, message), `${status}/${message}`).toMatchObject({ label, reason });
    }
  });

  it('shows the reason after the label and names both in the title', () => {
    render(<SensorStatus status="crit" message="" />);
    const badge = screen.getByTitle('Down: check failing');
    expect(badge.textContent).toBe('Down— check failing');
    cleanup();
    render(<SensorStatus status="crit" message="" showReason={false} />);
    expect(screen.getByTitle('Down: check failing').textContent).toBe('Down');
  });
});

describe('data table', () => {
  const rows = [
    { id: 1, name: 'core-sw', addr: '10.0.0.2' },
    { id: 2, name: 'Edge', addr: '10.0.0.10' },
    { id: 3, name: 'backup', addr: '192.168.1.5' },
  ];
  const columns = [
    { key: 'name', header: 'Name', sortValue: (r) => r.name, render: (r) => r.name },
    { key: 'addr', header: 'Address', sortValue: (r) => r.addr, render: (r) => r.addr },
    { key: 'act', header: 'Actions', render: () => 'edit' },
  ];
  const names = () =>
    screen
      .getAllByRole('row')
      .slice(1)
      .map((r) => within(r).getAllByRole('cell')[0].textContent);

  it('sorts ascending, then descending on a header click', () => {
    render(<DataTable columns={columns} rows={rows} />);
    fireEvent.click(screen.getByRole('button', { name: 'Name' }));
    expect(names()).toEqual(['backup', 'core-sw', 'Edge']);
    expect(screen.getByRole('columnheader', { name: /Name/ }).getAttribute('aria-sort')).toBe('ascending');
    fireEvent.click(screen.getByRole('button', { name: /Name/ }));
    expect(names()).toEqual(['Edge', 'core-sw', 'backup']);
    fireEvent.click(screen.getByRole('button', { name: 'Address' }));
    expect(names()).toEqual(['core-sw', 'Edge', 'backup']);
  });

  it('filters on the sortable columns, ignoring case, and says when nothing is left', () => {
    const { rerender } = render(<DataTable columns={columns} rows={rows} filter="EDGE" />);
    expect(names()).toEqual(['Edge']);
    rerender(<DataTable columns={columns} rows={rows} filter="192.168" />);
    expect(names()).toEqual(['backup']);
    rerender(<DataTable columns={columns} rows={rows} filter="edit" emptyText="No devices match this view." />);
    expect(screen.getByText('No devices match this view.')).toBeTruthy();
    rerender(<DataTable columns={columns} rows={[]} />);
    expect(screen.getByText('No data.')).toBeTruthy();
  });

  it('pages the rows', () => {
    render(<DataTable columns={columns} rows={rows} pageSize={2} />);
    expect(names()).toEqual(['core-sw', 'Edge']);
    expect(screen.getByText('1 / 2')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    expect(names()).toEqual(['backup']);
    expect(screen.getByRole('button', { name: 'Next' }).disabled).toBe(true);
    cleanup();
    render(<DataTable columns={columns} rows={rows} pageSize={3} />);
    expect(screen.queryByRole('button', { name: 'Prev' })).toBeNull();
  });
});

describe('searchable select', () => {
  const options = [
    { value: '', label: 'No dependency' },
    { value: 's1', label: 'core / ping' },
    { value: 's2', label: 'edge / HTTP' },
  ];

  function Harness() {
    const [value, setValue] = useState('s1');
    return (
      <>
        <SearchableSelect options={options} value={value} onChange={setValue} ariaLabel="Depends on" />
        <output data-testid="value">{value}</output>
        <button type="button">elsewhere</button>
      </>
    );
  }

  it('filters by typing, moves with the arrow keys and picks with Enter', () => {
    render(<Harness />);
    const box = screen.getByRole('combobox', { name: 'Depends on' });
    expect(box.value).toBe('core / ping');
    fireEvent.focus(box);
    fireEvent.change(box, { target: { value: 'N' } });
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['No dependency', 'core / ping']);
    fireEvent.keyDown(box, { key: 'ArrowDown' });
    fireEvent.keyDown(box, { key: 'ArrowDown' });
    fireEvent.keyDown(box, { key: 'ArrowUp' });
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(screen.getByTestId('value').textContent).toBe('');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(box.value).toBe('No dependency');
  });

  it('says when nothing matches and closes on Escape or a click outside', () => {
    render(<Harness />);
    const box = screen.getByRole('combobox', { name: 'Depends on' });
    fireEvent.focus(box);
    fireEvent.change(box, { target: { value: 'zzz' } });
    expect(within(screen.getByRole('listbox')).getByText('No matches')).toBeTruthy();
    fireEvent.keyDown(box, { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    fireEvent.click(box);
    expect(screen.getByRole('listbox')).toBeTruthy();
    fireEvent.mouseDown(screen.getByRole('button', { name: 'elsewhere' }));
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(screen.getByTestId('value').textContent).toBe('s1');
  });
});
