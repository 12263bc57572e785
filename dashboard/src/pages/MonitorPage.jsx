import PagePlaceholder from '../components/PagePlaceholder.jsx';

export default function MonitorPage() {
  return <PagePlaceholder title="Monitor" />;
}
