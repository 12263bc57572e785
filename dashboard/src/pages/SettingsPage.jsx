import PagePlaceholder from '../components/PagePlaceholder.jsx';

export default function SettingsPage() {
  return <PagePlaceholder title="Settings" />;
}
