#!/usr/bin/env node
// Stand-in for the navo hub: serves the agent's HTTP interface on 127.0.0.1.
// Run with --help for the options; hub/README.md describes the routes.

import { readFileSync } from 'node:fs';
import { createServer as createHttpsServer } from 'node:https';
import { createServer as createHttpServer } from 'node:http';
import { parseArgs } from 'node:util';
import { createHub } from './lib/hub.mjs';
import { Store, isAdminHash, saveAdminHash } from './lib/store.mjs';

const USAGE = `usage:
  node navo-server.mjs [--home DIR] [--port N] [--cert FILE --key FILE] [--test-controls]
  node navo-server.mjs --home DIR --set-admin-hash HASH

  --home DIR            keep the hub's state in DIR (default: in memory only)
  --port N              port on 127.0.0.1 (default 0: any free port)
  --cert, --key FILE    PEM certificate and key: serve HTTPS (without them: plain HTTP)
  --test-controls       add the /test routes that tests use to provoke failures
  --set-admin-hash HASH store the SHA-256 of the admin token in DIR and exit
`;

function fail(message, code = 2) {
  process.stderr.write(`navo-server: ${message}\n`);
  process.exit(code);
}

function parseOptions(argv) {
  try {
    return parseArgs({
      args: argv,
      options: {
        home: { type: 'string' },
        port: { type: 'string', default: '0' },
        cert: { type: 'string' },
        key: { type: 'string' },
        'set-admin-hash': { type: 'string' },
        'test-controls': { type: 'boolean', default: false },
        help: { type: 'boolean', default: false },
      },
      strict: true,
      allowPositionals: false,
    }).values;
  } catch (err) {
    fail(`${err.message}\n${USAGE}`);
  }
}

async function main() {
  const opts = parseOptions(process.argv.slice(2));
  if (opts.help) {
    process.stdout.write(USAGE);
    return;
  }
  if (!/^\d+$/.test(opts.port) || Number(opts.port) > 65535) fail('--port must be 0-65535');
  if (Boolean(opts.cert) !== Boolean(opts.key)) fail('--cert and --key go together');

  const adminHash = opts['set-admin-hash'];
  if (adminHash !== undefined) {
    if (!opts.home) fail('--set-admin-hash needs --home DIR');
    if (!isAdminHash(adminHash)) fail('--set-admin-hash: the hash is 64 lower-case hex digits');
    saveAdminHash(opts.home, adminHash);
    process.stdout.write(`admin hash stored in ${opts.home}\n`);
    return;
  }

  const store = new Store(opts.home);
  process.on('exit', () => store.close());
  const hub = createHub({ store, testControls: opts['test-controls'] });
  let server;
  if (opts.cert) {
    let tls;
    try {
      tls = { cert: readFileSync(opts.cert), key: readFileSync(opts.key) };
    } catch (err) {
      fail(err.message, 1);
    }
    server = createHttpsServer({ ...tls, minVersion: 'TLSv1.2' }, hub.handle);
  } else {
    server = createHttpServer(hub.handle);
  }
  // Long polls hold requests for up to a minute; large uploads take longer than the
  // default limit for receiving a whole request.
  server.requestTimeout = 0;
  server.headersTimeout = 60000;
  // Clients reuse connections between calls; keep idle ones open for a while.
  server.keepAliveTimeout = 30000;
  server.on('error', (err) => fail(err.message, 1));
  server.listen(Number(opts.port), '127.0.0.1', () => {
    const scheme = opts.cert ? 'https' : 'http';
    process.stdout.write(`listening on ${scheme}://127.0.0.1:${server.address().port}\n`);
  });
  const stop = () => {
    server.close();
    server.closeAllConnections();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main();
