// Fixtures of the page tests and benchmarks: a loopback tile server, a
// signed-in admin, and stand-in answers for the alert routes while the
// control program answers them 501.
import { randomUUID } from 'node:crypto';
import { createServer } from 'node:http';

// A 1×1 PNG; Leaflet stretches each tile image to 256×256.
const TILE = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

// Serves a tile for every path and counts what was asked.
export async function startTileServer() {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': TILE.length });
    res.end(TILE);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    template: `${origin}/{z}/{x}/{y}.png`,
    requests,
    close: () => new Promise((r) => server.close(r)),
  };
}

// A user record of the stack's tenant, for the routes that record who
// acted; its id.
export function makeUser(stack, username) {
  return stack.sql(`INSERT INTO users (tenant_id, username) VALUES ('${stack.tenantId}', '${username}') RETURNING id`);
}

// An access token of an admin of the stack's tenant (a made-up user unless
// `userId` names one).
export function adminToken(stack, userId = randomUUID()) {
  const now = Math.floor(Date.now() / 1000);
  return stack.accessToken({
    user_id: userId,
    tenant_id: stack.tenantId,
    role: 'admin',
    typ: 'access',
    sub: 'e2e',
    iat: now,
    exp: now + 3600,
  });
}
