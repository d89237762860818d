// What the relay can see of a shared slide show: a phone (seal.js) and a
// companion (seal_peer) agree and send a frame through a real relay, its
// sessions in its own memory or in a redis-server started here; then the
// relay's memory, Redis's memory and every Redis value are searched for the
// frame's plaintext. A relay that puts its own keys in the middle shows the
// phone other words than the computer.
//   SEAL_PEER=<seal_peer> RELAY=<vavezev-relay> node --test relay_blind.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { closeSync, mkdtempSync, openSync, readFileSync, readSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import net from 'node:net';
import { after, describe, it } from 'node:test';
import { agree, commitment, fromBase64url, makeKeyPair, readSlotMessage, toBase64url } from '../../relay/web/seal.js';
import { startRelay } from '../../relay/tests/browser/harness.mjs';
import { field, startSealPeer } from './peer.mjs';

const RELAY = process.env.RELAY;
const PHONE = 'phone-blind-1';
const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function startRedis(port) {
  const child = spawn('redis-server', ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const ready = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('Ready to accept connections')) resolve();
    });
    child.on('exit', (code) => reject(new Error(`redis-server exited with ${code}: ${out}`)));
  });
  return { child, ready, stop: () => child.kill() };
}

// One command to Redis and its reply, in Redis's own protocol (RESP).
function redis(port, ...args) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunks = [];
    socket.on('data', (chunk) => {
      chunks.push(chunk);
      const reply = parseReply(Buffer.concat(chunks), 0);
      if (reply) {
        socket.end();
        resolve(reply.value);
      }
    });
    socket.on('error', reject);
    socket.write(`*${args.length}\r\n${args.map((a) => `$${Buffer.byteLength(a)}\r\n${a}\r\n`).join('')}`);
  });
}

function parseReply(buffer, at) {
  const end = buffer.indexOf('\r\n', at);
  if (end < 0) return null;
  const head = buffer.toString('latin1', at + 1, end);
  switch (String.fromCharCode(buffer[at])) {
    case '+': case '-': case ':':
      return { value: head, next: end + 2 };
    case '$': {
      const length = Number(head);
      if (length < 0) return { value: null, next: end + 2 };
      if (buffer.length < end + 2 + length + 2) return null;
      return { value: buffer.subarray(end + 2, end + 2 + length), next: end + 2 + length + 2 };
    }
    case '*': {
      const values = [];
      let next = end + 2;
      for (let i = 0; i < Number(head); i += 1) {
        const item = parseReply(buffer, next);
        if (!item) return null;
        values.push(item.value);
        next = item.next;
      }
      return { value: values, next };
    }
    default:
      throw new Error(`unexpected reply from Redis: ${head}`);
  }
}

// Every readable, private mapping of a process, searched for `needle`.
function memoryContains(pid, needle) {
  const maps = readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n');
  const fd = openSync(`/proc/${pid}/mem`, 'r');
  try {
    for (const line of maps) {
      const match = line.match(/^([0-9a-f]+)-([0-9a-f]+) r..p/);
      if (!match) continue;
      const start = Number.parseInt(match[1], 16);
      const length = Number.parseInt(match[2], 16) - start;
      if (length > 1 << 30) continue;
      const buffer = Buffer.alloc(length);
      let read = 0;
      try {
        read = readSync(fd, buffer, 0, length, start);
      } catch {
        continue;  // a guard page or a mapping that went away
      }
      if (buffer.subarray(0, read).indexOf(needle) >= 0) return true;
    }
  } finally {
    closeSync(fd);
  }
  return false;
}

async function call(origin, method, path, token, body, type = 'application/json') {
  const response = await fetch(`${origin}${path}`, {
    method,
    headers: { Authorization: `Bearer ${token}`, ...(body === undefined ? {} : { 'Content-Type': type }) },
    body,
  });
  const bytes = new Uint8Array(await response.arrayBuffer());
  return { status: response.status, bytes, frame: response.headers.get('x-frame') };
}

async function newSession(origin) {
  const response = await fetch(`${origin}/api/relay/sessions`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
  });
  assert.equal(response.status, 201);
  const created = await response.json();
  const phoneToken = new URL(created.remoteUrl).hash.slice(1);
  return { id: created.sessionId, companion: created.companionToken, phone: phoneToken };
}

// The phone's and the companion's requests for one session, through `origin`.
function sides(origin, session) {
  const q = `session=${encodeURIComponent(session.id)}&phone=${PHONE}`;
  return {
    phoneSends: async (message) => {
      const r = await call(origin, 'POST', `/api/relay/share?${q}`, session.phone, JSON.stringify(message));
      assert.equal(r.status, 202);
    },
    companionTakes: async () => {
      const r = await call(origin, 'GET', `/api/relay/share?session=${encodeURIComponent(session.id)}`, session.companion);
      assert.equal(r.status, 200);
      return JSON.parse(new TextDecoder().decode(r.bytes)).messages;
    },
    companionPuts: async (bytes) => {
      const r = await call(origin, 'PUT', `/api/relay/frame?${q}`, session.companion, bytes, 'application/octet-stream');
      assert.equal(r.status, 200);
    },
    phoneFetches: async (after) => {
      const r = await call(origin, 'GET', `/api/relay/frame?${q}&after=${after}`, session.phone);
      assert.equal(r.status, 200);
      return { bytes: r.bytes, n: Number(r.frame) };
    },
  };
}

// The whole agreement and one frame, as phone and companion do it.
async function shareOneFrame(origin, plaintext) {
  const session = await newSession(origin);
  const side = sides(origin, session);
  const companion = startSealPeer('companion', session.id, PHONE);
  cleanups.push(() => companion.kill());
  const keyMessage = fromBase64url(field(await companion.next(), 'key'));

  const pair = await makeKeyPair();
  const commit = await commitment(pair.point);
  await side.phoneSends({ commit: toBase64url(commit) });
  const [committed] = await side.companionTakes();
  assert.equal(committed.commit, toBase64url(commit));
  await side.companionPuts(keyMessage);
  const key = await side.phoneFetches(0);
  const { point } = readSlotMessage(key.bytes);
  await side.phoneSends({ offer: toBase64url(pair.point) });
  const [offered] = await side.companionTakes();
  const words = field(await companion.ask(`agree ${committed.commit} ${offered.offer}`), 'fingerprint');
  const channel = await agree(pair, point, session.id, PHONE);
  assert.equal(channel.fingerprint, words);

  const sealed = fromBase64url(field(await companion.ask(`frame ${toBase64url(plaintext)}`), 'slot'));
  await side.companionPuts(sealed);
  const frame = await side.phoneFetches(key.n);
  assert.deepEqual(await channel.open(frame.bytes), { kind: 'frame', image: plaintext });
  return { sealed };
}

// A frame whose every 64 bytes are one random marker: any copy of it, or of
// a part as long as the marker, is found.
function markedFrame() {
  const marker = randomBytes(64);
  const frame = new Uint8Array(64 * 256);
  for (let at = 0; at < frame.length; at += 64) frame.set(marker, at);
  frame.set([0xff, 0xd8, 0xff]);
  return { frame, marker: marker.subarray(8, 40) };
}

describe('the relay carries sealed slides', { skip: !RELAY && 'RELAY names the relay program' }, () => {
  it('keeps no plaintext of a frame in its memory', async () => {
    const relay = startRelay(RELAY);
    cleanups.push(() => relay.stop());
    const origin = await relay.origin;
    const { frame, marker } = markedFrame();
    const { sealed } = await shareOneFrame(origin, frame);
    assert.ok(memoryContains(relay.child.pid, Buffer.from(sealed.subarray(-48, -16))),
      'the sealed frame itself is in the relay\'s memory (the search reads it)');
    assert.equal(memoryContains(relay.child.pid, Buffer.from(marker)), false, 'plaintext in the relay\'s memory');
  });

  it('keeps no plaintext of a frame in Redis', async () => {
    const port = await freePort();
    const server = startRedis(port);
    cleanups.push(() => server.stop());
    await server.ready;
    // Relays sharing Redis share a key too: the relay makes one in its state folder.
    const state = mkdtempSync(path.join(tmpdir(), 'vavezev-blind-'));
    cleanups.push(() => rmSync(state, { recursive: true, force: true }));
    const relay = startRelay(RELAY, ['--redis', `redis://127.0.0.1:${port}/0`, '--state-dir', state]);
    cleanups.push(() => relay.stop());
    const origin = await relay.origin;
    const { frame, marker } = markedFrame();
    const { sealed } = await shareOneFrame(origin, frame);

    const keys = await redis(port, 'KEYS', '*');
    let values = Buffer.alloc(0);
    for (const key of keys) values = Buffer.concat([values, (await redis(port, 'DUMP', key.toString())) ?? Buffer.alloc(0)]);
    assert.ok(values.indexOf(Buffer.from(sealed.subarray(-48, -16))) >= 0, 'the sealed frame is kept in Redis');
    assert.equal(values.indexOf(Buffer.from(marker)), -1, 'plaintext in a Redis value');
    assert.equal(memoryContains(server.child.pid, Buffer.from(marker)), false, 'plaintext in Redis\'s memory');
    assert.equal(memoryContains(relay.child.pid, Buffer.from(marker)), false, 'plaintext in the relay\'s memory');
  });

  it('shows other words on the phone than on the computer when the relay puts its own keys in the middle', async () => {
    // The relay answers the phone with a key of its own and the companion
    // with a commitment and an offer of its own, as it must: a commitment
    // comes before the companion's key, so the relay cannot choose its keys
    // to make the words match, and they match only by chance (1 in 65,536).
    const session = 'Mitm-session';
    const companion = startSealPeer('companion', session, PHONE);
    cleanups.push(() => companion.kill());
    await companion.next();
    const phonePair = await makeKeyPair();
    const relayToCompanion = await makeKeyPair();
    const relayToPhone = await makeKeyPair();
    const computerWords = field(await companion.ask(
      `agree ${toBase64url(await commitment(relayToCompanion.point))} ${toBase64url(relayToCompanion.point)}`),
    'fingerprint');
    const phoneWords = (await agree(phonePair, relayToPhone.point, session, PHONE)).fingerprint;
    assert.notEqual(phoneWords, computerWords);
  });
});
