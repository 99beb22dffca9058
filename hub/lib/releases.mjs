// Release routes: channel heads (with the long poll), releases, their blob packs, and
// publishing (blob queries and uploads, posting a signed release).

import { createPublicKey, verify } from 'node:crypto';
import { HubError, queryInt, hold } from './http.mjs';
import { identify, needAdmin } from './auth.mjs';
import { idsOf } from './blobs.mjs';
import { isBlobId } from './pack.mjs';
import { isName } from './store.mjs';

const MAX_WAIT_SECONDS = 120;

// The public key object of 128 hex digits X||Y on P-256, or null when it is none.
export function publicKeyOf(hex) {
  if (typeof hex !== 'string' || !/^[0-9a-f]{128}$/.test(hex)) return null;
  try {
    return createPublicKey({
      key: {
        kty: 'EC',
        crv: 'P-256',
        x: Buffer.from(hex.slice(0, 64), 'hex').toString('base64url'),
        y: Buffer.from(hex.slice(64), 'hex').toString('base64url'),
      },
      format: 'jwk',
    });
  } catch {
    return null;
  }
}

// ECDSA P-256 over the SHA-256 of TEXT; SIG is r||s as 128 hex digits.
export function signatureVerifies(pubkeyHex, text, sigHex) {
  const key = publicKeyOf(pubkeyHex);
  if (!key || typeof sigHex !== 'string' || !/^[0-9a-fA-F]{128}$/.test(sigHex)) return false;
  return verify('sha256', Buffer.from(text, 'utf8'), { key, dsaEncoding: 'ieee-p1363' }, Buffer.from(sigHex, 'hex'));
}

// The checked members of a posted manifest text; refuses what a hub cannot store.
function checkManifest(app, text) {
  let m;
  try {
    m = JSON.parse(text);
  } catch {
    throw new HubError(400, 'the manifest is not JSON');
  }
  if (m === null || typeof m !== 'object' || m.navo !== 1) throw new HubError(400, 'the manifest is not a navo 1 manifest');
  if (m.app !== app) throw new HubError(400, `the manifest names another app than ${app}`);
  if (!isName(m.channel)) throw new HubError(400, 'the manifest channel is not a name');
  if (!Number.isSafeInteger(m.seq) || m.seq < 1) throw new HubError(400, 'the manifest seq is not a release number');
  if (typeof m.version !== 'string' || typeof m.time !== 'string') {
    throw new HubError(400, 'the manifest version and time must be strings');
  }
  if (!Array.isArray(m.files)) throw new HubError(400, 'the manifest has no file list');
  for (const f of m.files) {
    const ok =
      f && typeof f.path === 'string' && f.path !== '' && Number.isSafeInteger(f.size) && f.size >= 0 && isBlobId(f.sha256);
    if (!ok) throw new HubError(400, `the manifest entry ${JSON.stringify(f?.path ?? null)} is malformed`);
  }
  return m;
}

export function addReleaseRoutes(router, hub) {
  const { store } = hub;
  const waiters = new Map(); // "app/channel" -> Set of wake-up functions

  function wake(app, channel) {
    const set = waiters.get(`${app}/${channel}`);
    if (!set) return;
    waiters.delete(`${app}/${channel}`);
    for (const fn of set) fn();
  }

  // Holds until a release is posted on the channel, `ms` pass or the client leaves.
  function waitForRelease(ctx, app, channel, ms) {
    const key = `${app}/${channel}`;
    return hold(ctx.res, ms, (wakeUp) => {
      if (!waiters.has(key)) waiters.set(key, new Set());
      waiters.get(key).add(wakeUp);
      return () => waiters.get(key)?.delete(wakeUp);
    });
  }

  // Release reads: the admin token, any vault's token, or no token on a public channel.
  function checkRead(ctx) {
    const { app, channel } = ctx.params;
    const who = identify(ctx.req, store);
    if (who.kind === 'none' && !store.isPublic(app, channel)) {
      throw new HubError(401, 'this channel is not public: a token is needed');
    }
    if (!store.app(app)) throw new HubError(404, `no app ${app} on this hub`);
  }

  // The readable release that the path names.
  function releaseOf(ctx) {
    checkRead(ctx);
    const { app, channel, seq } = ctx.params;
    const rel = /^\d{1,15}$/.test(seq) ? store.release(app, channel, Number(seq)) : null;
    if (!rel) throw new HubError(404, `no release ${app}/${channel} #${seq}`);
    return rel;
  }

  function headAnswer(app, channel) {
    const head = store.head(app, channel);
    if (!head) throw new HubError(404, 'no release on this channel');
    return { app, channel, seq: head.seq, version: head.version, time: head.time };
  }

  router.add('GET', '/v1/apps/:app/channels/:channel', async (ctx) => {
    const { app, channel } = ctx.params;
    checkRead(ctx);
    const after = queryInt(ctx.query, 'after');
    const wait = queryInt(ctx.query, 'wait');
    if (after !== null && wait) {
      const current = store.head(app, channel)?.seq ?? 0;
      if (current <= after) {
        await waitForRelease(ctx, app, channel, Math.min(wait, MAX_WAIT_SECONDS) * 1000);
        if (ctx.res.destroyed) return undefined;
      }
    }
    return headAnswer(app, channel);
  });

  router.add('GET', '/v1/apps/:app/releases/:channel/:seq', (ctx) => {
    const { app, channel } = ctx.params;
    const rel = releaseOf(ctx);
    return { app, channel, seq: rel.seq, version: rel.version, time: rel.time, manifest: rel.manifest, sig: rel.sig };
  });

  router.add('POST', '/v1/apps/:app/releases/:channel/:seq/blobs', async (ctx) => {
    const rel = releaseOf(ctx);
    const ids = idsOf(await ctx.readJson());
    // Only the release's own files: a reader of one channel reaches no other blob.
    const missing = [...new Set(ids.filter((id) => !rel.ids.has(id) || !store.blobs.has(id)))];
    if (missing.length) throw new HubError(404, 'missing blobs', { missing });
    await ctx.finishBody();
    await store.blobs.sendPack(ctx.res, ids, hub.blobFault);
    return undefined;
  });

  router.add('POST', '/v1/blobs/missing', async (ctx) => {
    needAdmin(identify(ctx.req, store));
    const ids = idsOf(await ctx.readJson());
    return { missing: [...new Set(store.blobs.missing(ids))] };
  });

  router.add('POST', '/v1/blobs/put', async (ctx) => {
    needAdmin(identify(ctx.req, store));
    return store.blobs.putPack(ctx.body.chunks());
  });

  router.add('POST', '/v1/apps/:app/releases', async (ctx) => {
    const { app } = ctx.params;
    needAdmin(identify(ctx.req, store));
    const body = await ctx.readJson();
    const registered = store.app(app);
    if (!registered) throw new HubError(404, `no app ${app} on this hub (navo admin app-add ${app})`);
    if (typeof body.manifest !== 'string' || typeof body.sig !== 'string') {
      throw new HubError(400, '"manifest" and "sig" must be strings');
    }
    if (!signatureVerifies(registered.pubkey, body.manifest, body.sig)) {
      throw new HubError(400, `the signature does not verify with the key of ${app}`);
    }
    const m = checkManifest(app, body.manifest);
    const next = (store.head(app, m.channel)?.seq ?? 0) + 1;
    if (m.seq !== next) {
      throw new HubError(409, `the next release of ${app}/${m.channel} is #${next}`, { head: next - 1 });
    }
    const missing = [...new Set(m.files.map((f) => f.sha256).filter((id) => !store.blobs.has(id)))];
    if (missing.length) throw new HubError(400, 'blobs are missing', { missing });
    for (const f of m.files) {
      if (store.blobs.sizes.get(f.sha256) !== f.size) {
        throw new HubError(400, `the manifest entry ${JSON.stringify(f.path)} has another size than its blob`);
      }
    }
    store.addRelease(app, m.channel, { seq: m.seq, version: m.version, time: m.time, manifest: body.manifest, sig: body.sig });
    wake(app, m.channel);
    return { app, channel: m.channel, seq: m.seq, version: m.version };
  });
}
