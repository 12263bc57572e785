import PagePlaceholder from '../components/PagePlaceholder.jsx';

export default function NotificationLogPage() {
  return <PagePlaceholder title="Notification Log" />;
}
