// Fixtures of the page tests and benchmarks: a loopback tile server, the
// SMTP sink, a signed-in admin, and stand-in answers for the alert routes
// while the control program answers them 501.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const SMTP_SINK = fileURLToPath(new URL('../../internal/testing/smtp_sink.py', import.meta.url));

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

// Resolves when `check` gives a true value. The test's own time limit stops
// a wait that never ends: pass the test's `signal`, which that limit aborts,
// so that the wait ends with the test rather than keep the run alive.
export async function until(check, signal) {
  for (;;) {
    signal?.throwIfAborted();
    const v = await check();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The aiosmtpd sink of the e-mail sender tests, plain and without AUTH:
// every message it accepts, as {from, to, data, tls, auth}.
export async function startSmtpSink() {
  const dir = mkdtempSync(join(tmpdir(), 'bc-smtp-'));
  const child = spawn('/usr/bin/python3', [SMTP_SINK, '--port-file', join(dir, 'port'), '--out', join(dir, 'mail.jsonl')], { stdio: 'ignore' });
  const port = await until(() => (existsSync(join(dir, 'port')) ? readFileSync(join(dir, 'port'), 'utf8') : child.exitCode !== null && 'gone'));
  assert.notEqual(port, 'gone', 'the SMTP sink did not start');
  return {
    port,
    mails: () => (existsSync(join(dir, 'mail.jsonl')) ? readFileSync(join(dir, 'mail.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : []),
    stop: () => child.kill(),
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
