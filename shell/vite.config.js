import { defineConfig } from 'vite';

// Relative asset addresses so the built page also loads from the app's own
// custom scheme (reraduz://app/index.html), not only from a web server root.
export default defineConfig({
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    // The page has exactly one script; no preload helper needed.
    modulePreload: { polyfill: false },
    // Keep the style sheet a separate file (never inlined into the HTML).
    cssCodeSplit: false,
  },
  // The hot-reload socket goes to 127.0.0.1, which the page's policy allows.
  server: { port: 5273, strictPort: true, hmr: { host: '127.0.0.1' } },
  preview: { port: 5273, strictPort: true },
});
