// Step 2 of the setup wizard: scan a network range (the server's guess
// filled in) or add one device by hand with a ping monitor and its rule.
import { FormError } from '../components/FormParts.jsx';
import Labeled from '../components/Labeled.jsx';
import { DeviceTypeSelect } from '../devices/DeviceSelect.jsx';
import { Nav } from './WizardParts.jsx';

export default function FindStep({ wizard }) {
  const { w, update, go, busy, error, setError, network, setNetwork, guess, community, setCommunity, device, setDevice, scan, addDevice } =
    wizard;
  return (
    <div className="panel form-stack">
      <h2>Find devices</h2>
      <p className="muted">Scan your network to fingerprint everything at once, or add a single device by hand.</p>
      <div className="tabs" role="tablist">
        {[
          ['scan', 'Scan a network'],
          ['manual', 'Add one device'],
        ].map(([mode, label]) => (
          <button
            key={mode}
            type="button"
            role="tab"
            aria-selected={w.findMode === mode}
            className={`tab${w.findMode === mode ? ' tab-active' : ''}`}
            onClick={() => {
              setError('');
              update({ findMode: mode });
            }}
          >
            {label}
          </button>
        ))}
      </div>
      {w.findMode === 'scan' ? (
        <form className="form-stack" onSubmit={scan} noValidate>
          <Labeled
            label="Network range (CIDR)"
            help="The block of addresses to sweep — for example 192.168.1.0/24 covers 192.168.1.1–254."
          >
            <input value={network} onChange={(e) => setNetwork(e.target.value)} placeholder="192.168.1.0/24" />
          </Labeled>
          {guess && (
            <p className="muted">
              We guessed <code>{guess}</code> from this server’s own network interface — change it if your devices live
              elsewhere.
            </p>
          )}
          <Labeled label="SNMP community" help="The read community string for SNMP-capable gear. Usually “public”.">
            <input value={community} onChange={(e) => setCommunity(e.target.value)} />
          </Labeled>
          {busy && <p className="muted" role="status">Scanning {network.trim()}…</p>}
          <FormError text={error} />
          <Nav onBack={() => go(1)} forward={busy ? 'Scanning…' : 'Scan network'} disabled={busy || !network.trim()} />
        </form>
      ) : (
        <form className="form-stack" onSubmit={addDevice} noValidate>
          <Labeled label="Device name">
            <input value={device.name} onChange={(e) => setDevice((d) => ({ ...d, name: e.target.value }))} />
          </Labeled>
          <Labeled label="Address" help="Hostname or IP address.">
            <input value={device.address} onChange={(e) => setDevice((d) => ({ ...d, address: e.target.value }))} />
          </Labeled>
          <Labeled label="Type">
            <DeviceTypeSelect value={device.type} onChange={(type) => setDevice((d) => ({ ...d, type }))} noneLabel="—" />
          </Labeled>
          <p className="muted">We’ll add a Ping monitor with a default alert rule so it’s watched from the moment it’s added.</p>
          <FormError text={error} />
          <Nav onBack={() => go(1)} forward="Add this device" disabled={busy || !device.name.trim() || !device.address.trim()} />
        </form>
      )}
    </div>
  );
}
