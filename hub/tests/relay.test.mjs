// The relay: join, send, long poll, topics, missed and reset, and commit notices.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startAdminHub, callJson, addVault, buildPack, randomHex } from './helpers.mjs';

const data = (text) => Buffer.from(`NVM1${text}`).toString('base64');

test('relay: join, send, poll, long poll and listeners', async (t) => {
  const { hub, token } = await startAdminHub(t);
  const vault = await addVault(hub, token);
  const other = await addVault(hub, token, 'other');
  const a = `c${randomHex(8)}`;
  const b = `c${randomHex(8)}`;
  const poll = (client, topics, rest = '', tok = vault.token) =>
    callJson(hub, 'GET', `/v1/vault/relay/poll?topics=${topics}&client=${client}${rest}`, { token: tok });
  const send = (client, topic, text, tok = vault.token) =>
    callJson(hub, 'POST', '/v1/vault/relay/send', { token: tok, body: { topic, client, data: data(text) } });

  await send(a, 'jov.chat', 'before anyone listened');
  const join = await poll(b, 'jov.chat,jov.notes');
  assert.equal(join.status, 200);
  assert.equal(typeof join.json.boot, 'string');
  assert.equal(join.json.cursor, 1);
  assert.deepEqual(join.json.messages, [], 'a join delivers nothing');
  const { boot } = join.json;

  let s = await send(a, 'jov.chat', 'hello');
  assert.equal(s.json.seq, 2);
  assert.equal(s.json.listeners, 1);
  assert.equal(typeof s.json.time, 'string');
  await send(a, 'jov.other', 'not for b');
  await send(a, 'jov.chat', 'other vault', other.token);

  let r = await poll(b, 'jov.chat,jov.notes', `&boot=${boot}&after=1&wait=5`);
  assert.equal(r.json.reset, false);
  assert.equal(r.json.missed, false);
  assert.equal(r.json.cursor, 3);
  assert.deepEqual(
    r.json.messages.map((m) => [m.seq, m.topic, m.from, m.data]),
    [[2, 'jov.chat', a, data('hello')]],
  );

  // A long poll holds until a message on one of its topics arrives.
  const start = Date.now();
  const held = poll(b, 'jov.chat,jov.notes', `&boot=${boot}&after=3&wait=20`);
  await new Promise((resolve) => setTimeout(resolve, 300));
  await send(a, 'jov.other', 'still not for b');
  s = await send(a, 'jov.notes', 'wake up');
  assert.equal(s.json.listeners, 1);
  r = await held;
  assert.ok(Date.now() - start < 15000, 'woken before the 20 s wait ended');
  assert.deepEqual(r.json.messages.map((m) => m.data), [data('wake up')]);
  assert.equal(r.json.cursor, 5);

  // Nothing within the wait: an empty answer after it.
  const t0 = Date.now();
  r = await poll(b, 'jov.chat', `&boot=${boot}&after=5&wait=1`);
  assert.ok(Date.now() - t0 >= 950);
  assert.deepEqual(r.json.messages, []);

  const refusals = [
    [poll(b, 'chat'), 400],
    [poll('me', 'jov.chat'), 400],
    [poll(b, 'jov.chat', `&boot=${boot}&after=x`), 400],
    [callJson(hub, 'POST', '/v1/vault/relay/send', { token: vault.token, body: { topic: 'jov.chat', client: a, data: 'not base64!' } }), 400],
    [callJson(hub, 'POST', '/v1/vault/relay/send', { token: vault.token, body: { topic: 'jov.chat', client: a, data: 'A'.repeat(174812) } }), 413],
    [poll(b, 'jov.chat', '', token), 403],
  ];
  for (const [promise, status] of refusals) assert.equal((await promise).status, status);
  const largest = await callJson(hub, 'POST', '/v1/vault/relay/send', {
    token: vault.token,
    body: { topic: 'jov.chat', client: a, data: Buffer.alloc(131072 + 32).toString('base64') },
  });
  assert.equal(largest.status, 200);
});

test('relay: reset, missed messages and commit notices', async (t) => {
  const { hub, token } = await startAdminHub(t, { args: ['--test-controls'] });
  const vault = await addVault(hub, token);
  const a = `c${randomHex(8)}`;
  const poll = (rest) => callJson(hub, 'GET', `/v1/vault/relay/poll?topics=jov.notes&client=${a}${rest}`, { token: vault.token });
  const { boot } = (await poll('')).json;

  // A stream id the hub does not know (a restarted hub): reset, from the current position.
  let r = await poll(`&boot=${randomHex(8)}&after=0&wait=5`);
  assert.equal(r.json.reset, true);
  assert.equal(r.json.boot, boot);
  assert.deepEqual(r.json.messages, []);

  // A commit posts a system message on the space's topic.
  const tree = { id: randomHex(32), data: Buffer.from('tree') };
  await callJson(hub, 'POST', '/v1/vault/put', { token: vault.token, headers: { 'Content-Type': 'application/octet-stream' }, body: buildPack([tree]) });
  const held = poll(`&boot=${boot}&after=0&wait=20`);
  await new Promise((resolve) => setTimeout(resolve, 200));
  await callJson(hub, 'POST', '/v1/vault/commit', { token: vault.token, body: { space: 'jov.notes', base: 0, tree: tree.id, refs: [], client: a } });
  r = await held;
  assert.equal(r.json.messages.length, 1);
  const m = r.json.messages[0];
  assert.deepEqual([m.topic, m.from, m.sys, m.rev, m.tree, m.seq], ['jov.notes', a, 'commit', 1, tree.id, 1]);

  // Messages dropped from the hub's ring before delivery: "missed".
  await callJson(hub, 'POST', '/test/relay', { body: { vault: vault.id, keep: 2 } });
  for (let i = 0; i < 4; i++) {
    await callJson(hub, 'POST', '/v1/vault/relay/send', { token: vault.token, body: { topic: 'jov.notes', client: a, data: data(`m${i}`) } });
  }
  r = await poll(`&boot=${boot}&after=1&wait=5`);
  assert.equal(r.json.missed, true);
  assert.deepEqual(r.json.messages.map((x) => x.data), [data('m2'), data('m3')]);
  assert.equal(r.json.cursor, 5);

  // A cursor beyond the stream (from another stream): reset.
  r = await poll(`&boot=${boot}&after=99&wait=5`);
  assert.equal(r.json.reset, true);
  assert.equal(r.json.cursor, 5);
  // The relay restarted by the test control: a new stream id.
  const restarted = (await callJson(hub, 'POST', '/test/relay', { body: { vault: vault.id, restart: true } })).json;
  assert.notEqual(restarted.boot, boot);
  r = await poll(`&boot=${boot}&after=5&wait=5`);
  assert.equal(r.json.reset, true);
  assert.equal(r.json.boot, restarted.boot);
});
