// Step 3 of the setup wizard: after a scan, choose the found devices to
// adopt into the site, with monitors made from what each one answered;
// after a device added by hand, what was created.
import { FormError } from '../components/FormParts.jsx';
import FoundTable from '../discovery/FoundTable.jsx';
import { Nav } from './WizardParts.jsx';

export default function AdoptStep({ wizard }) {
  const { w, go, busy, error, found, selected, setSelected, createSensors, setCreateSensors, adopt } = wizard;
  if (w.findMode === 'manual' && w.adopt) {
    return (
      <div className="panel form-stack">
        <h2>Adopt & monitor</h2>
        <p>Your device is being watched.</p>
        <p>
          {w.adopt.devices} device and {w.adopt.monitors} monitor created, with a default alert rule.
        </p>
        <Nav onBack={() => go(2)} forward="Next: get notified" onForward={() => go(4)} />
      </div>
    );
  }
  return (
    <form className="panel form-stack" onSubmit={adopt} noValidate>
      <h2>Adopt & monitor</h2>
      <p className="muted">
        Adopting a device turns it into a live monitor. We auto-create the right sensors from what each device answered —
        Ping always, HTTP/SSL if it serves web, SNMP if it replied.
      </p>
      {found.length === 0 ? (
        <p>The scan found no devices. Go back and try a different range, or add one by hand.</p>
      ) : (
        <>
          <label className="check">
            <input type="checkbox" checked={createSensors} onChange={(e) => setCreateSensors(e.target.checked)} />
            <span>
              <strong>Create monitors automatically</strong> — recommended. Each adopted device gets sensors and default
              alert rules so nothing is left un-monitored.
            </span>
          </label>
          <FoundTable devices={found} selected={selected} onChange={setSelected} columns={['ip', 'type', 'services']} headers={{ type: 'Type' }} />
        </>
      )}
      <FormError text={error} />
      <Nav onBack={() => go(2)} forward={found.length ? `Adopt & monitor (${selected.length})` : null} disabled={busy} />
    </form>
  );
}
