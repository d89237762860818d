// A network that comes and goes: with the page's requests failing (or left
// without an answer) for a while, the remote says so plainly, shows no tap
// as delivered that the computer did not take, and recovers by itself.
//   node network.test.mjs <path to vavezev-relay> [artifacts folder]
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createSession, poll, run, startRelay, waitMs, withRelayAndPhone } from './harness.mjs';

const [relayBinary] = process.argv.slice(2);
if (!relayBinary) {
  console.error('usage: node network.test.mjs <vavezev-relay> [artifacts folder]');
  process.exit(2);
}

const relayRequests = '**/api/relay/**';
const statusRequests = '**/api/relay/status?**';
const offlineText = 'No connection to the relay. Trying again…';

async function relayStatus(origin, session) {
  const token = session.remoteUrl.split('#')[1];
  const response = await fetch(`${origin}/api/relay/status?session=${session.sessionId}`, {
    headers: { Authorization: `Bearer ${token}` },
  });
  return response.json();
}

function failedRequest(page, pattern) {
  return page.waitForEvent('requestfailed', { predicate: (r) => r.url().includes(pattern), timeout: waitMs });
}

// Polls are held for a second only: a tap waits for a computer that is not asking.
// The relay keeps its sessions in a folder, so that it can be restarted.
const stateDir = mkdtempSync(path.join(tmpdir(), 'vavezev-relay-state-'));
const relayArgs = ['--hold', '1', '--state-dir', stateDir];

run('remote through a network that comes and goes', () => withRelayAndPhone(relayBinary, async ({ origin, relay, context }) => {
  const session = await createSession(origin);
  const page = await context.newPage();
  await page.goto(session.remoteUrl);
  // Recovering must not mean loading the page again.
  await page.evaluate(() => {
    window.sameDocument = true;
  });
  poll(origin, session).catch(() => {});
  await page.locator('body[data-state="connected"]').waitFor({ timeout: waitMs });
  const next = page.getByRole('button', { name: 'Next', exact: true });
  const feedback = page.locator('#feedback');

  // 1. Every request fails: the page says so, and a tap is plainly not sent.
  await page.route(relayRequests, (route) => route.abort('internetdisconnected'));
  await page.locator('body[data-state="offline"]').waitFor({ timeout: waitMs });
  assert.equal(await page.locator('#status-text').textContent(), offlineText);
  await next.tap();
  await feedback.filter({ hasText: 'Next not confirmed: no connection to the relay. Tap again when it is back.' })
    .waitFor({ timeout: waitMs });
  assert.equal((await relayStatus(origin, session)).queued, 0);

  // It comes back by itself.
  await page.unroute(relayRequests);
  await page.locator('body[data-state="connected"]').waitFor({ timeout: waitMs });
  let announced = await page.evaluate(() => window.announced);
  assert.ok(announced.includes(offlineText), JSON.stringify(announced));
  assert.equal(announced.lastIndexOf('Connected to the computer') > announced.lastIndexOf(offlineText), true);

  // 2. A tap goes out while the computer is not asking, then the network fails.
  //    Taken while the phone cannot hear of it, it is not shown delivered until the phone can.
  await page.route(statusRequests, (route) => route.abort('internetdisconnected'));
  await next.tap();
  await page.locator('body[data-state="offline"]').waitFor({ timeout: waitMs });
  await feedback.filter({ hasText: 'Next: not confirmed yet, no connection' }).waitFor({ timeout: waitMs });
  assert.equal((await poll(origin, session)).command, 'next');
  await failedRequest(page, '/api/relay/status?');
  assert.equal(await feedback.getAttribute('data-kind'), 'sending');
  announced = await page.evaluate(() => window.announced);
  assert.ok(!announced.includes('Next delivered'), JSON.stringify(announced));
  await page.unroute(statusRequests);
  await page.locator('#feedback[data-kind="delivered"]', { hasText: 'Next delivered' }).waitFor({ timeout: waitMs });
  await page.locator('body[data-state="connected"], body[data-state="waiting"]').waitFor({ timeout: waitMs });

  // 3. The network goes quiet instead: requests get neither an answer nor an error.
  //    The page gives up on them, says so, and recovers once answers come again.
  const hung = [];
  const hang = (route) => {
    hung.push(route);
  };
  await page.route(statusRequests, hang);
  await page.locator('body[data-state="offline"]').waitFor({ timeout: waitMs });
  await page.unroute(statusRequests, hang);
  await page.locator('body[data-state="connected"], body[data-state="waiting"]').waitFor({ timeout: waitMs });
  assert.ok(hung.length >= 1);

  // Still the same page, and taps work as before.
  assert.equal(await page.evaluate(() => window.sameDocument), true);
  const companion = poll(origin, session);
  await page.getByRole('button', { name: 'Black screen' }).tap();
  assert.equal((await companion).command, 'blank');
  await page.locator('#feedback[data-kind="delivered"]', { hasText: 'Black screen delivered' }).waitFor({ timeout: waitMs });

  // 4. The relay restarts while a tap waits for the computer: the session lives on, its queue
  //    does not. The page tells that tap was not delivered, and carries on with the new relay.
  await page.getByRole('button', { name: 'End', exact: true }).tap();
  await feedback.filter({ hasText: 'End: waiting for the computer…' }).waitFor({ timeout: waitMs });
  await relay.stop();
  const again = startRelay(relayBinary, relayArgs, new URL(origin).host);
  try {
    assert.equal(await again.origin, origin);
    await feedback.filter({ hasText: 'End was not delivered. Tap again.' }).waitFor({ timeout: waitMs });
    assert.equal((await poll(origin, session)).command, null);
    announced = await page.evaluate(() => window.announced);
    assert.ok(!announced.includes('End delivered'), JSON.stringify(announced));
    const taken = poll(origin, session);
    await next.tap();
    assert.equal((await taken).command, 'next');
    await page.locator('#feedback[data-kind="delivered"]', { hasText: 'Next delivered' }).waitFor({ timeout: waitMs });
  } finally {
    await again.stop();
  }
}, { relayArgs }).finally(() => rmSync(stateDir, { recursive: true, force: true })));
