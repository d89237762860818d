// Debian's Chromium driven by playwright-core, as every browser test and
// benchmark starts it: headless, no sandbox (tests run as root in CI), and
// none of the browser's own traffic (updates, sync, field trials) beside the
// page under test.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const executablePath = '/usr/bin/chromium';

const args = [
  '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// A browser for tabs that share nothing but the process (playwright's own
// contexts, each a fresh profile in memory). Close it with `browser.close()`.
export function launchBrowser(options = {}) {
  return chromium.launch({ executablePath, headless: true, args, ...options });
}

// One browsing context on a profile folder of its own, made here and removed
// by `close()`: as a phone keeps its storage between pages. `options` are
// playwright's context options (viewport, touch, ignoreHTTPSErrors, …).
export async function launchProfile(options = {}, { prefix = 'vavezev-chromium-' } = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), prefix));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath,
      headless: true,
      args: ['--headless', ...args],
      ...options,
    });
  } catch (error) {
    rmSync(profile, { recursive: true, force: true });
    throw error;
  }
  return {
    context,
    profile,
    async close() {
      try {
        await context.close();
      } finally {
        rmSync(profile, { recursive: true, force: true });
      }
    },
  };
}
