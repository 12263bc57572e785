// The place-holder of what is still loading, announced as a status.

/**
 * @param {object} props
 * @param {string} [props.text] default "Loading..."
 */
export default function Loading({ text = 'Loading...' }) {
  return (
    <div className="loading" role="status">
      {text}
    </div>
  );
}
