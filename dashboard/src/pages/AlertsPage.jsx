import PagePlaceholder from '../components/PagePlaceholder.jsx';

export default function AlertsPage() {
  return <PagePlaceholder title="Alerts" />;
}
