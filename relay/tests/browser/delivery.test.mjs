// Delivery shown as the computer takes a tap: the tap's own request is
// answered the moment the companion's poll takes the command; a tap that the
// computer does not take at once is followed by a status request that the
// relay holds until it does. No tap is shown delivered before it was taken.
//   node delivery.test.mjs <path to vavezev-relay> [artifacts folder]
import assert from 'node:assert/strict';
import { createSession, poll, run, waitMs, withRelayAndPhone } from './harness.mjs';

const [relayBinary] = process.argv.slice(2);
if (!relayBinary) {
  console.error('usage: node delivery.test.mjs <vavezev-relay> [artifacts folder]');
  process.exit(2);
}

// The status request of the page that names the command it waits for.
function heldStatus(page, seq) {
  return page.waitForRequest((r) => r.url().includes('/api/relay/status?') && r.url().endsWith(`&wait=${seq}`), {
    timeout: waitMs,
  });
}

async function feedbackHistory(page) {
  return page.evaluate(() => window.announced);
}

run('delivery shown when the computer takes a tap', () => withRelayAndPhone(relayBinary, async ({ origin, context, problems }) => {
  const session = await createSession(origin);
  const page = await context.newPage();
  await page.goto(session.remoteUrl);
  await page.locator('body[data-state="waiting"]').waitFor({ timeout: waitMs });
  const next = page.getByRole('button', { name: 'Next', exact: true });
  const previous = page.getByRole('button', { name: 'Previous', exact: true });

  // The computer is asking: the tap's own answer says it was taken.
  const companion = poll(origin, session);
  await page.locator('body[data-state="connected"]').waitFor({ timeout: waitMs });
  const command = page.waitForRequest((r) => r.url().includes('/api/relay/command?'), { timeout: waitMs });
  await page.getByRole('button', { name: 'Start', exact: true }).tap();
  assert.ok((await command).url().endsWith('&wait=1'));
  assert.equal((await companion).command, 'start');
  assert.deepEqual(await (await (await command).response()).json(), { seq: 1, delivered: true });
  await page.locator('#feedback[data-kind="delivered"]', { hasText: 'Start delivered' }).waitFor({ timeout: waitMs });

  // No computer polls yet: the tap is accepted, and the page waits for it in a held request.
  let waiting = heldStatus(page, 2);
  await next.tap();
  const request = await waiting;
  await page.locator('#feedback', { hasText: 'Next: waiting for the computer…' }).waitFor({ timeout: waitMs });
  assert.ok(!(await feedbackHistory(page)).includes('Next delivered'));

  // The companion's poll takes it; the held request answers with it delivered.
  assert.equal((await poll(origin, session)).command, 'next');
  const answer = await request.response();
  assert.equal((await answer.json()).delivered, 2);
  await page.locator('#feedback[data-kind="delivered"]', { hasText: 'Next delivered' }).waitFor({ timeout: waitMs });

  // Three quick taps, taken one at a time: each is shown delivered only once it was taken.
  waiting = heldStatus(page, 3);
  await previous.tap();
  await waiting;
  await page.locator('#feedback', { hasText: 'Previous: waiting' }).waitFor({ timeout: waitMs });
  await next.tap();
  await page.locator('#feedback', { hasText: 'Next: waiting' }).waitFor({ timeout: waitMs });
  await previous.tap();
  await page.locator('#feedback', { hasText: 'Previous: waiting' }).waitFor({ timeout: waitMs });
  const taken = [];
  for (let seq = 3; seq <= 5; seq += 1) {
    const before = (await feedbackHistory(page)).length;
    const following = seq < 5 ? heldStatus(page, seq + 1) : null;
    taken.push((await poll(origin, session)).command);
    const label = taken[taken.length - 1] === 'next' ? 'Next' : 'Previous';
    await page.locator('#feedback[data-kind="delivered"]', { hasText: `${label} delivered` }).waitFor({ timeout: waitMs });
    // The page moved on to wait for the next tap, having announced this one's delivery once.
    if (following) await following;
    const since = (await feedbackHistory(page)).slice(before);
    assert.deepEqual(since.filter((t) => t.endsWith('delivered')), [`${label} delivered`], `command ${seq}`);
  }
  assert.deepEqual(taken, ['previous', 'next', 'previous']);
  const buzzes = await page.evaluate(() => window.buzzes);
  assert.equal(buzzes.filter((b) => Array.isArray(b)).length, 5, JSON.stringify(buzzes));

  // With nothing waiting the page asks plainly, as older pages always did.
  const plain = await page.waitForRequest((r) => r.url().includes('/api/relay/status?') && !r.url().includes('wait='), {
    timeout: waitMs,
  });
  assert.equal((await (await plain.response()).json()).delivered, 5);
  assert.deepEqual(problems, []);
  // Taps here wait for the computer several seconds on purpose: none grows stale.
}, { relayArgs: ['--command-max-age', '60'] }));

run('a tap the computer does not take in time is dropped, and the phone says so', () =>
  withRelayAndPhone(relayBinary, async ({ origin, context, problems }) => {
    const session = await createSession(origin);
    const page = await context.newPage();
    await page.goto(session.remoteUrl);
    await page.locator('body[data-state="waiting"]').waitFor({ timeout: waitMs });

    // The computer is away; the tap waits in the relay's queue.
    let waiting = heldStatus(page, 1);
    await page.getByRole('button', { name: 'Next', exact: true }).tap();
    await waiting;
    await page.locator('#feedback', { hasText: 'Next: waiting for the computer…' }).waitFor({ timeout: waitMs });

    // Back after the tap has grown too old: the poll does not turn the slide,
    // and the phone says plainly that the tap was not delivered.
    await page.waitForTimeout(1_200);
    const back = poll(origin, session);
    await page.locator('#feedback[data-kind="error"]', { hasText: 'Next was not delivered' }).waitFor({ timeout: waitMs });
    assert.ok(!(await feedbackHistory(page)).includes('Next delivered'));

    // A fresh tap still reaches the computer at once.
    await page.getByRole('button', { name: 'Previous', exact: true }).tap();
    assert.equal((await back).command, 'previous');
    await page.locator('#feedback[data-kind="delivered"]', { hasText: 'Previous delivered' }).waitFor({ timeout: waitMs });
    assert.deepEqual(problems, []);
  }, { relayArgs: ['--command-max-age', '1'] }));
