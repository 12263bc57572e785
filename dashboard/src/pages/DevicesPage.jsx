import PagePlaceholder from '../components/PagePlaceholder.jsx';

export default function DevicesPage() {
  return <PagePlaceholder title="Devices" />;
}
