// What the phone page tests share: a relay started on a loopback port, the
// companion's side of the protocol, and Debian's Chromium as a phone.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

import { launchProfile } from '../../../tests/support/chromium.mjs';

export const waitMs = 15_000;
export const portrait = { width: 390, height: 844 };
export const landscape = { width: 844, height: 390 };

// `listen` is a free port unless given (a relay started again where one ran before).
export function startRelay(relayBinary, args = [], listen = '127.0.0.1:0') {
  const child = spawn(relayBinary, ['--listen', listen, '--hold', '20', ...args], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  const origin = new Promise((resolve, reject) => {
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const found = log.match(/listening on (http:\/\/[^\s,]+)/);
      if (found) resolve(found[1]);
    });
    child.on('exit', (code) => reject(new Error(`relay exited with ${code}:\n${log}`)));
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    child,
    origin,
    log: () => log,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

export async function createSession(origin) {
  const response = await fetch(`${origin}/api/relay/sessions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: '{}',
  });
  assert.equal(response.status, 201);
  return response.json();
}

// The companion's poll, held by the relay until a command arrives.
export async function poll(origin, session) {
  const response = await fetch(`${origin}/api/relay/poll?session=${session.sessionId}`, {
    headers: { Authorization: `Bearer ${session.companionToken}` },
  });
  assert.equal(response.status, 200);
  return response.json();
}

// Records, in the page, every buzz and every text that a live region takes
// (what a screen reader would announce).
function recorders() {
  window.buzzes = [];
  navigator.vibrate = (pattern) => {
    window.buzzes.push(pattern);
    return true;
  };
  window.announced = [];
  const note = (element) => {
    const text = element.textContent.trim();
    if (text !== '') window.announced.push(text);
  };
  document.addEventListener('DOMContentLoaded', () => {
    const regions = [...document.querySelectorAll('[role="status"], [aria-live]')].filter(
      (r) => r.getAttribute('aria-live') !== 'off',
    );
    const observer = new MutationObserver((changes) => {
      for (const change of changes) {
        const region = regions.find((r) => r === change.target || r.contains(change.target));
        if (region) note(region);
      }
    });
    for (const region of regions) {
      note(region);
      observer.observe(region, { childList: true, characterData: true, subtree: true });
    }
  });
}

// A phone: Chromium with a fresh profile, touch, and the recorders above.
export async function launchPhone(options = {}) {
  const phone = await launchProfile({
    viewport: portrait,
    deviceScaleFactor: 2,
    isMobile: true,
    hasTouch: true,
    ...options,
  }, { prefix: 'vavezev-phone-' });
  const { context } = phone;
  try {
    await context.addInitScript(recorders);
  } catch (error) {
    await phone.close();
    throw error;
  }
  const problems = [];
  const watch = (page) => {
    page.on('console', (message) => {
      if (message.type() === 'error') problems.push(message.text());
    });
    page.on('pageerror', (error) => problems.push(String(error)));
  };
  context.on('page', watch);
  return { context, problems, close: phone.close };
}

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// axe-core's findings of impact "serious" or "critical" on the page as it is now.
// Its source goes in through the debugging protocol, which the page's script policy does not govern.
export async function seriousFindings(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary}`),
    }));
  });
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

// Runs `body` with a relay and a phone, and always stops both.
export async function withRelayAndPhone(relayBinary, body, { relayArgs = [], phone = {} } = {}) {
  const relay = startRelay(relayBinary, relayArgs);
  let browser;
  try {
    const origin = await relay.origin;
    browser = await launchPhone(phone);
    await body({ origin, relay, ...browser });
  } finally {
    if (browser) await browser.close();
    await relay.stop();
  }
}

export function run(name, main) {
  main().then(
    () => console.log(`${name}: all checks passed`),
    (error) => {
      console.error(error);
      process.exit(1);
    },
  );
}
