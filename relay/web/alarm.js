// The timer's marks on a phone that cannot vibrate: the screen flashes once
// for every pulse the vibration would have had, and a short tone sounds with
// each flash when the presenter turned the sound on. The flashes are slow
// (under two a second) and pale: a warning, not a strobe.
const onMs = 400;
const offMs = 400;

export function canVibrate() {
  return typeof navigator.vibrate === 'function';
}

// How many pulses a vibration pattern has: [on, off, on, …].
function pulses(pattern) {
  return Array.isArray(pattern) ? Math.ceil(pattern.length / 2) : 1;
}

export function flash(pattern) {
  const screen = document.getElementById('flash');
  if (!screen) return;
  const count = pulses(pattern);
  // Without motion: one steady light as long as the flashes would last.
  if (window.matchMedia('(prefers-reduced-motion: reduce)').matches) {
    screen.toggleAttribute('data-on', true);
    setTimeout(() => screen.toggleAttribute('data-on', false), count * (onMs + offMs));
    return;
  }
  for (let i = 0; i < count; i += 1) {
    setTimeout(() => screen.toggleAttribute('data-on', true), i * (onMs + offMs));
    setTimeout(() => screen.toggleAttribute('data-on', false), i * (onMs + offMs) + onMs);
  }
}

let audio = null;

// Browsers let a page sound only after a tap: the presenter's tap that turns
// the sound on makes (or wakes) the audio here.
export function prepareTone() {
  const Context = window.AudioContext ?? window.webkitAudioContext;
  if (!Context) return false;
  try {
    audio ??= new Context();
    audio.resume().catch(() => {});
    return true;
  } catch {
    return false;
  }
}

export function tone(pattern) {
  if (!audio) return;
  const start = audio.currentTime + 0.02;
  for (let i = 0; i < pulses(pattern); i += 1) {
    const at = start + (i * (onMs + offMs)) / 1000;
    const length = onMs / 2000;
    const oscillator = audio.createOscillator();
    const gain = audio.createGain();
    oscillator.frequency.value = 880;
    // Soft edges: a hard start or stop clicks.
    gain.gain.setValueAtTime(0, at);
    gain.gain.linearRampToValueAtTime(0.25, at + 0.02);
    gain.gain.linearRampToValueAtTime(0, at + length);
    oscillator.connect(gain).connect(audio.destination);
    oscillator.start(at);
    oscillator.stop(at + length + 0.01);
  }
}
