// What a list page shows in place of its list until there is one to show:
// the failed load ("Error: " and the HTTP client's message), "Loading..."
// while `items` is null, or the page's text for an empty list. Otherwise
// it renders `children()`.
import Loading from './Loading.jsx';

/**
 * @param {object} props
 * @param {string} props.error
 * @param {any[] | null} props.items
 * @param {import('react').ReactNode} props.emptyText
 * @param {() => import('react').ReactNode} props.children
 */
export default function LoadState({ error, items, emptyText, children }) {
  if (error) {
    return (
      <p className="notice notice-error" role="alert">
        Error: {error}
      </p>
    );
  }
  if (items === null) return <Loading />;
  if (items.length === 0) return <p className="muted">{emptyText}</p>;
  return children();
}
