// The phone page's seal.js against the companion's C++ code (seal_peer): the
// whole agreement, frames and states to the phone, the phone's stop to the
// computer, and what each side refuses.
//   SEAL_PEER=<path to seal_peer> node --test exchange.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createInterface } from 'node:readline';
import { after, describe, it } from 'node:test';
import {
  agree,
  commitment,
  fingerprintWords,
  fromBase64url,
  makeKeyPair,
  readSlotMessage,
  toBase64url,
} from '../../relay/web/seal.js';
import { adjectives, animals } from '../../relay/web/words.js';

const peerPath = process.env.SEAL_PEER;
if (!peerPath) throw new Error('SEAL_PEER must name the seal_peer program');
const answerMs = 10_000;
const peers = [];

// A seal_peer process: ask() sends one line and waits for the answer line.
function startPeer(...args) {
  const child = spawn(peerPath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  peers.push(child);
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
  return { next, ask, end: () => child.stdin.end() };
}

after(() => {
  for (const child of peers) if (child.exitCode === null) child.kill();
});

function field(line, word) {
  assert.ok(line.startsWith(`${word} `), `expected '${word} …', got '${line}'`);
  return line.slice(word.length + 1);
}

function flipped(bytes, at) {
  const copy = bytes.slice();
  copy[at] ^= 0x01;
  return copy;
}

const SESSION = 'Sess_1-x';
const PHONE = 'phone_AZ-09';

// The C++ companion and the phone page, through the agreement.
async function agreeWithCompanion() {
  const companion = startPeer('companion', SESSION, PHONE);
  const keyBytes = fromBase64url(field(await companion.next(), 'key'));
  const key = readSlotMessage(keyBytes);
  assert.equal(key?.kind, 'key');
  const pair = await makeKeyPair();
  const commit = await commitment(pair.point);
  const channel = await agree(pair, key.point, SESSION, PHONE);
  const words = field(await companion.ask(`agree ${toBase64url(commit)} ${toBase64url(pair.point)}`), 'fingerprint');
  return { companion, pair, channel, words };
}

describe('the phone page and the companion', () => {
  it('agree on the fingerprint and open each other\'s messages', async () => {
    const { companion, channel, words } = await agreeWithCompanion();
    assert.equal(channel.fingerprint, words);
    assert.match(words, /^[a-z]+ [a-z]+$/);

    const jpeg = new Uint8Array(randomBytes(5000));
    jpeg.set([0xff, 0xd8, 0xff]);
    const slot = fromBase64url(field(await companion.ask(`frame ${toBase64url(jpeg)}`), 'slot'));
    const message = readSlotMessage(slot);
    assert.equal(message.kind, 'sealed');
    assert.equal(message.counter, 1n);
    assert.deepEqual(message.point, channel.companionPoint);
    assert.deepEqual(await channel.open(slot), { kind: 'frame', image: jpeg });

    for (const state of ['sharing', 'no-slideshow', 'stopped', 'denied']) {
      const sealed = fromBase64url(field(await companion.ask(`state ${state}`), 'slot'));
      assert.deepEqual(await channel.open(sealed), { kind: 'state', state });
    }

    const stop = await channel.sealState('stop');
    assert.equal(await companion.ask(`open ${toBase64url(stop)}`), 'state stop');
    companion.end();
  });

  it('refuse flipped, replayed and reordered messages on both sides', async () => {
    const { companion, channel } = await agreeWithCompanion();
    const slot = async (text) => fromBase64url(field(await companion.ask(`frame ${toBase64url(text)}`), 'slot'));
    const first = await slot(new TextEncoder().encode('first'));
    const second = await slot(new TextEncoder().encode('second'));
    const third = await slot(new TextEncoder().encode('third'));

    // A refused message leaves the counter where it was.
    for (const at of [1, 1 + 65 + 7, 1 + 65 + 8, second.length - 1]) {
      await assert.rejects(channel.open(flipped(second, at)), Error, `byte ${at} flipped`);
    }
    await assert.rejects(channel.open(second.slice(0, -1)), Error, 'truncated');
    assert.equal((await channel.open(second)).kind, 'frame');
    await assert.rejects(channel.open(second), /replayed or reordered/);
    await assert.rejects(channel.open(first), /replayed or reordered/);
    assert.deepEqual((await channel.open(third)).image, new TextEncoder().encode('third'));

    const stopOne = await channel.sealState('stop');
    const stopTwo = await channel.sealState('stop');
    for (const at of [7, 8, stopTwo.length - 1]) {
      assert.match(await companion.ask(`open ${toBase64url(flipped(stopTwo, at))}`), /^refused /, `byte ${at} flipped`);
    }
    assert.match(await companion.ask(`open ${toBase64url(stopTwo.slice(0, -1))}`), /^refused /);
    assert.equal(await companion.ask(`open ${toBase64url(stopTwo)}`), 'state stop');
    assert.match(await companion.ask(`open ${toBase64url(stopTwo)}`), /^refused .*replayed/);
    assert.match(await companion.ask(`open ${toBase64url(stopOne)}`), /^refused .*replayed/);
    companion.end();
  });

  it('refuse messages of another companion key or another phone', async () => {
    const one = await agreeWithCompanion();
    const two = await agreeWithCompanion();
    const fromTwo = fromBase64url(field(await two.companion.ask('state sharing'), 'slot'));
    await assert.rejects(one.channel.open(fromTwo), /another key/);
    // Under the first companion's point, but sealed with the second key.
    const relabelled = fromTwo.slice();
    relabelled.set(one.channel.companionPoint, 1);
    await assert.rejects(one.channel.open(relabelled), /does not check/);
    const stop = await two.channel.sealState('stop');
    assert.match(await one.companion.ask(`open ${toBase64url(stop)}`), /^refused /);
    one.companion.end();
    two.companion.end();
  });

  it('the companion refuses a key that does not match its commitment, or no P-256 point', async () => {
    const companion = startPeer('companion', SESSION, PHONE);
    await companion.next();
    const pair = await makeKeyPair();
    const other = await makeKeyPair();
    const offCurve = flipped(pair.point, 64);
    const cases = [
      ['another key\'s commitment', await commitment(other.point), pair.point],
      ['off the curve', await commitment(offCurve), offCurve],
      ['truncated', await commitment(pair.point.slice(0, 64)), pair.point.slice(0, 64)],
    ];
    for (const [name, commit, point] of cases) {
      assert.match(await companion.ask(`agree ${toBase64url(commit)} ${toBase64url(point)}`), /^refused /, name);
    }
    companion.end();
  });

  it('the phone page refuses a companion key that is no P-256 point', async () => {
    const companion = (await makeKeyPair()).point;
    const pair = await makeKeyPair();
    await assert.rejects(agree(pair, flipped(companion, 64), SESSION, PHONE), /no valid key/);
    assert.equal(readSlotMessage(new Uint8Array([1, ...companion.slice(0, 64)])), null);
  });

  it('a phone in C++ commits and shows the words as the page does', async () => {
    const phone = startPeer('phone', SESSION, PHONE);
    const commit = fromBase64url(field(await phone.next(), 'commit'));
    const companionPoint = (await makeKeyPair()).point;
    const [offer, ...words] = field(await phone.ask(`key ${toBase64url(new Uint8Array([1, ...companionPoint]))}`), 'offer').split(' ');
    const point = fromBase64url(offer);
    assert.deepEqual(await commitment(point), commit);
    assert.equal(words.join(' '), await fingerprintWords(point, companionPoint));
    phone.end();
  });
});

describe('the fingerprint words', () => {
  it('are 256 distinct lower-case words in each list, the same in C++', async () => {
    for (const list of [adjectives, animals]) {
      assert.equal(list.length, 256);
      assert.equal(new Set(list).size, 256);
      for (const word of list) assert.match(word, /^[a-z]+$/);
    }
    const peer = startPeer('words');
    assert.deepEqual(field(await peer.next(), 'adjectives').split(' '), adjectives);
    assert.deepEqual(field(await peer.next(), 'animals').split(' '), animals);
  });
});

describe('base64url', () => {
  it('reads what it writes and nothing malformed', () => {
    const cases = [
      ['', []],
      ['AA', [0]],
      ['_w', [255]],
      ['-_8', [0xfb, 0xff]],
      ['Zm9vYmFy', [...new TextEncoder().encode('foobar')]],
      ['Zm9vYmE', [...new TextEncoder().encode('fooba')]],
    ];
    for (const [text, bytes] of cases) {
      assert.equal(toBase64url(new Uint8Array(bytes)), text);
      assert.deepEqual(fromBase64url(text), new Uint8Array(bytes));
    }
    for (const malformed of ['A', 'AB==', 'Zm9v YmFy', 'Zm9v+mFy', 'Zm9v/mFy', 'AB', '_x', 'Zm9vYh', 'é']) {
      assert.equal(fromBase64url(malformed), null, malformed);
    }
  });
});
