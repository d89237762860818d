// The talk timer: start, pause, reset, a planned length with the time left
// and vibrations at 5 minutes left, 1 minute left and the end; it outlives a
// reload and a lost network, and tells the relay nothing.
//   node timer.test.mjs <path to vavezev-relay> [artifacts folder]
import assert from 'node:assert/strict';
import { createSession, run, waitMs, withRelayAndPhone } from './harness.mjs';

const [relayBinary] = process.argv.slice(2);
if (!relayBinary) {
  console.error('usage: node timer.test.mjs <vavezev-relay> [artifacts folder]');
  process.exit(2);
}

const fiveLeft = [200, 100, 200];
const oneLeft = [200, 100, 200, 100, 200];
const timeUp = [600, 200, 600, 200, 600];

run('talk timer', () => withRelayAndPhone(relayBinary, async ({ origin, context, problems }) => {
  const session = await createSession(origin);
  const page = await context.newPage();
  // Everything the page asks of the relay while the timer is used.
  const sent = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/')) sent.push({ method: r.method(), url: r.url(), body: r.postData() });
  });
  await page.clock.install();
  await page.goto(session.remoteUrl);
  await page.locator('body[data-state="waiting"]').waitFor({ timeout: waitMs });

  const elapsed = page.locator('#elapsed');
  const remaining = page.locator('#remaining');
  const toggle = page.locator('#timer-toggle');
  const shows = (locator, text) => locator.filter({ hasText: text }).waitFor({ timeout: waitMs });
  const buzzes = () => page.evaluate(() => window.buzzes.filter((b) => Array.isArray(b) && b[0] >= 200));
  const announced = () => page.evaluate(() => window.announced);

  // Start, pause, resume.
  assert.equal(await elapsed.textContent(), '0:00');
  assert.ok(await page.getByRole('button', { name: 'Reset timer' }).isDisabled());
  await page.getByRole('button', { name: 'Start timer' }).tap();
  await page.clock.fastForward('01:05');
  await shows(elapsed, /^1:05$/);
  await page.getByRole('button', { name: 'Pause timer' }).tap();
  await page.clock.fastForward('10:00');
  await page.clock.runFor(1000);
  assert.equal(await elapsed.textContent(), '1:05');
  assert.equal(await toggle.textContent(), 'Resume timer');
  await page.getByRole('button', { name: 'Resume timer' }).tap();

  // A planned length of 10 minutes: the time left, and a buzz at each mark, once.
  await page.getByLabel('Planned length').selectOption('10');
  await shows(remaining, /^8:55 left$/);
  assert.deepEqual(await buzzes(), []);
  await page.clock.fastForward('03:55');
  await shows(remaining, /^5:00 left$/);
  await page.locator('#timer-alert', { hasText: '5 minutes left' }).waitFor({ timeout: waitMs });
  assert.deepEqual(await buzzes(), [fiveLeft]);
  assert.equal(await remaining.getAttribute('data-level'), 'soon');

  // The reloaded page carries on where it was, and does not buzz again for a mark it gave.
  await page.reload();
  await page.locator('body[data-state="waiting"]').waitFor({ timeout: waitMs });
  await shows(elapsed, /^5:0\d$/);
  assert.equal(await toggle.textContent(), 'Pause timer');
  assert.equal(await page.getByLabel('Planned length').inputValue(), '10');
  await page.clock.runFor(2000);
  assert.deepEqual(await buzzes(), []);

  // The network goes: the timer does not care.
  await page.route('**/api/relay/**', (route) => route.abort('internetdisconnected'));
  await page.locator('body[data-state="offline"]').waitFor({ timeout: waitMs });
  await page.clock.fastForward('04:00');
  await page.locator('#timer-alert', { hasText: '1 minute left' }).waitFor({ timeout: waitMs });
  await shows(remaining, /^(1:00|0:[0-5]\d) left$/);
  assert.equal(await remaining.getAttribute('data-level'), 'last');
  await page.clock.fastForward('01:03');
  await shows(remaining, /^Over by 0:0\d$/);
  await page.locator('#timer-alert', { hasText: 'Time is up' }).waitFor({ timeout: waitMs });
  assert.deepEqual(await buzzes(), [oneLeft, timeUp]);
  assert.equal(await remaining.getAttribute('data-level'), 'over');
  const said = await announced();
  for (const text of ['1 minute left', 'Time is up']) assert.ok(said.includes(text), JSON.stringify(said));
  await page.unroute('**/api/relay/**');

  // Reset: back to nothing, the plan kept, its marks armed again.
  await page.getByRole('button', { name: 'Reset timer' }).tap();
  assert.equal(await elapsed.textContent(), '0:00');
  assert.equal(await toggle.textContent(), 'Start timer');
  assert.equal(await remaining.textContent(), '10:00 left');
  await page.getByRole('button', { name: 'Start timer' }).tap();
  await page.clock.fastForward('05:00');
  await page.locator('#timer-alert', { hasText: '5 minutes left' }).waitFor({ timeout: waitMs });
  assert.deepEqual(await buzzes(), [oneLeft, timeUp, fiveLeft]);

  // Changing the plan past a mark does not buzz for it late.
  await page.getByLabel('Planned length').selectOption('5');
  await shows(remaining, /^Over by/);
  await page.clock.runFor(1000);
  assert.deepEqual(await buzzes(), [oneLeft, timeUp, fiveLeft]);

  // Another session's remote on this phone has a timer of its own.
  const other = await createSession(origin);
  const second = await context.newPage();
  await second.goto(other.remoteUrl);
  await second.locator('body[data-state="waiting"]').waitFor({ timeout: waitMs });
  assert.equal(await second.locator('#elapsed').textContent(), '0:00');
  assert.equal(await second.locator('#timer-toggle').textContent(), 'Start timer');
  await second.close();

  // A phone that vibrates is not offered the timer's sound.
  assert.ok(await page.locator('#timer-sound').isHidden());

  // A phone that cannot vibrate: the screen flashes once for each pulse the
  // vibration would have had, and a tone sounds with each once it is asked for.
  const quiet = await context.newPage();
  await quiet.addInitScript(() => {
    Object.defineProperty(navigator, 'vibrate', { get: () => undefined, set() {}, configurable: false });
    window.flashes = 0;
    window.tones = 0;
    const start = OscillatorNode.prototype.start;
    OscillatorNode.prototype.start = function (...args) {
      window.tones += 1;
      return start.apply(this, args);
    };
    document.addEventListener('DOMContentLoaded', () => {
      const screen = document.getElementById('flash');
      new MutationObserver(() => {
        if (screen.hasAttribute('data-on')) window.flashes += 1;
      }).observe(screen, { attributes: true, attributeFilter: ['data-on'] });
    });
  });
  await quiet.clock.install();
  const third = await createSession(origin);
  await quiet.goto(third.remoteUrl);
  await quiet.locator('body[data-state="waiting"]').waitFor({ timeout: waitMs });
  const sound = quiet.getByRole('button', { name: 'Timer sound' });
  assert.equal(await sound.getAttribute('aria-pressed'), 'false');
  const signals = () => quiet.evaluate(() => ({ flashes: window.flashes, tones: window.tones }));
  await quiet.getByLabel('Planned length').selectOption('5');
  await quiet.getByRole('button', { name: 'Start timer' }).tap();
  await quiet.clock.fastForward('04:00');
  await quiet.locator('#timer-alert', { hasText: '1 minute left' }).waitFor({ timeout: waitMs });
  await quiet.clock.runFor(3000);
  assert.deepEqual(await signals(), { flashes: 3, tones: 0 });
  assert.equal(await quiet.locator('#flash').getAttribute('data-on'), null, 'the flashes end');
  await sound.tap();
  assert.equal(await sound.getAttribute('aria-pressed'), 'true');
  await quiet.clock.fastForward('01:01');
  await quiet.locator('#timer-alert', { hasText: 'Time is up' }).waitFor({ timeout: waitMs });
  await quiet.clock.runFor(3000);
  assert.deepEqual(await signals(), { flashes: 6, tones: 3 });
  // The wish for sound is kept on the phone.
  await quiet.reload();
  assert.equal(await quiet.getByRole('button', { name: 'Timer sound' }).getAttribute('aria-pressed'), 'true');
  await quiet.close();

  // Nothing of the timer went to the relay: only the remote's own status requests.
  const stray = sent.filter((r) => r.method !== 'GET' || !/\/api\/relay\/status\?session=[\w-]+&phone=[\w-]+$/.test(r.url));
  assert.deepEqual(stray, []);
  assert.deepEqual(problems.filter((p) => !p.includes('ERR_INTERNET_DISCONNECTED')), []);
}));
