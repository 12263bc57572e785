import PagePlaceholder from '../components/PagePlaceholder.jsx';

export default function DashboardPage() {
  return <PagePlaceholder title="Dashboard" />;
}
