// The hub as a request handler: routes under "/v1" and, with test controls, under
// "/test". Handlers get a context and return a JSON value (answered with 200), answer
// by themselves, or throw HubError for a refusal.

import { HubError, Router, BodyMeter, RequestBody, sendJson, sendError, readJsonObject } from './http.mjs';
import { addTestControls } from './test-controls.mjs';
import { addReleaseRoutes } from './releases.mjs';
import { addAdminRoutes } from './admin.mjs';
import { addVaultRoutes } from './vault.mjs';
import { Relay, addRelayRoutes } from './relay.mjs';

const LOG_LIMIT = 10000;

export function createHub({ store, testControls = false }) {
  const router = new Router();
  const hub = {
    router,
    store,
    relay: new Relay(),
    requestLog: [],
    // Test controls: forced answers ({ method, path, status, body, times }, or { method,
    // path, times, send(res) } for one that the test controls write themselves) and blob
    // faults (id -> "drop" | "corrupt" | "cut" | "oversize" | "repeat" | "junk" | "flip-flag" |
    // "once" | "gzip-oversize") applied to pack answers.
    forced: [],
    faults: new Map(),
    blobFault: (id) => hub.faults.get(id) || null,
  };
  addReleaseRoutes(router, hub);
  addAdminRoutes(router, hub);
  addVaultRoutes(router, hub);
  addRelayRoutes(router, hub);
  if (testControls) addTestControls(router, hub);

  hub.handle = async (req, res) => {
    const url = new URL(req.url, 'https://hub.invalid');
    const meter = new BodyMeter({ hash: testControls });
    const entry = {
      method: req.method,
      path: req.url,
      headers: req.headers,
      remotePort: req.socket.remotePort, // the same port again means a reused connection
      time: Date.now(), // when it came, ms since 1970: the pace of a client's retries
      bodySize: 0,
    };
    if (testControls && url.pathname !== '/test/log') {
      hub.requestLog.push(entry);
      if (hub.requestLog.length > LOG_LIMIT) hub.requestLog.shift();
      req.on('end', () => {
        entry.bodySize = meter.size;
        entry.bodySha256 = meter.digest();
      });
    }
    const ctx = {
      req,
      res,
      url,
      query: url.searchParams,
      body: new RequestBody(req, meter),
      readJson: () => readJsonObject(ctx.body),
      finishBody: () => ctx.body.finish(),
    };
    try {
      const forced = hub.forced.find((f) => f.method === req.method && f.path === url.pathname);
      if (forced) {
        forced.times -= 1;
        if (forced.times <= 0) hub.forced.splice(hub.forced.indexOf(forced), 1);
        await ctx.body.finish();
        if (forced.send) await forced.send(res);
        else sendJson(res, forced.status, forced.body);
        return;
      }
      const found = router.match(req.method, url.pathname);
      if (!found) throw new HubError(404, 'no such route');
      if (found.error) throw found.error;
      if (found.allowed) {
        res.setHeader('Allow', [...new Set(found.allowed)].join(', '));
        throw new HubError(405, 'method not allowed');
      }
      ctx.params = found.params;
      const result = await found.handler(ctx);
      if (result !== undefined && !res.headersSent) {
        await ctx.body.finish();
        sendJson(res, 200, result);
      }
    } catch (err) {
      if (res.headersSent) {
        res.destroy();
      } else {
        await ctx.body.finish();
        if (err instanceof HubError) {
          sendError(res, err.status, err.message, err.extra);
        } else {
          process.stderr.write(`hub: ${req.method} ${req.url}: ${err.stack || err}\n`);
          sendError(res, 500, 'internal error');
        }
      }
    }
  };

  return hub;
}
