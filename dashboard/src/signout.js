// Sign-out of the layout and the settings page: tell the server (which drops
// its cookie; a failure is ignored), drop the tokens and what the store holds
// of the user, and go to /login.
import { authApi } from './api/endpoints.js';
import { clearTokens } from './api/session.js';
import { useAppStore } from './store.js';

export async function signOut(navigate) {
  try {
    await authApi.logout();
  } catch {
    // The local sign-out goes on.
  }
  clearTokens();
  useAppStore.getState().reset();
  navigate('/login', { replace: true });
}
