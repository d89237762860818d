// The phone page's seal.js in Debian's Chromium against the companion's C++
// code (seal_peer): the agreement, a frame opened in the page, the page's stop
// opened by the companion, and a replay refused in the page. The page's
// folder is served on loopback, a secure context as the relay's HTTPS is.
//   SEAL_PEER=<path to seal_peer> node --test browser.test.mjs
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import path from 'node:path';
import { after, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../support/chromium.mjs';
import { fromBase64url, toBase64url } from '../../relay/web/seal.js';
import { field, startSealPeer } from './peer.mjs';

const webDir = fileURLToPath(new URL('../../relay/web/', import.meta.url));
const SESSION = 'S-browser';
const PHONE = 'phone_1';

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// Only the two modules, and an empty page to import them in.
async function serveModules() {
  const server = createServer(async (req, res) => {
    const name = new URL(req.url, 'http://localhost').pathname.slice(1);
    if (name === '') {
      res.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><title>seal</title>');
    } else if (name === 'seal.js' || name === 'words.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' }).end(await readFile(path.join(webDir, name)));
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  cleanups.push(() => new Promise((resolve) => server.close(resolve)));
  return `http://127.0.0.1:${server.address().port}/`;
}

it('the page and the companion agree and open each other\'s messages', async () => {
  const origin = await serveModules();
  const browser = await launchBrowser();
  cleanups.push(() => browser.close());
  const page = await browser.newPage();
  await page.goto(origin);

  const companion = startSealPeer('companion', SESSION, PHONE);
  cleanups.push(() => companion.kill());
  const key = field(await companion.next(), 'key');
  const phone = await page.evaluate(async ({ key, session, phone }) => {
    const seal = await import('/seal.js');
    const pair = await seal.makeKeyPair();
    const message = seal.readSlotMessage(seal.fromBase64url(key));
    window.channel = await seal.agree(pair, message.point, session, phone);
    window.seal = seal;
    return {
      commit: seal.toBase64url(await seal.commitment(pair.point)),
      point: seal.toBase64url(pair.point),
      fingerprint: window.channel.fingerprint,
    };
  }, { key, session: SESSION, phone: PHONE });
  assert.equal(await companion.ask(`agree ${phone.commit} ${phone.point}`), `fingerprint ${phone.fingerprint}`);

  const jpeg = toBase64url(new Uint8Array(randomBytes(20000)));
  const slot = field(await companion.ask(`frame ${jpeg}`), 'slot');
  const opened = await page.evaluate(async (slot) => {
    const message = await window.channel.open(window.seal.fromBase64url(slot));
    let replay;
    try {
      await window.channel.open(window.seal.fromBase64url(slot));
      replay = 'opened';
    } catch (error) {
      replay = error.message;
    }
    return { kind: message.kind, image: window.seal.toBase64url(message.image), replay };
  }, slot);
  assert.deepEqual(opened, { kind: 'frame', image: jpeg, replay: 'A replayed or reordered message' });

  const stop = await page.evaluate(async () => window.seal.toBase64url(await window.channel.sealState('stop')));
  assert.ok(fromBase64url(stop));
  assert.equal(await companion.ask(`open ${stop}`), 'state stop');
  companion.end();
});
