#!/usr/bin/env node
// Throughput and memory of the hub stand-in on the large transfers the agent's tests and
// benchmarks lean on: the 512 MiB test stream, a 256 MiB blob pack upload, and the same
// pack downloaded from a release. Prints one line per figure.
//   node hub/bench/transfer.mjs [--mib N]   (N: size of the upload and download, default 256)

import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { request } from 'node:https';
import { createHash, randomBytes, generateKeyPairSync, sign } from 'node:crypto';
import { createInterface } from 'node:readline';

const HERE = dirname(fileURLToPath(import.meta.url));
const mibArg = process.argv.indexOf('--mib');
const MIB = mibArg > 0 ? Number(process.argv[mibArg + 1]) : 256;
const BLOB = 64 << 20;

const work = mkdtempSync(join(tmpdir(), 'navo-hub-bench-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
execFileSync(join(HERE, '..', '..', 'scripts', 'make-test-ca'), [join(work, 'ca')]);
const ca = readFileSync(join(work, 'ca', 'ca.pem'));
const token = `nva_${randomBytes(32).toString('hex')}`;
const server = join(HERE, '..', 'navo-server.mjs');
execFileSync(process.execPath, [server, '--home', join(work, 'home'), '--set-admin-hash', createHash('sha256').update(token).digest('hex')]);
const hub = spawn(
  process.execPath,
  [server, '--home', join(work, 'home'), '--cert', join(work, 'ca', 'server.pem'), '--key', join(work, 'ca', 'server-key.pem'), '--test-controls'],
  { stdio: ['ignore', 'pipe', 'inherit'] },
);
process.on('exit', () => hub.kill());
const first = await new Promise((resolve) => createInterface({ input: hub.stdout }).once('line', resolve));
const port = Number(/:(\d+)$/.exec(first)[1]);

function peakRss() {
  const status = readFileSync(`/proc/${hub.pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+)/.exec(status)[1]) / 1024;
}

// One request; the answer is counted, not kept, unless `keep`. `body` is a generator.
function call(method, path, { body, headers = {}, keep = false } = {}) {
  return new Promise((resolve, reject) => {
    const req = request(
      { host: '127.0.0.1', port, method, path, ca, agent: false, headers: { Authorization: `Bearer ${token}`, ...headers } },
      (res) => {
        let bytes = 0;
        const parts = [];
        res.on('data', (c) => {
          bytes += c.length;
          if (keep) parts.push(c);
        });
        res.on('end', () => resolve({ status: res.statusCode, bytes, body: Buffer.concat(parts) }));
        res.on('error', reject);
      },
    );
    req.on('error', reject);
    if (!body) return req.end();
    (async () => {
      for (const chunk of body) {
        if (!req.write(chunk)) await new Promise((r) => req.once('drain', r));
      }
      req.end();
    })();
  });
}

function report(what, bytes, ms) {
  const mibs = bytes / (1 << 20) / (ms / 1000);
  console.log(`${what}: ${(bytes / (1 << 20)).toFixed(0)} MiB in ${ms.toFixed(0)} ms = ${mibs.toFixed(0)} MiB/s; hub peak RSS ${peakRss().toFixed(0)} MiB`);
}

let start = performance.now();
let r = await call('GET', `/test/stream?bytes=${512 << 20}`);
report('test stream download', r.bytes, performance.now() - start);

// Blobs of random content (one buffer, varied per blob by its first 8 bytes).
const count = Math.max(1, Math.round((MIB << 20) / BLOB));
const content = randomBytes(BLOB);
const blobs = [];
for (let i = 0; i < count; i++) {
  content.writeUInt32LE(i, 0);
  blobs.push({ id: createHash('sha256').update(content).digest('hex'), first: content.readUInt32LE(0) });
}
function* pack() {
  yield Buffer.from('NVPK');
  for (let i = 0; i < count; i++) {
    content.writeUInt32LE(i, 0);
    const header = Buffer.alloc(40);
    Buffer.from(blobs[i].id, 'hex').copy(header);
    header.writeBigUInt64LE(BigInt(BLOB), 32);
    yield header;
    for (let at = 0; at < BLOB; at += 1 << 20) yield Buffer.from(content.subarray(at, at + (1 << 20)));
  }
  yield Buffer.alloc(40);
}
start = performance.now();
r = await call('POST', '/v1/blobs/put', { body: pack(), headers: { 'Content-Type': 'application/octet-stream' } });
if (r.status !== 200) throw new Error(`upload: ${r.status}`);
report('pack upload (SHA-256 checked)', count * BLOB, performance.now() - start);

// A release that lists them, then its pack.
const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
const jwk = publicKey.export({ format: 'jwk' });
const pubkey = Buffer.from(jwk.x, 'base64url').toString('hex') + Buffer.from(jwk.y, 'base64url').toString('hex');
const json = (v) => ({ body: [Buffer.from(JSON.stringify(v))], headers: { 'Content-Type': 'application/json' } });
await call('POST', '/v1/admin/apps', json({ app: 'bench', pubkey }));
const manifest = JSON.stringify({
  navo: 1, app: 'bench', channel: 'stable', seq: 1, version: '1', time: '2026-12-14T00:00:00Z',
  files: blobs.map((b, i) => ({ path: `f${i}.bin`, size: BLOB, sha256: b.id })),
});
const sig = sign('sha256', Buffer.from(manifest), { key: privateKey, dsaEncoding: 'ieee-p1363' }).toString('hex');
r = await call('POST', '/v1/apps/bench/releases', { ...json({ manifest, sig }), keep: true });
if (r.status !== 200) throw new Error(`release: ${r.status} ${r.body}`);
start = performance.now();
r = await call('POST', '/v1/apps/bench/releases/stable/1/blobs', json({ ids: blobs.map((b) => b.id) }));
report('release pack download', r.bytes, performance.now() - start);
process.exit(0);
