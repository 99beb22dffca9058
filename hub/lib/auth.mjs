// Bearer tokens. An admin token is "nva_" and 64 lower-case hex digits; the hub keeps
// only the SHA-256 of the whole token text (the admin hash). A vault token is "nvv_",
// the vault id, "_" and the vault's 64-hex authentication value; the hub keeps the
// SHA-256 of that value's text (the vault's authHash).

import { createHash, timingSafeEqual } from 'node:crypto';
import { HubError } from './http.mjs';

export const ADMIN_PREFIX = 'nva_';
export const VAULT_PREFIX = 'nvv_';

const ADMIN_TOKEN = /^nva_[0-9a-f]{64}$/;
const VAULT_TOKEN = /^nvv_(v[0-9a-f]{16})_([0-9a-f]{64})$/;

export function sha256Hex(text) {
  return createHash('sha256').update(text).digest('hex');
}

function sameHex(a, b) {
  return a.length === b.length && timingSafeEqual(Buffer.from(a), Buffer.from(b));
}

// Who sent the request: { kind: 'none' }, { kind: 'admin' } or { kind: 'vault', vault }.
// A token that is present but not valid is refused with 401, whatever the route.
export function identify(req, store) {
  const header = req.headers.authorization;
  if (header === undefined) return { kind: 'none' };
  const m = /^Bearer (\S+)$/.exec(header);
  if (!m) throw new HubError(401, 'the Authorization header is not a bearer token');
  const token = m[1];
  if (ADMIN_TOKEN.test(token)) {
    const hash = store.adminHash;
    if (!hash) throw new HubError(401, 'this hub has no admin hash yet (--set-admin-hash)');
    if (!sameHex(sha256Hex(token), hash)) throw new HubError(401, 'the admin token is not valid');
    return { kind: 'admin' };
  }
  const v = VAULT_TOKEN.exec(token);
  if (v) {
    const vault = store.vault(v[1]);
    if (!vault || !sameHex(sha256Hex(v[2]), vault.authHash)) {
      throw new HubError(401, 'the vault token is not valid');
    }
    return { kind: 'vault', vault };
  }
  throw new HubError(401, 'the token is neither an admin nor a vault token');
}

export function needAdmin(who) {
  if (who.kind === 'none') throw new HubError(401, 'an admin token is needed');
  if (who.kind !== 'admin') throw new HubError(403, 'this needs the admin token');
}

export function needVault(who) {
  if (who.kind === 'none') throw new HubError(401, 'a vault token is needed');
  if (who.kind !== 'vault') throw new HubError(403, 'this needs a vault token');
  return who.vault;
}
