// A dialog over a backdrop: Escape, a click on the backdrop and the close
// button call `onClose`. The first field (or the dialog) takes the focus.
import { useEffect, useId, useRef } from 'react';
import { X } from 'lucide-react';
import './modal.css';
import { FormError } from './FormParts.jsx';
import { useAction } from './useAction.js';

/**
 * @param {object} props
 * @param {string} props.title
 * @param {() => void} props.onClose
 * @param {import('react').ReactNode} props.children
 * @param {boolean} [props.wide]
 */
export default function Modal({ title, onClose, children, wide = false }) {
  const box = useRef(null);
  const titleId = useId();

  useEffect(() => {
    const onKey = (e) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  useEffect(() => {
    const first = box.current?.querySelector('input, select, textarea');
    (first || box.current)?.focus();
  }, []);

  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        ref={box}
        className={`modal${wide ? ' modal-wide' : ''}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
      >
        <div className="modal-head">
          <h2 id={titleId}>{title}</h2>
          <button type="button" className="icon-button" aria-label="Close" onClick={onClose}>
            <X size={18} aria-hidden="true" />
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}

/**
 * The buttons under a dialog's form: "Cancel" and the confirming button,
 * which submits the form unless `onConfirm` is given and reads `busyLabel`
 * while the work runs.
 *
 * @param {object} props
 * @param {() => void} props.onCancel
 * @param {boolean} props.busy
 * @param {string} props.label
 * @param {string} props.busyLabel
 * @param {() => void} [props.onConfirm] a plain button instead of a submit button
 * @param {boolean} [props.danger] the confirming button in the danger tone
 */
export function DialogActions({ onCancel, busy, label, busyLabel, onConfirm, danger = false }) {
  return (
    <div className="modal-actions">
      <button type="button" className="button" onClick={onCancel}>
        Cancel
      </button>
      <button
        type={onConfirm ? 'button' : 'submit'}
        className={`button ${danger ? 'button-danger' : 'button-primary'}`}
        disabled={busy}
        onClick={onConfirm}
      >
        {busy ? busyLabel : label}
      </button>
    </div>
  );
}

/**
 * A yes-or-no question with the failure of the last try shown inside.
 *
 * @param {object} props
 * @param {string} props.title
 * @param {string} props.text
 * @param {string} [props.confirmLabel] default "Delete"
 * @param {boolean} props.busy
 * @param {string} props.error
 * @param {() => void} props.onConfirm
 * @param {() => void} props.onClose
 */
export function ConfirmDialog({ title, text, confirmLabel = 'Delete', busy, error, onConfirm, onClose }) {
  return (
    <Modal title={title} onClose={onClose}>
      <p>{text}</p>
      <FormError text={error} />
      <DialogActions onCancel={onClose} busy={busy} busyLabel="Working..." label={confirmLabel} onConfirm={onConfirm} danger />
    </Modal>
  );
}

/**
 * A confirmation whose action may fail: busy while it runs, the failure's
 * text shown inside, `onDone` after success.
 *
 * @param {object} props
 * @param {string} props.title
 * @param {string} props.text
 * @param {string} [props.confirmLabel]
 * @param {() => Promise<unknown>} props.action
 * @param {() => void} props.onDone
 * @param {() => void} props.onClose
 */
export function ConfirmAction({ title, text, confirmLabel, action, onDone, onClose }) {
  const { busy, error, run } = useAction();
  async function confirm() {
    if (await run(action)) onDone();
  }
  return (
    <ConfirmDialog
      title={title}
      text={text}
      confirmLabel={confirmLabel}
      busy={busy}
      error={error}
      onConfirm={confirm}
      onClose={onClose}
    />
  );
}
