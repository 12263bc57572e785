// The first-site wizard: name a site, find devices (scan or one by hand),
// adopt them with monitors, add a notification channel, send a test alert.
// Progress lives in the tab's session storage, so a reload resumes the
// step; a scan's found devices are not kept.
import { Link } from 'react-router-dom';
import AdoptStep from '../setup/AdoptStep.jsx';
import FindStep from '../setup/FindStep.jsx';
import NotifyStep from '../setup/NotifyStep.jsx';
import ProveStep from '../setup/ProveStep.jsx';
import SiteStep from '../setup/SiteStep.jsx';
import { useWizard } from '../setup/useWizard.js';
import { Progress } from '../setup/WizardParts.jsx';
import './admin.css';

const STEP_VIEWS = { 1: SiteStep, 2: FindStep, 3: AdoptStep, 4: NotifyStep, 5: ProveStep };

export default function SetupPage() {
  const wizard = useWizard();
  const { w, leave } = wizard;
  const Step = STEP_VIEWS[w.step];

  return (
    <section className="setup-page">
      <div className="page-head">
        <div>
          <h1>Set up monitoring</h1>
          <p className="muted">Go from nothing to a monitored site with alerts routed to your inbox — in about 15 minutes.</p>
        </div>
        <Link
          to="/dashboard"
          onClick={(e) => {
            e.preventDefault();
            leave();
          }}
        >
          Skip for now
        </Link>
      </div>
      <Progress step={w.step} />

      {Step && <Step wizard={wizard} />}
    </section>
  );
}
