// Stand-in for a page that this version of the dashboard does not have yet.
/**
 * @param {object} props
 * @param {string} props.title
 */
export default function PagePlaceholder({ title }) {
  return (
    <section className="placeholder">
      <h1>{title}</h1>
      <p className="muted">This page is not available in this version of Brindlecot yet.</p>
    </section>
  );
}
