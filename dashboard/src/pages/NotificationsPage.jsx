import PagePlaceholder from '../components/PagePlaceholder.jsx';

export default function NotificationsPage() {
  return <PagePlaceholder title="Notifications" />;
}
