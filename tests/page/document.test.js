import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { app, flush, loadPage, sessionView } from './harness.js';

vi.mock('../../src/bridge.js', () => import('./fake-bridge.js'));
vi.mock('qrcode', () => import('./fake-qrcode.js'));

describe('index.html', () => {
  const html = readFileSync(join(process.cwd(), 'index.html'), 'utf8');
  const doc = new DOMParser().parseFromString(html, 'text/html');

  it('declares the document and loads the script as a module, then the style sheet', () => {
    expect(doc.documentElement.getAttribute('lang')).toBe('en');
    expect(doc.querySelector('meta[charset]').getAttribute('charset')).toBe('UTF-8');
    expect(doc.querySelector('meta[name="viewport"]').getAttribute('content')).toBe(
      'width=device-width, initial-scale=1.0',
    );
    expect(doc.querySelector('meta[name="theme-color"]').getAttribute('content')).toBe('#171914');
    expect(doc.title).toBe('Redivivi Vavezev');
    const loads = [...doc.head.querySelectorAll('script, link[rel="stylesheet"]')];
    expect(loads.map((node) => node.tagName)).toEqual(['SCRIPT', 'LINK']);
    expect(loads[0].getAttribute('type')).toBe('module');
  });

  it('holds one empty main element with id "app" and no inline script or style', () => {
    expect([...doc.body.children].map((node) => `${node.tagName}#${node.id}`)).toEqual(['MAIN#app']);
    expect(doc.body.firstElementChild.childNodes).toHaveLength(0);
    expect(doc.querySelectorAll('style, [style]')).toHaveLength(0);
    for (const script of doc.querySelectorAll('script')) expect(script.textContent.trim()).toBe('');
  });
});

// One line per element: tag, classes, id and other attributes, then its own text.
function outline(node, depth = 0) {
  let line = '  '.repeat(depth) + node.tagName.toLowerCase();
  for (const name of node.classList) line += `.${name}`;
  if (node.id) line += `#${node.id}`;
  for (const { name, value } of node.attributes) {
    if (name !== 'class' && name !== 'id') line += `[${name}=${value}]`;
  }
  const text = [...node.childNodes]
    .filter((child) => child.nodeType === Node.TEXT_NODE)
    .map((child) => child.textContent)
    .join('|');
  if (text) line += ` "${text}"`;
  return [line, ...[...node.children].map((child) => outline(child, depth + 1))].join('\n');
}

describe('render', () => {
  let bridge;
  let page;

  beforeEach(async () => {
    ({ bridge, page } = await loadPage());
  });

  afterEach(() => {
    vi.clearAllTimers();
    vi.useRealTimers();
  });

  const top = `div.shell
  header
    div.brand
      span.mark
        i
        i
      div "Redivivi "
        b "Vavezev"
    span.version "BETA 0.1"
  section.hero
    span.eyebrow "DESKTOP COMPANION"
    h1 "Your slides."
      br
      em "In your hand."
    p "Keep this app running while you present."`;

  const bottom = `  section.test-row
    div
      strong "Test keyboard control"
      span "Focus your slides, then test"
    button[data-test=previous] "←"
    button.test-next[data-test=next] "→"
  footer
    span "Cloud relay · End-to-end session secrets"
    span "Runs in menu bar"`;

  it('builds the waiting page with access needed', async () => {
    page.start();
    await flush();
    bridge.answer('keyboard_permission', false);
    await flush();
    expect(app().children).toHaveLength(1);
    expect(outline(app().firstElementChild)).toBe(`${top}
  section.permission.needed
    span.permission-icon "⌁"
    div
      strong "Keyboard access required"
      p "Allow Redivivi Vavezev to send slide commands."
    button#permission "Enable"
  section.pair-card
    div.pair-head
      span "Connecting securely"
        i.dot.starting
      button#refresh[title=Create a new session] "↻"
    div.empty
      span.loader
      strong "Creating secure session"
      p "Connecting to ${page.relayHost}"
    div.pair-foot
      span "Creating a fresh secure session…"
      span
${bottom}`);
  });

  it('builds the session page with access ready', async () => {
    page.start();
    await flush();
    bridge.answer('keyboard_permission', true);
    await flush();
    bridge.answer('start_session', sessionView());
    await flush();
    expect(outline(app().firstElementChild)).toBe(`${top}
  section.permission.granted
    span.permission-icon "✓"
    div
      strong "Keyboard access ready"
      p "Redivivi Vavezev can control the focused presentation."
  section.pair-card.active
    div.pair-head
      span "Cloud remote ready"
        i.dot.connected
      button#refresh[title=Create a new session] "↻"
    div.pair-body
      div.qr-wrap
        canvas#qr
      div.pair-copy
        span.small-label "PAIRING CODE"
        strong "K7Q X2M"
        p "Scan with your phone camera or open the secure link."
        button.open#open-phone "Open phone remote "
          span "↗"
    div.pair-foot
      span "Ready for your phone"
      span "10 min left"
${bottom}`);
  });

  it('puts the dot before the head label', async () => {
    page.render();
    const head = app().querySelector('.pair-head > span');
    expect(head.firstChild.nodeName).toBe('I');
    expect(head.lastChild.nodeType).toBe(Node.TEXT_NODE);
  });

  it.each([
    ['https://relay.vavezev.example', 'relay.vavezev.example'],
    ['https://localhost:47831', 'localhost'],
    ['https://127.0.0.1:8443', '127.0.0.1'],
  ])('shows the host name of %s as %s while waiting', (origin, host) => {
    expect(page.hostName(origin)).toBe(host);
  });

  it('waits on the relay the page was built for', () => {
    const origin = process.env.VITE_RELAY_ORIGIN || 'https://relay.vavezev.example';
    page.render();
    expect(app().querySelector('.empty p').textContent).toBe(`Connecting to ${new URL(origin).hostname}`);
  });
});
