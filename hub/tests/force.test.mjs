// Forced answers of the test controls: a raw body goes out byte for byte.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startAdminHub, call, callJson } from './helpers.mjs';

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
