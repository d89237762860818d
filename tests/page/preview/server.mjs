// Serves a built page (dist/ by default) on the loopback host with the fake
// native side injected, so the page can be looked at in an ordinary browser:
//   npm run build && npm run preview        then open the printed address
//   node tests/page/preview/server.mjs --dist DIR --port 0
// The fake is added to the served document only; dist/ itself is not changed.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const FAKE_PATH = '/__preview__/fake-native.js';
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

// The window's content security policy, so that anything the packaged page
// would be refused (inline script, foreign connections) fails here too.
export function contentSecurityPolicy(relayOrigin) {
  return `default-src 'self'; img-src 'self' data:; connect-src 'self' ${relayOrigin}; style-src 'self' 'unsafe-inline'`;
}

export function startPreview({
  dist = resolve(here, '../../../dist'),
  port = 4173,
  relayOrigin = process.env.VITE_RELAY_ORIGIN || 'https://relay.vavezev.example',
} = {}) {
  const root = resolve(dist);
  const policy = contentSecurityPolicy(relayOrigin);
  const server = createServer(async (request, response) => {
    try {
      const path = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
      let file;
      let body;
      if (path === FAKE_PATH) {
        file = join(here, 'fake-native.js');
        body = await readFile(file);
      } else {
        file = normalize(join(root, path === '/' ? 'index.html' : path));
        if (file !== root && !file.startsWith(root + sep)) throw Object.assign(new Error(), { code: 'ENOENT' });
        body = await readFile(file);
        if (extname(file) === '.html') {
          body = String(body).replace("</head>", `  <script src="${FAKE_PATH}"></script>\n  </head>`);
        }
      }
      response.writeHead(200, {
        'content-type': TYPES[extname(file)] ?? 'application/octet-stream',
        'cache-control': 'no-store',
        'content-security-policy': policy,
      });
      response.end(body);
    } catch (error) {
      response.writeHead(error.code === 'ENOENT' || error.code === 'EISDIR' ? 404 : 500);
      response.end();
    }
  });
  return new Promise((resolveStart, rejectStart) => {
    server.once('error', rejectStart);
    server.listen(port, '127.0.0.1', () => {
      resolveStart({ server, url: `http://127.0.0.1:${server.address().port}/` });
    });
  });
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const option = (name) => {
    const index = args.indexOf(name);
    return index >= 0 ? args[index + 1] : undefined;
  };
  const { url } = await startPreview({
    dist: option('--dist'),
    port: Number(option('--port') ?? 4173),
  });
  console.log(`Page preview with a fake native side: ${url}`);
  console.log('Situations: ?keyboard=needed  ?session=fail  ?session=hang  ?status=permission&message=…');
}
