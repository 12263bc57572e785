// The group form ("New group" or "Edit group"): name, location label and
// coordinates. `onSubmit(values)` does the calls and throws on failure; its
// message is shown in the form, which stays open. Blank coordinates are
// null.
import { useState } from 'react';
import { FormError } from '../components/FormParts.jsx';
import Labeled from '../components/Labeled.jsx';
import Modal, { DialogActions } from '../components/Modal.jsx';
import { useAction } from '../components/useAction.js';

const coordText = (v) => (v === null || v === undefined ? '' : String(v));

function numberOrNull(text) {
  const t = String(text ?? '').trim();
  return t === '' ? null : Number(t);
}

/**
 * @param {object} props
 * @param {string} props.title
 * @param {string} [props.parentName] shown as "Under: …"
 * @param {{ name?: string, location?: string, latitude?: number | null, longitude?: number | null }} [props.initial]
 * @param {(values: { name: string, location: string, latitude: number | null, longitude: number | null }) => Promise<void>} props.onSubmit
 * @param {() => void} props.onClose
 */
export default function GroupForm({ title, parentName, initial = {}, onSubmit, onClose }) {
  const [name, setName] = useState(initial.name ?? '');
  const [location, setLocation] = useState(initial.location ?? '');
  const [lat, setLat] = useState(coordText(initial.latitude));
  const [lon, setLon] = useState(coordText(initial.longitude));
  const { busy, error, setError, run } = useAction();

  function submit(e) {
    e.preventDefault();
    if (!name.trim()) {
      setError('Name is required.');
      return;
    }
    const latitude = numberOrNull(lat);
    const longitude = numberOrNull(lon);
    if (Number.isNaN(latitude) || Number.isNaN(longitude)) {
      setError('Latitude and longitude must be numbers (decimal degrees).');
      return;
    }
    run(() => onSubmit({ name: name.trim(), location: location.trim(), latitude, longitude }));
  }

  return (
    <Modal title={title} onClose={onClose}>
      <form className="form-stack" onSubmit={submit} noValidate>
        {parentName && <p className="muted">Under: {parentName}</p>}
        <Labeled label="Group name">
          <input value={name} placeholder="Client A — Main Office" onChange={(e) => setName(e.target.value)} />
        </Labeled>
        <Labeled label="Location label (optional)" help="A human name for the site, e.g. “Denver DC”. Not geocoded.">
          <input value={location} onChange={(e) => setLocation(e.target.value)} />
        </Labeled>
        <div className="field-pair">
          <Labeled label="Latitude" help="Decimal degrees">
            <input value={lat} inputMode="decimal" onChange={(e) => setLat(e.target.value)} />
          </Labeled>
          <Labeled label="Longitude" help="Decimal degrees">
            <input value={lon} inputMode="decimal" onChange={(e) => setLon(e.target.value)} />
          </Labeled>
        </div>
        <FormError text={error} />
        <DialogActions onCancel={onClose} busy={busy} busyLabel="Saving..." label="Save" />
      </form>
    </Modal>
  );
}
