// The sign-in guard: renders its page when a token is stored, else sends the
// browser to /login (replacing the history entry). The token's validity is
// found out by the first API call. A page whose calls the user's role may
// not make is not offered: the browser goes to the dashboard instead.
import { Navigate } from 'react-router-dom';
import { getToken } from '../api/session.js';
import { useRole } from '../roles.js';

/**
 * @param {object} props
 * @param {string[]} [props.roles] the roles the page is offered to (default: all)
 * @param {import('react').ReactNode} props.children
 */
export default function RequireAuth({ roles, children }) {
  const role = useRole();
  if (!getToken()) return <Navigate to="/login" replace />;
  if (roles && !roles.includes(role)) return <Navigate to="/dashboard" replace />;
  return children;
}
