// The built page in a real browser engine (Debian's Chromium): layout at the
// window's default and compact sizes, the style sheet's colours by state, the
// spinner, the QR Code read back from a screenshot, and the page running under
// the window's content security policy. Screenshots are kept as artefacts in
// $PAGE_ARTIFACTS (default test-results/page).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { launchBrowser } from '../../support/chromium.mjs';
import { startPreview } from '../preview/server.mjs';

const run = promisify(execFile);
const root = resolve(fileURLToPath(new URL('.', import.meta.url)), '../../..');
const artifacts = resolve(root, process.env.PAGE_ARTIFACTS ?? 'test-results/page');
const relayOrigin = process.env.VITE_RELAY_ORIGIN || 'https://relay.vavezev.example';

const ACCENT = 'rgb(255, 90, 31)';
const AMBER = 'rgb(224, 162, 62)';
const GREEN = 'rgb(69, 195, 108)';
const ORANGE = 'rgb(239, 121, 63)';
const GREEN_RING = 'rgba(69, 195, 108, 0.125) 0px 0px 0px 4px';

let browser;
let preview;
let dist;

before(async () => {
  dist = await mkdtemp(join(tmpdir(), 'vavezev-page-'));
  await run('npx', ['--no-install', 'vite', 'build', '--outDir', dist, '--emptyOutDir', '--logLevel', 'warn'], {
    cwd: root,
    env: { ...process.env, VITE_RELAY_ORIGIN: relayOrigin },
  });
  await mkdir(artifacts, { recursive: true });
  preview = await startPreview({ dist, port: 0, relayOrigin });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  preview?.server.close();
  if (dist) await rm(dist, { recursive: true, force: true });
});

// Opens the page in a fresh tab; collects script errors and policy violations.
async function open(query = '', viewport = { width: 520, height: 720 }) {
  const page = await browser.newPage({ viewport });
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    // Failed loads are reported with their address below.
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) {
      problems.push(`console: ${message.text()}`);
    }
  });
  page.on('response', (response) => {
    // The browser's own favicon request is not the page's.
    if (response.status() >= 400 && new URL(response.url()).pathname !== '/favicon.ico') {
      problems.push(`${response.status()} ${response.url()}`);
    }
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`policy violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  await page.goto(`${preview.url}${query}`);
  return { page, problems };
}

async function shownSession(page) {
  await page.waitForFunction(() => document.querySelector('#qr')?.width === 138);
  return page.evaluate(() => window.vavezevPreview.session);
}

function box(page, selector) {
  return page.$eval(selector, (node) => {
    const { width, height } = node.getBoundingClientRect();
    return { width, height };
  });
}

function style(page, selector, properties) {
  return page.$eval(
    selector,
    (node, names) => Object.fromEntries(names.map((name) => [name, getComputedStyle(node)[name]])),
    properties,
  );
}

async function decodeQr(file) {
  const { stdout } = await run('zbarimg', ['--quiet', '--raw', '-Sdisable', '-Sqrcode.enable', file]);
  return stdout.trim();
}

describe('layout by window height', () => {
  const sizes = [
    { name: 'default', height: 720, qrBox: 150, canvas: 138, column: '150px', h1: '43px', hero: '40px 2px 30px', body: '23px' },
    { name: 'at the compact limit', height: 680, qrBox: 130, canvas: 118, column: '130px', h1: '37px', hero: '24px 2px 20px', body: '16px' },
    { name: 'compact', height: 660, qrBox: 130, canvas: 118, column: '130px', h1: '37px', hero: '24px 2px 20px', body: '16px' },
    { name: 'just above the compact limit', height: 681, qrBox: 150, canvas: 138, column: '150px', h1: '43px', hero: '40px 2px 30px', body: '23px' },
  ];

  for (const size of sizes) {
    it(`${size.name} (520 × ${size.height}): boxes, type and a readable QR Code`, async () => {
      const { page, problems } = await open('', { width: 520, height: size.height });
      const session = await shownSession(page);

      assert.deepEqual(await box(page, '.qr-wrap'), { width: size.qrBox, height: size.qrBox });
      assert.deepEqual(await box(page, '#qr'), { width: size.canvas, height: size.canvas });
      const body = await style(page, '.pair-body', ['gridTemplateColumns', 'padding']);
      assert.equal(body.gridTemplateColumns.split(' ')[0], size.column);
      assert.equal(body.padding, size.body);
      assert.equal((await style(page, 'h1', ['fontSize'])).fontSize, size.h1);
      assert.equal((await style(page, '.hero', ['padding'])).padding, size.hero);
      // The pairing code, split after its third character, stays on one line within its column.
      assert.equal(await page.textContent('.pair-copy strong'), 'K7Q X2MP4');
      const code = await page.$eval('.pair-copy strong', (node) => ({
        oneLine: node.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(node).fontSize),
        fits: node.scrollWidth <= node.clientWidth,
      }));
      assert.deepEqual(code, { oneLine: true, fits: true });

      const file = join(artifacts, `page-520x${size.height}.png`);
      await page.screenshot({ path: file });
      assert.equal(await decodeQr(file), session.remoteUrl);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
});

describe('style by state', () => {
  it('colours the status dot by its status word', async () => {
    const { page, problems } = await open();
    await shownSession(page);
    const expected = [
      ['connected', GREEN, GREEN_RING],
      ['command', GREEN, GREEN_RING],
      ['reconnecting', ORANGE, 'none'],
      ['permission', ORANGE, 'none'],
      ['starting', AMBER, 'none'],
      ['expired', AMBER, 'none'],
      ['handshake', AMBER, 'none'],
    ];
    for (const [status, background, ring] of expected) {
      await page.evaluate((word) => window.vavezevPreview.emit(word, 'm'), status);
      const dot = await style(page, '.dot', ['backgroundColor', 'boxShadow', 'width', 'height']);
      assert.deepEqual(dot, { backgroundColor: background, boxShadow: ring, width: '7px', height: '7px' }, status);
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('shows the head label in capitals and the footer message as written', async () => {
    const { page } = await open('?status=command&message=Next%20slide%20received');
    await page.waitForFunction(() => document.querySelector('.pair-foot span')?.textContent === 'Next slide received');
    assert.equal(await page.$eval('.pair-head > span', (node) => node.innerText), 'CLOUD REMOTE READY');
    assert.equal(await page.$eval('.pair-foot > span', (node) => node.innerText), 'Next slide received');
    await page.close();
  });

  it('colours the permission panel granted or needed', async () => {
    const panels = [
      ['granted', '', 'rgb(248, 246, 241)', 'rgb(215, 209, 197)', 'rgb(222, 242, 228)', 'rgb(32, 138, 71)'],
      ['needed', '?keyboard=needed', 'rgb(255, 245, 239)', 'rgb(230, 189, 169)', 'rgb(255, 225, 211)', 'rgb(226, 85, 28)'],
    ];
    for (const [name, query, background, border, iconBackground, sign] of panels) {
      const { page } = await open(query);
      await shownSession(page);
      const panel = await style(page, '.permission', ['backgroundColor', 'borderTopColor', 'borderRadius']);
      assert.deepEqual(panel, { backgroundColor: background, borderTopColor: border, borderRadius: '12px' }, name);
      const icon = await style(page, '.permission-icon', ['backgroundColor', 'color', 'width', 'height']);
      assert.deepEqual(icon, { backgroundColor: iconBackground, color: sign, width: '27px', height: '27px' }, name);
      if (name === 'needed') await page.screenshot({ path: join(artifacts, 'page-access-needed.png') });
      await page.close();
    }
  });

  it('turns the spinner while the session is being created', async () => {
    const { page, problems } = await open('?session=hang');
    await page.waitForSelector('.empty .loader');
    const loader = await style(page, '.loader', [
      'width',
      'height',
      'borderTopColor',
      'borderRightColor',
      'borderTopWidth',
      'animationDuration',
      'animationTimingFunction',
      'animationIterationCount',
    ]);
    assert.deepEqual(loader, {
      width: '24px',
      height: '24px',
      borderTopColor: ACCENT,
      borderRightColor: 'rgb(59, 62, 55)',
      borderTopWidth: '2px',
      animationDuration: '0.8s',
      animationTimingFunction: 'linear',
      animationIterationCount: 'infinite',
    });
    assert.equal(
      await page.$eval('.empty p', (node) => node.textContent),
      `Connecting to ${new URL(relayOrigin).hostname}`,
    );
    assert.deepEqual(await box(page, '.empty'), { width: 460, height: 166 });
    await page.screenshot({ path: join(artifacts, 'page-waiting.png') });
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('the page at work', () => {
  it('runs its buttons under the window policy', async () => {
    const { page, problems } = await open('?keyboard=needed');
    await shownSession(page);
    await page.click('[data-test="next"]');
    await page.waitForFunction(() => document.querySelector('.pair-foot span').textContent.startsWith('Enable'));
    await page.click('#permission');
    await page.waitForSelector('.permission.granted');
    await page.click('[data-test="previous"]');
    await page.waitForFunction(() => document.querySelector('.pair-foot span').textContent === 'Previous test sent');
    const opened = page.waitForEvent('console', (message) => message.text().startsWith('open '));
    await page.click('#open-phone');
    const session = await page.evaluate(() => window.vavezevPreview.session);
    assert.equal((await opened).text(), `open ${session.remoteUrl}`);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
