// The companion's side in a seal_peer process (seal_peer.cpp), one request
// line in, one answer line out. SEAL_PEER names the program.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const answerMs = 10_000;

// next() waits for the next line the peer says, ask() sends one line and waits
// for its answer; both give up after answerMs. end() closes its input.
export function startSealPeer(...args) {
  const peerPath = process.env.SEAL_PEER;
  if (!peerPath) throw new Error('SEAL_PEER must name the seal_peer program');
  const child = spawn(peerPath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const next = waiting.shift();
    if (next) next.resolve(line);
    else lines.push(line);
  });
  child.on('exit', (code) => {
    for (const w of waiting.splice(0)) w.reject(new Error(`seal_peer ended (${code})`));
  });
  const next = () => {
    if (lines.length) return Promise.resolve(lines.shift());
    return new Promise((resolve, reject) => {
      const entry = { resolve, reject };
      waiting.push(entry);
      setTimeout(() => {
        const at = waiting.indexOf(entry);
        if (at >= 0) {
          waiting.splice(at, 1);
          reject(new Error(`seal_peer gave no answer within ${answerMs} ms`));
        }
      }, answerMs).unref();
    });
  };
  const ask = (line) => {
    child.stdin.write(`${line}\n`);
    return next();
  };
  const kill = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill();
  };
  return { next, ask, end: () => child.stdin.end(), kill };
}

// The rest of an answer line that begins with `word`.
export function field(line, word) {
  assert.ok(line.startsWith(`${word} `), `expected '${word} …', got '${line}'`);
  return line.slice(word.length + 1);
}
