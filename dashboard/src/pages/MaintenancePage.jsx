import PagePlaceholder from '../components/PagePlaceholder.jsx';

export default function MaintenancePage() {
  return <PagePlaceholder title="Maintenance Windows" />;
}
