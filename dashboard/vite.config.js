import { defineConfig } from 'vite';

// The index page links the manifest last, after the main script and style
// sheet that the build inserts.
const manifestLast = {
  name: 'brindlecot-manifest-last',
  transformIndexHtml: {
    order: 'post',
    handler: (html) =>
      html.replace('</head>', '  <link rel="manifest" href="/manifest.webmanifest" />\n  </head>'),
  },
};

// JSX goes through esbuild's own transform (React's automatic runtime); no
// Babel plugin is needed for the production build or for the tests.
export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'react' },
  plugins: [manifestLast],
  build: {
    // CMake builds into its own tree; a plain `npm run build` into dist/.
    outDir: process.env.BC_DASHBOARD_OUT || 'dist',
    emptyOutDir: true,
    target: 'es2020',
    reportCompressedSize: false,
    rollupOptions: {
      onwarn(warning, warn) {
        // Libraries marked "use client" for server rendering; meaningless here.
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
  // `npx vite` serves the sources with the API of a control server running
  // on its default address (scripts/run).
  server: {
    proxy: { '/api': { target: 'http://127.0.0.1:28090', ws: true } },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{js,jsx}'],
    restoreMocks: true,
    setupFiles: ['src/test/setup.js'],
    testTimeout: 60_000,
  },
});
