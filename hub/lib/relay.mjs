// The relay of one hub: per vault a stream of messages on named topics, numbered by
// one counter, kept in a ring of the newest messages and long-polled by the copies.
// The stream id ("boot") is new at every hub start, so a listener that comes back
// after a restart is told that it may have lost messages. The hub relays sealed texts
// without reading them, and adds its own system events (a commit of a space).

import { randomBytes } from 'node:crypto';
import { HubError, queryInt, hold } from './http.mjs';
import { identify, needVault } from './auth.mjs';
import { isName } from './store.mjs';

export const KEEP_MESSAGES = 1000;
const MAX_WAIT_SECONDS = 120;
// A copy counts as a listener of a topic while it waits on it, and for this long after
// its last poll (the time it takes to come back with the next one).
const LISTENER_GRACE_MS = 90000;
// Base64 of the largest sealed message: 4 + 12 + 131072 + 16 bytes.
const MAX_DATA = 4 * Math.ceil((131072 + 32) / 3);

export function isTopic(text) {
  if (typeof text !== 'string') return false;
  const dot = text.indexOf('.');
  return dot > 0 && isName(text.slice(0, dot)) && isName(text.slice(dot + 1));
}

// The topic whose listeners receive a message, when a test control sends it to others than
// the listeners of its own "topic". A symbol key, so it never shows in an answer.
const DELIVER_TO = Symbol('deliverTo');
const deliveryTopic = (m) => m[DELIVER_TO] ?? m.topic;

export function isClientId(text) {
  return typeof text === 'string' && /^c[0-9a-f]{16}$/.test(text);
}

class Stream {
  constructor() {
    this.boot = randomBytes(8).toString('hex');
    this.seq = 0;
    this.messages = []; // oldest first
    this.keep = KEEP_MESSAGES;
    this.waiters = new Set(); // { topics: Set, wake() }
    this.seen = new Map(); // client -> { topics: Set, at: ms }
  }

  // TO: the topic whose listeners receive it, when not its own (test controls only).
  post(message, to = message.topic) {
    this.seq += 1;
    const m = { seq: this.seq, time: new Date().toISOString(), ...message };
    if (to !== m.topic) m[DELIVER_TO] = to;
    this.messages.push(m);
    while (this.messages.length > this.keep) this.messages.shift();
    // Waiters wake after the current request is answered: the sender gets its answer
    // first and can send its next message while the listeners' answers go out.
    setImmediate(() => {
      for (const w of [...this.waiters]) if (w.topics.has(deliveryTopic(m))) w.wake();
    });
    return m;
  }

  // Whether messages after CURSOR were dropped from the ring.
  lostAfter(cursor) {
    const oldest = this.messages.length ? this.messages[0].seq : this.seq + 1;
    return cursor + 1 < oldest;
  }

  after(cursor, topics) {
    // Sequence numbers in the ring are consecutive, so the first one after CURSOR is found
    // by its number rather than by a scan of the whole ring.
    const first = this.messages.length ? Math.max(0, cursor + 1 - this.messages[0].seq) : 0;
    const out = [];
    for (let i = first; i < this.messages.length; i++) {
      if (topics.has(deliveryTopic(this.messages[i]))) out.push(this.messages[i]);
    }
    return out;
  }

  listeners(topic, except) {
    const now = Date.now();
    let n = 0;
    for (const [client, s] of this.seen) {
      if (client !== except && s.topics.has(topic) && (s.waiting > 0 || now - s.at < LISTENER_GRACE_MS)) n += 1;
    }
    return n;
  }
}

export class Relay {
  constructor() {
    this.streams = new Map(); // vault id -> Stream
  }

  stream(vaultId) {
    if (!this.streams.has(vaultId)) this.streams.set(vaultId, new Stream());
    return this.streams.get(vaultId);
  }

  drop(vaultId) {
    const s = this.streams.get(vaultId);
    if (!s) return;
    for (const w of [...s.waiters]) w.wake();
    this.streams.delete(vaultId);
  }

  // A system event of the hub, e.g. { topic, sys: "commit", rev, tree, from }, for the
  // listeners of TO (a test control may hand it to the listeners of another topic).
  postSystem(vaultId, event, to = event.topic) {
    return this.stream(vaultId).post(event, to);
  }
}

export function addRelayRoutes(router, hub) {
  const { store, relay } = hub;

  router.add('GET', '/v1/vault/relay/poll', async (ctx) => {
    const vault = needVault(identify(ctx.req, store));
    const { query } = ctx;
    const topicList = (query.get('topics') || '').split(',');
    if (!topicList.every(isTopic)) throw new HubError(400, 'topics must be app.name topics joined by ","');
    const client = query.get('client');
    if (!isClientId(client)) throw new HubError(400, 'client must be a client id');
    const topics = new Set(topicList);
    const stream = relay.stream(vault.id);
    const seen = stream.seen.get(client) || { topics: new Set(), at: 0, waiting: 0 };
    seen.topics = topics;
    seen.at = Date.now();
    stream.seen.set(client, seen);
    const answer = (extra) => ({ boot: stream.boot, cursor: stream.seq, reset: false, missed: false, messages: [], ...extra });

    const boot = query.get('boot');
    if (boot === null) return answer({}); // joining: the starting point only
    if (boot !== stream.boot) return answer({ reset: true });
    const after = queryInt(query, 'after', 0);
    if (after > stream.seq) return answer({ reset: true });
    const missed = stream.lostAfter(after);
    let messages = stream.after(after, topics);
    const wait = Math.min(queryInt(query, 'wait', 0), MAX_WAIT_SECONDS);
    if (!messages.length && !missed && wait > 0) {
      seen.waiting += 1;
      await hold(ctx.res, wait * 1000, (wakeUp) => {
        const waiter = { topics, wake: wakeUp };
        stream.waiters.add(waiter);
        return () => stream.waiters.delete(waiter);
      });
      seen.waiting -= 1;
      seen.at = Date.now();
      if (ctx.res.destroyed) return undefined;
      const now = relay.streams.get(vault.id);
      if (now !== stream) {
        if (!store.vault(vault.id)) throw new HubError(401, 'the vault is gone');
        // The relay started afresh while the poll waited: the new stream's starting point.
        const fresh = relay.stream(vault.id);
        return { boot: fresh.boot, cursor: fresh.seq, reset: true, missed: false, messages: [] };
      }
      messages = stream.after(after, topics);
    }
    return answer({ missed, messages });
  });

  router.add('POST', '/v1/vault/relay/send', async (ctx) => {
    const vault = needVault(identify(ctx.req, store));
    const body = await ctx.readJson();
    if (!isTopic(body.topic)) throw new HubError(400, '"topic" must be an app.name topic');
    if (!isClientId(body.client)) throw new HubError(400, '"client" must be a client id');
    if (typeof body.data !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(body.data)) {
      throw new HubError(400, '"data" must be Base64 text');
    }
    if (body.data.length > MAX_DATA) throw new HubError(413, 'a relay message is at most 131072 bytes');
    const stream = relay.stream(vault.id);
    const m = stream.post({ topic: body.topic, from: body.client, data: body.data });
    return { topic: m.topic, seq: m.seq, time: m.time, listeners: stream.listeners(m.topic, body.client) };
  });
}
