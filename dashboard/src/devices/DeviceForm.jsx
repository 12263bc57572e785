// The device form ("Add Device" or "Edit Device"): name, address, type and,
// where the page offers groups, the group or site. `onSubmit(values)` does
// the calls and throws on failure; its message is shown in the form, which
// stays open.
import { useState } from 'react';
import Choice from '../components/Choice.jsx';
import { FormError } from '../components/FormParts.jsx';
import Labeled from '../components/Labeled.jsx';
import Modal, { DialogActions } from '../components/Modal.jsx';
import { useAction } from '../components/useAction.js';
import { DeviceTypeSelect } from './DeviceSelect.jsx';

/**
 * @typedef {object} DeviceValues
 * @property {string} name trimmed
 * @property {string} address trimmed
 * @property {string} device_type '' when none is chosen
 * @property {string | null} group_id
 */

/**
 * @param {object} props
 * @param {string} props.title
 * @param {string} props.submitLabel
 * @param {{ name?: string, address?: string, device_type?: string, group_id?: string | null }} [props.initial]
 * @param {{ value: string, label: string }[] | null} [props.groupChoices] no group field when null
 * @param {(values: DeviceValues) => Promise<void>} props.onSubmit
 * @param {() => void} props.onClose
 */
export default function DeviceForm({ title, submitLabel, initial = {}, groupChoices = null, onSubmit, onClose }) {
  const [name, setName] = useState(initial.name ?? '');
  const [address, setAddress] = useState(initial.address ?? '');
  const [type, setType] = useState(initial.device_type ?? '');
  const [group, setGroup] = useState(initial.group_id ?? '');
  const { busy, error, setError, run } = useAction();

  function submit(e) {
    e.preventDefault();
    if (!name.trim() || !address.trim()) {
      setError('Name and address are required.');
      return;
    }
    run(() => onSubmit({ name: name.trim(), address: address.trim(), device_type: type, group_id: group || null }));
  }

  return (
    <Modal title={title} onClose={onClose}>
      <form className="form-stack" onSubmit={submit} noValidate>
        <Labeled label="Name">
          <input value={name} placeholder="Core Switch" onChange={(e) => setName(e.target.value)} />
        </Labeled>
        <Labeled label="Address">
          <input value={address} placeholder="192.168.1.1" onChange={(e) => setAddress(e.target.value)} />
        </Labeled>
        <Labeled label="Type">
          <DeviceTypeSelect value={type} onChange={setType} noneLabel="— select —" />
        </Labeled>
        {groupChoices && (
          <Labeled label="Group / site" help="Which site or client this device belongs to.">
            <Choice options={groupChoices} value={group} onChange={setGroup} noneLabel="Ungrouped" />
          </Labeled>
        )}
        <FormError text={error} />
        <DialogActions onCancel={onClose} busy={busy} busyLabel="Saving..." label={submitLabel} />
      </form>
    </Modal>
  );
}
