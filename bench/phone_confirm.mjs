// How soon the phone shows a tap as delivered once the companion has picked
// it up, on loopback: the relay over TLS, the companion core
// (`vavezev_tap_latency confirm`: start_session and its poll task with the
// X11 keyboard backend) and the remote page in Debian's Chromium, driven by
// playwright-core as the browser tests drive it.
//
//   node bench/phone_confirm.mjs RELAY_BIN TAP_LATENCY_BIN CA_DIR TAPS
//
// Run it on an X display (tests/support/with-xvfb); prints one JSON line.
// The companion notes the wall-clock time at which each poll reply with a
// command arrived; the page notes, on the same clock, when "… delivered"
// entered the document and when the frame that draws it was done. Taps come
// one at a time, at random pauses of 300 to 600 ms.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { loadavg } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { launchProfile } from '../tests/support/chromium.mjs';

const [relayBin, tapBin, caDir, tapsArg = '100'] = process.argv.slice(2);
if (!relayBin || !tapBin || !caDir) {
  console.error('usage: node bench/phone_confirm.mjs RELAY_BIN TAP_LATENCY_BIN CA_DIR [TAPS]');
  process.exit(2);
}
const taps = Number(tapsArg);
const waitMs = 15_000;

function summary(values) {
  const ms = [...values].sort((a, b) => a - b);
  const at = (q) => ms[Math.round(q * (ms.length - 1))];
  const tenth = (v) => Math.round(v * 10) / 10;
  return { n: ms.length, p50: tenth(at(0.5)), p95: tenth(at(0.95)), p99: tenth(at(0.99)), max: tenth(ms[ms.length - 1]) };
}

// Lines of a child's standard output, handed out one at a time.
function lines(stream) {
  const queue = [];
  const waiters = [];
  readline.createInterface({ input: stream }).on('line', (line) => {
    if (waiters.length > 0) waiters.shift()(line);
    else queue.push(line);
  });
  return () => {
    if (queue.length > 0) return Promise.resolve(queue.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no line from the companion in time')), waitMs);
      waiters.push((line) => {
        clearTimeout(timer);
        resolve(line);
      });
    });
  };
}

function startRelay() {
  const child = spawn(relayBin, ['--listen', '127.0.0.1:0', '--hold', '20',
    '--tls-cert', path.join(caDir, 'server.pem'), '--tls-key', path.join(caDir, 'server.key')], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  const port = new Promise((resolve, reject) => {
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const found = log.match(/listening on https:\/\/127\.0\.0\.1:(\d+)/);
      if (found) resolve(found[1]);
    });
    child.on('exit', (code) => reject(new Error(`relay exited with ${code}:\n${log}`)));
  });
  return { child, port };
}

// In the page: when "… delivered" enters the document, and when the frame that
// shows it has been drawn (the task after that frame's animation callbacks).
function recorder() {
  window.deliveries = [];
  const wall = () => performance.timeOrigin + performance.now();
  document.addEventListener('DOMContentLoaded', () => {
    const feedback = document.getElementById('feedback');
    new MutationObserver(() => {
      if (feedback.dataset.kind !== 'delivered') return;
      const entry = { text: feedback.textContent, dom: wall(), drawn: null };
      window.deliveries.push(entry);
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          entry.drawn = wall();
        };
        channel.port2.postMessage(null);
      });
    }).observe(feedback, { attributes: true, childList: true, characterData: true, subtree: true });
  });
}

// The floor: one status request from the page over its warm connection, from
// the call until its JSON is read.
function bareRequest() {
  const session = window.location.pathname.replace(/^\/r\//, '');
  const token = window.location.hash.slice(1);
  const t0 = performance.now();
  return fetch(`/api/relay/status?session=${session}`, { headers: { Authorization: `Bearer ${token}` }, cache: 'no-store' })
    .then((response) => response.json())
    .then(() => performance.now() - t0);
}

async function round(page, nextLine, count) {
  const drawn = [];
  const dom = [];
  const floor = [];
  const labels = { next: 'Next', previous: 'Previous' };
  for (let i = 0; i < count; i += 1) {
    const action = i % 2 === 0 ? 'next' : 'previous';
    await new Promise((resolve) => setTimeout(resolve, 300 + Math.floor(Math.random() * 300)));
    const before = await page.evaluate(() => window.deliveries.length);
    await page.locator(`button[data-action="${action}"]`).tap();
    const picked = JSON.parse(await nextLine());
    assert.equal(picked.picked, action);
    await page.waitForFunction((n) => window.deliveries.length > n && window.deliveries[n].drawn !== null, before, {
      timeout: waitMs,
    });
    const shown = await page.evaluate((n) => window.deliveries[n], before);
    assert.equal(shown.text, `${labels[action]} delivered`);
    dom.push(shown.dom - picked.at);
    drawn.push(shown.drawn - picked.at);
    floor.push(await page.evaluate(bareRequest));
  }
  return { dom: summary(dom), drawn: summary(drawn), floor: summary(floor) };
}

async function main() {
  const relay = startRelay();
  let companion;
  let phone;
  try {
    const port = await relay.port;
    companion = spawn(tapBin, ['confirm', `https://localhost:${port}`, path.join(caDir, 'ca.pem')], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const nextLine = lines(companion.stdout);
    const { remoteUrl } = JSON.parse(await nextLine());

    phone = await launchProfile({
      // The relay's certificate comes from a local authority that this profile does not know.
      ignoreHTTPSErrors: true,
      viewport: { width: 390, height: 844 },
      deviceScaleFactor: 2,
      isMobile: true,
      hasTouch: true,
    }, { prefix: 'vavezev-bench-phone-' });
    const { context } = phone;
    await context.addInitScript(recorder);
    const page = await context.newPage();
    await page.goto(remoteUrl);
    await page.locator('body[data-state="connected"]').waitFor({ timeout: waitMs });

    // The page's clock against this process's, which reads the same wall clock as the companion.
    const offsets = [];
    for (let i = 0; i < 20; i += 1) {
      const t0 = performance.timeOrigin + performance.now();
      const inPage = await page.evaluate(() => performance.timeOrigin + performance.now());
      const t1 = performance.timeOrigin + performance.now();
      offsets.push({ offset: inPage - (t0 + t1) / 2, spread: (t1 - t0) / 2 });
    }
    offsets.sort((a, b) => a.spread - b.spread);

    const load = [loadavg()[0]];
    const { dom, drawn, floor } = await round(page, nextLine, taps);
    load.push(loadavg()[0]);
    console.log(JSON.stringify({
      dom,
      drawn,
      floor,
      clock_offset_ms: Math.round(offsets[0].offset * 100) / 100,
      clock_offset_spread_ms: Math.round(offsets[0].spread * 100) / 100,
      load_average: load.map((v) => Math.round(v * 100) / 100),
    }));
  } finally {
    if (phone) await phone.close();
    if (companion) companion.stdin.end();
    relay.child.kill('SIGTERM');
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
