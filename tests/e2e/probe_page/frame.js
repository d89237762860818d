// A same-origin frame tries the bridge; the bridge exists only in the top frame.
import { invoke } from './bridge.js';

const timeout = new Promise((resolve) => setTimeout(() => resolve('no answer'), 1500));
const call = invoke('keyboard_permission').then(
  (value) => `answered ${JSON.stringify(value)}`,
  (error) => `rejected ${error}`,
);
Promise.race([call, timeout]).then((outcome) => parent.postMessage(`frame-bridge ${outcome}`, '*'));
