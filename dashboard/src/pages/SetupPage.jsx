import PagePlaceholder from '../components/PagePlaceholder.jsx';

export default function SetupPage() {
  return <PagePlaceholder title="Setup" />;
}
