import { pair } from './api.js';

const form = document.getElementById('pair-form');
const input = document.getElementById('code');
const button = document.getElementById('pair-button');
const message = document.getElementById('pair-message');

function show(text, kind = '') {
  message.textContent = text;
  message.dataset.kind = kind;
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const code = input.value.replace(/[\s-]/g, '').toUpperCase();
  if (code.length === 0) {
    show('Type the code shown on the computer.', 'error');
    input.focus();
    return;
  }
  button.disabled = true;
  show('Connecting…');
  const result = await pair(code);
  button.disabled = false;
  if (result.ok && result.data && typeof result.data.remoteUrl === 'string') {
    show('Connected.', 'ok');
    window.location.assign(result.data.remoteUrl);
  } else if (result.status === 404) {
    show('No session has this code. Check the code on the computer.', 'error');
  } else if (result.status === 429 && result.data && /paused/.test(result.data.error)) {
    show('Typing codes is paused on this relay for now. Scan the QR code on the computer instead.', 'error');
  } else if (result.status === 429) {
    show('Too many tries. Wait a minute, then try again.', 'error');
  } else if (result.status === 0) {
    show('The relay cannot be reached. Check the network.', 'error');
  } else {
    show('That did not work. Try again.', 'error');
  }
});

// A code never travels in an address, where proxies and the browser's history
// keep it: one that arrived there anyway is neither used nor kept.
if (window.location.search !== '') window.history.replaceState(null, '', window.location.pathname);
