// One hand, any orientation, any person: the remote in portrait and
// landscape, light and dark, checked by axe-core, with large targets under
// the thumb, reduced motion honoured and every change announced.
//   node access.test.mjs <path to vavezev-relay> [artifacts folder]
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import {
  createSession, landscape, poll, portrait, run, seriousFindings, waitMs, withRelayAndPhone,
} from './harness.mjs';

const [relayBinary, artifacts = path.resolve('relay-artifacts')] = process.argv.slice(2);
if (!relayBinary) {
  console.error('usage: node access.test.mjs <vavezev-relay> [artifacts folder]');
  process.exit(2);
}

const actions = ['next', 'previous', 'start', 'end', 'blank'];
// WCAG's enhanced target size is 44 CSS pixels; these are for a thumb.
const minTarget = 48;
const layouts = [
  { name: 'portrait', viewport: portrait, landscape: false },
  { name: 'small-portrait', viewport: { width: 360, height: 640 }, landscape: false },
  { name: 'landscape', viewport: landscape, landscape: true },
  { name: 'small-landscape', viewport: { width: 640, height: 360 }, landscape: true },
];
const schemes = [
  { name: 'light', background: 'rgb(238, 234, 225)' },
  { name: 'dark', background: 'rgb(23, 25, 20)' },
];

function overlap(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Where the five slide buttons are, and whether a thumb reaches them all.
async function checkLayout(page, { name, viewport, landscape: sideways }, hand) {
  const boxes = {};
  for (const action of actions) {
    const button = page.locator(`button[data-action="${action}"]`);
    assert.ok(await button.isVisible(), `${name}: ${action} visible`);
    boxes[action] = await button.boundingBox();
  }
  for (const [action, box] of Object.entries(boxes)) {
    const where = `${name}, ${hand} hand: ${action} at ${JSON.stringify(box)}`;
    assert.ok(box.x >= 0 && box.y >= 0, where);
    assert.ok(box.x + box.width <= viewport.width && box.y + box.height <= viewport.height, `${where} on screen`);
    assert.ok(box.width >= minTarget && box.height >= minTarget, `${where} large enough`);
    const centreX = box.x + box.width / 2;
    const centreY = box.y + box.height / 2;
    if (sideways) {
      // The half of the screen under the holding thumb, all of its height usable.
      if (hand === 'right') assert.ok(box.x >= viewport.width / 2 - 1, `${where} on the right half`);
      else assert.ok(box.x + box.width <= viewport.width / 2 + 1, `${where} on the left half`);
    } else {
      // Upright, a thumb reaches the lower part of the screen.
      assert.ok(centreY >= viewport.height * 0.4, `${where} in the lower part`);
      assert.ok(centreX > 0 && centreX < viewport.width, where);
    }
  }
  for (let i = 0; i < actions.length; i += 1) {
    for (let j = i + 1; j < actions.length; j += 1) {
      assert.ok(!overlap(boxes[actions[i]], boxes[actions[j]]), `${name}: ${actions[i]} and ${actions[j]} apart`);
    }
  }
  // Nothing to scroll to: the whole remote is on one screen.
  const { scroll, height } = await page.evaluate(() => ({
    scroll: document.documentElement.scrollHeight,
    height: window.innerHeight,
  }));
  assert.ok(scroll <= height + 1, `${name}: the page (${scroll} px) fits the screen (${height} px)`);
  // The largest button is Next.
  const area = (b) => b.width * b.height;
  for (const action of actions.slice(1)) assert.ok(area(boxes.next) > area(boxes[action]), `${name}: Next > ${action}`);
}

run('phone remote for every hand and eye', () => withRelayAndPhone(relayBinary, async ({ origin, context, problems }) => {
  mkdirSync(artifacts, { recursive: true });
  const session = await createSession(origin);
  const page = await context.newPage();
  // The timer shows a talk well under way in the pictures.
  await page.clock.install();
  await page.goto(session.remoteUrl);
  await page.locator('body[data-state="waiting"]').waitFor({ timeout: waitMs });

  // Every control has a name a screen reader can say.
  for (const name of ['Next', 'Previous', 'Start', 'End', 'Black screen', 'Start timer', 'Reset timer']) {
    assert.equal(await page.getByRole('button', { name, exact: true }).count(), 1, name);
  }
  assert.equal(await page.getByRole('combobox', { name: 'Planned length' }).count(), 1);
  assert.equal(await page.getByRole('timer', { name: 'Time elapsed' }).count(), 1);

  // Connection changes and deliveries reach the polite live regions.
  const waiting = poll(origin, session);
  await page.locator('body[data-state="connected"]').waitFor({ timeout: waitMs });
  await page.getByRole('button', { name: 'Next', exact: true }).tap();
  await waiting;
  await page.locator('#feedback[data-kind="delivered"]').waitFor({ timeout: waitMs });
  const announced = await page.evaluate(() => window.announced);
  for (const text of ['Connecting…', 'Waiting for the computer…', 'Connected to the computer', 'Next delivered']) {
    assert.ok(announced.includes(text), `"${text}" announced: ${JSON.stringify(announced)}`);
  }
  for (const region of await page.locator('[role="status"], [aria-live]').all()) {
    const live = await region.evaluate((r) => r.getAttribute('aria-live') ?? (r.getAttribute('role') === 'status' ? 'polite' : ''));
    assert.equal(live, 'polite');
  }

  await page.getByLabel('Planned length').selectOption('20');
  await page.getByRole('button', { name: 'Start timer' }).tap();
  await page.clock.fastForward('07:42');
  await page.locator('#elapsed', { hasText: '7:42' }).waitFor({ timeout: waitMs });

  for (const layout of layouts) {
    await page.setViewportSize(layout.viewport);
    for (const scheme of schemes) {
      await page.emulateMedia({ colorScheme: scheme.name });
      // Colours ease over: look once every transition has ended.
      await page.evaluate(async () => {
        const running = () => document.getAnimations().filter((a) => a instanceof CSSTransition);
        while (running().length > 0) await Promise.all(running().map((a) => a.finished.catch(() => {})));
      });
      const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(background, scheme.background, `${layout.name}, ${scheme.name}`);
      const hands = layout.landscape ? ['right', 'left'] : ['right'];
      for (const hand of hands) {
        const left = (await page.locator('body').getAttribute('data-hand')) === 'left';
        if (left !== (hand === 'left')) await page.getByRole('button', { name: 'Left hand' }).tap();
        await checkLayout(page, layout, hand);
        const findings = await seriousFindings(page);
        assert.deepEqual(findings, [], `${layout.name}, ${scheme.name}, ${hand} hand`);
        if (hand === 'right' && (layout.name === 'portrait' || layout.name === 'landscape')) {
          await page.screenshot({ path: path.join(artifacts, `remote-${layout.name}-${scheme.name}.png`) });
        }
      }
    }
  }
  // The choice of hand outlives a reload; put it back for what follows.
  await page.reload();
  assert.equal(await page.locator('body').getAttribute('data-hand'), 'left');
  await page.getByRole('button', { name: 'Left hand' }).tap();
  assert.equal(await page.getByRole('button', { name: 'Left hand' }).getAttribute('aria-pressed'), 'false');

  // Reduced motion: no pulsing, no transitions. The dot pulses while the relay is out of reach.
  await page.route('**/api/relay/**', (route) => route.abort('internetdisconnected'));
  await page.locator('body[data-state="offline"]').waitFor({ timeout: waitMs });
  const motion = () => page.evaluate(() => ({
    dot: getComputedStyle(document.querySelector('.dot')).animationName,
    button: getComputedStyle(document.querySelector('.next')).transitionDuration,
  }));
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  assert.deepEqual(await motion(), { dot: 'pulse', button: '0.12s, 0.12s' });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.deepEqual(await motion(), { dot: 'none', button: '0s' });
  await page.unroute('**/api/relay/**');

  assert.deepEqual(problems.filter((p) => !p.includes('ERR_INTERNET_DISCONNECTED')), []);
}));
