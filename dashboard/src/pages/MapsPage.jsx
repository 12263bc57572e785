import PagePlaceholder from '../components/PagePlaceholder.jsx';

export default function MapsPage() {
  return <PagePlaceholder title="Maps" />;
}
