import PagePlaceholder from '../components/PagePlaceholder.jsx';

export default function ReportsPage() {
  return <PagePlaceholder title="Reports" />;
}
