// Administration routes (admin token only): apps and their signing keys, public
// channels, vaults, the overview and the clean-up of unused blobs.

import { HubError } from './http.mjs';
import { identify, needAdmin } from './auth.mjs';
import { isName } from './store.mjs';
import { publicKeyOf } from './releases.mjs';

const HEX64 = /^[0-9a-f]{64}$/;

function channelsOf(store, app) {
  const channels = {};
  const names = new Set(Object.keys(store.app(app).public));
  for (const key of store.releases.keys()) {
    const [a, c] = key.split('/');
    if (a === app) names.add(c);
  }
  for (const c of [...names].sort()) {
    const head = store.head(app, c);
    channels[c] = {
      public: store.isPublic(app, c),
      head: head?.seq ?? 0,
      version: head?.version ?? '',
      releases: store.channelReleases(app, c).length,
    };
  }
  return channels;
}

// Removes the blobs that nothing refers to any more: release blobs that no release
// lists, and vault blobs outside the current heads of the vault's spaces.
function collectGarbage(store) {
  let removed = 0;
  let bytes = 0;
  const sweep = (blobs, used) => {
    for (const id of blobs.ids()) {
      if (used.has(id)) continue;
      bytes += blobs.sizes.get(id);
      blobs.delete(id);
      removed += 1;
    }
  };
  sweep(store.blobs, store.releaseBlobIds());
  for (const vault of store.vaults.values()) {
    const used = new Set();
    for (const head of Object.values(vault.spaces)) {
      used.add(head.tree);
      for (const id of head.refs || []) used.add(id);
    }
    sweep(vault.blobs, used);
  }
  return { removed, bytes };
}

export function addAdminRoutes(router, hub) {
  const { store } = hub;
  const admin = (handler) => async (ctx) => {
    needAdmin(identify(ctx.req, store));
    return handler(ctx);
  };

  router.add('POST', '/v1/admin/apps', admin(async (ctx) => {
    const body = await ctx.readJson();
    if (!isName(body.app)) throw new HubError(400, '"app" must be a name (a-z, 0-9, -; at most 32)');
    if (!publicKeyOf(body.pubkey)) throw new HubError(400, '"pubkey" must be a P-256 public key (128 lower-case hex digits)');
    const old = store.app(body.app);
    if (old && old.pubkey !== body.pubkey && body.replace !== true) {
      throw new HubError(409, `app ${body.app} is registered with another key (replace it with --replace)`);
    }
    if (!old || old.pubkey !== body.pubkey) store.setApp(body.app, body.pubkey);
    return { app: body.app, existed: Boolean(old) };
  }));

  router.add('POST', '/v1/admin/apps/:app/public', admin(async (ctx) => {
    const { app } = ctx.params;
    const body = await ctx.readJson();
    if (!store.app(app)) throw new HubError(404, `no app ${app} on this hub`);
    if (!isName(body.channel)) throw new HubError(400, '"channel" must be a name (a-z, 0-9, -; at most 32)');
    if (typeof body.public !== 'boolean') throw new HubError(400, '"public" must be true or false');
    store.setPublic(app, body.channel, body.public);
    return { app, channel: body.channel, public: body.public };
  }));

  router.add('POST', '/v1/admin/vaults', admin(async (ctx) => {
    const body = await ctx.readJson();
    if (typeof body.name !== 'string' || body.name === '') throw new HubError(400, '"name" must be a non-empty string');
    if (typeof body.authHash !== 'string' || !HEX64.test(body.authHash)) {
      throw new HubError(400, '"authHash" must be 64 lower-case hex digits');
    }
    const vault = store.addVault(body.name, body.authHash);
    return { vault: vault.id, name: vault.name };
  }));

  router.add('DELETE', '/v1/admin/vaults/:id', admin((ctx) => {
    const { id } = ctx.params;
    const vault = store.vault(id);
    if (!vault) throw new HubError(404, `no vault ${id} on this hub`);
    hub.relay.drop(id);
    store.deleteVault(id);
    return { vault: id, name: vault.name, deleted: true };
  }));

  router.add('GET', '/v1/admin/overview', admin(() => {
    const apps = {};
    for (const name of [...store.apps.keys()].sort()) {
      apps[name] = { pubkey: store.app(name).pubkey, channels: channelsOf(store, name) };
    }
    const vaults = {};
    for (const v of store.vaults.values()) {
      vaults[v.id] = {
        name: v.name,
        created: v.created,
        spaces: Object.keys(v.spaces).length,
        clients: Object.keys(v.clients).length,
        blobs: v.blobs.count,
        bytes: v.blobs.bytes,
      };
    }
    return { apps, vaults, blobs: { count: store.blobs.count, bytes: store.blobs.bytes } };
  }));

  router.add('POST', '/v1/admin/gc', admin(async (ctx) => {
    await ctx.readJson();
    return collectGarbage(store);
  }));
}
