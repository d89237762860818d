// The phone of the slide tests: the remote page in Chromium at a phone's size,
// driven by one line per request on standard input, each answered with one
// line on standard output:
//   ask                  → "words <fingerprint>" once the page shows the words to check
//   colour               → "colour r g b" of the middle of the slide on the page, or "colour none"
//   note                 → "note <text>" the slide area's note ("No slide show in front", …)
//   tap <action>         → "tapped <action>" once the relay confirmed it
//   stop                 → "stopped"
//   shot <path> <w> <h>  → "shot" (a screenshot of the page at that size)
//   quit
import readline from 'node:readline';
import { launchProfile } from '../support/chromium.mjs';

const [remoteUrl] = process.argv.slice(2);
const waitMs = Number(process.env.PHONE_WAIT_MS || 60000);

const phone = await launchProfile({
  viewport: { width: 390, height: 844 },
  isMobile: true,
  hasTouch: true,
  ignoreHTTPSErrors: true,
});
const page = phone.context.pages()[0] ?? (await phone.context.newPage());
page.on('console', (message) => process.stderr.write(`phone console: ${message.text()}\n`));
await page.goto(remoteUrl);
await page.locator('body[data-state="connected"]').waitFor({ timeout: waitMs });
console.log('ready');

// The colour in the middle of the slide as the page draws it.
async function slideColour() {
  return page.evaluate(() => {
    const image = document.querySelector('#slide');
    if (!image || image.hidden || !image.complete || image.naturalWidth === 0) return null;
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const [r, g, b] = context.getImageData(Math.floor(canvas.width / 2), Math.floor(canvas.height * 0.75), 1, 1).data;
    return [r, g, b];
  });
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  const [command, ...args] = line.trim().split(/\s+/);
  try {
    if (command === 'ask') {
      await page.locator('#slides-toggle').click();
      const note = page.locator('#slides-note', { hasText: 'Check that your computer shows' });
      await note.waitFor({ state: 'visible', timeout: waitMs });
      const words = (await note.textContent()).match(/“(.+)”/)[1];
      console.log(`words ${words}`);
    } else if (command === 'colour') {
      const colour = await slideColour();
      console.log(colour ? `colour ${colour.join(' ')}` : 'colour none');
    } else if (command === 'note') {
      const note = page.locator('#slides-note');
      console.log(`note ${(await note.isVisible()) ? ((await note.textContent()) || '').trim() : ''}`);
    } else if (command === 'tap') {
      await page.locator(`button[data-action="${args[0]}"]`).tap();
      console.log(`tapped ${args[0]}`);
    } else if (command === 'stop') {
      await page.locator('#slides-toggle', { hasText: 'Stop showing the slides' }).click();
      console.log('stopped');
    } else if (command === 'shot') {
      await page.setViewportSize({ width: Number(args[1]), height: Number(args[2]) });
      await page.screenshot({ path: args[0] });
      console.log('shot');
    } else if (command === 'quit') {
      break;
    } else {
      console.log(`error unknown request ${command}`);
    }
  } catch (error) {
    console.log(`error ${String(error.message).split('\n')[0]}`);
  }
}
await phone.close();
process.exit(0);
