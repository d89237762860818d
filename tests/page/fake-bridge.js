// Stands in for the native side behind src/bridge.js: records every call and
// lets a test answer each one when it chooses, and emit native events.
import { vi } from 'vitest';

const calls = [];
const listeners = new Map();

export const invoke = vi.fn(
  (command, args = {}) =>
    new Promise((resolve, reject) => {
      calls.push({ command, args, resolve, reject });
    }),
);

export const listen = vi.fn((event, handler) => {
  if (!listeners.has(event)) listeners.set(event, []);
  listeners.get(event).push(handler);
});

export const openUrl = vi.fn(() => Promise.resolve());

// Calls of `command` not answered yet, oldest first.
export function pending(command) {
  return calls.filter((call) => call.command === command);
}

function take(command) {
  const index = calls.findIndex((call) => call.command === command);
  if (index < 0) throw new Error(`no pending ${command} call`);
  return calls.splice(index, 1)[0];
}

export function answer(command, value) {
  take(command).resolve(value);
}

export function fail(command, error) {
  take(command).reject(error);
}

export function emit(event, payload) {
  for (const handler of listeners.get(event) ?? []) handler(payload);
}

export function commandsCalled() {
  return invoke.mock.calls.map(([command]) => command);
}

// Forgets every call and listener of the previous test.
export function reset() {
  calls.length = 0;
  listeners.clear();
  for (const fn of [invoke, listen, openUrl]) fn.mockClear();
}
