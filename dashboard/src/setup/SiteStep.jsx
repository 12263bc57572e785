// Step 1 of the setup wizard: name the first site (a group). Back on this
// step with the site made, an unchanged name only moves on.
import { FormError } from '../components/FormParts.jsx';
import Labeled from '../components/Labeled.jsx';
import { Nav } from './WizardParts.jsx';

export default function SiteStep({ wizard }) {
  const { w, update, busy, error, createSite } = wizard;
  return (
    <form className="panel form-stack" onSubmit={createSite} noValidate>
      <h2>Name your first site</h2>
      <p className="muted">Sites (groups) are how MSPs organize monitoring — one per client or location. You can add more later.</p>
      <Labeled label="Site name">
        <input value={w.siteName} onChange={(e) => update({ siteName: e.target.value })} placeholder="Client A — Main Office" />
      </Labeled>
      <FormError text={error} />
      <Nav forward="Create site" disabled={busy || !w.siteName.trim()} />
    </form>
  );
}
