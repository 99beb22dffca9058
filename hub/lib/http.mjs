// HTTP plumbing shared by every route: the refusal error, JSON answers, body reading
// with a byte counter (which feeds the request log), and a small path router.

import { createHash } from 'node:crypto';
import { PassThrough } from 'node:stream';
import { createInflate, createGunzip } from 'node:zlib';

// A refusal that becomes the answer {"error": message, ...extra} with the given status.
export class HubError extends Error {
  constructor(status, message, extra = {}) {
    super(message);
    this.status = status;
    this.extra = extra;
  }
}

export function sendJson(res, status, value) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length });
  res.end(body);
}

export function sendError(res, status, message, extra = {}) {
  sendJson(res, status, { error: message, ...extra });
}

// Counts the request body as the handler reads it, so the request log can say how many
// bytes arrived whatever way the body was consumed; hashes it too when asked (only the
// request log needs that, and it costs time on large uploads).
export class BodyMeter {
  constructor({ hash = false } = {}) {
    this.size = 0;
    this.hash = hash ? createHash('sha256') : null;
  }
  add(chunk) {
    this.size += chunk.length;
    this.hash?.update(chunk);
  }
  digest() {
    return this.hash?.copy().digest('hex');
  }
}

// The body of one request. It is read through `stream()` (decoded as the request's
// Content-Encoding says) or `read()`, and always counted raw by the meter. `finish()`
// reads what is left: answers wait for it, since node would otherwise drop the unread
// rest and a client still sending would see a broken connection instead of the answer.
// Bytes handed to a body's decoder at a time, and the size of what it gives back.
const DECODE_BATCH = 1 << 20;

export class RequestBody {
  constructor(req, meter) {
    this.req = req;
    this.meter = meter;
    this.out = null;
    this.broken = false;
    this.ended = new Promise((resolve) => {
      req.once('end', resolve);
      req.once('close', resolve);
      req.once('error', resolve);
    });
  }

  // A readable of the decoded body; only one per request.
  stream() {
    if (this.out) throw new Error('the request body is already being read');
    const { req, meter } = this;
    const encoding = (req.headers['content-encoding'] || 'identity').trim().toLowerCase();
    if (encoding === 'identity') this.out = new PassThrough();
    else if (encoding === 'deflate') this.out = createInflate({ chunkSize: DECODE_BATCH });
    else if (encoding === 'gzip') this.out = createGunzip({ chunkSize: DECODE_BATCH });
    else throw new HubError(415, `unsupported content encoding ${encoding}`);
    const out = this.out;
    // An encoded body goes to the decoder in large writes: each write is a round trip to
    // node's worker threads, which network-sized pieces would make the hub's limit.
    const batching = encoding !== 'identity';
    let pending = [];
    let pendingBytes = 0;
    const flush = () => {
      if (!pendingBytes) return true;
      const chunk = pending.length === 1 ? pending[0] : Buffer.concat(pending, pendingBytes);
      pending = [];
      pendingBytes = 0;
      return out.write(chunk);
    };
    out.on('error', () => this.discard());
    out.on('drain', () => req.resume());
    req.on('data', (chunk) => {
      meter.add(chunk);
      if (this.broken) return;
      if (!batching) {
        if (!out.write(chunk)) req.pause();
        return;
      }
      pending.push(chunk);
      pendingBytes += chunk.length;
      if (pendingBytes >= DECODE_BATCH && !flush()) req.pause();
    });
    req.once('end', () => {
      if (this.broken) return;
      flush();
      out.end();
    });
    req.once('error', (err) => out.destroy(err));
    // A client that goes away mid-body: whoever reads the body must not wait forever.
    req.once('close', () => {
      if (!req.readableEnded) out.destroy(new HubError(400, 'the request body was cut off'));
    });
    if (req.readableEnded) out.end();
    return out;
  }

  // Async iterable of decoded chunks; a decoding failure becomes a 400 refusal.
  async *chunks() {
    try {
      for await (const chunk of this.stream()) yield chunk;
    } catch (err) {
      if (err instanceof HubError) throw err;
      throw new HubError(400, 'the body does not decode (bad Content-Encoding data)');
    }
  }

  // The whole decoded body; refuses with 413 past `limit` bytes.
  async read(limit) {
    const parts = [];
    let size = 0;
    for await (const chunk of this.chunks()) {
      size += chunk.length;
      if (size > limit) {
        this.discard();
        throw new HubError(413, 'the request body is too large');
      }
      parts.push(chunk);
    }
    return Buffer.concat(parts, size);
  }

  // Stops decoding; the rest of the body is still read (and counted).
  discard() {
    this.broken = true;
    this.req.resume();
  }

  async finish() {
    if (this.out) {
      this.discard();
    } else if (!this.req.readableEnded) {
      this.out = true;
      this.req.on('data', (chunk) => this.meter.add(chunk));
      this.req.resume();
    }
    if (!this.req.readableEnded && !this.req.destroyed) await this.ended;
  }
}

export const JSON_LIMIT = 64 * 1024 * 1024;

// The request body parsed as a JSON object; refuses with 400 otherwise.
export async function readJsonObject(body) {
  const text = (await body.read(JSON_LIMIT)).toString('utf8');
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw new HubError(400, 'the body is not JSON');
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new HubError(400, 'the body must be a JSON object');
  }
  return value;
}

// The query parameter NAME as a non-negative integer; `fallback` when it is absent or
// empty; a 400 refusal when it is anything else.
export function queryInt(query, name, fallback = null) {
  const text = query.get(name);
  if (text === null || text === '') return fallback;
  if (!/^\d{1,15}$/.test(text)) throw new HubError(400, `${name} must be a non-negative integer`);
  return Number(text);
}

// Holds a long poll: resolves after MS, when the client leaves, or when the wake-up
// function that `register` receives is called. `register` returns what undoes it.
export function hold(res, ms, register) {
  return new Promise((resolve) => {
    let unregister = () => {};
    const done = () => {
      clearTimeout(timer);
      unregister();
      res.off('close', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    res.on('close', done);
    unregister = register(done);
  });
}

// Routes: a method, a path pattern with ":name" segments (each matching one non-empty
// segment, percent-decoded) and a handler. `match` tells apart an unknown path (null)
// from a known path with another method ({ allowed }).
export class Router {
  constructor() {
    this.routes = [];
  }

  add(method, pattern, handler) {
    const names = [];
    const source = pattern
      .split('/')
      .map((seg) => {
        if (seg.startsWith(':')) {
          names.push(seg.slice(1));
          return '([^/]+)';
        }
        return seg.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      })
      .join('/');
    this.routes.push({ method, regex: new RegExp(`^${source}$`), names, handler });
  }

  match(method, path) {
    const allowed = [];
    for (const route of this.routes) {
      const m = route.regex.exec(path);
      if (!m) continue;
      if (route.method !== method) {
        allowed.push(route.method);
        continue;
      }
      const params = {};
      try {
        route.names.forEach((name, i) => {
          params[name] = decodeURIComponent(m[i + 1]);
        });
      } catch {
        return { error: new HubError(400, 'the path is not well encoded') };
      }
      return { handler: route.handler, params };
    }
    return allowed.length ? { allowed } : null;
  }
}
