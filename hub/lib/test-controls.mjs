// Routes outside "/v1" that let tests provoke what a real network does to the agent:
// chosen statuses and headers, slow or stalled answers, dropped connections, compressed
// answers, a large deterministic download, and a log of the requests received.
// Registered only when the hub runs with --test-controls.

import { gzipSync, deflateSync, createGzip } from 'node:zlib';
import { HubError, queryInt, sendJson } from './http.mjs';
import { isBlobId, writeWithBackpressure } from './pack.mjs';
import { isTopic } from './relay.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Byte i of the /test/stream content is i mod 251: easy to check at any offset, and
// a block of 1024 periods can be reused for every chunk.
export const STREAM_PERIOD = 251;
const STREAM_BLOCK = (() => {
  const block = Buffer.alloc(STREAM_PERIOD * 1024);
  for (let i = 0; i < block.length; i++) block[i] = i % STREAM_PERIOD;
  return block;
})();

function answerBody(query) {
  if (query.has('hex')) {
    const hex = query.get('hex');
    if (!/^([0-9a-fA-F]{2})*$/.test(hex)) throw new HubError(400, 'hex must be hex digits');
    return Buffer.from(hex, 'hex');
  }
  return Buffer.from(query.get('body') ?? '', 'utf8');
}

function answerHeaders(query) {
  const headers = [];
  for (const line of query.getAll('header')) {
    const colon = line.indexOf(':');
    if (colon <= 0) throw new HubError(400, 'header must be "Name: value"');
    headers.push([line.slice(0, colon).trim(), line.slice(colon + 1).trim()]);
  }
  return headers;
}

// /test/answer: status, body (or hex), header (repeatable "Name: value"), type,
// encoding (gzip|deflate), delay (ms before anything is sent), stall (ms between the
// headers and the body), drop (send part of the body, then cut the connection), split
// (bytes of the body sent before the stall or the drop; default none before a stall
// and half before a drop).
async function answer(ctx) {
  const { query, res } = ctx;
  const status = queryInt(query, 'status', 200);
  if (status < 100 || status > 999) throw new HubError(400, 'status must be 100-999');
  const delay = queryInt(query, 'delay', 0);
  const stall = queryInt(query, 'stall', 0);
  const drop = query.has('drop');
  let body = answerBody(query);
  const headers = answerHeaders(query);
  if (!headers.some(([name]) => name.toLowerCase() === 'content-type')) {
    headers.push(['Content-Type', query.get('type') || 'text/plain; charset=utf-8']);
  }
  const encoding = query.get('encoding');
  if (encoding === 'gzip') body = gzipSync(body);
  else if (encoding === 'deflate') body = deflateSync(body);
  else if (encoding) throw new HubError(400, 'encoding must be gzip or deflate');
  if (encoding) headers.push(['Content-Encoding', encoding]);
  if (drop && body.length < 2) throw new HubError(400, 'drop needs a body of at least 2 bytes');
  const split = Math.min(queryInt(query, 'split', drop ? body.length >> 1 : 0), body.length);
  if (drop && split === body.length) throw new HubError(400, 'split must leave some of the body to drop');

  await ctx.finishBody();
  if (delay) await sleep(delay);
  if (res.destroyed) return;
  headers.push(['Content-Length', String(body.length)]);
  res.writeHead(status, headers.flat());
  if (drop) {
    res.write(body.subarray(0, split), () => res.socket?.destroy());
    return;
  }
  if (stall) {
    if (split) res.write(body.subarray(0, split));
    else res.flushHeaders();
    await sleep(stall);
    if (res.destroyed) return;
  }
  res.end(body.subarray(stall ? split : 0));
}

// /test/stream?bytes=N: N bytes of the deterministic content, written with back-pressure
// from one shared block, so any size costs no memory.
async function stream(ctx) {
  const { query, res } = ctx;
  let left = queryInt(query, 'bytes', 0);
  await ctx.finishBody();
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': left });
  while (left > 0 && !res.destroyed) {
    const n = Math.min(left, STREAM_BLOCK.length);
    left -= n;
    const chunk = n === STREAM_BLOCK.length ? STREAM_BLOCK : STREAM_BLOCK.subarray(0, n);
    await writeWithBackpressure(res, chunk);
  }
  res.end();
}

// --- Hostile answers: what a malicious hub, or one on its path, can send in place of a
// route's answer. Each one is generated as it is sent, so none costs memory of its size.

const HOSTILE_KINDS = ['endless', 'gzip-bomb', 'drip'];
const PAD_BLOCK = Buffer.alloc(64 * 1024, 'a');

async function endless(res, status) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  await writeWithBackpressure(res, Buffer.from('{"pad":"'));
  while (!res.destroyed) await writeWithBackpressure(res, PAD_BLOCK);
}

// A gzip body inflating to `bytes` of JSON: about a thousandth of that goes on the wire.
async function gzipBomb(res, status, bytes) {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Encoding': 'gzip' });
  const gzip = createGzip({ level: 9 });
  gzip.pipe(res);
  res.once('close', () => gzip.destroy());
  const head = Buffer.from('{"pad":"');
  await writeWithBackpressure(gzip, head);
  let left = Math.max(bytes - head.length - 2, 0);
  while (left > 0 && !gzip.destroyed) {
    const n = Math.min(left, PAD_BLOCK.length);
    left -= n;
    await writeWithBackpressure(gzip, n === PAD_BLOCK.length ? PAD_BLOCK : PAD_BLOCK.subarray(0, n));
  }
  if (!gzip.destroyed) gzip.end('"}');
}

// The bytes of `content` one at a time, `every` ms apart, then the end; spaces (JSON's
// leading white space) without end when there is no content.
async function drip(res, status, content, every) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.flushHeaders();
  for (let i = 0; content === null || i < content.length; i++) {
    if (res.destroyed) return;
    res.write(content === null ? ' ' : content.subarray(i, i + 1));
    await sleep(every);
  }
  res.end();
}

// POST /test/hostile {method="GET", path, kind, status=200, times=1, bytes, every, hex}:
// the next TIMES requests to METHOD PATH get, instead of the route's answer: "endless",
// JSON that never ends; "gzip-bomb", gzip-encoded JSON that inflates to BYTES (default
// 4 GiB); "drip", the bytes of HEX (else spaces without end) one every EVERY ms (default
// 1000).
async function hostile(ctx, hub) {
  const body = await ctx.readJson();
  const { method = 'GET', path, kind, status = 200, times = 1, bytes = 4 * 2 ** 30, every = 1000, hex } = body;
  if (typeof path !== 'string' || !path.startsWith('/')) throw new HubError(400, '"path" must be a path');
  if (!HOSTILE_KINDS.includes(kind)) throw new HubError(400, `"kind" must be ${HOSTILE_KINDS.join(', ')}`);
  if (!Number.isInteger(status) || status < 200 || status > 999) throw new HubError(400, '"status" must be 200-999');
  if (!Number.isInteger(times) || times < 1) throw new HubError(400, '"times" must be at least 1');
  if (!Number.isSafeInteger(bytes) || bytes < 0) throw new HubError(400, '"bytes" must be a byte count');
  if (!Number.isInteger(every) || every < 1) throw new HubError(400, '"every" must be at least 1 ms');
  if (hex !== undefined && (typeof hex !== 'string' || !/^([0-9a-fA-F]{2})*$/.test(hex))) {
    throw new HubError(400, '"hex" must be hex digits');
  }
  const content = hex === undefined ? null : Buffer.from(hex, 'hex');
  const send = async (res) => {
    if (kind === 'endless') await endless(res, status);
    else if (kind === 'gzip-bomb') await gzipBomb(res, status, bytes);
    else await drip(res, status, content, every);
  };
  hub.forced.push({ method, path, times, send });
  return { forced: hub.forced.length };
}

// Removes the blob ID from the release store and from every vault; whether any held it.
function deleteBlob(hub, id) {
  let deleted = hub.store.blobs.delete(id);
  for (const vault of hub.store.vaults.values()) deleted = vault.blobs.delete(id) || deleted;
  return deleted;
}

// What /test/blob-fault can do to a blob's record in pack answers (see Blobs.sendPack):
// the last three never end, as a hostile hub's would not.
const PACK_FAULTS = ['drop', 'corrupt', 'cut', 'oversize', 'repeat', 'junk'];
// And those that a receiver must bound by the sizes it knows: a flipped compression flag, a
// record sent once for an id asked for twice, an oversized record in a gzip-encoded pack.
const BOUND_FAULTS = ['flip-flag', 'once', 'gzip-oversize'];

// POST /test/relay-post {vault, message, to?}: MESSAGE (an object with a "topic", e.g. a
// commit notice {"topic","sys":"commit","rev","tree"}) posted on the vault's relay as the
// hub posts its own events, numbered and timed like any message. TO (default the message's
// topic) is the topic whose listeners receive it: a message for a topic they do not follow,
// as a faulty hub could send them.
async function relayPost(ctx, hub) {
  const { vault, message, to } = await ctx.readJson();
  if (!hub.store.vault(vault)) throw new HubError(404, 'no such vault');
  if (message === null || typeof message !== 'object' || Array.isArray(message)) {
    throw new HubError(400, '"message" must be an object');
  }
  if (!isTopic(message.topic)) throw new HubError(400, '"message" must have an app.name "topic"');
  if ('seq' in message || 'time' in message) throw new HubError(400, 'the hub numbers and times "message"');
  if (to !== undefined && !isTopic(to)) throw new HubError(400, '"to" must be an app.name topic');
  return hub.relay.postSystem(vault, message, to ?? message.topic);
}

// POST /test/space-head {vault, space, head: {rev, tree}}: the space's head becomes HEAD, as
// on a hub that lost the revisions after it (or one that shows an old revision as its head).
// The tree must be a blob the vault holds; the blobs stay, and the head keeps the refs of the
// one it replaces, so that a clean-up keeps them too.
async function spaceHead(ctx, hub) {
  const { vault: id, space, head } = await ctx.readJson();
  const vault = hub.store.vault(id);
  if (!vault) throw new HubError(404, 'no such vault');
  if (!isTopic(space)) throw new HubError(400, '"space" must be a full space name (app.name)');
  if (head === null || typeof head !== 'object' || !Number.isSafeInteger(head.rev) || head.rev < 1 ||
      !isBlobId(head.tree)) {
    throw new HubError(400, '"head" must be {"rev": a revision number, "tree": a blob id}');
  }
  if (vault.blobs.missing([head.tree]).length) throw new HubError(400, 'the vault does not hold the tree');
  const old = vault.spaces[space];
  vault.spaces[space] = {
    rev: head.rev, tree: head.tree, refs: old?.refs ?? [], client: old?.client ?? '', time: new Date().toISOString(),
  };
  hub.store.saveVault(vault);
  return { space, rev: head.rev, tree: head.tree };
}

export function addTestControls(router, hub) {
  router.add('POST', '/test/hostile', (ctx) => hostile(ctx, hub));
  for (const method of ['GET', 'POST', 'PUT', 'DELETE']) {
    router.add(method, '/test/answer', answer);
    router.add(method, '/test/stream', stream);
  }
  router.add('GET', '/test/log', () => ({ requests: hub.requestLog }));
  router.add('POST', '/test/force', async (ctx) => {
    const body = await ctx.readJson();
    const { method = 'POST', path, status, times = 1 } = body;
    if (typeof path !== 'string' || !path.startsWith('/')) throw new HubError(400, '"path" must be a path');
    if (!Number.isInteger(status) || status < 100 || status > 999) throw new HubError(400, '"status" must be 100-999');
    if (!Number.isInteger(times) || times < 1) throw new HubError(400, '"times" must be at least 1');
    const answer = body.body === undefined ? { error: 'forced by a test' } : body.body;
    if (body.raw !== undefined) {
      // "raw": the answer's body as these exact characters, JSON or not.
      if (typeof body.raw !== 'string') throw new HubError(400, '"raw" must be a string');
      const bytes = Buffer.from(body.raw, 'utf8');
      const send = (res) => {
        res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': bytes.length });
        res.end(bytes);
      };
      hub.forced.push({ method, path, times, send });
      return { forced: hub.forced.length };
    }
    if (body.deleteBlobs !== undefined) {
      // "deleteBlobs": blobs that vanish from the store when the forced answer is sent, as
      // when a clean-up runs between a copy's missing query and its commit.
      const ids = body.deleteBlobs;
      if (!Array.isArray(ids) || !ids.every(isBlobId)) throw new HubError(400, '"deleteBlobs" must be blob ids');
      const send = (res) => {
        for (const id of ids) deleteBlob(hub, id);
        sendJson(res, status, answer);
      };
      hub.forced.push({ method, path, times, send });
      return { forced: hub.forced.length };
    }
    hub.forced.push({ method, path, status, body: answer, times });
    return { forced: hub.forced.length };
  });
  router.add('POST', '/test/blob-fault', async (ctx) => {
    const { id, fault } = await ctx.readJson();
    if (!isBlobId(id)) throw new HubError(400, '"id" must be a blob id');
    if (PACK_FAULTS.includes(fault) || BOUND_FAULTS.includes(fault)) {
      hub.faults.set(id, fault);
    } else if (fault === 'none') {
      hub.faults.delete(id);
    } else if (fault === 'delete') {
      return { id, deleted: deleteBlob(hub, id) };
    } else {
      throw new HubError(400, `"fault" must be ${[...BOUND_FAULTS, ...PACK_FAULTS].join(', ')}, delete or none`);
    }
    return { id, fault };
  });
  router.add('POST', '/test/relay', async (ctx) => {
    const { vault, keep, restart } = await ctx.readJson();
    if (!hub.store.vault(vault)) throw new HubError(404, 'no such vault');
    if (restart === true) hub.relay.drop(vault);
    const stream = hub.relay.stream(vault);
    if (keep !== undefined) {
      if (!Number.isInteger(keep) || keep < 1) throw new HubError(400, '"keep" must be at least 1');
      stream.keep = keep;
      while (stream.messages.length > keep) stream.messages.shift();
    }
    return { vault, boot: stream.boot, keep: stream.keep };
  });
  router.add('POST', '/test/relay-post', (ctx) => relayPost(ctx, hub));
  router.add('POST', '/test/space-head', (ctx) => spaceHead(ctx, hub));
  router.add('POST', '/test/reset', async (ctx) => {
    await ctx.finishBody();
    hub.forced.length = 0;
    hub.faults.clear();
    hub.requestLog.length = 0;
    return { reset: true };
  });
  router.add('DELETE', '/test/log', () => {
    const cleared = hub.requestLog.length;
    hub.requestLog.length = 0;
    return { cleared };
  });
}
