// A type-to-search choice: shows the chosen option's label; typing filters
// the options by label (ignoring case); arrow keys move, Enter picks, Escape
// or a click outside closes.
import { useEffect, useId, useRef, useState } from 'react';

/**
 * @typedef {object} Option
 * @property {string} value
 * @property {string} label
 */

/**
 * @param {object} props
 * @param {Option[]} props.options
 * @param {string} props.value
 * @param {(value: string) => void} props.onChange
 * @param {string} [props.placeholder]
 * @param {string} [props.ariaLabel]
 */
export default function SearchableSelect({ options, value, onChange, placeholder = 'Search…', ariaLabel }) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [active, setActive] = useState(0);
  const box = useRef(null);
  const listId = useId();

  const chosen = options.find((o) => o.value === value);
  const q = query.toLowerCase();
  const matches = open ? options.filter((o) => String(o.label).toLowerCase().includes(q)) : [];

  useEffect(() => {
    if (!open) return undefined;
    const outside = (e) => {
      if (box.current && !box.current.contains(e.target)) setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [open]);

  const show = () => {
    setOpen(true);
    setQuery('');
    setActive(0);
  };

  const pick = (o) => {
    setOpen(false);
    setQuery('');
    onChange(o.value);
  };

  function onKeyDown(e) {
    if (e.key === 'Escape') {
      setOpen(false);
      return;
    }
    if (!open && (e.key === 'ArrowDown' || e.key === 'Enter')) {
      e.preventDefault();
      show();
      return;
    }
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      setActive((i) => Math.min(i + 1, matches.length - 1));
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setActive((i) => Math.max(i - 1, 0));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (matches[active]) pick(matches[active]);
    }
  }

  return (
    <div className="searchable-select" ref={box}>
      <input
        role="combobox"
        aria-label={ariaLabel}
        aria-expanded={open}
        aria-controls={listId}
        aria-autocomplete="list"
        placeholder={placeholder}
        value={open ? query : chosen?.label ?? ''}
        onFocus={show}
        onClick={() => !open && show()}
        onChange={(e) => {
          setOpen(true);
          setQuery(e.target.value);
          setActive(0);
        }}
        onKeyDown={onKeyDown}
      />
      {open && (
        <ul role="listbox" id={listId} className="searchable-options">
          {matches.length === 0 ? (
            <li className="muted">No matches</li>
          ) : (
            matches.map((o, i) => (
              <li
                key={o.value ?? ''}
                role="option"
                aria-selected={i === active}
                className={i === active ? 'active' : undefined}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => pick(o)}
              >
                {o.label}
              </li>
            ))
          )}
        </ul>
      )}
    </div>
  );
}
