// Blob uploads and downloads in packs: release blobs (checked against their SHA-256)
// and vault blobs, with the test controls that drop or damage a blob.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deflateSync, gunzipSync, constants as zlibConstants } from 'node:zlib';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { request as httpsRequest } from 'node:https';
import { startAdminHub, call, callJson, addVault, buildPack, parsePack, blob, randomHex } from './helpers.mjs';

const octet = { 'Content-Type': 'application/octet-stream' };

test('release blobs: missing, put (plain and deflated), ids checked against content', async (t) => {
  const { hub, token } = await startAdminHub(t);
  const a = blob('alpha');
  const b = blob('bravo'.repeat(10000));
  const empty = blob('');
  const missing = await callJson(hub, 'POST', '/v1/blobs/missing', { token, body: { ids: [a.id, b.id, a.id] } });
  assert.deepEqual(missing.json, { missing: [a.id, b.id] });

  let r = await callJson(hub, 'POST', '/v1/blobs/put', {
    token,
    headers: { ...octet, 'Content-Encoding': 'deflate' },
    body: buildPack([a, b], { deflate: true }),
  });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  r = await callJson(hub, 'POST', '/v1/blobs/put', { token, headers: octet, body: buildPack([empty]) });
  assert.equal(r.status, 200);
  const after = await callJson(hub, 'POST', '/v1/blobs/missing', { token, body: { ids: [a.id, b.id, empty.id] } });
  assert.deepEqual(after.json, { missing: [] });

  const refusals = [
    // [body, headers, status, error]
    [buildPack([{ id: randomHex(32), data: Buffer.from('x') }]), octet, 400, /does not match its sha256/],
    [Buffer.from('NVPX'), octet, 400, /not a blob pack/],
    [buildPack([blob('cut')]).subarray(0, 50), octet, 400, /pack ends early/],
    [buildPack([blob('no end')]).subarray(0, -40), octet, 400, /pack ends early/],
    [Buffer.from('not zlib at all'), { ...octet, 'Content-Encoding': 'deflate' }, 400, /does not decode/],
    [buildPack([]), { ...octet, 'Content-Encoding': 'br' }, 415, /content encoding/],
  ];
  for (const [body, headers, status, error] of refusals) {
    const res = await callJson(hub, 'POST', '/v1/blobs/put', { token, headers, body });
    assert.equal(res.status, status, JSON.stringify(res.json));
    assert.match(res.json.error, error);
  }
  const bad = await callJson(hub, 'POST', '/v1/blobs/missing', { token, body: { ids: ['ABC'] } });
  assert.equal(bad.status, 400);
  // A pack larger than any one read: stored whole.
  const big = blob(randomHex(3_000_000));
  r = await callJson(hub, 'POST', '/v1/blobs/put', { token, headers: octet, body: buildPack([big]) });
  assert.deepEqual(r.json, { stored: 1, bytes: big.data.length });
});

test('vault blobs: put, missing, get as an exact pack, 404 with the missing ids', async (t) => {
  const { hub, token } = await startAdminHub(t, { args: ['--test-controls'] });
  const vault = await addVault(hub, token);
  const other = await addVault(hub, token, 'other');
  // Sealed blobs are addressed by a keyed hash the hub cannot check: any id is taken.
  const x = { id: randomHex(32), data: Buffer.from('sealed x') };
  const y = { id: randomHex(32), data: Buffer.alloc(0) };
  const z = { id: randomHex(32), data: Buffer.from('sealed z') };
  let r = await callJson(hub, 'POST', '/v1/vault/put', { token: vault.token, headers: octet, body: buildPack([x, y]) });
  assert.equal(r.status, 200);
  r = await callJson(hub, 'POST', '/v1/vault/missing', { token: vault.token, body: { ids: [x.id, z.id, y.id] } });
  assert.deepEqual(r.json, { missing: [z.id] });
  r = await callJson(hub, 'POST', '/v1/vault/missing', { token: other.token, body: { ids: [x.id] } });
  assert.deepEqual(r.json, { missing: [x.id] }, 'vaults do not share blobs');

  const got = await call(hub, 'POST', '/v1/vault/get', { token: vault.token, body: { ids: [y.id, x.id, x.id] } });
  assert.equal(got.status, 200);
  assert.equal(got.headers['content-type'], 'application/octet-stream');
  assert.deepEqual(got.body, buildPack([y, x, x]));

  const miss = await callJson(hub, 'POST', '/v1/vault/get', { token: vault.token, body: { ids: [x.id, z.id] } });
  assert.equal(miss.status, 404);
  assert.deepEqual(miss.json.missing, [z.id]);

  // Test controls: a dropped record is left out silently, a corrupt one altered.
  await callJson(hub, 'POST', '/test/blob-fault', { body: { id: x.id, fault: 'drop' } });
  let records = parsePack((await call(hub, 'POST', '/v1/vault/get', { token: vault.token, body: { ids: [x.id, y.id] } })).body);
  assert.deepEqual(records.map((rec) => rec.id), [y.id]);
  await callJson(hub, 'POST', '/test/blob-fault', { body: { id: x.id, fault: 'corrupt' } });
  records = parsePack((await call(hub, 'POST', '/v1/vault/get', { token: vault.token, body: { ids: [x.id] } })).body);
  assert.equal(records[0].data.length, x.data.length);
  assert.notDeepEqual(records[0].data, x.data);
  // A cut answer stops in the middle of x's bytes: the download fails.
  await callJson(hub, 'POST', '/test/blob-fault', { body: { id: x.id, fault: 'cut' } });
  await assert.rejects(call(hub, 'POST', '/v1/vault/get', { token: vault.token, body: { ids: [y.id, x.id] } }));
  await callJson(hub, 'POST', '/test/blob-fault', { body: { id: x.id, fault: 'delete' } });
  r = await callJson(hub, 'POST', '/v1/vault/missing', { token: vault.token, body: { ids: [x.id] } });
  assert.deepEqual(r.json, { missing: [x.id] });
});

test('a deflated vault pack is inflated; forced answers replace a route once', async (t) => {
  const { hub, token } = await startAdminHub(t, { args: ['--test-controls'] });
  const vault = await addVault(hub, token);
  const x = { id: randomHex(32), data: Buffer.from('y'.repeat(100000)) };
  const body = deflateSync(buildPack([x]));
  await callJson(hub, 'POST', '/test/force', { body: { path: '/v1/vault/put', status: 409, body: { error: 'moved' } } });
  let r = await callJson(hub, 'POST', '/v1/vault/put', { token: vault.token, headers: { ...octet, 'Content-Encoding': 'deflate' }, body });
  assert.equal(r.status, 409);
  assert.deepEqual(r.json, { error: 'moved' });
  r = await callJson(hub, 'POST', '/v1/vault/put', { token: vault.token, headers: { ...octet, 'Content-Encoding': 'deflate' }, body });
  assert.deepEqual(r.json, { stored: 1, bytes: 100000 });
});

test('an upload cut off mid-blob stores nothing of that blob and leaves no temporary file', async (t) => {
  const { hub, token, home } = await startAdminHub(t);
  const whole = blob('w'.repeat(1_000_000));
  const done = blob('done');
  const pack = buildPack([done, whole]);
  await new Promise((resolve) => {
    const req = httpsRequest({
      host: '127.0.0.1', port: hub.port, method: 'POST', path: '/v1/blobs/put', ca: hub.ca, agent: false,
      headers: { ...octet, Authorization: `Bearer ${token}`, 'Content-Length': pack.length },
    });
    req.on('error', resolve);
    req.on('response', resolve);
    req.write(pack.subarray(0, 500_000), () => setTimeout(() => req.destroy(), 200));
  });
  await new Promise((resolve) => setTimeout(resolve, 200));
  const r = await callJson(hub, 'POST', '/v1/blobs/missing', { token, body: { ids: [done.id, whole.id] } });
  assert.deepEqual(r.json.missing, [whole.id], 'the complete record before the cut is kept');
  assert.deepEqual(readdirSync(join(home, 'blobs', 'tmp')), []);
});

// The first `limit` bytes of a POST answer, then the connection is dropped; with the
// answer's headers. For answers that never end.
function firstBytes(hub, path, token, body, limit) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = httpsRequest({
      host: '127.0.0.1', port: hub.port, method: 'POST', path, ca: hub.ca, agent: false,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data), Authorization: `Bearer ${token}` },
    });
    req.on('error', reject);
    req.on('response', (res) => {
      const chunks = [];
      let got = 0;
      res.on('data', (chunk) => {
        chunks.push(chunk);
        got += chunk.length;
        if (got >= limit) {
          req.destroy();
          resolve({ headers: res.headers, body: Buffer.concat(chunks).subarray(0, limit) });
        }
      });
      res.on('end', () => resolve({ headers: res.headers, body: Buffer.concat(chunks), ended: true }));
    });
    req.end(data);
  });
}

test('hostile pack answers: an oversized record, a record repeated and junk after the end, all without end', async (t) => {
  const { hub, token } = await startAdminHub(t, { args: ['--test-controls'] });
  const vault = await addVault(hub, token);
  const x = { id: randomHex(32), data: Buffer.from('twenty bytes of data') };
  const y = { id: randomHex(32), data: Buffer.from('y') };
  await callJson(hub, 'POST', '/v1/vault/put', { token: vault.token, headers: octet, body: buildPack([x, y]) });
  const limit = 3_000_000;  // far more than the honest pack of 110 bytes
  const get = () => firstBytes(hub, '/v1/vault/get', vault.token, { ids: [y.id, x.id] }, limit);
  const honest = buildPack([y, x]);
  const xRecord = honest.subarray(4 + 41, honest.length - 40);

  await callJson(hub, 'POST', '/test/blob-fault', { body: { id: x.id, fault: 'oversize' } });
  let r = await get();
  assert.ok(!r.ended, 'the oversized record never ends');
  assert.equal(r.headers['content-length'], undefined);
  assert.deepEqual(r.body.subarray(0, 4 + 41), honest.subarray(0, 4 + 41));
  assert.deepEqual(r.body.subarray(45, 45 + 32), Buffer.from(x.id, 'hex'));
  assert.equal(r.body.readBigUInt64LE(45 + 32), 2n ** 31n - 1n);
  assert.deepEqual(r.body.subarray(85, 85 + 20), x.data);

  await callJson(hub, 'POST', '/test/blob-fault', { body: { id: x.id, fault: 'repeat' } });
  r = await get();
  assert.ok(!r.ended, 'the repeated record never ends');
  assert.deepEqual(r.body.subarray(0, 45), honest.subarray(0, 45));
  for (let at = 45; at + xRecord.length <= limit; at += xRecord.length) {
    assert.deepEqual(r.body.subarray(at, at + xRecord.length), xRecord, `record at ${at}`);
  }

  await callJson(hub, 'POST', '/test/blob-fault', { body: { id: x.id, fault: 'junk' } });
  r = await get();
  assert.ok(!r.ended, 'the junk never ends');
  assert.deepEqual(r.body.subarray(0, honest.length), honest, 'a whole pack comes first');
  assert.ok(r.body.subarray(honest.length).every((b, i) => b === 'junk'.charCodeAt(i % 4)));

  // An honest answer again once the fault is lifted.
  await callJson(hub, 'POST', '/test/blob-fault', { body: { id: x.id, fault: 'none' } });
  r = await get();
  assert.ok(r.ended);
  assert.deepEqual(r.body, honest);
  const bad = await callJson(hub, 'POST', '/test/blob-fault', { body: { id: x.id, fault: 'forever' } });
  assert.equal(bad.status, 400);
  assert.match(bad.json.error, /flip-flag, once, gzip-oversize, .*oversize, repeat, junk, delete or none/);
});

test('pack faults a receiver bounds by its sizes: a flipped flag, a record sent once, an oversized gzip record', async (t) => {
  const { hub, token } = await startAdminHub(t, { args: ['--test-controls'] });
  const vault = await addVault(hub, token);
  const x = { id: randomHex(32), data: Buffer.from('NVB1\x00 the rest of a sealed blob') };
  const y = { id: randomHex(32), data: Buffer.from('y') };
  await callJson(hub, 'POST', '/v1/vault/put', { token: vault.token, headers: octet, body: buildPack([x, y]) });
  const get = async (ids) => (await call(hub, 'POST', '/v1/vault/get', { token: vault.token, body: { ids } })).body;

  await callJson(hub, 'POST', '/test/blob-fault', { body: { id: x.id, fault: 'flip-flag' } });
  const flipped = Buffer.from(x.data);
  flipped[4] = 1;
  assert.deepEqual(parsePack(await get([y.id, x.id])), [y, { id: x.id, data: flipped }]);

  await callJson(hub, 'POST', '/test/blob-fault', { body: { id: x.id, fault: 'once' } });
  assert.deepEqual(parsePack(await get([x.id, y.id, x.id, y.id])), [x, y, y], 'x once, y as often as asked');

  await callJson(hub, 'POST', '/test/blob-fault', { body: { id: x.id, fault: 'gzip-oversize' } });
  const limit = 20_000;
  const r = await firstBytes(hub, '/v1/vault/get', vault.token, { ids: [y.id, x.id] }, limit);
  assert.ok(!r.ended, 'the oversized record never ends');
  assert.equal(r.headers['content-encoding'], 'gzip');
  const pack = gunzipSync(r.body, { finishFlush: zlibConstants.Z_SYNC_FLUSH });
  const honest = buildPack([y, x]);
  assert.deepEqual(pack.subarray(0, 45 + 32), honest.subarray(0, 45 + 32));
  assert.equal(pack.readBigUInt64LE(45 + 32), 2n ** 31n - 1n);
  assert.deepEqual(pack.subarray(85, 85 + x.data.length), x.data);
  assert.ok(pack.length > 50 * limit, `${limit} bytes on the wire inflate to ${pack.length}`);
  assert.ok(pack.subarray(85 + x.data.length).every((b) => b === 0));
});
