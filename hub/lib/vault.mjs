// Vault routes (vault token only): the vault's sealed blobs. The hub cannot check a
// sealed blob against its id (the id is a keyed hash of the plain content), so it
// stores what it is given under the id it is given.

import { HubError } from './http.mjs';
import { identify, needVault } from './auth.mjs';
import { idsOf } from './blobs.mjs';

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
}
