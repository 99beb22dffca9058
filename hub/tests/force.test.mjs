// Forced answers of the test controls: a raw body goes out byte for byte; blobs taken away.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startAdminHub, call, callJson, addVault, buildPack, randomHex } from './helpers.mjs';

test('a forced raw answer is sent byte for byte, JSON or not', async (t) => {
  const { hub } = await startAdminHub(t, { args: ['--test-controls'] });
  const raw = '['.repeat(256) + '\r\n\u001b';
  await callJson(hub, 'POST', '/test/force', { body: { method: 'GET', path: '/v1/apps/jov/channels/beta', status: 502, raw } });
  let r = await call(hub, 'GET', '/v1/apps/jov/channels/beta');
  assert.equal(r.status, 502);
  assert.equal(r.body.toString('utf8'), raw);
  r = await call(hub, 'GET', '/v1/apps/jov/channels/beta');
  assert.notEqual(r.status, 502, 'only once');
  r = await callJson(hub, 'POST', '/test/force', { body: { path: '/v1/x', status: 200, raw: 5 } });
  assert.equal(r.status, 400);
});

test('a forced answer can take blobs away as it is sent', async (t) => {
  const { hub, token } = await startAdminHub(t, { args: ['--test-controls'] });
  const vault = await addVault(hub, token);
  const v = { token: vault.token };
  const blob = { id: randomHex(32), data: Buffer.from('sealed') };
  await callJson(hub, 'POST', '/v1/vault/put', { ...v, headers: { 'Content-Type': 'application/octet-stream' }, body: buildPack([blob]) });
  const missing = async () => (await callJson(hub, 'POST', '/v1/vault/missing', { ...v, body: { ids: [blob.id] } })).json.missing;
  const answer = { error: 'blobs are missing', missing: [blob.id] };
  let r = await callJson(hub, 'POST', '/test/force', { body: { path: '/v1/vault/commit', status: 400, body: answer, deleteBlobs: [blob.id] } });
  assert.equal(r.status, 200);
  assert.deepEqual(await missing(), [], 'still there until the answer is sent');
  r = await callJson(hub, 'POST', '/v1/vault/commit', { ...v, body: {} });
  assert.equal(r.status, 400);
  assert.deepEqual(r.json, answer);
  assert.deepEqual(await missing(), [blob.id]);
  r = await callJson(hub, 'POST', '/test/force', { body: { path: '/v1/x', status: 400, deleteBlobs: ['nope'] } });
  assert.equal(r.status, 400);
});
