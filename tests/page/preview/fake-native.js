// A stand-in for the application's native side, for looking at the built page
// in an ordinary browser. It answers the page's bridge events the way the
// application does. The query string picks the situation:
//   keyboard=granted|needed   what keyboard_permission answers (default granted)
//   session=ok|fail|hang      how start_session ends (default ok)
//   code=…  url=…  minutes=…  the session it hands out
//   status=…&message=…        a relay-status event sent after the session is shown
// window.vavezevPreview.emit(status, message) sends further events by hand.
(() => {
  const query = new URLSearchParams(location.search);
  let keyboardGranted = (query.get('keyboard') ?? 'granted') === 'granted';
  const sessionMode = query.get('session') ?? 'ok';
  const session = {
    code: query.get('code') ?? 'K7QX2MP4',
    remoteUrl: query.get('url') ?? 'https://relay.vavezev.example/r/4f1c9a2e7b6d#t=Qm9hcmQtUGhvbmUtVG9rZW4',
    expiresAt: Date.now() + Number(query.get('minutes') ?? 15) * 60_000,
  };
  const PERMISSION_TEXT = 'Enable Redivivi Vavezev in Privacy & Security → Accessibility';

  function send(type, detail) {
    window.dispatchEvent(new CustomEvent(type, { detail: JSON.stringify(detail) }));
  }

  function emit(status, message) {
    send('vavezev:event', { event: 'relay-status', payload: { status, message } });
  }

  function answer(command, args) {
    switch (command) {
      case 'keyboard_permission':
        return { ok: true, value: keyboardGranted };
      case 'request_keyboard_permission':
        keyboardGranted = true;
        return { ok: true, value: true };
      case 'test_command':
        return keyboardGranted ? { ok: true, value: null } : { ok: false, error: PERMISSION_TEXT };
      case 'start_session':
        if (sessionMode === 'hang') return null;
        if (sessionMode === 'fail') return { ok: false, error: 'Could not connect to server' };
        setTimeout(() => {
          emit('connected', 'Cloud remote is ready');
          if (query.has('status')) emit(query.get('status'), query.get('message') ?? '');
        }, 20);
        return { ok: true, value: session };
      case 'plugin:opener|open_url':
        console.log(`open ${args.url}`);
        return { ok: true, value: null };
      default:
        return { ok: false, error: `Command ${command} not found` };
    }
  }

  window.addEventListener('vavezev:invoke', (event) => {
    const { id, command, args } = JSON.parse(event.detail);
    const reply = answer(command, args);
    if (reply) setTimeout(() => send('vavezev:reply', { id, ...reply }), 0);
  });

  window.vavezevPreview = { emit, session };
})();
