// HTTP plumbing shared by every route: the refusal error, JSON answers, body reading
// with a byte counter (which feeds the request log), and a small path router.

import { createHash } from 'node:crypto';

// A refusal that becomes the answer {"error": message, ...extra} with the given status.
export class HubError extends Error {
  constructor(status, message, extra = {}) {
    super(message);
    this.status = status;
    this.extra = extra;
  }
}

export function sendJson(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': body.length,
    ...headers,
  });
  res.end(body);
}

export function sendError(res, status, message, extra = {}) {
  sendJson(res, status, { error: message, ...extra });
}

// Counts (and hashes) the request body as the handler reads it, so the request log can
// say how many bytes arrived whatever way the body was consumed.
export class BodyMeter {
  constructor() {
    this.size = 0;
    this.hash = createHash('sha256');
  }
  add(chunk) {
    this.size += chunk.length;
    this.hash.update(chunk);
  }
  digest() {
    return this.hash.copy().digest('hex');
  }
}

// The request body as one Buffer; refuses with 413 past `limit` bytes.
export async function readBody(req, meter, limit) {
  const parts = [];
  let size = 0;
  for await (const chunk of req) {
    meter.add(chunk);
    size += chunk.length;
    if (size > limit) throw new HubError(413, 'the request body is too large');
    parts.push(chunk);
  }
  return Buffer.concat(parts, size);
}

export const JSON_LIMIT = 64 * 1024 * 1024;

// The request body parsed as a JSON object; refuses with 400 otherwise.
export async function readJsonObject(req, meter) {
  const body = await readBody(req, meter, JSON_LIMIT);
  let value;
  try {
    value = JSON.parse(body.toString('utf8'));
  } catch {
    throw new HubError(400, 'the body is not JSON');
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new HubError(400, 'the body must be a JSON object');
  }
  return value;
}

// Reads and discards what is left of a request body, still counting it. Answers wait
// for it: node would otherwise drop the unread rest, and a client still sending its
// body would see a broken connection instead of the answer.
export function finishBody(req, meter) {
  if (req.readableEnded || req.destroyed) return Promise.resolve();
  return new Promise((resolve) => {
    req.on('data', (chunk) => meter.add(chunk));
    req.once('end', resolve);
    req.once('close', resolve);
    req.once('error', resolve);
    req.resume();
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
