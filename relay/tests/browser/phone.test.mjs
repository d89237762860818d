// The phone pages in a real browser engine (Debian's Chromium, driven by
// playwright-core) against a relay started here on a loopback port.
//   node phone.test.mjs <path to vavezev-relay> [artifacts folder]
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { createSession, poll, portrait as phoneViewport, run, waitMs, withRelayAndPhone } from './harness.mjs';

const [relayBinary, artifacts = path.resolve('relay-artifacts')] = process.argv.slice(2);
if (!relayBinary) {
  console.error('usage: node phone.test.mjs <vavezev-relay> [artifacts folder]');
  process.exit(2);
}

async function main() {
  mkdirSync(artifacts, { recursive: true });
  await withRelayAndPhone(relayBinary, async ({ origin, context }) => {
    // Errors of the pages watched here (the start page's refused code is expected in its console).
    const problems = [];
    const page = await context.newPage();
    page.on('console', (message) => {
      if (message.type() === 'error') problems.push(message.text());
    });
    page.on('pageerror', (error) => problems.push(String(error)));

    // The remote page, before the computer has asked for anything.
    const session = await createSession(origin);
    await page.goto(session.remoteUrl);
    const body = page.locator('body');
    await body.and(page.locator('[data-state="waiting"]')).waitFor({ timeout: waitMs });
    assert.match(await page.locator('#status-text').textContent(), /Waiting for the computer/);
    for (const label of ['Next', 'Previous', 'Start', 'End', 'Black screen']) {
      assert.ok(await page.getByRole('button', { name: label, exact: true }).isEnabled(), label);
    }

    // The page counts the phones open on its session: so far, itself.
    await page.locator('#phones', { hasText: '1 phone connected: only this one' }).waitFor({ timeout: waitMs });
    assert.equal(await page.getByRole('status').filter({ hasText: 'only this one' }).count(), 1);

    // The computer polls; the phone sees it connected while the poll waits.
    const waiting = poll(origin, session);
    await page.locator('body[data-state="connected"]').waitFor({ timeout: waitMs });

    // A tap on Next reaches the waiting poll, and the phone shows it delivered.
    await page.getByRole('button', { name: 'Next', exact: true }).tap();
    const reply = await waiting;
    assert.deepEqual(reply, { command: 'next', expiresAt: session.expiresAt });
    await page.locator('#feedback[data-kind="delivered"]').waitFor({ timeout: waitMs });
    assert.equal(await page.locator('#feedback').textContent(), 'Next delivered');
    const buzzes = await page.evaluate(() => window.buzzes);
    assert.ok(buzzes.length >= 2, `tap and delivery buzz: ${JSON.stringify(buzzes)}`);

    // Next is the largest button, and everything fits a phone held upright.
    const boxes = {};
    for (const action of ['next', 'previous', 'start', 'end', 'blank']) {
      boxes[action] = await page.locator(`button[data-action="${action}"]`).boundingBox();
      assert.ok(boxes[action].y + boxes[action].height <= phoneViewport.height, `${action} is on screen`);
    }
    for (const action of ['previous', 'start', 'end', 'blank']) {
      assert.ok(boxes.next.width * boxes.next.height > boxes[action].width * boxes[action].height, action);
    }
    await page.screenshot({ path: path.join(artifacts, 'phone.png') });

    // The start page: a typed code, as people type it, leads to the same remote.
    // Codes go in a POST body, never in an address.
    const start = await context.newPage();
    start.on('pageerror', (error) => problems.push(String(error)));
    const pairings = [];
    start.on('request', (r) => {
      if (r.url().includes('/api/relay/pair') || r.url().includes('code=')) pairings.push([r.method(), r.url()]);
    });
    // A code in the start page's address (an old link, a form sent without
    // scripts) is neither used nor kept in the address.
    await start.goto(`${origin}/?code=${session.code}`);
    await start.waitForURL(`${origin}/`, { timeout: waitMs });
    assert.equal(await start.getByLabel('Pairing code').inputValue(), '');
    assert.equal(await start.locator('#pair-form').getAttribute('method'), 'post');
    pairings.length = 0;
    await start.getByLabel('Pairing code').fill('ZZZZZZZ9');
    await start.getByRole('button', { name: 'Connect' }).click();
    await start.locator('#pair-message[data-kind="error"]').waitFor({ timeout: waitMs });
    assert.match(await start.locator('#pair-message').textContent(), /No session has this code/);
    const typed = `${session.code.slice(0, 3).toLowerCase()} ${session.code.slice(3)}`;
    await start.getByLabel('Pairing code').fill(typed);
    await start.screenshot({ path: path.join(artifacts, 'start.png') });
    await start.getByRole('button', { name: 'Connect' }).click();
    await start.waitForURL(pairedWith(session), { timeout: waitMs });
    await start.locator('body[data-state="connected"], body[data-state="waiting"]').waitFor({ timeout: waitMs });
    assert.ok(pairings.length >= 2 && pairings.every(([method, url]) => method === 'POST' && !url.includes('?')),
      JSON.stringify(pairings));

    // The field takes a code typed key by key as the window shows it, without
    // blanks, or with a blank after every character, in either case: each
    // pairs one phone (three, as many as a code pairs).
    const other = await createSession(origin);
    const spaced = [...other.code.toLowerCase()].join(' ');
    for (const typing of [`${other.code.slice(0, 3)} ${other.code.slice(3)}`, other.code.toLowerCase(), spaced]) {
      const field = await context.newPage();
      field.on('pageerror', (error) => problems.push(String(error)));
      await field.goto(origin);
      await field.getByLabel('Pairing code').pressSequentially(typing);
      assert.equal(await field.getByLabel('Pairing code').inputValue(), typing);
      await field.getByRole('button', { name: 'Connect' }).click();
      await field.waitForURL(pairedWith(other), { timeout: waitMs });
      await field.close();
    }

    // Two phones on one session now: both pages say so, so a presenter notices one that is not theirs.
    for (const remote of [page, start]) {
      await remote.locator('#phones[data-many]', { hasText: '2 phones connected to this session' })
        .waitFor({ timeout: waitMs });
    }

    // A link with a wrong token shows that the remote has ended, and taps are off.
    const stale = await context.newPage();
    await stale.goto(session.remoteUrl.replace(/#.*/, '#not-the-token'));
    await stale.locator('body[data-state="ended"]').waitFor({ timeout: waitMs });
    assert.ok(await stale.locator('#ended').isVisible());
    assert.ok(await stale.locator('button[data-action="next"]').isDisabled());
    await stale.screenshot({ path: path.join(artifacts, 'ended.png') });

    // Nothing was blocked by the content security policy, and no script failed.
    assert.deepEqual(problems.filter((p) => !p.includes('401')), []);
  });
}

// The session's remote page, with a phone token of the pairing's own (not the link's).
function pairedWith(session) {
  const link = new URL(session.remoteUrl);
  return (url) => url.origin === link.origin && url.pathname === link.pathname && url.hash.length > 1 &&
    url.hash !== link.hash;
}

run('phone pages', main);
