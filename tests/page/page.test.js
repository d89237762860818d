import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NOW, app, click, flush, loadPage, sessionView, view } from './harness.js';

vi.mock('../../src/bridge.js', () => import('./fake-bridge.js'));
vi.mock('qrcode', () => import('./fake-qrcode.js'));

const PERMISSION_TEXT = 'Enable Redivivi Vavezev in Privacy & Security → Accessibility';

let bridge;
let qrcode;
let page;

beforeEach(async () => {
  ({ bridge, qrcode, page } = await loadPage());
});

afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
});

// Runs start-up to the point where a session is shown.
async function startWithSession(session = sessionView(), keyboard = true) {
  page.start();
  await flush();
  bridge.answer('keyboard_permission', keyboard);
  await flush();
  bridge.answer('start_session', session);
  await flush();
}

describe('start-up', () => {
  it('listens and ticks when the script runs, and asks for keyboard access before creating a session', async () => {
    Object.defineProperty(document, 'readyState', { value: 'loading', configurable: true });
    try {
      page.start();
    } finally {
      delete document.readyState;
    }
    expect(bridge.listen).toHaveBeenCalledWith('relay-status', expect.any(Function));
    expect(bridge.listen).toHaveBeenCalledWith('keyboard-access', expect.any(Function));
    expect(vi.getTimerCount()).toBe(1);
    expect(bridge.invoke).not.toHaveBeenCalled();
    expect(app().childNodes).toHaveLength(0);

    // The page is changed in place after its first picture: keep a copy of it as drawn.
    const pictures = [];
    new MutationObserver((records) => {
      for (const record of records) pictures.push(...[...record.addedNodes].map((node) => node.cloneNode(true)));
    }).observe(app(), { childList: true });

    document.dispatchEvent(new Event('DOMContentLoaded'));
    await flush();
    expect(bridge.commandsCalled()).toEqual(['keyboard_permission']);

    bridge.answer('keyboard_permission', false);
    await flush();
    expect(bridge.commandsCalled()).toEqual(['keyboard_permission', 'start_session']);
    expect(bridge.invoke).toHaveBeenLastCalledWith('start_session');

    // The first picture, drawn by the keyboard check before the session is asked for.
    const first = pictures[0];
    expect(first.querySelector('.empty .loader')).not.toBeNull();
    expect(first.querySelector('.pair-head > span').textContent).toBe('Connecting securely');
    expect(first.querySelector('.dot').getAttribute('class')).toBe('dot starting');
    expect(first.querySelector('.pair-foot > span').textContent).toBe('Preparing your companion…');
    expect(first.querySelector('.pair-foot > span:last-child').textContent).toBe('');
    expect(first.querySelector('.permission').getAttribute('class')).toBe('permission needed');
  });

  it('is what the entry module runs', async () => {
    await import('../../src/main.js');
    expect(bridge.listen.mock.calls.map(([event]) => event)).toEqual(['relay-status', 'keyboard-access']);
    await flush();
    expect(bridge.commandsCalled()).toEqual(['keyboard_permission']);
  });

  it('still creates a session when the keyboard check fails', async () => {
    page.start();
    await flush();
    bridge.fail('keyboard_permission', 'bridge unavailable');
    await flush();
    expect(view().panel).toBe('permission needed');
    expect(bridge.pending('start_session')).toHaveLength(1);
  });
});

describe('shown again after the content process ended', () => {
  afterEach(() => window.history.replaceState(null, '', '/'));

  const cases = [
    { running: sessionView({ code: 'RUN234' }), calls: ['keyboard_permission', 'current_session'], code: 'RUN 234' },
    { running: null, calls: ['keyboard_permission', 'current_session', 'start_session'], code: null },
    { fails: true, calls: ['keyboard_permission', 'current_session', 'start_session'], code: null },
  ];
  it.each(cases)('takes up the running session, or starts one ($running)', async ({ running, fails, calls, code }) => {
    window.history.replaceState(null, '', '/index.html#recovered');
    page.start();
    await flush();
    bridge.answer('keyboard_permission', true);
    await flush();
    if (fails) bridge.fail('current_session', 'bridge unavailable');
    else bridge.answer('current_session', running);
    await flush();
    expect(bridge.commandsCalled()).toEqual(calls);
    if (running) {
      expect(view()).toMatchObject({ body: 'session', code, label: 'Cloud remote ready', footLeft: 'Ready for your phone' });
      expect(qrcode.toCanvas).toHaveBeenLastCalledWith(expect.anything(), running.remoteUrl, expect.anything());
    } else {
      expect(view().body).toBe('spinner');
    }
  });

  it('starts a new session at an ordinary start-up without asking for the running one', async () => {
    await startWithSession();
    expect(bridge.commandsCalled()).toEqual(['keyboard_permission', 'start_session']);
  });
});

describe('what the presenter sees', () => {
  const connected = { status: 'connected', message: 'Cloud remote is ready' };
  const cases = [
    {
      situation: 'before the first answer',
      steps: async () => {
        page.start();
        await flush();
      },
      expected: { body: 'none', label: null, footLeft: null, footRight: null },
    },
    {
      situation: 'creating a session',
      steps: async () => {
        page.start();
        await flush();
        bridge.answer('keyboard_permission', true);
        await flush();
      },
      expected: {
        body: 'spinner',
        label: 'Connecting securely',
        footLeft: 'Creating a fresh secure session…',
        footRight: '',
        cardActive: false,
      },
    },
    {
      situation: 'session created',
      steps: () => startWithSession(),
      expected: {
        body: 'session',
        label: 'Cloud remote ready',
        dot: 'dot connected',
        footLeft: 'Ready for your phone',
        footRight: '10 min left',
        code: 'K7Q X2M',
        cardActive: true,
      },
    },
    {
      situation: 'session created, its first event handled last',
      steps: async () => {
        await startWithSession();
        bridge.emit('relay-status', connected);
      },
      expected: { body: 'session', label: 'Cloud remote ready', footLeft: 'Cloud remote is ready' },
    },
    {
      situation: 'session created, the result handled last',
      steps: async () => {
        page.start();
        await flush();
        bridge.answer('keyboard_permission', true);
        await flush();
        bridge.emit('relay-status', connected);
        expect(view()).toMatchObject({ body: 'spinner', label: 'Cloud remote ready' });
        bridge.answer('start_session', sessionView());
        await flush();
      },
      expected: { body: 'session', label: 'Cloud remote ready', footLeft: 'Ready for your phone' },
    },
    {
      situation: 'creation failed',
      steps: async () => {
        page.start();
        await flush();
        bridge.answer('keyboard_permission', true);
        await flush();
        bridge.fail('start_session', 'Could not resolve host: relay.vavezev.example');
        await flush();
      },
      expected: {
        body: 'spinner',
        label: 'Reconnecting',
        dot: 'dot reconnecting',
        footLeft: 'Could not resolve host: relay.vavezev.example',
        footRight: '',
      },
    },
    {
      situation: 'poll failures',
      steps: async () => {
        await startWithSession();
        bridge.emit('relay-status', { status: 'reconnecting', message: 'Cloud returned 404 Not Found' });
      },
      expected: {
        body: 'session',
        label: 'Reconnecting',
        dot: 'dot reconnecting',
        footLeft: 'Cloud returned 404 Not Found',
        footRight: '10 min left',
      },
    },
    {
      situation: 'command posted',
      steps: async () => {
        await startWithSession();
        bridge.emit('relay-status', { status: 'command', message: 'Next slide received' });
      },
      expected: {
        body: 'session',
        label: 'Cloud remote ready',
        dot: 'dot command',
        footLeft: 'Next slide received',
        footRight: '10 min left',
      },
    },
    {
      situation: 'key stroke refused',
      steps: async () => {
        await startWithSession();
        bridge.emit('relay-status', { status: 'permission', message: PERMISSION_TEXT });
      },
      expected: {
        body: 'session',
        label: 'Permission needed',
        dot: 'dot permission',
        footLeft: PERMISSION_TEXT,
        panel: 'permission needed',
        enable: true,
      },
    },
    {
      situation: 'session expired',
      steps: async () => {
        await startWithSession();
        vi.setSystemTime(NOW + 11 * 60_000);
        bridge.emit('relay-status', { status: 'expired', message: 'Session expired' });
      },
      expected: {
        body: 'session',
        label: 'Session expired',
        dot: 'dot expired',
        footLeft: 'Session expired',
        footRight: '0 min left',
        code: 'K7Q X2M',
      },
    },
  ];

  it.each(cases)('$situation', async ({ steps, expected }) => {
    await steps();
    expect(view()).toMatchObject(expected);
  });
});

describe('pairing code and minutes left', () => {
  it.each([
    ['K7QX2MP4', 'K7Q X2MP4'],
    ['K7QX2M', 'K7Q X2M'],
    ['ABCD', 'ABC D'],
    ['AB', 'AB '],
    ['ABCDEFGHI', 'ABC DEFGHI'],
    ['', ' '],
  ])('code %j is shown as %j', async (code, shown) => {
    expect(page.formatCode(code)).toBe(shown);
    await startWithSession(sessionView({ code }));
    expect(view().code).toBe(shown);
  });

  it.each([
    ['already past', -5_000, '0 min left'],
    ['long past', -3 * 3_600_000, '0 min left'],
    ['exactly now', 0, '0 min left'],
    ['one millisecond', 1, '1 min left'],
    ['exactly 60 s', 60_000, '1 min left'],
    ['61 s', 61_000, '2 min left'],
    ['ten minutes', 600_000, '10 min left'],
  ])('%s left reads %j', (_, left, text) => {
    expect(page.minutesLeftText({ expiresAt: NOW + left }, NOW)).toBe(text);
  });

  it('has no minutes text without a session', () => {
    expect(page.minutesLeftText(null, NOW)).toBe('');
  });

  it('updates only the minutes every 30 s while a session is shown', async () => {
    await startWithSession();
    const canvas = app().querySelector('#qr');
    const drawn = qrcode.toCanvas.mock.calls.length;
    expect(view().footRight).toBe('10 min left');

    await vi.advanceTimersByTimeAsync(30_000);
    expect(view().footRight).toBe('10 min left');
    await vi.advanceTimersByTimeAsync(30_000);
    expect(view().footRight).toBe('9 min left');
    await vi.advanceTimersByTimeAsync(9 * 60_000 + 30_000);
    expect(view().footRight).toBe('0 min left');

    expect(canvas.isConnected).toBe(true);
    expect(qrcode.toCanvas.mock.calls.length).toBe(drawn);
  });

  it('ticks without effect while no session is shown', async () => {
    page.start();
    await flush();
    bridge.answer('keyboard_permission', true);
    await flush();
    const shell = app().firstChild;
    await vi.advanceTimersByTimeAsync(90_000);
    expect(app().firstChild).toBe(shell);
    expect(view().footRight).toBe('');
  });
});

describe('relay-status events', () => {
  it.each([
    ['connected', 'Cloud remote ready'],
    ['command', 'Cloud remote ready'],
    ['reconnecting', 'Reconnecting'],
    ['permission', 'Permission needed'],
    ['expired', 'Session expired'],
    ['starting', 'Connecting securely'],
    ['handshake', 'Connecting securely'],
    ['Connected', 'Connecting securely'],
  ])('%j is labelled %j and colours the dot by its own class', async (status, label) => {
    expect(page.statusLabel(status)).toBe(label);
    await startWithSession();
    bridge.emit('relay-status', { status, message: 'm' });
    expect(view()).toMatchObject({ label, dot: `dot ${status}`, footLeft: 'm' });
  });

  it('turns a ready permission panel to needed on "permission"', async () => {
    await startWithSession(sessionView(), true);
    expect(view()).toMatchObject({ panel: 'permission granted', enable: false });
    bridge.emit('relay-status', { status: 'permission', message: 'Unknown command' });
    expect(view()).toMatchObject({ panel: 'permission needed', enable: true });
    expect(app().querySelector('.permission-icon').textContent).toBe('⌁');
  });

  it('keeps the code, the QR Code and the open button after "expired"; the button opens the old URL', async () => {
    const session = sessionView();
    await startWithSession(session);
    bridge.emit('relay-status', { status: 'expired', message: 'Session expired' });
    expect(view()).toMatchObject({ body: 'session', code: 'K7Q X2M', label: 'Session expired' });
    expect(qrcode.toCanvas).toHaveBeenLastCalledWith(app().querySelector('#qr'), session.remoteUrl, {
      width: 138,
      margin: 1,
      color: { dark: '#171914', light: '#ffffff' },
    });
    click('#open-phone');
    expect(bridge.openUrl).toHaveBeenCalledExactlyOnceWith(session.remoteUrl);
  });

  it('shows an event that arrives while a session is being created, until the result replaces it', async () => {
    await startWithSession();
    click('#refresh');
    bridge.emit('relay-status', { status: 'reconnecting', message: 'Operation timed out' });
    expect(view()).toMatchObject({ body: 'spinner', label: 'Reconnecting', footLeft: 'Operation timed out' });
  });
});

describe('QR Code', () => {
  it('is drawn once per address, onto the one canvas, whatever else changes', async () => {
    const first = sessionView();
    await startWithSession(first, false);
    const canvas = app().querySelector('#qr');
    expect(qrcode.toCanvas.mock.calls.map(([target, text]) => [target, text])).toEqual([[canvas, first.remoteUrl]]);

    // Status, footer, keyboard access and minutes change; the address does not.
    bridge.emit('relay-status', { status: 'command', message: 'Next slide received' });
    bridge.emit('relay-status', { status: 'reconnecting', message: 'Operation timed out' });
    bridge.emit('relay-status', { status: 'expired', message: 'Session expired' });
    click('[data-test="next"]');
    bridge.answer('test_command', null);
    await flush();
    page.checkKeyboardAccess();
    bridge.answer('keyboard_permission', true);
    await flush();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(view()).toMatchObject({ panel: 'permission granted', footRight: '9 min left' });
    expect(qrcode.toCanvas).toHaveBeenCalledTimes(1);
    expect(app().querySelector('#qr')).toBe(canvas);

    // A new session brings a new address: drawn again, on the same canvas.
    const second = sessionView({ code: 'P3LW8N', remoteUrl: 'https://relay.vavezev.example/r/s2#t=phone-token-2' });
    click('#refresh');
    await flush();
    expect(view().body).toBe('spinner');
    bridge.answer('start_session', second);
    await flush();
    expect(view()).toMatchObject({ body: 'session', code: 'P3L W8N' });
    expect(app().querySelector('#qr')).toBe(canvas);
    expect(qrcode.toCanvas.mock.calls.map(([target, text]) => [target, text])).toEqual([
      [canvas, first.remoteUrl],
      [canvas, second.remoteUrl],
    ]);
  });

  it('is drawn again when an earlier address comes back after another', async () => {
    // Not expected of the relay, but the canvas must never show an address other than the session's.
    const session = sessionView();
    await startWithSession(session);
    click('#refresh');
    bridge.answer('start_session', sessionView({ remoteUrl: 'https://relay.vavezev.example/r/s2#t=t2' }));
    await flush();
    click('#refresh');
    bridge.answer('start_session', session);
    await flush();
    expect(qrcode.toCanvas.mock.calls.map(([, text]) => text)).toEqual([
      session.remoteUrl,
      'https://relay.vavezev.example/r/s2#t=t2',
      session.remoteUrl,
    ]);
  });

  it('leaves the canvas blank and the page working when the encoder fails', async () => {
    qrcode.toCanvas.mockImplementation(() => Promise.reject(new Error('The amount of data is too big')));
    await startWithSession(sessionView({ remoteUrl: `https://x/${'a'.repeat(5000)}` }));
    await flush();
    expect(view()).toMatchObject({ body: 'session', label: 'Cloud remote ready', footLeft: 'Ready for your phone' });
  });
});

describe('test buttons', () => {
  it.each([
    ['[data-test="next"]', 'next', 'Next test sent'],
    ['[data-test="previous"]', 'previous', 'Previous test sent'],
  ])('%s sends %j and says %j', async (button, action, text) => {
    await startWithSession();
    click(button);
    expect(bridge.invoke).toHaveBeenLastCalledWith('test_command', { action });
    bridge.answer('test_command', null);
    await flush();
    expect(view()).toMatchObject({ footLeft: text, label: 'Cloud remote ready', panel: 'permission granted' });
  });

  it('shows the failure, turns the panel to needed and leaves status and session alone', async () => {
    await startWithSession();
    bridge.emit('relay-status', { status: 'reconnecting', message: 'Cloud returned 502 Bad Gateway' });
    click('[data-test="next"]');
    bridge.fail('test_command', PERMISSION_TEXT);
    await flush();
    expect(view()).toMatchObject({
      footLeft: PERMISSION_TEXT,
      panel: 'permission needed',
      enable: true,
      label: 'Reconnecting',
      body: 'session',
      code: 'K7Q X2M',
    });
  });

  it('sends one call per press; each completion sets the footer', async () => {
    await startWithSession();
    click('[data-test="previous"]');
    click('[data-test="previous"]');
    expect(bridge.pending('test_command')).toHaveLength(2);
    bridge.fail('test_command', 'Could not create keyboard event');
    await flush();
    expect(view().footLeft).toBe('Could not create keyboard event');
    bridge.answer('test_command', null);
    await flush();
    expect(view()).toMatchObject({ footLeft: 'Previous test sent', panel: 'permission needed' });
  });
});

describe('keyboard access', () => {
  it('"Enable" asks for access, then checks again 600 ms after the answer', async () => {
    await startWithSession(sessionView(), false);
    click('#permission');
    expect(bridge.commandsCalled().at(-1)).toBe('request_keyboard_permission');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(bridge.pending('keyboard_permission')).toHaveLength(0);

    bridge.answer('request_keyboard_permission', false);
    await flush();
    await vi.advanceTimersByTimeAsync(599);
    expect(bridge.pending('keyboard_permission')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.pending('keyboard_permission')).toHaveLength(1);

    bridge.answer('keyboard_permission', true);
    await flush();
    expect(view()).toMatchObject({ panel: 'permission granted', enable: false, body: 'session' });
    expect(app().querySelector('.permission-icon').textContent).toBe('✓');
    expect(app().querySelector('.permission strong').textContent).toBe('Keyboard access ready');
  });

  // The desktop's dialog is answered long after "Enable" returned and its
  // 600 ms check found nothing; the native side's "keyboard-access" event
  // makes the page check again, with no second press. The event's payload is
  // not taken for the answer: the check's result is.
  it.each([
    ['a grant given after the 600 ms check', false, { granted: true }, true, 'permission granted'],
    ['a grant the desktop ended', true, { granted: false }, false, 'permission needed'],
    ['a payload that the check contradicts', false, { granted: true }, false, 'permission needed'],
  ])('checks again on "keyboard-access": %s', async (_name, before, payload, answer, panel) => {
    await startWithSession(sessionView(), before);
    if (!before) {
      click('#permission');
      bridge.answer('request_keyboard_permission', false);
      await flush();
      await vi.advanceTimersByTimeAsync(600);
      bridge.answer('keyboard_permission', false);
      await flush();
    }
    expect(bridge.pending('keyboard_permission')).toHaveLength(0);

    bridge.emit('keyboard-access', payload);
    expect(bridge.pending('keyboard_permission')).toHaveLength(1);
    bridge.answer('keyboard_permission', answer);
    await flush();
    expect(view()).toMatchObject({ panel, enable: !answer, body: 'session' });
    expect(bridge.commandsCalled().filter((name) => name === 'request_keyboard_permission')).toHaveLength(before ? 0 : 1);
  });

  it('checks again after a failed request too', async () => {
    await startWithSession(sessionView(), false);
    click('#permission');
    bridge.fail('request_keyboard_permission', 'refused');
    await flush();
    await vi.advanceTimersByTimeAsync(600);
    expect(bridge.pending('keyboard_permission')).toHaveLength(1);
  });
});

describe('one session at a time', () => {
  it('ignores refresh while a session is being created, and accepts it once that is done', async () => {
    await startWithSession();
    click('#refresh');
    expect(view()).toMatchObject({ body: 'spinner', footLeft: 'Creating a fresh secure session…' });
    click('#refresh');
    click('#refresh');
    expect(bridge.pending('start_session')).toHaveLength(1);

    const second = sessionView({ code: 'NEW111', remoteUrl: 'https://relay.vavezev.example/r/s2#t=2' });
    bridge.answer('start_session', second);
    await flush();
    expect(view()).toMatchObject({ body: 'session', code: 'NEW 111' });
    expect(qrcode.toCanvas).toHaveBeenLastCalledWith(expect.anything(), second.remoteUrl, expect.anything());

    click('#refresh');
    expect(bridge.pending('start_session')).toHaveLength(1);
    bridge.fail('start_session', 'Cloud session failed (503 Service Unavailable)');
    await flush();
    expect(view()).toMatchObject({ body: 'spinner', label: 'Reconnecting' });

    click('#refresh');
    expect(bridge.pending('start_session')).toHaveLength(1);
  });

  it('shows the session of the only start under way, so the shown one is the one being polled', async () => {
    page.start();
    await flush();
    bridge.answer('keyboard_permission', true);
    await flush();
    // A refresh pressed during the start-up session's creation does not start a second one.
    click('#refresh');
    expect(bridge.commandsCalled().filter((c) => c === 'start_session')).toHaveLength(1);
    bridge.answer('start_session', sessionView());
    await flush();
    click('#open-phone');
    expect(bridge.openUrl).toHaveBeenCalledWith(sessionView().remoteUrl);
  });
});

describe('outside values are text', () => {
  const hostile = '<img src=x onerror="window.pwned=1">';

  it('shows a hostile code, message and status word as text without creating elements', async () => {
    await startWithSession(sessionView({ code: hostile }));
    expect(view().code).toBe(page.formatCode(hostile));
    bridge.emit('relay-status', { status: '<b>bold</b>', message: hostile });
    expect(view()).toMatchObject({ footLeft: hostile, label: 'Connecting securely', dot: 'dot <b>bold</b>' });
    click('[data-test="next"]');
    bridge.fail('test_command', `<script>window.pwned=1</script>`);
    await flush();
    expect(view().footLeft).toBe('<script>window.pwned=1</script>');
    expect(app().querySelector('img, b:not(.brand b), script')).toBeNull();
    expect(window.pwned).toBeUndefined();
  });

  it.each([
    ['a word with blanks', 'connected expired', 'dot'],
    ['an empty word', '', 'dot'],
    ['no word at all', undefined, 'dot'],
  ])('renders %s without adding it as classes', async (_, status, dotClass) => {
    await startWithSession();
    bridge.emit('relay-status', { status, message: 'x' });
    expect(view()).toMatchObject({ dot: dotClass, label: 'Connecting securely', footLeft: 'x' });
  });

  it('shows a failure that is not a string as readable text', async () => {
    page.start();
    await flush();
    bridge.answer('keyboard_permission', true);
    await flush();
    bridge.fail('start_session', new Error('bridge closed'));
    await flush();
    expect(view().footLeft).toBe('bridge closed');
  });
});

describe('keyboard focus', () => {
  // Each button, focused, then a change of the page's state that does not remove it.
  const cases = [
    ['#refresh', 'a status event', () => bridge.emit('relay-status', { status: 'reconnecting', message: 'Operation timed out' })],
    ['#refresh', 'pressing it: a new session is created and shown', async () => {
      click('#refresh');
      await flush();
      bridge.answer('start_session', sessionView({ code: 'P3LW8N', remoteUrl: 'https://relay.vavezev.example/r/s2#t=t2' }));
      await flush();
    }],
    ['[data-test="next"]', 'pressing it: the footer says the test was sent', async () => {
      click('[data-test="next"]');
      bridge.answer('test_command', null);
      await flush();
    }],
    ['[data-test="previous"]', 'pressing it: the test fails and the access panel turns to needed', async () => {
      click('[data-test="previous"]');
      bridge.fail('test_command', 'Keyboard access is required');
      await flush();
    }],
    ['#open-phone', 'a tap received', () => bridge.emit('relay-status', { status: 'command', message: 'Next slide received' })],
    ['#open-phone', 'the session expiring', () => bridge.emit('relay-status', { status: 'expired', message: 'Session expired' })],
    ['#permission', 'a status event and a minutes tick', async () => {
      bridge.emit('relay-status', { status: 'permission', message: 'Keyboard access is required' });
      await vi.advanceTimersByTimeAsync(60_000);
    }],
    ['#permission', 'pressing it while a refused tap is reported, access still not granted', async () => {
      click('#permission');
      bridge.answer('request_keyboard_permission', null);
      await flush();
      bridge.emit('relay-status', { status: 'permission', message: 'Keyboard access is required' });
      await vi.advanceTimersByTimeAsync(600);
      bridge.answer('keyboard_permission', false);
      await flush();
    }],
  ];

  it.each(cases)('stays on %s across %s', async (selector, _change, change) => {
    await startWithSession(sessionView(), selector !== '#permission');
    const before = view();
    const button = app().querySelector(selector);
    button.focus();
    expect(document.activeElement).toBe(button);

    await change();

    expect(view()).not.toEqual(before);
    expect(button.isConnected).toBe(true);
    expect(app().querySelector(selector)).toBe(button);
    expect(document.activeElement).toBe(button);
  });
});
