// Bearer tokens: which token opens which route, and the admin hash across restarts.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startAdminHub, startHub, sharedCerts, tempDir, callJson, addVault, adminToken, signingKey, randomHex } from './helpers.mjs';

test('tokens: admin, vault, none, and wrong ones', async (t) => {
  const { hub, token } = await startAdminHub(t);
  const vault = await addVault(hub, token);
  assert.match(vault.id, /^v[0-9a-f]{16}$/);
  assert.equal(vault.token.length, 86);
  const other = await addVault(hub, token, 'other');
  const { pubkey } = signingKey();
  assert.equal((await callJson(hub, 'POST', '/v1/admin/apps', { token, body: { app: 'jov', pubkey } })).status, 200);

  const wrongVault = vault.token.slice(0, -64) + randomHex(32);
  const crossed = `nvv_${other.id}_${vault.token.slice(-64)}`;
  const cases = [
    // [method, path, token, status]
    ['GET', '/v1/admin/overview', token, 200],
    ['GET', '/v1/admin/overview', undefined, 401],
    ['GET', '/v1/admin/overview', adminToken(), 401],
    ['GET', '/v1/admin/overview', vault.token, 403],
    ['GET', '/v1/admin/overview', 'nva_' + 'A'.repeat(64), 401],
    ['POST', '/v1/vault/missing', vault.token, 200],
    ['POST', '/v1/vault/missing', other.token, 200],
    ['POST', '/v1/vault/missing', wrongVault, 401],
    ['POST', '/v1/vault/missing', crossed, 401],
    ['POST', '/v1/vault/missing', `nvv_v0000000000000000_${randomHex(32)}`, 401],
    ['POST', '/v1/vault/missing', token, 403],
    ['POST', '/v1/vault/missing', undefined, 401],
    ['POST', '/v1/blobs/missing', token, 200],
    ['POST', '/v1/blobs/missing', vault.token, 403],
    // Release reads: a token of either kind; none only for public channels.
    ['GET', '/v1/apps/jov/channels/stable', token, 404],
    ['GET', '/v1/apps/jov/channels/stable', vault.token, 404],
    ['GET', '/v1/apps/jov/channels/stable', undefined, 401],
    ['GET', '/v1/apps/jov/channels/stable', wrongVault, 401],
  ];
  for (const [method, path, tok, status] of cases) {
    const r = await callJson(hub, method, path, { token: tok, body: method === 'POST' ? { ids: [] } : undefined });
    assert.equal(r.status, status, `${method} ${path} with ${tok?.slice(0, 4)}: ${JSON.stringify(r.json)}`);
    if (status >= 400) assert.equal(typeof r.json.error, 'string');
  }
  const bad = await callJson(hub, 'GET', '/v1/admin/overview', { headers: { Authorization: 'Basic abc' } });
  assert.equal(bad.status, 401);
});

test('the admin hash set while the hub is down is used at the next start', async (t) => {
  const { hub, token, home, certs } = await startAdminHub(t);
  await hub.stop();
  const restarted = await startHub(t, certs, ['--home', home]);
  assert.equal((await callJson(restarted, 'GET', '/v1/admin/overview', { token })).status, 200);

  const fresh = await startHub(t, sharedCerts(), ['--home', tempDir(t)]);
  const none = await callJson(fresh, 'GET', '/v1/admin/overview', { token });
  assert.equal(none.status, 401);
  assert.match(none.json.error, /no admin hash/);
});
