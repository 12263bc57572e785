// The application: the route table with its guard and frame.
import { Suspense, lazy, useEffect } from 'react';
import { BrowserRouter, Navigate, Route, Routes, useLocation } from 'react-router-dom';
import Loading from './components/Loading.jsx';
import RequireAuth from './components/RequireAuth.jsx';
import NotFoundPage from './pages/NotFoundPage.jsx';
import { documentTitle, pages, routes } from './routes.js';

// The frame (navigation, icons, live feed) is a chunk of its own: the
// signed-out pages do without it.
const Layout = lazy(() => import('./components/Layout.jsx'));

function TitleSync() {
  const { pathname } = useLocation();
  useEffect(() => {
    document.title = documentTitle(pathname);
  }, [pathname]);
  return null;
}

function element(route) {
  if (route.redirect) return <Navigate to={route.redirect} replace />;
  const Page = pages[route.page];
  return <Page />;
}

function guarded(route, el) {
  return route.guard === 'signedIn' ? <RequireAuth roles={route.roles}>{el}</RequireAuth> : el;
}

export function AppRoutes() {
  const alone = routes.filter((r) => !r.layout);
  const framed = routes.filter((r) => r.layout);
  return (
    <>
      <TitleSync />
      <Suspense fallback={<Loading />}>
        <Routes>
          {alone.map((r) => (
            <Route key={r.path} path={r.path} element={guarded(r, element(r))} />
          ))}
          <Route
            element={
              <RequireAuth>
                <Layout />
              </RequireAuth>
            }
          >
            {framed.map((r) => (
              <Route key={r.path} path={r.path} element={guarded(r, element(r))} />
            ))}
          </Route>
          <Route path="*" element={<NotFoundPage />} />
        </Routes>
      </Suspense>
    </>
  );
}

export default function App() {
  return (
    <BrowserRouter future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
      <AppRoutes />
    </BrowserRouter>
  );
}
