// Escalation policies: the list, the step editor, the tenant's default
// policy and the policies of sites.
//
// The channel list is for administrators only: an operator's editor shows
// the channels already on each step by id and cannot add others.
import { useCallback, useState } from 'react';
import { escalationApi, groupsApi, notificationsApi } from '../api/endpoints.js';
import { failureText } from '../api/client.js';
import Labeled from '../components/Labeled.jsx';
import Loading from '../components/Loading.jsx';
import Modal, { ConfirmAction, DialogActions } from '../components/Modal.jsx';
import { FormError } from '../components/FormParts.jsx';
import { useNotice } from '../components/Notice.jsx';
import { useAction } from '../components/useAction.js';
import { listOf, useLoad } from '../components/useLoad.js';
import { channelLabel } from '../notify/channels.js';
import { addStep, minutesValue, moveStep, policyError, policySummary } from '../notify/escalation.js';
import { useRole } from '../roles.js';
import './admin.css';

// The channels a step can offer: the listed ones, or (without the list)
// those the policy's steps already name.
function stepChannels(channels, steps) {
  if (channels) return channels;
  const ids = [...new Set(steps.flatMap((s) => s.channel_ids || []))];
  return ids.map((id) => ({ id, label: `Channel ${id.slice(0, 8)}` }));
}

function PolicyEditor({ policy, channels, onClose, onSaved }) {
  const [name, setName] = useState(policy?.name || '');
  const [steps, setSteps] = useState(() =>
    policy?.steps?.length ? policy.steps.map((s) => ({ after_minutes: s.after_minutes, channel_ids: [...(s.channel_ids || [])] })) : [{ after_minutes: 15, channel_ids: [] }],
  );
  const [repeatLast, setRepeatLast] = useState(!!policy?.repeat_last);
  const { busy, error, setError, run } = useAction();
  const offered = stepChannels(channels, policy?.steps || []);

  const change = (i, patch) => setSteps((list) => list.map((s, j) => (j === i ? { ...s, ...patch } : s)));
  const toggleChannel = (i, id) =>
    setSteps((list) =>
      list.map((s, j) => (j === i ? { ...s, channel_ids: s.channel_ids.includes(id) ? s.channel_ids.filter((x) => x !== id) : [...s.channel_ids, id] } : s)),
    );

  async function submit(e) {
    e.preventDefault();
    const problem = policyError(name, steps);
    if (problem) return setError(problem);
    const body = { name: name.trim(), steps, repeat_last: repeatLast };
    if (await run(() => (policy ? escalationApi.update(policy.id, body) : escalationApi.create(body)))) onSaved();
  }

  return (
    <Modal title={policy ? `Edit Policy — ${policy.name}` : 'New Escalation Policy'} onClose={onClose} wide>
      <form onSubmit={submit} className="form-stack" noValidate>
        <Labeled label="Name">
          <input value={name} onChange={(e) => setName(e.target.value)} placeholder="Critical Infra Escalation" />
        </Labeled>
        <p className="field-help">
          Each step fires after its minutes if the alert is still unacknowledged, and pages its channels regardless of
          their site routing — so a channel without site routing can serve as an escalation-only channel.
        </p>
        <ol className="step-list">
          {steps.map((s, i) => (
            <li key={i} className="step" data-step={i + 1}>
              <div className="step-head">
                <label>
                  Step {i + 1}: After{' '}
                  <input
                    type="number"
                    min="0"
                    step="1"
                    className="input minutes"
                    value={s.after_minutes}
                    onChange={(e) => change(i, { after_minutes: minutesValue(e.target.value) })}
                  />{' '}
                  minutes
                </label>
                <div className="row-actions">
                  <button type="button" className="button button-small" disabled={i === 0} onClick={() => setSteps((l) => moveStep(l, i, -1))}>
                    Move up
                  </button>
                  <button type="button" className="button button-small" disabled={i === steps.length - 1} onClick={() => setSteps((l) => moveStep(l, i, 1))}>
                    Move down
                  </button>
                  <button type="button" className="button button-small button-danger" onClick={() => setSteps((l) => l.filter((_, j) => j !== i))}>
                    Remove step
                  </button>
                </div>
              </div>
              <div className="step-channels">
                {offered.length === 0 ? (
                  <p className="muted">
                    {channels ? 'No notification channels yet — add one on the Notifications page first.' : 'Only administrators can list notification channels.'}
                  </p>
                ) : (
                  offered.map((c) => (
                    <label key={c.id} className="check">
                      <input type="checkbox" checked={s.channel_ids.includes(c.id)} onChange={() => toggleChannel(i, c.id)} />
                      {c.label || channelLabel(c)}
                    </label>
                  ))
                )}
              </div>
            </li>
          ))}
        </ol>
        {!channels && offered.length > 0 && <p className="field-help">Only administrators can list notification channels; the channels shown are those already on this policy.</p>}
        <div className="row-actions">
          <button type="button" className="button" onClick={() => setSteps(addStep)}>
            Add Step
          </button>
        </div>
        <label className="check">
          <input type="checkbox" checked={repeatLast} onChange={(e) => setRepeatLast(e.target.checked)} />
          Repeat last step until acknowledged
        </label>
        <FormError text={error} />
        <DialogActions onCancel={onClose} busy={busy} label="Save Policy" busyLabel="Saving..." />
      </form>
    </Modal>
  );
}

function PolicyChoice({ label, help, value, policies, noneLabel, onChange }) {
  return (
    <Labeled label={label} help={help}>
      <select value={value || ''} onChange={(e) => onChange(e.target.value || null)}>
        <option value="">{noneLabel}</option>
        {policies.map((p) => (
          <option key={p.id} value={p.id}>
            {p.name}
          </option>
        ))}
      </select>
    </Labeled>
  );
}

export default function EscalationsPage() {
  const isAdmin = useRole() === 'admin';
  const loader = useCallback(async () => {
    const [policies, channels, groups, def] = await Promise.all([
      escalationApi.list(),
      isAdmin ? notificationsApi.list() : Promise.resolve(null),
      groupsApi.list(),
      escalationApi.getDefault(),
    ]);
    return {
      policies: listOf(policies),
      channels: channels === null ? null : listOf(channels),
      groups: listOf(groups),
      defaultId: def?.policy_id || null,
    };
  }, [isAdmin]);
  const { data, error: loadError, reload: load, setData } = useLoad(loader);
  const [editing, setEditing] = useState(null);
  const [deleting, setDeleting] = useState(null);
  const [notice, showNotice] = useNotice();

  async function setDefault(id) {
    const before = data.defaultId;
    setData((d) => ({ ...d, defaultId: id }));
    try {
      await escalationApi.setDefault(id);
      showNotice('ok', 'Default escalation policy updated.');
    } catch (err) {
      setData((d) => ({ ...d, defaultId: before }));
      showNotice('error', failureText(err));
    }
  }

  async function setSitePolicy(groupId, id) {
    try {
      await escalationApi.attachToGroup(groupId, id);
      setData((d) => ({ ...d, groups: d.groups.map((g) => (g.id === groupId ? { ...g, escalation_policy_id: id } : g)) }));
      showNotice('ok', 'Site escalation policy updated.');
    } catch (err) {
      showNotice('error', failureText(err));
    }
  }

  const saved = () => {
    setEditing(null);
    setDeleting(null);
    load();
  };

  if (loadError) {
    return (
      <section>
        <h1>Escalation Policies</h1>
        <p className="notice notice-error" role="alert">
          Error: {loadError}
        </p>
      </section>
    );
  }
  if (!data) return <Loading />;

  return (
    <section className="escalations-page">
      <div className="page-head">
        <h1>Escalation Policies</h1>
        <button type="button" className="button button-primary" onClick={() => setEditing({ policy: null })}>
          New Policy
        </button>
      </div>
      {notice}
      {data.policies.length === 0 ? (
        <div className="panel empty-box">
          <h2>No escalation policies yet</h2>
          <p className="muted">
            An escalation chain re-notifies additional channels the longer an alert stays unacknowledged. Make a policy the
            tenant default, or attach it to sites.
          </p>
        </div>
      ) : (
        <ul className="policy-list">
          {data.policies.map((p) => (
            <li key={p.id} className="panel policy-card">
              <div>
                <strong>{p.name}</strong> {p.repeat_last && <span className="chip">Repeats last step</span>}
                <div className="muted">{policySummary(p)}</div>
              </div>
              <div className="row-actions">
                <button type="button" className="button button-small" onClick={() => setEditing({ policy: p })}>
                  Edit
                </button>
                <button type="button" className="button button-small button-danger" onClick={() => setDeleting(p)}>
                  Delete
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
      <section className="panel">
        <h2>Default policy for all alerts</h2>
        <PolicyChoice
          label="Tenant default"
          help="Applies to every alert that isn't covered by a more specific site policy below."
          value={data.defaultId}
          policies={data.policies}
          noneLabel="— None —"
          onChange={setDefault}
        />
      </section>
      {data.groups.length > 0 && (
        <section className="panel">
          <h2>Per-site policies</h2>
          <p className="muted">
            A site policy overrides the default for the site and its sub-sites. Routing and escalation follow each device’s
            current group on every evaluation.
          </p>
          {data.groups.map((g) => (
            <PolicyChoice
              key={g.id}
              label={g.name}
              value={g.escalation_policy_id}
              policies={data.policies}
              noneLabel="— None (use default) —"
              onChange={(id) => setSitePolicy(g.id, id)}
            />
          ))}
        </section>
      )}
      {editing && <PolicyEditor policy={editing.policy} channels={data.channels} onClose={() => setEditing(null)} onSaved={saved} />}
      {deleting && (
        <ConfirmAction
          title="Delete Policy"
          text={`Delete escalation policy "${deleting.name}"? This cannot be undone.`}
          confirmLabel="Delete"
          action={() => escalationApi.delete(deleting.id)}
          onDone={saved}
          onClose={() => setDeleting(null)}
        />
      )}
    </section>
  );
}
