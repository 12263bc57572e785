import PagePlaceholder from '../components/PagePlaceholder.jsx';

export default function EscalationsPage() {
  return <PagePlaceholder title="Escalation Policies" />;
}
