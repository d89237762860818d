import { defineConfig } from 'vite';

// The relay origin is fixed when the page is built (the native build passes
// COMPANION_RELAY_ORIGIN here); the page shows its host name while it waits.
const DEFAULT_RELAY_ORIGIN = 'https://relay.vavezev.example';
const relayOrigin = process.env.VITE_RELAY_ORIGIN || DEFAULT_RELAY_ORIGIN;
if (!/^https:\/\/[^/]+$/.test(relayOrigin)) {
  throw new Error(`VITE_RELAY_ORIGIN must be https://host[:port] without a path: '${relayOrigin}'`);
}

export default defineConfig({
  base: '/',
  define: {
    'import.meta.env.VITE_RELAY_ORIGIN': JSON.stringify(relayOrigin),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The window's content security policy refuses inline script, and the
    // preload helper would be one.
    modulePreload: false,
    // Keep the style sheet a file of its own even when it is small.
    assetsInlineLimit: 0,
  },
  server: {
    host: '127.0.0.1',
    port: 1420,
    strictPort: true,
  },
  test: {
    environment: 'jsdom',
    // The window page's tests, and the phone remote's page logic that runs without a page.
    include: ['tests/page/**/*.test.js', 'relay/tests/web/**/*.test.js'],
  },
});
