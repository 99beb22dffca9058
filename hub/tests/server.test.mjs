// The server process, its options, the test CA script and the test controls.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { request as httpsRequest } from 'node:https';
import { gunzipSync, inflateSync } from 'node:zlib';
import { createHash } from 'node:crypto';
import { tempDir, makeCerts, sharedCerts, startHub, runServer, call, callJson, MAKE_CA } from './helpers.mjs';

test('HTTPS with the test CA; a client trusting another CA refuses the hub', async (t) => {
  const dir = tempDir(t);
  const certs = makeCerts(dir);
  execFileSync(MAKE_CA, ['--other', dir]);
  for (const name of ['ca.pem', 'server.pem', 'server-key.pem', 'other-ca.pem']) {
    assert.ok(existsSync(join(dir, name)), name);
  }
  const hub = await startHub(t, certs);
  const r = await callJson(hub, 'GET', '/v1/no/such/thing');
  assert.equal(r.status, 404);
  assert.deepEqual(r.json, { error: 'no such route' });

  const wrong = { ...hub, ca: readFileSync(join(dir, 'other-ca.pem')) };
  await assert.rejects(call(wrong, 'GET', '/v1/'), /certificate/);
});

test('command line: usage errors and --set-admin-hash', async (t) => {
  const home = tempDir(t);
  const hash = 'ab'.repeat(32);
  const cases = [
    { args: ['--bogus'], code: 2, err: /bogus/ },
    { args: ['--set-admin-hash', hash], code: 2, err: /needs --home/ },
    { args: ['--home', home, '--set-admin-hash', 'AB'.repeat(32)], code: 2, err: /64 lower-case hex/ },
    { args: ['--home', home, '--set-admin-hash', 'ab'], code: 2, err: /64 lower-case hex/ },
    { args: ['--cert', 'x.pem'], code: 2, err: /go together/ },
  ];
  const results = await Promise.all(cases.map((c) => runServer(c.args)));
  cases.forEach((c, i) => {
    assert.equal(results[i].code, c.code, c.args.join(' '));
    assert.match(results[i].stderr, c.err);
  });
  assert.equal(existsSync(join(home, 'hub.json')), false);
  const r = await runServer(['--home', home, '--set-admin-hash', hash]);
  assert.equal(r.code, 0);
  assert.equal(JSON.parse(readFileSync(join(home, 'hub.json'), 'utf8')).adminHash, hash);
});

test('test controls exist only with --test-controls', async (t) => {
  const plain = await startHub(t, sharedCerts());
  for (const path of ['/test/answer?status=200', '/test/log', '/test/stream?bytes=5', '/test/relay-post', '/test/space-head']) {
    assert.equal((await call(plain, 'GET', path)).status, 404, path);
  }
});

test('test controls: chosen answers, compression, delays, drops, stream and log', async (t) => {
  const hub = await startHub(t, sharedCerts(), ['--test-controls']);

  await t.test('status, body and headers as asked', async () => {
    const cases = [
      { q: 'status=409&body=%7B%22error%22%3A%22moved%22%7D&type=application/json', status: 409, body: '{"error":"moved"}', type: 'application/json' },
      { q: 'status=302&header=Location%3A%20https%3A%2F%2F127.0.0.1%2Fnew', status: 302, body: '', location: 'https://127.0.0.1/new' },
      { q: 'status=502&hex=c3ff41', status: 502, body: Buffer.from([0xc3, 0xff, 0x41]) },
      { q: 'status=204', status: 204, body: '' },
    ];
    for (const c of cases) {
      const r = await call(hub, 'POST', `/test/answer?${c.q}`, { body: 'x' });
      assert.equal(r.status, c.status, c.q);
      assert.deepEqual(r.body, Buffer.from(c.body), c.q);
      if (c.type) assert.equal(r.headers['content-type'], c.type);
      if (c.location) assert.equal(r.headers.location, c.location);
    }
    const bad = await callJson(hub, 'GET', '/test/answer?status=abc');
    assert.equal(bad.status, 400);
  });

  await t.test('gzip and deflate answers carry the body compressed', async () => {
    const text = 'hello '.repeat(1000);
    for (const [encoding, inflate] of [['gzip', gunzipSync], ['deflate', inflateSync]]) {
      const r = await call(hub, 'GET', `/test/answer?encoding=${encoding}&body=${encodeURIComponent(text)}`);
      assert.equal(r.headers['content-encoding'], encoding);
      assert.ok(r.body.length < text.length);
      assert.equal(inflate(r.body).toString(), text);
    }
  });

  await t.test('delay holds the answer; stall sends the headers first', async () => {
    let start = Date.now();
    await call(hub, 'GET', '/test/answer?delay=300&body=x');
    assert.ok(Date.now() - start >= 290);

    start = Date.now();
    const times = await new Promise((resolve, reject) => {
      const req = httpsRequest(
        { host: '127.0.0.1', port: hub.port, path: '/test/answer?stall=1000&body=late', ca: hub.ca, agent: false },
        (res) => {
          const headersAt = Date.now() - start;
          let body = '';
          res.on('data', (c) => (body += c));
          res.on('end', () => resolve({ headersAt, endAt: Date.now() - start, body }));
        },
      );
      req.on('error', reject);
      req.end();
    });
    // Measured from the headers, so a slow handshake on a busy machine does not matter.
    assert.ok(times.endAt - times.headersAt >= 900, `headers at ${times.headersAt} ms, body at ${times.endAt} ms`);
    assert.equal(times.body, 'late');

    // With split, part of the body comes before the stall.
    start = Date.now();
    const parts = await new Promise((resolve, reject) => {
      const req = httpsRequest(
        { host: '127.0.0.1', port: hub.port, path: '/test/answer?stall=1000&split=3&body=abcdef', ca: hub.ca, agent: false },
        (res) => {
          const got = [];
          res.on('data', (c) => got.push([c.toString(), Date.now() - start]));
          res.on('end', () => resolve(got));
        },
      );
      req.on('error', reject);
      req.end();
    });
    assert.equal(parts.map(([text]) => text).join(''), 'abcdef');
    assert.equal(parts[0][0], 'abc');
    assert.ok(parts.at(-1)[1] - parts[0][1] >= 900, JSON.stringify(parts));
  });

  await t.test('drop cuts the connection in the middle of the body', async () => {
    const got = await new Promise((resolve) => {
      const req = httpsRequest(
        { host: '127.0.0.1', port: hub.port, path: `/test/answer?drop=1&split=1000&body=${'z'.repeat(5000)}`, ca: hub.ca, agent: false },
        (res) => {
          let n = 0;
          res.on('data', (c) => (n += c.length));
          res.on('error', () => {});
          res.on('close', () => resolve({ status: res.statusCode, n, complete: res.complete }));
        },
      );
      req.on('error', () => {});
      req.end();
    });
    assert.equal(got.status, 200);
    assert.equal(got.complete, false);
    assert.equal(got.n, 1000);
  });

  await t.test('stream gives N bytes of i mod 251', async () => {
    for (const n of [0, 1, 251 * 1024 + 7, 3_000_000]) {
      const r = await call(hub, 'GET', `/test/stream?bytes=${n}`);
      assert.equal(r.body.length, n);
      assert.equal(Number(r.headers['content-length']), n);
      for (const i of [0, 250, 251, 65535, 257023, 257024, n - 1]) {
        if (i >= 0 && i < n) assert.equal(r.body[i], i % 251, `byte ${i} of ${n}`);
      }
    }
  });

  await t.test('the log lists requests with their headers, body size and time, and clears', async () => {
    assert.equal((await call(hub, 'DELETE', '/test/log')).status, 200);
    const body = Buffer.alloc(100000, 7);
    const before = Date.now();
    await call(hub, 'POST', '/v1/anything?x=1', { body, headers: { 'X-Probe': 'yes' }, token: 'tok' });
    await new Promise((resolve) => setTimeout(resolve, 50));
    await call(hub, 'GET', '/v1/later');
    const after = Date.now();
    const log = (await callJson(hub, 'GET', '/test/log')).json.requests;
    assert.equal(log.length, 2);
    assert.ok(before <= log[0].time && log[0].time + 50 <= log[1].time && log[1].time <= after,
      `${before} ${log[0].time} ${log[1].time} ${after}`);
    assert.equal(log[0].method, 'POST');
    assert.equal(log[0].path, '/v1/anything?x=1');
    assert.equal(log[0].headers['x-probe'], 'yes');
    assert.equal(log[0].headers.authorization, 'Bearer tok');
    assert.equal(log[0].bodySize, body.length);
    assert.equal(log[0].bodySha256, createHash('sha256').update(body).digest('hex'));
    const cleared = await callJson(hub, 'DELETE', '/test/log');
    assert.deepEqual(cleared.json, { cleared: 2 });
    assert.deepEqual((await callJson(hub, 'GET', '/test/log')).json.requests, []);
  });
});

test('test controls: hostile answers in place of a route\'s', async (t) => {
  const hub = await startHub(t, sharedCerts(), ['--test-controls']);
  const head = '/v1/apps/jov/channels/beta';
  const hostile = (body) => callJson(hub, 'POST', '/test/hostile', { body });

  // Reads an answer until `enough` says so, then drops the connection: { status, headers, bytes, times }.
  const readSome = (method, path, enough) =>
    new Promise((resolve, reject) => {
      const start = Date.now();
      const req = httpsRequest({ host: '127.0.0.1', port: hub.port, method, path, ca: hub.ca, agent: false }, (res) => {
        const parts = [];
        const times = [];
        let size = 0;
        const done = () => resolve({ status: res.statusCode, headers: res.headers, bytes: Buffer.concat(parts), times });
        res.on('data', (c) => {
          parts.push(c);
          times.push(Date.now() - start);
          size += c.length;
          if (enough(size)) {
            req.destroy();
            done();
          }
        });
        res.on('error', () => {});
        res.on('end', done);
      });
      req.on('error', () => {});
      req.on('error', reject);
      req.end();
    });

  await t.test('refused when asked wrongly', async () => {
    for (const body of [
      { kind: 'endless' },
      { path: head, kind: 'flood' },
      { path: head, kind: 'drip', every: 0 },
      { path: head, kind: 'drip', hex: 'abc' },
      { path: head, kind: 'endless', status: 100 },
      { path: head, kind: 'gzip-bomb', bytes: -1 },
    ]) {
      assert.equal((await hostile(body)).status, 400, JSON.stringify(body));
    }
  });

  await t.test('endless JSON goes on past any size, once', async () => {
    assert.equal((await hostile({ path: head, kind: 'endless', status: 502 })).status, 200);
    const r = await readSome('GET', head, (n) => n > 20 * 2 ** 20);
    assert.equal(r.status, 502);
    assert.equal(r.headers['content-type'], 'application/json');
    assert.ok(r.bytes.length > 20 * 2 ** 20);
    assert.equal(r.bytes.subarray(0, 12).toString(), '{"pad":"aaaa');
    assert.ok(!r.bytes.subarray(8).some((b) => b !== 0x61));
    // Used up: the route answers again (a refusal of its own).
    const again = await callJson(hub, 'GET', head);
    assert.notEqual(again.status, 502);
    assert.equal(typeof again.json.error, 'string');
  });

  await t.test('a gzip bomb is small on the wire and inflates to the size asked', async () => {
    const bytes = 16 * 2 ** 20;
    assert.equal((await hostile({ method: 'POST', path: '/v1/x', kind: 'gzip-bomb', bytes, times: 2 })).status, 200);
    for (let i = 0; i < 2; i++) {
      const r = await call(hub, 'POST', '/v1/x', { body: { ids: [] } });
      assert.equal(r.status, 200);
      assert.equal(r.headers['content-encoding'], 'gzip');
      assert.ok(r.body.length < bytes / 500, `${r.body.length} bytes on the wire`);
      const text = gunzipSync(r.body);
      assert.equal(text.length, bytes);
      assert.equal(JSON.parse(text).pad.length, bytes - 10);
    }
    // A client that leaves early stops the generation; the hub goes on serving.
    assert.equal((await hostile({ path: head, kind: 'gzip-bomb' })).status, 200);
    const r = await readSome('GET', head, (n) => n > 100000);
    assert.ok(r.bytes.length > 100000);
    assert.equal((await callJson(hub, 'GET', '/test/log')).status, 200);
  });

  await t.test('drip sends a byte at a time, spaces without end or the bytes given', async () => {
    assert.equal((await hostile({ path: head, kind: 'drip', every: 150 })).status, 200);
    let r = await readSome('GET', head, (n) => n >= 4);
    assert.equal(r.status, 200);
    assert.equal(r.bytes.toString(), '    ');
    assert.ok(r.times.at(-1) - r.times[0] >= 3 * 140, JSON.stringify(r.times));

    assert.equal((await hostile({ path: head, kind: 'drip', every: 100, hex: Buffer.from('{"a":1}').toString('hex') })).status, 200);
    r = await readSome('GET', head, () => false);
    assert.equal(r.bytes.toString(), '{"a":1}');
    assert.equal(r.times.length, 7);
    assert.ok(r.times.at(-1) - r.times[0] >= 6 * 90, JSON.stringify(r.times));
  });
});
