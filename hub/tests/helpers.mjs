// Test helpers: throwaway certificates, a hub process per test file, and requests.

import { spawn, execFile, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { request as httpsRequest } from 'node:https';
import { createInterface } from 'node:readline';
import { randomBytes, createHash, generateKeyPairSync, sign } from 'node:crypto';
import { deflateSync } from 'node:zlib';

const HERE = dirname(fileURLToPath(import.meta.url));
export const SERVER = join(HERE, '..', 'navo-server.mjs');
export const MAKE_CA = join(HERE, '..', '..', 'scripts', 'make-test-ca');

export function tempDir(t) {
  const dir = mkdtempSync(join(tmpdir(), 'navo-hub-test-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export function makeCerts(dir) {
  execFileSync(MAKE_CA, [dir]);
  return { dir, ca: readFileSync(join(dir, 'ca.pem')), cert: join(dir, 'server.pem'), key: join(dir, 'server-key.pem') };
}

// One throwaway CA per test process, removed when the process ends.
let shared = null;
export function sharedCerts() {
  if (!shared) {
    const dir = mkdtempSync(join(tmpdir(), 'navo-hub-test-'));
    process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
    shared = makeCerts(dir);
  }
  return shared;
}

// Runs navo-server.mjs with ARGS to its end; resolves with { code, stdout, stderr }.
export function runServer(args) {
  return new Promise((resolve) => {
    execFile(process.execPath, [SERVER, ...args], (err, stdout, stderr) => {
      resolve({ code: err ? err.code : 0, stdout, stderr });
    });
  });
}

// Starts a hub with HTTPS and the extra ARGS; resolves once it listens.
export async function startHub(t, certs, args = []) {
  const proc = spawn(process.execPath, [SERVER, '--cert', certs.cert, '--key', certs.key, ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: proc.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    proc.once('exit', (code) => reject(new Error(`hub exited with ${code}`)));
  });
  const m = /^listening on (https:\/\/127\.0\.0\.1:(\d+))$/.exec(first);
  if (!m) throw new Error(`unexpected first line: ${first}`);
  const hub = {
    proc,
    base: m[1],
    port: Number(m[2]),
    ca: certs.ca,
    stop: () =>
      new Promise((resolve) => {
        if (proc.exitCode !== null) return resolve();
        proc.once('exit', resolve);
        proc.kill('SIGTERM');
      }),
  };
  t.after(hub.stop);
  return hub;
}

// One request; resolves with { status, headers, body (Buffer) } or rejects on a
// transport failure. `body` may be a Buffer, a string or a JSON value.
export function call(hub, method, path, { body, headers = {}, token, decompress = false } = {}) {
  let data = body;
  const sendHeaders = { ...headers };
  if (data !== undefined && !Buffer.isBuffer(data) && typeof data !== 'string') {
    data = JSON.stringify(data);
    sendHeaders['Content-Type'] = 'application/json';
  }
  if (token) sendHeaders.Authorization = `Bearer ${token}`;
  return new Promise((resolve, reject) => {
    const req = httpsRequest(
      { host: '127.0.0.1', port: hub.port, method, path, headers: sendHeaders, ca: hub.ca, agent: false },
      (res) => {
        const parts = [];
        res.on('data', (c) => parts.push(c));
        res.on('error', reject);
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
      },
    );
    req.on('error', reject);
    req.end(data);
  });
}

// A request whose answer is JSON: { status, json }.
export async function callJson(hub, method, path, options) {
  const r = await call(hub, method, path, options);
  let json;
  try {
    json = JSON.parse(r.body.toString('utf8'));
  } catch {
    throw new Error(`${method} ${path}: ${r.status} answer is not JSON: ${r.body.toString('utf8').slice(0, 200)}`);
  }
  return { status: r.status, headers: r.headers, json };
}

// --- hub-side data: tokens, keys, packs

export function randomHex(bytes) {
  return randomBytes(bytes).toString('hex');
}

export function sha256(data) {
  return createHash('sha256').update(data).digest('hex');
}

export function adminToken() {
  return `nva_${randomHex(32)}`;
}

// A started hub with a home folder and an admin token it accepts.
export async function startAdminHub(t, { args = [], home } = {}) {
  const certs = sharedCerts();
  const dir = home ?? tempDir(t);
  const token = adminToken();
  const r = await runServer(['--home', dir, '--set-admin-hash', sha256(token)]);
  if (r.code !== 0) throw new Error(r.stderr);
  const hub = await startHub(t, certs, ['--home', dir, ...args]);
  return { hub, token, home: dir, certs };
}

// A vault made through the admin route: { id, token } (the vault bearer token).
export async function addVault(hub, adminTok, name = 'test') {
  const auth = randomHex(32);
  const r = await callJson(hub, 'POST', '/v1/admin/vaults', { token: adminTok, body: { name, authHash: sha256(auth) } });
  if (r.status !== 200) throw new Error(JSON.stringify(r.json));
  return { id: r.json.vault, token: `nvv_${r.json.vault}_${auth}` };
}

// A P-256 signing key: { key (private KeyObject), pubkey (128 hex digits X||Y) }.
export function signingKey() {
  const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const jwk = publicKey.export({ format: 'jwk' });
  const pubkey = Buffer.from(jwk.x, 'base64url').toString('hex') + Buffer.from(jwk.y, 'base64url').toString('hex');
  return { key: privateKey, pubkey };
}

export function signText(key, text) {
  return sign('sha256', Buffer.from(text, 'utf8'), { key, dsaEncoding: 'ieee-p1363' }).toString('hex');
}

// A plain pack of [{ id, data }] records, or `deflate` for one zlib stream.
export function buildPack(records, { deflate = false } = {}) {
  const parts = [Buffer.from('NVPK')];
  for (const { id, data } of records) {
    const header = Buffer.alloc(40);
    Buffer.from(id, 'hex').copy(header);
    header.writeBigUInt64LE(BigInt(data.length), 32);
    parts.push(header, data);
  }
  parts.push(Buffer.alloc(40));
  const pack = Buffer.concat(parts);
  return deflate ? deflateSync(pack) : pack;
}

// The records of a plain pack; throws when it is not exactly one well-formed pack.
export function parsePack(buf) {
  if (buf.subarray(0, 4).toString() !== 'NVPK') throw new Error('not a pack');
  const records = [];
  let at = 4;
  for (;;) {
    if (at + 40 > buf.length) throw new Error('pack ends early');
    const id = buf.subarray(at, at + 32).toString('hex');
    const size = Number(buf.readBigUInt64LE(at + 32));
    at += 40;
    if (size === 0 && /^0+$/.test(id)) break;
    records.push({ id, data: buf.subarray(at, at + size) });
    at += size;
  }
  if (at !== buf.length) throw new Error('bytes after the terminator');
  return records;
}

export function blob(text) {
  const data = Buffer.from(text);
  return { id: sha256(data), data };
}

// A signed release of APP/CHANNEL #SEQ with FILES [{ path, data }]: { manifest, sig }.
export function makeRelease(key, app, channel, seq, files, version = `v${seq}`) {
  const manifest = JSON.stringify({
    navo: 1,
    app,
    channel,
    seq,
    version,
    time: '2026-12-14T09:00:00Z',
    files: files.map((f) => ({ path: f.path, size: f.data.length, sha256: sha256(f.data) })),
  });
  return { manifest, sig: signText(key, manifest) };
}
