// Vault routes (vault token only): the vault's sealed blobs, the heads of its spaces
// (one revision counter per space, advanced by commits against the current head) and
// the copies that said hello. The hub cannot check a sealed blob against its id (the
// id is a keyed hash of the plain content), so it stores what it is given under the
// id it is given; a commit only needs every blob it names to be there.

import { HubError } from './http.mjs';
import { identify, needVault } from './auth.mjs';
import { idsOf } from './blobs.mjs';
import { isBlobId } from './pack.mjs';
import { isName } from './store.mjs';
import { isTopic, isClientId } from './relay.mjs';

function headOf(vault, space) {
  if (!Object.hasOwn(vault.spaces, space)) return null;
  const { rev, tree } = vault.spaces[space];
  return { rev, tree };
}

export function addVaultRoutes(router, hub) {
  const { store } = hub;
  const vaultRoute = (handler) => async (ctx) => handler(ctx, needVault(identify(ctx.req, store)));

  router.add('POST', '/v1/vault/missing', vaultRoute(async (ctx, vault) => {
    const ids = idsOf(await ctx.readJson());
    return { missing: [...new Set(vault.blobs.missing(ids))] };
  }));

  router.add('POST', '/v1/vault/put', vaultRoute((ctx, vault) => vault.blobs.putPack(ctx.body.chunks())));

  router.add('POST', '/v1/vault/get', vaultRoute(async (ctx, vault) => {
    const ids = idsOf(await ctx.readJson());
    const missing = [...new Set(vault.blobs.missing(ids))];
    if (missing.length) throw new HubError(404, 'missing blobs', { missing });
    await ctx.finishBody();
    await vault.blobs.sendPack(ctx.res, ids, hub.blobFault);
    return undefined;
  }));

  router.add('POST', '/v1/vault/hello', vaultRoute(async (ctx, vault) => {
    const body = await ctx.readJson();
    if (!isClientId(body.client)) throw new HubError(400, '"client" must be a client id');
    if (!isName(body.app)) throw new HubError(400, '"app" must be a name');
    const spaces = body.spaces ?? [];
    if (!Array.isArray(spaces) || !spaces.every(isTopic)) throw new HubError(400, '"spaces" must be full space names');
    const text = (v) => (typeof v === 'string' ? v : '');
    vault.clients[body.client] = {
      app: body.app,
      machine: text(body.machine),
      path: text(body.path),
      version: text(body.version),
      seq: Number.isSafeInteger(body.seq) ? body.seq : 0,
      spaces,
      seen: new Date().toISOString(),
    };
    store.saveVault(vault);
    // The asked spaces and every other space of the app that the vault holds.
    const heads = {};
    const names = new Set([...spaces, ...Object.keys(vault.spaces).filter((n) => n.startsWith(`${body.app}.`))]);
    for (const name of [...names].sort()) {
      const head = headOf(vault, name);
      if (head) heads[name] = head;
    }
    return { heads };
  }));

  router.add('POST', '/v1/vault/commit', vaultRoute(async (ctx, vault) => {
    const body = await ctx.readJson();
    const { space, base, tree, refs, client } = body;
    if (!isTopic(space)) throw new HubError(400, '"space" must be a full space name (app.name)');
    if (!Number.isSafeInteger(base) || base < 0) throw new HubError(400, '"base" must be a revision number');
    if (!isBlobId(tree)) throw new HubError(400, '"tree" must be a blob id');
    if (!Array.isArray(refs) || !refs.every(isBlobId)) throw new HubError(400, '"refs" must be an array of blob ids');
    if (!isClientId(client)) throw new HubError(400, '"client" must be a client id');
    const head = headOf(vault, space);
    if (base !== (head?.rev ?? 0)) throw new HubError(409, 'the space moved on', { head });
    const missing = [...new Set(vault.blobs.missing([tree, ...refs]))];
    if (missing.length) throw new HubError(400, 'blobs are missing', { missing });
    const rev = base + 1;
    vault.spaces[space] = { rev, tree, refs: [...new Set(refs)], client, time: new Date().toISOString() };
    store.saveVault(vault);
    hub.relay.postSystem(vault.id, { topic: space, from: client, sys: 'commit', rev, tree });
    return { space, rev, tree };
  }));

  router.add('GET', '/v1/vault/clients', vaultRoute((ctx, vault) => {
    const clients = Object.entries(vault.clients)
      .map(([client, c]) => ({ client, ...c }))
      .sort((a, b) => (a.client < b.client ? -1 : a.client > b.client ? 1 : 0));
    return { vault: vault.id, name: vault.name, clients };
  }));
}
