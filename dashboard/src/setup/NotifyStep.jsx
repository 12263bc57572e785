// Step 4 of the setup wizard: add a notification channel (e-mail, Slack,
// Discord or a webhook), or skip.
import Choice from '../components/Choice.jsx';
import { FormError } from '../components/FormParts.jsx';
import Labeled from '../components/Labeled.jsx';
import { ChannelFields } from '../notify/ChannelForms.jsx';
import { Nav } from './WizardParts.jsx';

const WIZARD_CHANNELS = [
  { value: 'email', label: 'Email' },
  { value: 'slack', label: 'Slack' },
  { value: 'discord', label: 'Discord' },
  { value: 'webhook', label: 'Webhook' },
];
const WIZARD_FIELDS = {
  slack: [{ key: 'webhook_url', label: 'Webhook URL', help: 'Create an incoming webhook in Slack and paste it here.' }],
  discord: [{ key: 'webhook_url', label: 'Webhook URL', help: 'Create an incoming webhook in Discord and paste it here.' }],
  webhook: [{ key: 'url', label: 'URL', help: 'We POST a JSON alert payload to this URL.' }],
};

export default function NotifyStep({ wizard }) {
  const { w, go, busy, error, channelName, setChannelName, channelType, chooseChannelType, channelConfig, setChannelConfig, addChannel } = wizard;
  return (
    <form className="panel form-stack" onSubmit={addChannel} noValidate>
      <h2>Get notified</h2>
      <p className="muted">Route alerts where you already look. Brindlecot uses YOUR mail server for email — we never send on your behalf.</p>
      <Labeled label="Channel name">
        <input value={channelName} onChange={(e) => setChannelName(e.target.value)} placeholder="Ops inbox" />
      </Labeled>
      <Labeled label="Channel type">
        <Choice options={WIZARD_CHANNELS} value={channelType} onChange={chooseChannelType} />
      </Labeled>
      <ChannelFields key={channelType} type={channelType} config={channelConfig} onChange={setChannelConfig} fields={WIZARD_FIELDS[channelType]} />
      {w.channelAdded && (
        <p className="notice notice-ok" role="status">
          Channel added. You can send a test alert next.
        </p>
      )}
      <FormError text={error} />
      <Nav
        onBack={() => go(3)}
        forward={busy ? 'Adding…' : 'Add channel'}
        disabled={busy || !channelName.trim()}
        extra={
          <button type="button" className="button" onClick={() => go(5)}>
            {w.channelAdded ? 'Next: prove it' : 'Skip'}
          </button>
        }
      />
    </form>
  );
}
