// Step 5 of the setup wizard: send a test alert through the engine and the
// channels, show each channel's outcome and a recap, and finish.
import { FormError } from '../components/FormParts.jsx';
import { Nav } from './WizardParts.jsx';

export default function ProveStep({ wizard }) {
  const { w, go, busy, error, results, sendTest, leave } = wizard;
  return (
    <div className="panel form-stack">
      <h2>Prove it</h2>
      <p className="muted">
        Fire a real alert through the real engine and channels — so you see it arrive before you rely on it. It
        auto-resolves.
      </p>
      {!w.channelAdded && (
        <p className="muted">No channel yet — add one in the previous step to see a delivery, or finish and set it up later.</p>
      )}
      <div className="row-actions">
        <button type="button" className="button button-primary" disabled={busy} onClick={sendTest}>
          {busy ? 'Sending…' : 'Send test alert'}
        </button>
      </div>
      {results &&
        (results.length === 0 ? (
          <p className="muted">No enabled channels to deliver to. Add one to route alerts.</p>
        ) : (
          <ul className="test-results">
            {results.map((r, i) => (
              <li key={i}>
                <strong>{r.channel}</strong>:{' '}
                {r.delivered ? 'Delivered' : r.gated ? 'Suppressed by your gating' : `Failed: ${r.error || 'unknown'}`}
              </li>
            ))}
          </ul>
        ))}
      <FormError text={error} />
      <div className="recap">
        <h3>What you set up</h3>
        <ul>
          <li>Site: {w.siteName || '—'}</li>
          <li>Monitors: {w.adopt ? `${w.adopt.devices} device(s), ${w.adopt.monitors} monitor(s)` : 'none yet'}</li>
          <li>Notifications: {w.channelAdded ? 'a channel is configured' : 'none yet'}</li>
        </ul>
      </div>
      <Nav onBack={() => go(4)} forward="Finish" onForward={leave} />
    </div>
  );
}
