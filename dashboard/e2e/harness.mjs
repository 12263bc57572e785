// Browser test support: a real control program on a loopback port with a
// database of its own in the throwaway PostgreSQL, and Debian's Chromium
// driven by playwright-core, with every request to another origin blocked.
//
// Environment: BC_CONTROL_BINARY (the built control program),
// BRINDLECOT_TEST_DATABASE_URL (the throwaway cluster, as scripts/test
// exports it), BC_E2E_ARTIFACTS (where screenshots and the server log go).
import { execFileSync, spawn } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import { mkdirSync, openSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { skipOrFail } from './peers.mjs';

export const CHROMIUM = '/usr/bin/chromium';

// Chromium on a machine without outside network: no background traffic, no
// component updates; name resolution only for loopback.
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];

// Why the browser tests cannot run here ('' when they can); under
// scripts/test a missing prerequisite throws instead (peers.mjs).
export function missingPrerequisites() {
  const missing = [];
  if (!process.env.BC_CONTROL_BINARY) missing.push('BC_CONTROL_BINARY');
  if (!process.env.BRINDLECOT_TEST_DATABASE_URL) missing.push('BRINDLECOT_TEST_DATABASE_URL');
  return skipOrFail(missing.length ? `not set: ${missing.join(', ')}` : '') || '';
}

export const artifacts = process.env.BC_E2E_ARTIFACTS || join(process.cwd(), 'e2e-artifacts');

// The bottom of the kernel's range for outgoing connections.
function ephemeralLow() {
  try {
    const low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
    return low > 2048 ? low : 32768;
  } catch {
    return 32768;
  }
}

function canListen(port) {
  return new Promise((resolve) => {
    const srv = createServer();
    srv.once('error', () => resolve(false));
    srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
  });
}

// A loopback port that was free a moment ago, for the control program's
// listen address. It is picked at random below the range the kernel hands
// out to outgoing connections, so that the loopback connections made
// meanwhile (Chromium's, and those of tests running beside these) cannot
// take it between its pick and the program's bind.
export async function freePort() {
  const top = ephemeralLow();
  const bottom = Math.max(1024, top - 12768);
  for (let i = 0; i < 50; i++) {
    const port = bottom + Math.floor(Math.random() * (top - bottom));
    if (await canListen(port)) return port;
  }
  throw new Error(`no free loopback port in ${bottom}-${top - 1}`);
}

function withDatabase(url, name) {
  const u = new URL(url);
  u.pathname = `/${name}`;
  return u.toString();
}

function psql(url, sql) {
  return execFileSync('psql', ['-qtAX', url, '-c', sql], { encoding: 'utf8' }).trim();
}

// A JSON Web Token signed like the control server's own (HS256).
export function mintToken(claims, secret) {
  const part = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const body = `${part({ alg: 'HS256', typ: 'JWT' })}.${part(claims)}`;
  return `${body}.${createHmac('sha256', secret).update(body).digest('base64url')}`;
}

async function waitForHealth(base, child, deadlineMs) {
  const until = Date.now() + deadlineMs;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`control program ended with ${child.exitCode}`);
    try {
      const res = await fetch(`${base}/api/v2/health`);
      if (res.ok) return;
    } catch {
      // Not listening yet.
    }
    if (Date.now() > until) throw new Error('control program did not answer its health route');
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Starts the control program and Chromium. `env` adds settings of the
// control program: an object, or a function of the program's base address
// (for settings that name it) giving one.
export async function startStack(name, env = {}) {
  mkdirSync(artifacts, { recursive: true });
  const adminUrl = process.env.BRINDLECOT_TEST_DATABASE_URL;
  const dbName = `dash_${name.replace(/\W/g, '_')}_${process.pid}_${randomBytes(3).toString('hex')}`;
  psql(adminUrl, `CREATE DATABASE ${dbName}`);
  const dbUrl = withDatabase(adminUrl, dbName);

  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const secrets = {
    CONTROL_SECRET: randomBytes(32).toString('hex'),
    JWT_SECRET: randomBytes(32).toString('hex'),
    BRINDLECOT_ENCRYPTION_KEY: randomBytes(16).toString('hex'),
  };
  const log = openSync(join(artifacts, `${name}-control.log`), 'w');
  const child = spawn(process.env.BC_CONTROL_BINARY, [], {
    env: {
      PATH: process.env.PATH,
      DATABASE_URL: dbUrl,
      HTTP_LISTEN: `127.0.0.1:${port}`,
      BRINDLECOT_RPC_PORT: '127.0.0.1:0',
      ...secrets,
      ...(typeof env === 'function' ? env(base) : env),
    },
    stdio: ['ignore', log, log],
  });
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  try {
    await waitForHealth(base, child, 120_000);
  } catch (err) {
    await browser.close();
    child.kill('SIGKILL');
    throw err;
  }

  const tenantId = psql(dbUrl, "SELECT id FROM tenants WHERE slug = 'default'");
  let shots = 0;

  const stack = {
    base,
    tenantId,
    secrets,
    browser,

    // A fresh browser context (own storage, cookies, service workers) whose
    // requests may reach only the control server. `options` adds context
    // settings (a time zone, say).
    async newPage(options = {}) {
      const context = await browser.newContext({ baseURL: base, viewport: { width: 1280, height: 800 }, ...options });
      await context.route('**/*', (route) =>
        new URL(route.request().url()).origin === base ? route.continue() : route.abort('blockedbyclient'),
      );
      const page = await context.newPage();
      page.errors = [];
      page.on('pageerror', (err) => page.errors.push(err.message));
      return page;
    },

    // Keeps a picture of the page for the reviewer.
    async shot(page, label) {
      shots += 1;
      const file = join(artifacts, `${name}-${String(shots).padStart(2, '0')}-${label}.png`);
      await page.screenshot({ path: file, fullPage: true });
      return file;
    },

    // Direct calls to the server, as a script would make them.
    async call(method, path, { token, body, headers = {} } = {}) {
      const h = { ...headers };
      if (token) h.Authorization = `Bearer ${token}`;
      if (body !== undefined) h['Content-Type'] = 'application/json';
      const res = await fetch(`${base}${path}`, { method, headers: h, body: body === undefined ? undefined : JSON.stringify(body) });
      const text = await res.text();
      let json = null;
      try {
        json = text ? JSON.parse(text) : null;
      } catch {
        json = text;
      }
      return { status: res.status, body: json };
    },

    // A statement on the stack's own database; its text answer.
    sql(statement) {
      return psql(dbUrl, statement);
    },

    accessToken(claims) {
      return mintToken(claims, secrets.JWT_SECRET);
    },

    async stop() {
      await browser.close().catch(() => {});
      if (child.exitCode === null) {
        const ended = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        let timer;
        await Promise.race([ended, new Promise((r) => (timer = setTimeout(r, 15_000)))]);
        clearTimeout(timer);
        if (child.exitCode === null) child.kill('SIGKILL');
      }
      try {
        psql(adminUrl, `DROP DATABASE IF EXISTS ${dbName} WITH (FORCE)`);
      } catch {
        // Left for the cluster's next wipe.
      }
    },
  };
  return stack;
}

// Puts a signed-in session into a page before its scripts run.
export async function seedSession(page, { access, refresh }) {
  await page.addInitScript(
    ([a, r]) => {
      if (sessionStorage.getItem('e2e-seeded')) return;
      sessionStorage.setItem('e2e-seeded', '1');
      localStorage.setItem('brindlecot_token', a);
      if (r) localStorage.setItem('brindlecot_refresh_token', r);
    },
    [access, refresh || ''],
  );
}
