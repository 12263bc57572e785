// A destination choice ("Root / ungrouped" or a group) and a move button,
// for a group or for selected devices. `onSubmit(groupId or null)` does the
// move and throws on failure; its message is shown in the dialog.
import { useState } from 'react';
import Choice from '../components/Choice.jsx';
import { FormError } from '../components/FormParts.jsx';
import Labeled from '../components/Labeled.jsx';
import Modal, { DialogActions } from '../components/Modal.jsx';
import { useAction } from '../components/useAction.js';

/**
 * @param {object} props
 * @param {string} props.title
 * @param {{ value: string, label: string }[]} props.choices the groups offered
 * @param {string} [props.initial] the group chosen at first ('' for the root)
 * @param {(groupId: string | null) => Promise<void>} props.onSubmit
 * @param {() => void} props.onClose
 */
export default function MoveDialog({ title, choices, initial, onSubmit, onClose }) {
  const [dest, setDest] = useState(initial ?? '');
  const { busy, error, run } = useAction();

  function submit(e) {
    e.preventDefault();
    run(() => onSubmit(dest || null));
  }

  return (
    <Modal title={title} onClose={onClose}>
      <form className="form-stack" onSubmit={submit}>
        <Labeled label="Destination">
          <Choice options={choices} value={dest} onChange={setDest} noneLabel="Root / ungrouped" />
        </Labeled>
        <FormError text={error} />
        <DialogActions onCancel={onClose} busy={busy} busyLabel="Moving..." label="Move" />
      </form>
    </Modal>
  );
}
