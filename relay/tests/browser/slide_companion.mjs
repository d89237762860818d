// The computer's side of the slide, as the browser tests need it: a P-256
// key pair per agreement, the commitment checked against the offer, the
// fingerprint words, and messages sealed for the phone (and the phone's
// opened), all with Node's WebCrypto. It reads and writes bytes only; how
// they travel (a relay, or a fake of its routes) is the test's business.
import assert from 'node:assert/strict';

import { fromBase64url } from '../../web/seal.js';
import { adjectives, animals } from '../../web/words.js';

const { subtle } = globalThis.crypto;
const encoder = new TextEncoder();
const ecdh = { name: 'ECDH', namedCurve: 'P-256' };

function concat(...parts) {
  return new Uint8Array(Buffer.concat(parts.map((p) => Buffer.from(p))));
}

async function sha256(...parts) {
  return new Uint8Array(await subtle.digest('SHA-256', concat(...parts)));
}

function counterBytes(counter) {
  const bytes = new Uint8Array(8);
  new DataView(bytes.buffer).setBigUint64(0, BigInt(counter));
  return bytes;
}

function nonce(direction, counter) {
  return concat(new Uint8Array([0, 0, 0, direction]), counterBytes(counter));
}

export class SlideCompanion {
  constructor(session, phone) {
    this.session = session;
    this.phone = phone;
    this.commit = null;
    this.key = null;
    this.counter = 0n;
    this.opened = 0n;
  }

  // Step 2: a fresh key pair for the phone that committed; the key message.
  async keyMessage(commitText) {
    this.commit = fromBase64url(commitText);
    assert.equal(this.commit?.length, 32, 'a commitment is 32 bytes');
    const pair = await subtle.generateKey(ecdh, false, ['deriveBits']);
    this.privateKey = pair.privateKey;
    this.point = new Uint8Array(await subtle.exportKey('raw', pair.publicKey));
    this.key = null;
    this.counter = 0n;
    this.opened = 0n;
    return concat([0x01], this.point);
  }

  // Step 4: the phone's point, checked against its commitment; the key and the words.
  async takeOffer(offerText) {
    const phonePoint = fromBase64url(offerText);
    assert.deepEqual(await sha256(phonePoint), this.commit, 'the offer matches the commitment');
    const publicKey = await subtle.importKey('raw', phonePoint, ecdh, false, []);
    const secret = await subtle.deriveBits({ name: 'ECDH', public: publicKey }, this.privateKey, 256);
    const material = await subtle.importKey('raw', secret, 'HKDF', false, ['deriveKey']);
    this.key = await subtle.deriveKey(
      {
        name: 'HKDF',
        hash: 'SHA-256',
        salt: await sha256(phonePoint, this.point),
        info: encoder.encode(`vavezev slides 1|${this.session}|${this.phone}`),
      },
      material,
      { name: 'AES-GCM', length: 256 },
      false,
      ['encrypt', 'decrypt'],
    );
    const h = await sha256(encoder.encode('vavezev fingerprint 1'), phonePoint, this.point);
    this.words = `${adjectives[h[0]]} ${animals[h[1]]}`;
    return this.words;
  }

  async #seal(plain) {
    this.counter += 1n;
    const sealed = await subtle.encrypt(
      {
        name: 'AES-GCM',
        iv: nonce(1, this.counter),
        additionalData: encoder.encode(`vavezev slide 1|c2p|${this.session}|${this.phone}|${this.counter}`),
      },
      this.key,
      plain,
    );
    return concat([0x02], this.point, counterBytes(this.counter), new Uint8Array(sealed));
  }

  frame(jpeg) {
    return this.#seal(concat(encoder.encode('F'), jpeg));
  }

  state(state) {
    return this.#seal(concat(encoder.encode('S'), encoder.encode(JSON.stringify({ state }))));
  }

  // The phone's {"sealed": …}: its state, or a failure when it does not open.
  async open(sealedText) {
    const bytes = fromBase64url(sealedText);
    const counter = new DataView(bytes.buffer, bytes.byteOffset, 8).getBigUint64(0);
    assert.ok(counter > this.opened, 'the phone counts up');
    const plain = new Uint8Array(await subtle.decrypt(
      {
        name: 'AES-GCM',
        iv: nonce(2, counter),
        additionalData: encoder.encode(`vavezev slide 1|p2c|${this.session}|${this.phone}|${counter}`),
      },
      this.key,
      bytes.slice(8),
    ));
    this.opened = counter;
    assert.equal(plain[0], 'S'.charCodeAt(0));
    return JSON.parse(new TextDecoder().decode(plain.slice(1)));
  }
}
