// The phone's side of the slide's key agreement and sealed messages, with
// WebCrypto only (the page is served over HTTPS, so crypto.subtle is there; Node
// has the same as globalThis.crypto). The companion does the same in
// companion/core/slide_seal.cpp; the bytes are identical.
//
// Ephemeral P-256 keys, points as 65 uncompressed bytes. The phone commits to
// its point (SHA-256) before it sees the companion's, so that a relay in the
// middle cannot pick keys that give the same fingerprint words on both sides.
import { adjectives, animals } from './words.js';

export const POINT_SIZE = 65;
const KEY_KIND = 0x01;
const SEALED_KIND = 0x02;
const COUNTER_SIZE = 8;
const TAG_SIZE = 16;
const COMPANION_TO_PHONE = { direction: 1, name: 'c2p' };
const PHONE_TO_COMPANION = { direction: 2, name: 'p2c' };
const MAX_COUNTER = 2n ** 64n - 1n;

const subtle = () => globalThis.crypto.subtle;
const encoder = new TextEncoder();
const ecdh = { name: 'ECDH', namedCurve: 'P-256' };

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, part) => n + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

function isPoint(bytes) {
  return bytes instanceof Uint8Array && bytes.length === POINT_SIZE && bytes[0] === 0x04;
}

async function sha256(...parts) {
  return new Uint8Array(await subtle().digest('SHA-256', concat(...parts)));
}

// A new key pair for one agreement; the private key cannot be exported.
export async function makeKeyPair() {
  const pair = await subtle().generateKey(ecdh, false, ['deriveBits']);
  const point = new Uint8Array(await subtle().exportKey('raw', pair.publicKey));
  return { privateKey: pair.privateKey, point };
}

// SHA-256 of the point: what the phone sends first, as {"commit": …}.
export async function commitment(point) {
  return sha256(point);
}

// A message read from the phone's slot, or null when it is neither kind:
//   {kind: 'key', point}                         the companion's key (0x01, point)
//   {kind: 'sealed', point, counter, body}       a sealed message (0x02, point, counter, ciphertext and tag)
export function readSlotMessage(bytes) {
  if (!(bytes instanceof Uint8Array) || bytes.length === 0) return null;
  if (bytes[0] === KEY_KIND) {
    const point = bytes.slice(1);
    return isPoint(point) ? { kind: 'key', point } : null;
  }
  const head = 1 + POINT_SIZE + COUNTER_SIZE;
  if (bytes[0] === SEALED_KIND && bytes.length > head + TAG_SIZE) {
    const point = bytes.slice(1, 1 + POINT_SIZE);
    if (!isPoint(point)) return null;
    const counter = new DataView(bytes.buffer, bytes.byteOffset + 1 + POINT_SIZE, COUNTER_SIZE).getBigUint64(0);
    return { kind: 'sealed', point, counter, body: bytes.slice(head) };
  }
  return null;
}

function nonce(way, counter) {
  const iv = new Uint8Array(12);
  const view = new DataView(iv.buffer);
  view.setUint32(0, way.direction);
  view.setBigUint64(4, counter);
  return iv;
}

function associatedData(way, session, phone, counter) {
  return encoder.encode(`vavezev slide 1|${way.name}|${session}|${phone}|${counter.toString()}`);
}

// The words both sides show for the two points.
export async function fingerprintWords(phonePoint, companionPoint) {
  const h = await sha256(encoder.encode('vavezev fingerprint 1'), phonePoint, companionPoint);
  return `${adjectives[h[0]]} ${animals[h[1]]}`;
}

// Agrees the key with the companion whose point came in its key message, for
// this session and this phone's id. Throws when the point is no P-256 point.
export async function agree(keyPair, companionPoint, session, phone) {
  if (!isPoint(companionPoint)) throw new Error('The computer sent no valid key');
  let publicKey;
  try {
    publicKey = await subtle().importKey('raw', companionPoint, ecdh, false, []);
  } catch {
    throw new Error('The computer sent no valid key');
  }
  const secret = await subtle().deriveBits({ name: 'ECDH', public: publicKey }, keyPair.privateKey, 256);
  const material = await subtle().importKey('raw', secret, 'HKDF', false, ['deriveKey']);
  const key = await subtle().deriveKey(
    {
      name: 'HKDF',
      hash: 'SHA-256',
      salt: await sha256(keyPair.point, companionPoint),
      info: encoder.encode(`vavezev slides 1|${session}|${phone}`),
    },
    material,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  );
  const fingerprint = await fingerprintWords(keyPair.point, companionPoint);
  return new Channel(key, companionPoint.slice(), String(session), String(phone), fingerprint);
}

class Channel {
  #key;
  #session;
  #phone;
  #sent = 0n;
  #accepted = 0n;

  constructor(key, companionPoint, session, phone, fingerprint) {
    this.#key = key;
    this.#session = session;
    this.#phone = phone;
    this.companionPoint = companionPoint;
    this.fingerprint = fingerprint;
  }

  // A slot message from the companion: {kind: 'frame', image} or {kind:
  // 'state', state}. Throws on a bad tag, a counter not above the last one
  // accepted (replayed or reordered), a message under another key, or bytes
  // of no known form.
  async open(slotBytes) {
    const message = readSlotMessage(slotBytes);
    if (!message || message.kind !== 'sealed') throw new Error('Not a sealed message');
    if (!message.point.every((byte, i) => byte === this.companionPoint[i])) {
      throw new Error('A message sealed under another key');
    }
    if (message.counter <= this.#accepted) throw new Error('A replayed or reordered message');
    let plain;
    try {
      plain = new Uint8Array(
        await subtle().decrypt(
          {
            name: 'AES-GCM',
            iv: nonce(COMPANION_TO_PHONE, message.counter),
            additionalData: associatedData(COMPANION_TO_PHONE, this.#session, this.#phone, message.counter),
            tagLength: TAG_SIZE * 8,
          },
          this.#key,
          message.body,
        ),
      );
    } catch {
      throw new Error('A message whose seal does not check');
    }
    this.#accepted = message.counter;
    const kind = String.fromCharCode(plain[0] ?? 0);
    if (kind === 'F') return { kind: 'frame', image: plain.slice(1) };
    if (kind === 'S') {
      let state;
      try {
        state = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(plain.slice(1))).state;
      } catch {
        state = undefined;
      }
      if (typeof state === 'string') return { kind: 'state', state };
    }
    throw new Error('A sealed message of no known kind');
  }

  // The bytes for {"sealed": toBase64url(…)}: the counter, then the sealed
  // 'S' + {"state": state}.
  async sealState(state) {
    if (this.#sent === MAX_COUNTER) throw new Error('No more messages on this key');
    const counter = ++this.#sent;
    const plain = concat(encoder.encode('S'), encoder.encode(JSON.stringify({ state })));
    const sealed = new Uint8Array(
      await subtle().encrypt(
        {
          name: 'AES-GCM',
          iv: nonce(PHONE_TO_COMPANION, counter),
          additionalData: associatedData(PHONE_TO_COMPANION, this.#session, this.#phone, counter),
          tagLength: TAG_SIZE * 8,
        },
        this.#key,
        plain,
      ),
    );
    const head = new Uint8Array(COUNTER_SIZE);
    new DataView(head.buffer).setBigUint64(0, counter);
    return concat(head, sealed);
  }
}

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
const VALUES = new Map([...ALPHABET].map((c, i) => [c, i]));

// Base64url without padding.
export function toBase64url(bytes) {
  let out = '';
  for (let i = 0; i < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | ((bytes[i + 1] ?? 0) << 8) | (bytes[i + 2] ?? 0);
    const chars = Math.min(4, Math.ceil(((bytes.length - i) * 8) / 6));
    for (let c = 0; c < chars; c++) out += ALPHABET[(n >> (18 - 6 * c)) & 63];
  }
  return out;
}

// The bytes of base64url text without padding; null when malformed (padding,
// blanks, another alphabet, a length no encoding has, unused bits not zero).
export function fromBase64url(text) {
  if (typeof text !== 'string' || text.length % 4 === 1) return null;
  const out = new Uint8Array(Math.floor((text.length * 6) / 8));
  let bits = 0;
  let value = 0;
  let at = 0;
  for (const c of text) {
    const v = VALUES.get(c);
    if (v === undefined) return null;
    value = ((value << 6) | v) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[at++] = (value >> bits) & 0xff;
    }
  }
  if ((value & ((1 << bits) - 1)) !== 0) return null;
  return out;
}
