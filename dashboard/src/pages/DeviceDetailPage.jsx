import PagePlaceholder from '../components/PagePlaceholder.jsx';

export default function DeviceDetailPage() {
  return <PagePlaceholder title="Device" />;
}
