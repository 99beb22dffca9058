// Apps, channels and releases: publishing, reading, the long poll, packs of a
// release's blobs, public channels, and what a restart keeps.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startAdminHub, startHub, call, callJson, addVault, buildPack, parsePack, blob, signingKey, signText, makeRelease } from './helpers.mjs';

const octet = { 'Content-Type': 'application/octet-stream' };

async function upload(hub, token, blobs) {
  const r = await callJson(hub, 'POST', '/v1/blobs/put', { token, headers: octet, body: buildPack(blobs) });
  assert.equal(r.status, 200, JSON.stringify(r.json));
}

async function registerApp(hub, token, app = 'jov') {
  const key = signingKey();
  const r = await callJson(hub, 'POST', '/v1/admin/apps', { token, body: { app, pubkey: key.pubkey } });
  assert.deepEqual(r.json, { app, existed: false });
  return key;
}

test('publish and read releases', async (t) => {
  const { hub, token, home, certs } = await startAdminHub(t);
  const key = await registerApp(hub, token);
  const vault = await addVault(hub, token);
  const files = [
    { path: 'jov.exe', data: Buffer.from('program') },
    { path: 'docs/읽어보기.txt', data: Buffer.from('notes "quoted" \\ and é') },
    { path: 'copy.txt', data: Buffer.from('program') },
  ];

  let head = await callJson(hub, 'GET', '/v1/apps/jov/channels/stable', { token });
  assert.equal(head.status, 404);
  assert.deepEqual(head.json, { error: 'no release on this channel' });
  const unknownApp = await callJson(hub, 'GET', '/v1/apps/nope/channels/stable', { token });
  assert.equal(unknownApp.status, 404);
  assert.notEqual(unknownApp.json.error, 'no release on this channel');

  const rel1 = makeRelease(key.key, 'jov', 'stable', 1, files);
  const post = (body) => callJson(hub, 'POST', '/v1/apps/jov/releases', { token, body });
  let r = await post(rel1);
  assert.equal(r.status, 400);
  assert.equal(r.json.error, 'blobs are missing');
  assert.deepEqual(r.json.missing.sort(), [blob('program').id, blob('notes "quoted" \\ and é').id].sort());
  await upload(hub, token, files.map((f) => blob(f.data)));

  const other = signingKey();
  const refusals = [
    [{ manifest: rel1.manifest, sig: signText(other.key, rel1.manifest) }, 400, /signature does not verify/],
    [{ manifest: rel1.manifest + ' ', sig: rel1.sig }, 400, /signature does not verify/],
    [makeRelease(key.key, 'jov', 'stable', 2, files), 409, /next release of jov\/stable is #1/],
    [makeRelease(key.key, 'other', 'stable', 1, files), 400, /another app/],
    [{ manifest: rel1.manifest }, 400, /must be strings/],
  ];
  for (const [body, status, error] of refusals) {
    r = await post(body);
    assert.equal(r.status, status, JSON.stringify(r.json));
    assert.match(r.json.error, error);
  }
  r = await post(rel1);
  assert.deepEqual(r.json, { app: 'jov', channel: 'stable', seq: 1, version: 'v1' });

  head = await callJson(hub, 'GET', '/v1/apps/jov/channels/stable', { token: vault.token });
  assert.equal(head.status, 200);
  assert.equal(head.json.seq, 1);
  assert.equal(head.json.version, 'v1');
  const got = await callJson(hub, 'GET', '/v1/apps/jov/releases/stable/1', { token: vault.token });
  assert.equal(got.json.manifest, rel1.manifest, 'the signed text comes back byte for byte');
  assert.equal(got.json.sig, rel1.sig);
  assert.equal((await callJson(hub, 'GET', '/v1/apps/jov/releases/stable/2', { token })).status, 404);

  // The release's blob pack: exactly the asked records, in order; only its own blobs.
  const ids = [blob('program').id, blob(files[1].data).id];
  const pack = await call(hub, 'POST', '/v1/apps/jov/releases/stable/1/blobs', { token: vault.token, body: { ids } });
  assert.equal(pack.status, 200);
  assert.deepEqual(pack.body, buildPack([blob('program'), blob(files[1].data)]));
  const stray = blob('not in the release');
  await upload(hub, token, [stray]);
  const refused = await callJson(hub, 'POST', '/v1/apps/jov/releases/stable/1/blobs', { token: vault.token, body: { ids: [ids[0], stray.id] } });
  assert.equal(refused.status, 404);
  assert.deepEqual(refused.json.missing, [stray.id]);

  // A second release, then a restart: everything is still there.
  assert.equal((await post(makeRelease(key.key, 'jov', 'stable', 2, files.slice(0, 1)))).status, 200);
  await hub.stop();
  const again = await startHub(t, certs, ['--home', home]);
  head = await callJson(again, 'GET', '/v1/apps/jov/channels/stable', { token: vault.token });
  assert.equal(head.json.seq, 2);
  assert.equal((await callJson(again, 'GET', '/v1/apps/jov/releases/stable/1', { token: vault.token })).json.manifest, rel1.manifest);
  const packAgain = parsePack((await call(again, 'POST', '/v1/apps/jov/releases/stable/2/blobs', { token, body: { ids: [ids[0]] } })).body);
  assert.deepEqual(packAgain[0].data, Buffer.from('program'));
  const next = await callJson(again, 'POST', '/v1/apps/jov/releases', { token, body: makeRelease(key.key, 'jov', 'stable', 3, files) });
  assert.equal(next.status, 200);
});

test('the long poll holds while nothing is newer and wakes on a release', async (t) => {
  const { hub, token } = await startAdminHub(t);
  const key = await registerApp(hub, token);
  const file = { path: 'a.txt', data: Buffer.from('a') };
  await upload(hub, token, [blob(file.data)]);

  // Nothing newer within the wait: the answer is the head as it is (404 while empty).
  let start = Date.now();
  let r = await callJson(hub, 'GET', '/v1/apps/jov/channels/stable?after=0&wait=1', { token });
  assert.ok(Date.now() - start >= 950);
  assert.equal(r.status, 404);

  start = Date.now();
  const polled = callJson(hub, 'GET', '/v1/apps/jov/channels/stable?after=0&wait=20', { token });
  await new Promise((resolve) => setTimeout(resolve, 300));
  r = await callJson(hub, 'POST', '/v1/apps/jov/releases', { token, body: makeRelease(key.key, 'jov', 'stable', 1, [file]) });
  assert.equal(r.status, 200);
  r = await polled;
  assert.ok(Date.now() - start < 15000, 'woken before the 20 s wait ended');
  assert.equal(r.json.seq, 1);

  // Already newer than "after": answered at once.
  start = Date.now();
  r = await callJson(hub, 'GET', '/v1/apps/jov/channels/stable?after=0&wait=20', { token });
  assert.ok(Date.now() - start < 10000, 'not held for the 20 s wait');
  assert.equal(r.json.seq, 1);
  // Another channel's release does not wake a poll.
  start = Date.now();
  const other = callJson(hub, 'GET', '/v1/apps/jov/channels/stable?after=1&wait=1', { token });
  await callJson(hub, 'POST', '/v1/apps/jov/releases', { token, body: makeRelease(key.key, 'jov', 'beta', 1, [file]) });
  r = await other;
  assert.ok(Date.now() - start >= 950);
  assert.equal(r.json.seq, 1);
});

test('public channels, app keys and the administration answers', async (t) => {
  const { hub, token } = await startAdminHub(t);
  const key = await registerApp(hub, token);
  const file = { path: 'a.txt', data: Buffer.from('public') };
  await upload(hub, token, [blob(file.data)]);
  await callJson(hub, 'POST', '/v1/apps/jov/releases', { token, body: makeRelease(key.key, 'jov', 'stable', 1, [file]) });

  assert.equal((await callJson(hub, 'GET', '/v1/apps/jov/channels/stable')).status, 401);
  let r = await callJson(hub, 'POST', '/v1/admin/apps/jov/public', { token, body: { channel: 'stable', public: true } });
  assert.deepEqual(r.json, { app: 'jov', channel: 'stable', public: true });
  assert.equal((await callJson(hub, 'GET', '/v1/apps/jov/channels/stable')).json.seq, 1);
  assert.equal((await callJson(hub, 'GET', '/v1/apps/jov/releases/stable/1')).status, 200);
  assert.equal((await call(hub, 'POST', '/v1/apps/jov/releases/stable/1/blobs', { body: { ids: [blob('public').id] } })).status, 200);
  assert.equal((await callJson(hub, 'GET', '/v1/apps/jov/channels/beta')).status, 401, 'only the named channel');
  await callJson(hub, 'POST', '/v1/admin/apps/jov/public', { token, body: { channel: 'stable', public: false } });
  assert.equal((await callJson(hub, 'GET', '/v1/apps/jov/channels/stable')).status, 401);

  // app-add: same key again is fine; another key needs "replace".
  r = await callJson(hub, 'POST', '/v1/admin/apps', { token, body: { app: 'jov', pubkey: key.pubkey } });
  assert.deepEqual(r.json, { app: 'jov', existed: true });
  const other = signingKey();
  r = await callJson(hub, 'POST', '/v1/admin/apps', { token, body: { app: 'jov', pubkey: other.pubkey } });
  assert.equal(r.status, 409);
  r = await callJson(hub, 'POST', '/v1/admin/apps', { token, body: { app: 'jov', pubkey: other.pubkey, replace: true } });
  assert.deepEqual(r.json, { app: 'jov', existed: true });
  const badInputs = [
    ['/v1/admin/apps', { app: 'Jov', pubkey: key.pubkey }],
    ['/v1/admin/apps', { app: 'jov', pubkey: '04'.repeat(64) }],
    ['/v1/admin/apps/jov/public', { channel: 'stable', public: 'on' }],
    ['/v1/admin/vaults', { name: 'x', authHash: 'AB'.repeat(32) }],
  ];
  for (const [path, body] of badInputs) {
    assert.equal((await callJson(hub, 'POST', path, { token, body })).status, 400, JSON.stringify(body));
  }
  assert.equal((await callJson(hub, 'POST', '/v1/admin/apps/nope/public', { token, body: { channel: 'stable', public: true } })).status, 404);

  const vault = await addVault(hub, token, 'family');
  r = await callJson(hub, 'GET', '/v1/admin/overview', { token });
  assert.equal(r.json.apps.jov.channels.stable.head, 1);
  assert.equal(r.json.vaults[vault.id].name, 'family');
  assert.equal(r.json.blobs.count, 1);

  // gc keeps what a release names and removes the rest.
  await upload(hub, token, [blob('orphan')]);
  r = await callJson(hub, 'POST', '/v1/admin/gc', { token, body: {} });
  assert.deepEqual(r.json, { removed: 1, bytes: 6 });
  r = await callJson(hub, 'POST', '/v1/blobs/missing', { token, body: { ids: [blob('orphan').id, blob('public').id] } });
  assert.deepEqual(r.json.missing, [blob('orphan').id]);

  r = await callJson(hub, 'DELETE', `/v1/admin/vaults/${vault.id}`, { token });
  assert.deepEqual(r.json, { vault: vault.id, name: 'family', deleted: true });
  assert.equal((await callJson(hub, 'POST', '/v1/vault/missing', { token: vault.token, body: { ids: [] } })).status, 401);
  assert.equal((await callJson(hub, 'DELETE', `/v1/admin/vaults/${vault.id}`, { token })).status, 404);
});
