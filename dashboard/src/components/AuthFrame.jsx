// The frame of the signed-out pages: the mark and the name above a card.
/**
 * @param {object} props
 * @param {string} props.title the heading of the card
 * @param {import('react').ReactNode} props.children
 */
export default function AuthFrame({ title, children }) {
  return (
    <div className="auth-page">
      <div className="auth-brand">
        <img src="/favicon.svg" alt="" width="48" height="48" />
        <span className="brand-name">Brindlecot</span>
        <span className="brand-sub">Network Monitor</span>
      </div>
      <main className="auth-card">
        <h1>{title}</h1>
        {children}
      </main>
    </div>
  );
}
