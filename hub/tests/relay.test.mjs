// The relay: join, send, long poll, topics, missed and reset, and commit notices.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startAdminHub, startHub, callJson, addVault, buildPack, randomHex } from './helpers.mjs';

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

test('relay: a restarted hub answers the old stream id with a reset, and a held poll wakes with one', async (t) => {
  const { hub, token, home, certs } = await startAdminHub(t, { args: ['--test-controls'] });
  const vault = await addVault(hub, token);
  const a = `c${randomHex(8)}`;
  const poll = (h, rest) => callJson(h, 'GET', `/v1/vault/relay/poll?topics=jov.chat&client=${a}${rest}`, { token: vault.token });
  const send = (h, text) =>
    callJson(h, 'POST', '/v1/vault/relay/send', { token: vault.token, body: { topic: 'jov.chat', client: a, data: data(text) } });
  const { boot } = (await poll(hub, '')).json;
  await send(hub, 'one');

  // The relay restarted while a poll waits: the poll ends at once with the new starting point.
  const held = poll(hub, `&boot=${boot}&after=1&wait=20`);
  await new Promise((resolve) => setTimeout(resolve, 200));
  const t0 = Date.now();
  const restarted = (await callJson(hub, 'POST', '/test/relay', { body: { vault: vault.id, restart: true } })).json;
  let r = await held;
  assert.ok(Date.now() - t0 < 5000);
  assert.equal(r.status, 200);
  assert.deepEqual([r.json.reset, r.json.boot, r.json.cursor, r.json.messages], [true, restarted.boot, 0, []]);

  // A vault deleted while a poll waits: the poll is refused.
  const other = await addVault(hub, token, 'other');
  const join = (await callJson(hub, 'GET', `/v1/vault/relay/poll?topics=jov.chat&client=${a}`, { token: other.token })).json;
  const waiting = callJson(hub, 'GET', `/v1/vault/relay/poll?topics=jov.chat&client=${a}&boot=${join.boot}&after=0&wait=20`, { token: other.token });
  await new Promise((resolve) => setTimeout(resolve, 200));
  await callJson(hub, 'DELETE', `/v1/admin/vaults/${other.id}`, { token });
  assert.equal((await waiting).status, 401);

  // The whole stand-in restarted on its home: the vault is kept, the stream starts afresh.
  await send(hub, 'two');
  await hub.stop();
  const again = await startHub(t, certs, ['--home', home, '--port', String(hub.port)]);
  r = await poll(again, `&boot=${restarted.boot}&after=1&wait=5`);
  assert.equal(r.status, 200);
  assert.equal(r.json.reset, true);
  assert.notEqual(r.json.boot, restarted.boot);
  assert.equal(r.json.cursor, 0);
  assert.deepEqual(r.json.messages, []);
  // From the new starting point, messages flow again.
  const fresh = r.json.boot;
  const next = poll(again, `&boot=${fresh}&after=0&wait=20`);
  await new Promise((resolve) => setTimeout(resolve, 200));
  await send(again, 'three');
  r = await next;
  assert.deepEqual([r.json.reset, r.json.missed, r.json.messages.map((m) => m.data)], [false, false, [data('three')]]);
});

test('relay: a commit notice after every commit; a slow listener is told it missed messages', async (t) => {
  const { hub, token } = await startAdminHub(t, { args: ['--test-controls'] });
  const vault = await addVault(hub, token);
  const a = `c${randomHex(8)}`;
  const poll = (rest) => callJson(hub, 'GET', `/v1/vault/relay/poll?topics=jov.notes,jov.todo&client=${a}${rest}`, { token: vault.token });
  const { boot, cursor } = (await poll('')).json;
  assert.equal(cursor, 0);
  const trees = [1, 2, 3].map((i) => ({ id: randomHex(32), data: Buffer.from(`tree ${i}`) }));
  await callJson(hub, 'POST', '/v1/vault/put', { token: vault.token, headers: { 'Content-Type': 'application/octet-stream' }, body: buildPack(trees) });
  const commit = (space, base, tree) =>
    callJson(hub, 'POST', '/v1/vault/commit', { token: vault.token, body: { space, base, tree: tree.id, refs: [], client: a } });
  assert.equal((await commit('jov.notes', 0, trees[0])).status, 200);
  assert.equal((await commit('jov.notes', 1, trees[1])).status, 200);
  assert.equal((await commit('jov.notes', 1, trees[2])).status, 409, 'a refused commit announces nothing');
  assert.equal((await commit('jov.todo', 0, trees[2])).status, 200);
  let r = await poll(`&boot=${boot}&after=0&wait=5`);
  assert.deepEqual(
    r.json.messages.map((m) => [m.seq, m.topic, m.sys, m.rev, m.tree, m.from, typeof m.time, m.data]),
    [
      [1, 'jov.notes', 'commit', 1, trees[0].id, a, 'string', undefined],
      [2, 'jov.notes', 'commit', 2, trees[1].id, a, 'string', undefined],
      [3, 'jov.todo', 'commit', 1, trees[2].id, a, 'string', undefined],
    ],
  );
  assert.equal(r.json.cursor, 3);

  // A bounded ring of 3: a listener 5 messages behind gets the newest 3 and "missed".
  await callJson(hub, 'POST', '/test/relay', { body: { vault: vault.id, keep: 3 } });
  for (let i = 0; i < 5; i++) {
    await callJson(hub, 'POST', '/v1/vault/relay/send', { token: vault.token, body: { topic: i % 2 ? 'jov.todo' : 'jov.other', client: a, data: data(`m${i}`) } });
  }
  r = await poll(`&boot=${boot}&after=3&wait=5`);
  assert.equal(r.json.missed, true);
  assert.equal(r.json.reset, false);
  assert.deepEqual(r.json.messages.map((m) => [m.seq, m.data]), [[7, data('m3')]], 'only its topics among the kept ones');
  assert.equal(r.json.cursor, 8);
  // Up to date again: nothing missed.
  r = await poll(`&boot=${boot}&after=6&wait=1`);
  assert.deepEqual([r.json.missed, r.json.messages.map((m) => m.seq)], [false, [7]]);
});

test('relay: a test control posts a hub message, to its own topic or to the listeners of another', async (t) => {
  const { hub, token } = await startAdminHub(t, { args: ['--test-controls'] });
  const vault = await addVault(hub, token);
  const a = `c${randomHex(8)}`;
  const poll = (rest) => callJson(hub, 'GET', `/v1/vault/relay/poll?topics=jov.notes&client=${a}${rest}`, { token: vault.token });
  const post = (body) => callJson(hub, 'POST', '/test/relay-post', { body: { vault: vault.id, ...body } });
  const { boot } = (await poll('')).json;
  const notice = (topic, rev) => ({ topic, sys: 'commit', rev, tree: 'ab'.repeat(32) });

  // A held poll wakes for a message handed to its topic, whatever the message's own topic.
  const held = poll(`&boot=${boot}&after=0&wait=20`);
  await new Promise((resolve) => setTimeout(resolve, 200));
  const t0 = Date.now();
  let p = await post({ message: notice('other.notes', 7), to: 'jov.notes' });
  assert.equal(p.status, 200);
  assert.deepEqual([p.json.seq, p.json.topic, typeof p.json.time], [1, 'other.notes', 'string']);
  let r = await held;
  assert.ok(Date.now() - t0 < 5000);
  assert.deepEqual(r.json.messages, [p.json], 'delivered as posted, without where it was sent');

  // Without "to", only the listeners of its own topic get it.
  await post({ message: notice('jov.prefs', 2) });
  p = await post({ message: notice('jov.notes', 3) });
  r = await poll(`&boot=${boot}&after=1&wait=1`);
  assert.deepEqual(r.json.messages.map((m) => [m.seq, m.topic, m.sys, m.rev]), [[3, 'jov.notes', 'commit', 3]]);
  assert.equal(r.json.cursor, 3);

  const refusals = [
    [{ message: notice('jov.notes', 1), vault: 'v0000000000000000' }, 404],
    [{ message: [notice('jov.notes', 1)] }, 400],
    [{ message: notice('notes', 1) }, 400],
    [{ message: { ...notice('jov.notes', 1), seq: 99 } }, 400],
    [{ message: notice('jov.notes', 1), to: 'jov' }, 400],
  ];
  for (const [body, status] of refusals) assert.equal((await post(body)).status, status, JSON.stringify(body));
});
