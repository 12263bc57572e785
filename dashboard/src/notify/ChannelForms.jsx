// The parts of the channel forms shared by the notifications page and the
// setup wizard: the e-mail presets form, the fields of the other types and
// the site scope.
import { useEffect, useState } from 'react';
import Labeled from '../components/Labeled.jsx';
import { APP_PASSWORD_PAGE, CHANNEL_FIELDS, EMAIL_PRESETS, withPresetDefaults } from './channels.js';

function PresetHelp({ preset }) {
  if (preset === 'gmail') {
    return (
      <p className="field-help">
        Turn on 2-Step Verification, then create an app password on{' '}
        <a href={APP_PASSWORD_PAGE} target="_blank" rel="noreferrer">
          your Google account’s app-password page
        </a>
        . Put your full address as Username and the 16-character app password as Password — your regular password will
        not work.
      </p>
    );
  }
  if (preset === 'm365') {
    return (
      <p className="field-help">
        Use your mailbox address and its password (or an app password if MFA is on). An admin must enable Authenticated
        SMTP for the mailbox in the Microsoft 365 admin center.
      </p>
    );
  }
  return (
    <p className="field-help">
      Enter your server’s host and port (587 for STARTTLS, 465 for TLS). Leave Username and Password blank for an
      unauthenticated internal relay.
    </p>
  );
}

/**
 * The e-mail form: a provider preset that fills host and port, then the
 * SMTP fields. `config` and `onChange` hold the channel's configuration.
 *
 * @param {object} props
 * @param {Record<string, string>} props.config
 * @param {(config: Record<string, string>) => void} props.onChange
 */
export function EmailPresetForm({ config, onChange }) {
  const [preset, setPreset] = useState(EMAIL_PRESETS[0].key);
  // A configuration without host and port takes the first preset's as the
  // form opens.
  useEffect(() => {
    const filled = withPresetDefaults(config);
    if (filled !== config) onChange(filled);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const set = (key) => (e) => onChange({ ...config, [key]: e.target.value });
  const choose = (e) => {
    const p = EMAIL_PRESETS.find((x) => x.key === e.target.value);
    setPreset(p.key);
    onChange({ ...config, smtp_host: p.host, smtp_port: p.port });
  };
  const relay = preset === 'smtp';
  const optional = 'Optional — blank for an unauthenticated relay.';
  const passwordHelp = preset === 'gmail' ? 'The 16-character app password.' : relay ? optional : 'Mailbox or app password.';
  return (
    <div className="email-presets">
      <p>
        Brindlecot sends alerts through <strong>your own mail server</strong> — we never email on your behalf. Pick where
        your mail goes out from:
      </p>
      <Labeled label="Mail provider">
        <select value={preset} onChange={choose}>
          {EMAIL_PRESETS.map((p) => (
            <option key={p.key} value={p.key}>
              {p.label}
            </option>
          ))}
        </select>
      </Labeled>
      <PresetHelp preset={preset} />
      <div className="field-row">
        <Labeled label="SMTP host">
          <input value={config.smtp_host || ''} onChange={set('smtp_host')} />
        </Labeled>
        <Labeled label="Port">
          <input value={config.smtp_port || ''} onChange={set('smtp_port')} inputMode="numeric" />
        </Labeled>
      </div>
      <Labeled label="Username" help={relay ? optional : 'Your full mailbox address.'}>
        <input value={config.smtp_username || ''} onChange={set('smtp_username')} autoComplete="off" />
      </Labeled>
      <Labeled label="Password" help={passwordHelp}>
        <input type="password" value={config.smtp_password || ''} onChange={set('smtp_password')} autoComplete="new-password" />
      </Labeled>
      <Labeled label="From" help="Usually the same as Username.">
        <input value={config.smtp_from || ''} onChange={set('smtp_from')} />
      </Labeled>
      <Labeled label="To" help="Comma-separate multiple recipients.">
        <input value={config.smtp_to || ''} onChange={set('smtp_to')} />
      </Labeled>
    </div>
  );
}

/**
 * The configuration fields of one channel type (e-mail: the presets form).
 * `help` gives texts of the wizard's own per field key.
 *
 * @param {object} props
 * @param {string} props.type
 * @param {Record<string, string>} props.config
 * @param {(config: Record<string, string>) => void} props.onChange
 * @param {{ key: string, label: string, help?: string, options?: { value: string, label: string }[] }[]} [props.fields]
 *   default: every field of the type
 * @param {Record<string, string>} [props.help]
 */
export function ChannelFields({ type, config, onChange, fields = CHANNEL_FIELDS[type], help = {} }) {
  if (type === 'email') return <EmailPresetForm config={config} onChange={onChange} />;
  return (fields || []).map((f) => (
    <Labeled key={f.key} label={f.label} help={help[f.key] || f.help}>
      {f.options ? (
        <select value={config[f.key] || f.options[0].value} onChange={(e) => onChange({ ...config, [f.key]: e.target.value })}>
          {f.options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      ) : (
        <input value={config[f.key] || ''} onChange={(e) => onChange({ ...config, [f.key]: e.target.value })} autoComplete="off" />
      )}
    </Labeled>
  ));
}

/**
 * One tick box per site; nothing ticked means every alert.
 *
 * @param {object} props
 * @param {{ id: string, name: string }[]} props.groups
 * @param {string[]} props.selected the ticked groups' ids
 * @param {(ids: string[]) => void} props.onChange
 */
export function SiteScope({ groups, selected, onChange }) {
  const toggle = (id) => onChange(selected.includes(id) ? selected.filter((x) => x !== id) : [...selected, id]);
  return (
    <fieldset className="site-scope">
      <legend>Site scope</legend>
      <p className="field-help">
        Leave empty to send this channel every alert. Select sites to route only their alerts (and their sub-sites) here.
      </p>
      {groups.length === 0 ? (
        <p className="muted">No sites configured yet — this channel will receive all alerts.</p>
      ) : (
        groups.map((g) => (
          <label key={g.id} className="check">
            <input type="checkbox" checked={selected.includes(g.id)} onChange={() => toggle(g.id)} />
            {g.name}
          </label>
        ))
      )}
    </fieldset>
  );
}
