import PagePlaceholder from '../components/PagePlaceholder.jsx';

export default function UsersPage() {
  return <PagePlaceholder title="Users" />;
}
