// The slide on the phone: nothing is asked of the computer until the
// presenter taps "Show the slides"; then the page commits to its key, takes
// the computer's, shows the fingerprint words, and shows each slide that
// opens with the agreed key. Altered, replayed and foreign messages are
// never shown; "no slide show" and the computer's refusal are said plainly;
// a change of the computer's key starts the agreement again; the presenter's
// stop reaches the computer sealed. Screenshots upright and sideways.
//
// The computer's side is written here (slide_companion.mjs, with Node's
// WebCrypto) and talks to the relay as the companion does: its poll, the
// share inbox, the phone's frame slot.
//   node slides.test.mjs <path to vavezev-relay> [artifacts folder]
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import {
  createSession, landscape, poll, portrait, run, seriousFindings, waitMs, withRelayAndPhone,
} from './harness.mjs';
import { commitment, makeKeyPair, toBase64url } from '../../web/seal.js';
import { SlideCompanion } from './slide_companion.mjs';

const [relayBinary, artifacts = path.resolve('relay-artifacts')] = process.argv.slice(2);
if (!relayBinary) {
  console.error('usage: node slides.test.mjs <vavezev-relay> [artifacts folder]');
  process.exit(2);
}

// Waits until `check()` holds, looking again whenever `notify` is called.
function waiter() {
  let wake = () => {};
  return {
    notify: () => wake(),
    async until(check, what) {
      const deadline = Date.now() + waitMs;
      for (;;) {
        const found = check();
        if (found) return found;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
        await new Promise((resolve) => {
          wake = resolve;
          setTimeout(resolve, Math.max(0, deadline - Date.now()) + 1);
        });
      }
    },
  };
}

// The companion's side of the relay's slide routes: its poll (kept waiting,
// as a running companion keeps it, and answered early with "share": true when
// the phone sent something), the share inbox it takes, and the phone's slot it
// fills. A failure of the companion's side is thrown by the next take().
class RelaySlides {
  constructor(origin, session) {
    this.origin = origin;
    this.session = session;
    this.inbox = [];
    this.taken = 0;
    this.phone = null;
    this.news = waiter();
    this.polling = true;
  }

  #url(route, query = '') {
    return `${this.origin}/api/relay/${route}?session=${this.session.sessionId}${query}`;
  }

  #auth() {
    return { Authorization: `Bearer ${this.session.companionToken}` };
  }

  // Runs until stop(): the relay's end also ends it.
  async poll() {
    try {
      while (this.polling) {
        const reply = await poll(this.origin, this.session);
        if (reply.share !== true) continue;
        const response = await fetch(this.#url('share'), { headers: this.#auth() });
        assert.equal(response.status, 200);
        for (const message of (await response.json()).messages) {
          const kinds = Object.keys(message).filter((k) => k !== 'phone');
          assert.equal(kinds.length, 1);
          this.phone ??= message.phone;
          assert.equal(message.phone, this.phone, 'one page, one id');
          this.inbox.push({ kind: kinds[0], data: message[kinds[0]] });
        }
        this.news.notify();
      }
    } catch (error) {
      if (!this.polling) return;
      this.failure = error;
      this.news.notify();
    }
  }

  stop() {
    this.polling = false;
  }

  async put(bytes) {
    const response = await fetch(this.#url('frame', `&phone=${this.phone}`), {
      method: 'PUT',
      headers: { ...this.#auth(), 'Content-Type': 'application/octet-stream' },
      body: bytes,
    });
    assert.equal(response.status, 200, await response.clone().text());
    return (await response.json()).n;
  }

  // The next message the page sent for the computer.
  async take(kind) {
    const message = await this.news.until(() => {
      if (this.failure) throw this.failure;
      return this.inbox[this.taken];
    }, `a ${kind} from the phone`);
    this.taken += 1;
    assert.equal(message.kind, kind);
    return message.data;
  }
}

// A JPEG of a slide in one colour (a white title bar and white bars on it),
// made by the browser's own encoder.
async function slideJpeg(maker, colour) {
  const bytes = await maker.evaluate(async (fill) => {
    const canvas = new OffscreenCanvas(640, 360);
    const g = canvas.getContext('2d');
    g.fillStyle = fill;
    g.fillRect(0, 0, 640, 360);
    g.fillStyle = '#fff';
    g.fillRect(48, 40, 420, 44);
    for (const [i, h] of [120, 180, 90, 210].entries()) g.fillRect(200 + i * 90, 320 - h, 60, h);
    const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.92 });
    return [...new Uint8Array(await blob.arrayBuffer())];
  }, colour.css);
  return new Uint8Array(bytes);
}

// The colour of the shown slide's background, read from the decoded picture.
async function shownColour(page) {
  return page.evaluate(async () => {
    const image = document.getElementById('slide');
    await image.decode();
    const canvas = new OffscreenCanvas(image.naturalWidth, image.naturalHeight);
    const g = canvas.getContext('2d');
    g.drawImage(image, 0, 0);
    return [...g.getImageData(16, image.naturalHeight - 16, 1, 1).data.slice(0, 3)];
  });
}

function near(actual, expected) {
  return actual.every((v, i) => Math.abs(v - expected[i]) <= 12);
}

// A computer that agreed a key with a phone of its own.
async function agreedElsewhere(session, phone) {
  const other = new SlideCompanion(session, phone);
  const keys = await makeKeyPair();
  await other.keyMessage(toBase64url(await commitment(keys.point)));
  await other.takeOffer(toBase64url(keys.point));
  return other;
}

const colours = {
  red: { css: 'rgb(200, 30, 40)', rgb: [200, 30, 40] },
  blue: { css: 'rgb(30, 60, 200)', rgb: [30, 60, 200] },
  green: { css: 'rgb(20, 170, 60)', rgb: [20, 170, 60] },
};

// Counts the page's object URLs: made, and given back.
function countObjectUrls() {
  window.objectUrls = { made: 0, revoked: 0 };
  const make = URL.createObjectURL.bind(URL);
  const revoke = URL.revokeObjectURL.bind(URL);
  URL.createObjectURL = (blob) => {
    window.objectUrls.made += 1;
    return make(blob);
  };
  URL.revokeObjectURL = (url) => {
    window.objectUrls.revoked += 1;
    revoke(url);
  };
}

run('the slide on the phone', () => withRelayAndPhone(relayBinary, async ({ origin, context, problems }) => {
  mkdirSync(artifacts, { recursive: true });
  const session = await createSession(origin);
  const routes = new RelaySlides(origin, session);
  const slideRequests = [];
  context.on('request', (r) => {
    if (/\/api\/relay\/(share|frame)\?/.test(r.url())) slideRequests.push(r.url());
  });
  await context.addInitScript(countObjectUrls);

  // The computer keeps polling, as a running companion does.
  routes.poll();

  const maker = await context.newPage();
  const jpeg = {};
  for (const [name, colour] of Object.entries(colours)) jpeg[name] = await slideJpeg(maker, colour);
  await maker.close();

  const page = await context.newPage();
  await page.goto(session.remoteUrl);
  await page.locator('body[data-state="connected"]').waitFor({ timeout: waitMs });
  const toggle = page.locator('#slides-toggle');
  const note = page.locator('#slides-note');
  const image = page.getByRole('img', { name: 'Current slide' });
  const section = page.locator('#slides');
  const refused = async () => Number((await section.getAttribute('data-refused')) ?? 0);
  const refusedReaches = (n) => page.locator(`#slides[data-refused="${n}"]`).waitFor({ state: 'attached', timeout: waitMs });

  // Nothing is asked of the computer until the presenter asks, and the slide takes no room.
  assert.equal(await toggle.textContent(), 'Show the slides');
  assert.equal(await section.boundingBox(), null);
  assert.deepEqual(slideRequests, []);

  // 1. The agreement: commitment, key, offer; the words both sides show.
  const companion = new SlideCompanion(session.sessionId, null);
  await page.getByRole('button', { name: 'Show the slides' }).tap();
  await note.filter({ hasText: 'Asking the computer…' }).waitFor({ timeout: waitMs });
  const commit = await routes.take('commit');
  companion.phone = routes.phone;
  await routes.put(await companion.keyMessage(commit));
  const words = await companion.takeOffer(await routes.take('offer'));
  await note.filter({ hasText: `Check that your computer shows “${words}”` }).waitFor({ timeout: waitMs });
  assert.equal(await toggle.textContent(), 'Stop showing the slides');

  // 2. Allowed: the slide appears, in its colours.
  await routes.put(await companion.state('sharing'));
  await note.filter({ hasText: 'Waiting for the slide…' }).waitFor({ timeout: waitMs });
  const first = await companion.frame(jpeg.red);
  await routes.put(first);
  await image.waitFor({ timeout: waitMs });
  assert.ok(near(await shownColour(page), colours.red.rgb), JSON.stringify(await shownColour(page)));
  assert.ok(await note.isHidden());
  assert.ok(await page.locator('#slide-old').isHidden());
  await routes.put(await companion.frame(jpeg.blue));
  await page.waitForFunction(() => window.objectUrls.made === 2, null, { timeout: waitMs });
  assert.ok(near(await shownColour(page), colours.blue.rgb));
  assert.equal(await page.evaluate(() => window.objectUrls.revoked), 1, 'the replaced slide is given back');

  // 3. What must never be shown: each is refused, and the blue slide stays.
  const stranger = await agreedElsewhere(session.sessionId, companion.phone);
  const altered = await companion.frame(jpeg.green);
  altered[altered.length - 20] ^= 0x01;
  const disguised = await stranger.frame(jpeg.green);
  disguised.set(companion.point, 1);
  const overtaken = await companion.frame(jpeg.green);
  await routes.put(await companion.frame(jpeg.blue));
  await page.waitForFunction(() => window.objectUrls.made === 3, null, { timeout: waitMs });
  const refusals = [
    ['a slide altered on the way', altered],
    ['an old slide sent again', first],
    ['a slide sealed after the one it arrives behind', overtaken],
    ['a slide sealed with another key', await stranger.frame(jpeg.green)],
    ["another key's seal under the agreed key's name", disguised],
    ['bytes of no known kind', new Uint8Array([0x07, 1, 2, 3])],
    ['a sealed message cut short', first.slice(0, 80)],
  ];
  for (const [i, [what, bytes]] of refusals.entries()) {
    await routes.put(bytes);
    await refusedReaches(i + 1).catch(() => assert.fail(`${what}: not refused`));
    assert.ok(near(await shownColour(page), colours.blue.rgb), what);
  }
  assert.equal(await page.evaluate(() => window.objectUrls.made), 3, 'nothing refused reached the picture');

  // 4. A link that cannot carry a newer slide marks the slide as possibly old; it recovers.
  const slotFetches = '**/api/relay/frame?**';
  await page.route(slotFetches, (route) => route.abort('internetdisconnected'));
  // A new slide answers the fetch held since before; the ones after it fail.
  await routes.put(await companion.frame(jpeg.red));
  await page.waitForFunction(() => window.objectUrls.made === 4, null, { timeout: waitMs });
  await page.locator('#slide-old', { hasText: 'Not up to date' }).waitFor({ timeout: waitMs });
  assert.ok(near(await shownColour(page), colours.red.rgb), 'the slide stays, marked');
  await page.unroute(slotFetches);
  await page.locator('#slide-old').waitFor({ state: 'hidden', timeout: waitMs });

  // 5. No slide show in front: said, and no slide; then a slide again.
  await routes.put(await companion.state('no-slideshow'));
  await note.filter({ hasText: 'No slide show in front' }).waitFor({ timeout: waitMs });
  assert.ok(await image.isHidden());
  await routes.put(await companion.frame(jpeg.green));
  await image.waitFor({ timeout: waitMs });
  assert.ok(near(await shownColour(page), colours.green.rgb));

  // Screenshots: the slide above the buttons upright, beside them sideways.
  const layouts = [
    ['portrait', portrait], ['landscape', landscape],
    ['small-portrait', { width: 360, height: 640 }], ['small-landscape', { width: 640, height: 360 }],
  ];
  for (const [name, viewport] of layouts) {
    await page.setViewportSize(viewport);
    await page.screenshot({ path: path.join(artifacts, `phone-slide-${name}.png`) });
    const slide = await image.boundingBox();
    const buttons = await page.locator('main.pad').boundingBox();
    assert.ok(slide.width > 100 && slide.height > 60, `${name}: a slide one can see (${JSON.stringify(slide)})`);
    if (name.endsWith('portrait')) assert.ok(slide.y + slide.height <= buttons.y, `${name}: above the buttons`);
    else assert.ok(slide.x + slide.width <= buttons.x, `${name}: beside the buttons`);
    for (const action of ['next', 'previous', 'start', 'end', 'blank']) {
      const box = await page.locator(`button[data-action="${action}"]`).boundingBox();
      assert.ok(box.y >= 0 && box.y + box.height <= viewport.height && box.height >= 48, `${name}: ${action} on screen`);
    }
    assert.deepEqual(await seriousFindings(page), [], name);
    const scroll = await page.evaluate(() => document.documentElement.scrollHeight - window.innerHeight);
    assert.ok(scroll <= 1, `${name}: the page fits the screen (${scroll} px more)`);
  }
  await page.setViewportSize(portrait);

  // 6. The computer's key changes mid-way: nothing of it is taken; the agreement starts again.
  const restarted = new SlideCompanion(session.sessionId, companion.phone);
  await routes.put(await restarted.keyMessage('A'.repeat(43)));
  await note.filter({ hasText: 'Asking the computer…' }).waitFor({ timeout: waitMs });
  assert.ok(await image.isHidden());
  await routes.put(await restarted.keyMessage(await routes.take('commit')));
  const newWords = await restarted.takeOffer(await routes.take('offer'));
  await note.filter({ hasText: `Check that your computer shows “${newWords}”` }).waitFor({ timeout: waitMs });
  const before = await refused();
  await routes.put(await companion.frame(jpeg.red)); // the old key's
  await refusedReaches(before + 1);
  await routes.put(await restarted.frame(jpeg.blue));
  await image.waitFor({ timeout: waitMs });
  assert.ok(near(await shownColour(page), colours.blue.rgb));

  // 7. The presenter stops: the computer is told, sealed; the page stops reading and gives the picture back.
  const fetching = page.waitForEvent('requestfailed', { predicate: (r) => r.url().includes('/api/relay/frame?'), timeout: waitMs });
  await page.getByRole('button', { name: 'Stop showing the slides' }).tap();
  assert.deepEqual(await restarted.open(await routes.take('sealed')), { state: 'stop' });
  await fetching;
  assert.equal(await section.boundingBox(), null);
  assert.equal(await toggle.textContent(), 'Show the slides');
  const urls = await page.evaluate(() => window.objectUrls);
  assert.equal(urls.made, urls.revoked);

  // 8. Asked again, and refused on the computer: said so, and nothing more is read.
  await page.getByRole('button', { name: 'Show the slides' }).tap();
  const again = new SlideCompanion(session.sessionId, companion.phone);
  await routes.put(await again.keyMessage(await routes.take('commit')));
  await again.takeOffer(await routes.take('offer'));
  await note.filter({ hasText: `Check that your computer shows “${again.words}”` }).waitFor({ timeout: waitMs });
  await routes.put(await again.state('denied'));
  await note.filter({ hasText: 'The computer did not allow showing the slides' }).waitFor({ timeout: waitMs });
  assert.equal(await toggle.textContent(), 'Show the slides');

  assert.deepEqual(problems.filter((p) => !p.includes('ERR_INTERNET_DISCONNECTED')), []);
  routes.stop();
}));
