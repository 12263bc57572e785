import PagePlaceholder from '../components/PagePlaceholder.jsx';

export default function DiscoveryPage() {
  return <PagePlaceholder title="Discovery" />;
}
