// The signed-in user's role, as the server's guards see it: the role claim of
// the access token (renewed tokens carry the current role), else the role of
// the user record, else "viewer". A role the server does not know counts as
// "viewer", the least the pages offer.
import { tokenRole } from './api/session.js';
import { ALL_ROLES } from './routes.js';
import { useAppStore } from './store.js';

const known = (r) => (ALL_ROLES.includes(r) ? r : '');

export function currentRole(user) {
  return known(tokenRole()) || known(user?.role) || 'viewer';
}

// The role a user record names, as the user pages show it ("viewer" when
// it names none).
export const shownRole = (u) => u?.role || u?.role_id || 'viewer';

export function useRole() {
  const user = useAppStore((s) => s.currentUser);
  return currentRole(user);
}
