// The phone of the slide benchmark (bench/slide_tap.py): the remote page in
// Debian's Chromium at a phone's size. It asks to see the slides, then taps
// as told, one line per request on standard input:
//   ask            → {"shown":at} once the first slide is drawn
//   tap <action>   → {"tap":at,"fetched":at,"opened":at,"drawn":at} once the
//                     slide that the tap brought is drawn
// All times are the wall clock in milliseconds since the epoch (the clock
// that the companion's lines use too). The page is not changed: a script
// added before it loads notes when each frame's fetch is answered, when the
// picture is handed to the image, and when the frame that shows it is done.
import readline from 'node:readline';
import { launchProfile } from '../tests/support/chromium.mjs';

const [remoteUrl] = process.argv.slice(2);
const waitMs = 60_000;

const phone = await launchProfile({
  viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, ignoreHTTPSErrors: true,
});
const page = phone.context.pages()[0] ?? (await phone.context.newPage());
page.on('console', (message) => process.stderr.write(`phone console: ${message.text()}\n`));
await page.addInitScript(() => {
  const now = () => performance.timeOrigin + performance.now();
  const seen = { tapped: [], fetched: [], opened: [], drawn: [] };
  window.__slideTimes = seen;
  const plainFetch = window.fetch;
  window.fetch = async (...args) => {
    const response = await plainFetch(...args);
    const url = String(args[0] instanceof Request ? args[0].url : args[0]);
    if (url.includes('/api/relay/frame') && response.status === 200) {
      const read = response.arrayBuffer.bind(response);
      response.arrayBuffer = async () => {
        const bytes = await read();
        seen.fetched.push(now());
        return bytes;
      };
    }
    return response;
  };
  const watch = () => {
    const image = document.querySelector('#slide');
    if (!image) return;
    new MutationObserver(() => {
      if (!image.getAttribute('src')) return;
      seen.opened.push(now());
    }).observe(image, { attributes: true, attributeFilter: ['src'] });
    image.addEventListener('load', () => {
      // The frame that shows the picture: done when a task queued from the
      // next animation frame runs.
      requestAnimationFrame(() => setTimeout(() => seen.drawn.push(now()), 0));
    });
  };
  document.addEventListener('DOMContentLoaded', watch);
  // The tap itself: the first the page hears of it.
  document.addEventListener('pointerdown', (event) => {
    if (event.target.closest && event.target.closest('button[data-action]')) seen.tapped.push(now());
  }, true);
});
await page.goto(remoteUrl);
await page.locator('body[data-state="connected"]').waitFor({ timeout: waitMs });
console.log(JSON.stringify({ ready: true }));

const times = () => page.evaluate(() => ({
  fetched: window.__slideTimes.fetched.length, opened: window.__slideTimes.opened.length,
  drawn: window.__slideTimes.drawn.length,
}));
const last = (kind) => page.evaluate((k) => window.__slideTimes[k].at(-1), kind);

async function waitDrawn(count) {
  await page.waitForFunction((n) => window.__slideTimes.drawn.length >= n, count, { timeout: waitMs, polling: 5 });
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  const [command, action] = line.trim().split(/\s+/);
  try {
    if (command === 'ask') {
      await page.locator('#slides-toggle').click();
      await waitDrawn(1);
      console.log(JSON.stringify({ shown: await last('drawn') }));
    } else if (command === 'tap') {
      const before = await times();
      await page.locator(`button[data-action="${action}"]`).tap();
      await waitDrawn(before.drawn + 1);
      console.log(JSON.stringify({
        tap: await last('tapped'), fetched: await last('fetched'), opened: await last('opened'), drawn: await last('drawn'),
      }));
    } else if (command === 'quit') {
      break;
    } else {
      console.log(JSON.stringify({ error: `unknown request ${command}` }));
    }
  } catch (error) {
    console.log(JSON.stringify({ error: String(error.message).split('\n')[0] }));
  }
}
await phone.close();
process.exit(0);
