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

test('a test control sets a space back to an older head; the next commit goes on from there', async (t) => {
  const { hub, token } = await startAdminHub(t, { args: ['--test-controls'] });
  const vault = await addVault(hub, token);
  const v = { token: vault.token };
  const client = `c${randomHex(8)}`;
  const trees = [sealed('tree 1'), sealed('tree 2'), sealed('tree 3')];
  await callJson(hub, 'POST', '/v1/vault/put', { ...v, headers: octet, body: buildPack(trees) });
  const commit = (base, tree) =>
    callJson(hub, 'POST', '/v1/vault/commit', { ...v, body: { space: 'jov.notes', base, tree: tree.id, refs: [], client } });
  assert.equal((await commit(0, trees[0])).json.rev, 1);
  assert.equal((await commit(1, trees[1])).json.rev, 2);
  const setHead = (body) => callJson(hub, 'POST', '/test/space-head', { body: { vault: vault.id, space: 'jov.notes', ...body } });

  let r = await setHead({ head: { rev: 1, tree: trees[0].id } });
  assert.deepEqual(r.json, { space: 'jov.notes', rev: 1, tree: trees[0].id });
  r = await callJson(hub, 'POST', '/v1/vault/hello', { ...v, body: { client, app: 'jov', spaces: ['jov.notes'] } });
  assert.deepEqual(r.json.heads, { 'jov.notes': { rev: 1, tree: trees[0].id } });
  r = await commit(2, trees[2]);
  assert.equal(r.status, 409);
  assert.deepEqual(r.json.head, { rev: 1, tree: trees[0].id });
  assert.equal((await commit(1, trees[2])).json.rev, 2);

  const refusals = [
    [{ vault: 'v0000000000000000', head: { rev: 1, tree: trees[0].id } }, 404],
    [{ space: 'notes', head: { rev: 1, tree: trees[0].id } }, 400],
    [{ head: null }, 400],
    [{ head: { rev: 0, tree: trees[0].id } }, 400],
    [{ head: { rev: 1, tree: 'x' } }, 400],
    [{ head: { rev: 1, tree: randomHex(32) } }, 400],
  ];
  for (const [body, status] of refusals) assert.equal((await setHead(body)).status, status, JSON.stringify(body));
});
