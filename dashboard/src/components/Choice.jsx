// A <select> of options, after a first option for none when `noneLabel` is
// given (value ""). It reports the chosen value; other props (an id, an
// aria-label, a class) go to the <select>.

/**
 * @param {object} props
 * @param {{ value: string, label: string }[]} props.options
 * @param {string} props.value
 * @param {(value: string) => void} props.onChange
 * @param {string} [props.noneLabel]
 */
export default function Choice({ options, value, onChange, noneLabel, ...rest }) {
  return (
    <select value={value} onChange={(e) => onChange(e.target.value)} {...rest}>
      {noneLabel !== undefined && <option value="">{noneLabel}</option>}
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}
