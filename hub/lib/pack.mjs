// Blob packs: "NVPK", then records of a 32-byte id, a little-endian 64-bit size and the
// data, then 40 zero bytes. Packs are read from a stream record by record and written
// from blob files, so no pack is ever held in memory whole.

import { HubError } from './http.mjs';

export const MAGIC = Buffer.from('NVPK');
export const RECORD_HEADER = 40;
export const TERMINATOR = Buffer.alloc(RECORD_HEADER);
// The agent's reader refuses larger records, so the hub never takes them in.
export const MAX_BLOB = 2 ** 31 - 1;

export function isBlobId(text) {
  return typeof text === 'string' && /^[0-9a-f]{64}$/.test(text);
}

export function recordHeader(idHex, size) {
  const header = Buffer.alloc(RECORD_HEADER);
  Buffer.from(idHex, 'hex').copy(header, 0);
  header.writeBigUInt64LE(BigInt(size), 32);
  return header;
}

// Byte reader over an async iterable of Buffers.
class ChunkReader {
  constructor(source) {
    this.iter = source[Symbol.asyncIterator]();
    this.buf = Buffer.alloc(0);
  }

  async fill(n) {
    while (this.buf.length < n) {
      const { value, done } = await this.iter.next();
      if (done) return false;
      this.buf = this.buf.length ? Buffer.concat([this.buf, value]) : value;
    }
    return true;
  }

  async take(n) {
    if (!(await this.fill(n))) return null;
    const out = this.buf.subarray(0, n);
    this.buf = this.buf.subarray(n);
    return out;
  }

  // Up to `max` bytes (at least one), or null at the end.
  async some(max) {
    if (!this.buf.length && !(await this.fill(1))) return null;
    const n = Math.min(max, this.buf.length);
    const out = this.buf.subarray(0, n);
    this.buf = this.buf.subarray(n);
    return out;
  }
}

// Reads a plain pack from `source`. For every record: `sink.begin(idHex, size)` gives a
// per-record writer with `write(chunk)` (may be async) and `end()` (async; may throw
// HubError to refuse the pack). Resolves with the number of records.
export async function readPack(source, sink) {
  const reader = new ChunkReader(source);
  const magic = await reader.take(MAGIC.length);
  if (!magic || !magic.equals(MAGIC)) throw new HubError(400, 'the body is not a blob pack');
  let count = 0;
  for (;;) {
    const header = await reader.take(RECORD_HEADER);
    if (!header) throw new HubError(400, 'pack ends early');
    const size = header.readBigUInt64LE(32);
    const id = header.subarray(0, 32).toString('hex');
    if (size === 0n && /^0+$/.test(id)) return count;
    if (size > BigInt(MAX_BLOB)) throw new HubError(400, 'pack blob larger than 2 GB');
    let left = Number(size);
    const record = await sink.begin(id, left);
    try {
      while (left > 0) {
        const chunk = await reader.some(left);
        if (!chunk) throw new HubError(400, 'pack ends early');
        left -= chunk.length;
        await record.write(chunk);
      }
      await record.end();
    } catch (err) {
      await record.abort?.();
      throw err;
    }
    count += 1;
  }
}

// Writes to a response (or any writable) and waits when it asks for it.
export function writeWithBackpressure(out, chunk) {
  if (out.write(chunk)) return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      out.off('drain', done);
      out.off('close', done);
      resolve();
    };
    out.on('drain', done);
    out.on('close', done);
  });
}
