// Space heads of a vault: hello, commits against the current head, the copies list,
// and what a restart and a clean-up keep.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startAdminHub, startHub, callJson, addVault, buildPack, randomHex } from './helpers.mjs';

const octet = { 'Content-Type': 'application/octet-stream' };
const sealed = (text) => ({ id: randomHex(32), data: Buffer.from(text) });

test('hello, commit, conflicts and missing blobs', async (t) => {
  const { hub, token, home, certs } = await startAdminHub(t);
  const vault = await addVault(hub, token);
  const v = { token: vault.token };
  const clientA = `c${randomHex(8)}`;
  const clientB = `c${randomHex(8)}`;
  const hello = (client, spaces) =>
    callJson(hub, 'POST', '/v1/vault/hello', {
      ...v,
      body: { client, app: 'jov', machine: 'pc-1', path: '/apps/jov', version: '1.0', seq: 3, spaces },
    });

  let r = await hello(clientA, ['jov.notes', 'jov.prefs']);
  assert.deepEqual(r.json, { heads: {} });

  const file = sealed('file');
  const tree1 = sealed('tree 1');
  const commit = (body) => callJson(hub, 'POST', '/v1/vault/commit', { ...v, body });
  r = await commit({ space: 'jov.notes', base: 0, tree: tree1.id, refs: [file.id], client: clientA });
  assert.equal(r.status, 400);
  assert.deepEqual(r.json.missing.sort(), [tree1.id, file.id].sort());

  await callJson(hub, 'POST', '/v1/vault/put', { ...v, headers: octet, body: buildPack([file, tree1]) });
  r = await commit({ space: 'jov.notes', base: 0, tree: tree1.id, refs: [file.id], client: clientA });
  assert.deepEqual(r.json, { space: 'jov.notes', rev: 1, tree: tree1.id });

  // B still thinks the space is new: refused with the current head.
  const tree2 = sealed('tree 2');
  await callJson(hub, 'POST', '/v1/vault/put', { ...v, headers: octet, body: buildPack([tree2]) });
  r = await commit({ space: 'jov.notes', base: 0, tree: tree2.id, refs: [file.id], client: clientB });
  assert.equal(r.status, 409);
  assert.deepEqual(r.json.head, { rev: 1, tree: tree1.id });
  r = await commit({ space: 'jov.notes', base: 1, tree: tree2.id, refs: [file.id], client: clientB });
  assert.equal(r.json.rev, 2);
  // A commit naming a space the hub lacks, against a revision: 409 with a null head.
  r = await commit({ space: 'jov.gone', base: 4, tree: tree2.id, refs: [], client: clientB });
  assert.equal(r.status, 409);
  assert.equal(r.json.head, null);

  const bad = [
    { space: 'notes', base: 0, tree: tree2.id, refs: [], client: clientA },
    { space: 'jov.notes', base: -1, tree: tree2.id, refs: [], client: clientA },
    { space: 'jov.notes', base: 2, tree: 'x', refs: [], client: clientA },
    { space: 'jov.notes', base: 2, tree: tree2.id, refs: ['y'], client: clientA },
    { space: 'jov.notes', base: 2, tree: tree2.id, refs: [], client: 'someone' },
  ];
  for (const body of bad) assert.equal((await commit(body)).status, 400, JSON.stringify(body));

  r = await hello(clientB, ['jov.notes', 'jov.prefs']);
  assert.deepEqual(r.json, { heads: { 'jov.notes': { rev: 2, tree: tree2.id } } });
  r = await callJson(hub, 'GET', '/v1/vault/clients', v);
  assert.deepEqual(r.json.clients.map((c) => c.client), [clientA, clientB].sort());
  assert.equal(r.json.clients[0].machine, 'pc-1');

  // gc keeps the head's tree and files, drops the older tree.
  r = await callJson(hub, 'POST', '/v1/admin/gc', { token, body: {} });
  assert.equal(r.json.removed, 1);
  r = await callJson(hub, 'POST', '/v1/vault/missing', { ...v, body: { ids: [tree1.id, tree2.id, file.id] } });
  assert.deepEqual(r.json.missing, [tree1.id]);

  await hub.stop();
  const again = await startHub(t, certs, ['--home', home]);
  r = await callJson(again, 'POST', '/v1/vault/hello', { ...v, body: { client: clientA, app: 'jov', spaces: [] } });
  assert.deepEqual(r.json.heads, { 'jov.notes': { rev: 2, tree: tree2.id } });
  r = await callJson(again, 'POST', '/v1/vault/missing', { ...v, body: { ids: [tree2.id, file.id] } });
  assert.deepEqual(r.json.missing, []);
});
