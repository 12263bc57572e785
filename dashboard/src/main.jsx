import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import App from './App.jsx';
import { preloadPage } from './routes.js';
import { TOKEN_KEY, REFRESH_KEY, scheduleRefresh } from './api/session.js';
import { registerServiceWorker } from './sw-register.js';
import './styles.css';

preloadPage(window.location.pathname);
scheduleRefresh();
// Another tab renewed or replaced the shared token pair.
window.addEventListener('storage', (e) => {
  if (e.key === TOKEN_KEY || e.key === REFRESH_KEY || e.key === null) scheduleRefresh();
});
registerServiceWorker();

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
