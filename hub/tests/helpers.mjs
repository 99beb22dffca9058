// Test helpers: throwaway certificates, a hub process per test file, and requests.

import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { request as httpsRequest } from 'node:https';
import { createInterface } from 'node:readline';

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

// Runs navo-server.mjs with ARGS to its end; gives { code, stdout, stderr }.
export function runServer(args) {
  try {
    const stdout = execFileSync(process.execPath, [SERVER, ...args], { stdio: 'pipe' }).toString();
    return { code: 0, stdout, stderr: '' };
  } catch (err) {
    return { code: err.status, stdout: err.stdout.toString(), stderr: err.stderr.toString() };
  }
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
