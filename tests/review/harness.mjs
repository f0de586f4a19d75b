// Starts the real pinlo-review binary on a free loopback port, against SQLite in a temporary
// folder or against a PostgreSQL 15 cluster made here with initdb as an unprivileged user, and
// talks to it the way the desktop and a browser do.
import { spawn, execFile } from 'node:child_process';
import { mkdtemp, rm, chown, mkdir } from 'node:fs/promises';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const reviewBinary = process.env.PINLO_REVIEW_BINARY
  ?? path.join(repoRoot, 'build/dev/review/pinlo-review');

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function run(file, args, { input, env } = {}) {
  return new Promise((resolve, reject) => {
    const child = execFile(file, args, { env: env ?? process.env, timeout: 60000 }, (error, stdout, stderr) => {
      if (error) {
        error.message += `\n${stderr}`;
        reject(error);
      } else {
        resolve({ stdout, stderr });
      }
    });
    if (input !== undefined) child.stdin.end(input);
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function postgresBin() {
  const root = '/usr/lib/postgresql';
  const versions = existsSync(root) ? readdirSync(root).sort((a, b) => Number(b) - Number(a)) : [];
  const version = versions.includes('15') ? '15' : versions[0];
  if (!version) throw new Error('PostgreSQL is not installed (package postgresql)');
  return path.join(root, version, 'bin');
}

// A throw-away PostgreSQL cluster, without fsync unless durable (tests do not need it). As root,
// the server runs as "nobody", since PostgreSQL refuses to run as root; otherwise as this user.
export async function startPostgres({ durable = false } = {}) {
  const bin = postgresBin();
  const root = await mkdtemp(path.join(os.tmpdir(), 'pinlo-review-pg-'));
  const asRoot = process.getuid() === 0;
  const wrap = (file, args) => (asRoot ? ['runuser', ['-u', 'nobody', '--', file, ...args]] : [file, args]);
  if (asRoot) {
    const { stdout } = await run('id', ['-u', 'nobody']);
    const uid = Number(stdout.trim());
    await chown(root, uid, uid);
  }
  const data = path.join(root, 'data');
  await run(...wrap(path.join(bin, 'initdb'), ['-D', data, '-U', 'pinlo', '-A', 'trust', '-E', 'UTF8',
    '--no-sync', '--locale=C']));
  const port = await freePort();
  const pgCtl = path.join(bin, 'pg_ctl');
  const options = `-p ${port} -k ${root} -c listen_addresses=127.0.0.1 -c max_connections=60${durable ? '' : ' -c fsync=off'}`;
  await run(...wrap(pgCtl, ['-D', data, '-l', path.join(root, 'log'), '-o', options, '-w', '-t', '30', 'start']));
  return {
    url: `postgres://pinlo@127.0.0.1:${port}/postgres`,
    async stop() {
      await run(...wrap(pgCtl, ['-D', data, '-m', 'fast', '-w', 'stop']));
      await rm(root, { recursive: true, force: true });
    },
  };
}

export class ReviewService {
  // databaseFile: a file holding the postgres:// address, as an operator keeps its password.
  constructor({ database, databaseFile, dataDir, extraArgs = [] }) {
    this.database = database;
    this.databaseFile = databaseFile;
    this.dataDir = dataDir;
    this.extraArgs = extraArgs;
  }

  storageArgs() {
    if (this.databaseFile) return ['--database-file', this.databaseFile];
    return this.database ? ['--database', this.database] : ['--data', this.dataDir];
  }

  async addUser(email, org, password, name) {
    const args = ['add-user', email, '--org', org, ...this.storageArgs()];
    if (name) args.push('--name', name);
    return run(reviewBinary, args, { input: `${password}\n` });
  }

  // An administration command (passwd, remove-user, links, unlink) on this service's storage.
  async command(args, input) {
    return run(reviewBinary, [...args, ...this.storageArgs()], { input: input ?? '' });
  }

  async start() {
    this.output = '';
    this.child = spawn(reviewBinary, ['--port', '0', ...this.storageArgs(), ...this.extraArgs],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.child.stderr.on('data', (chunk) => { this.output += chunk; });
    const line = await new Promise((resolve, reject) => {
      let text = '';
      this.child.stdout.on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) resolve(text);
      });
      this.exited.then(() => reject(new Error(`pinlo-review exited:\n${this.output}`)));
    });
    const port = Number(/:(\d+) \(/.exec(line)[1]);
    this.base = `http://127.0.0.1:${port}`;
    this.api = `${this.base}/api`;
    return this;
  }

  async stop(signal = 'SIGTERM') {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill(signal);
    return this.exited;
  }

  // One desktop call; the answer's status and parsed body (null when not JSON).
  async call(method, route, { token, body, raw } = {}) {
    const headers = {};
    if (token) headers.authorization = `Bearer ${token}`;
    if (body !== undefined || raw !== undefined) headers['content-type'] = 'application/json';
    const response = await fetch(`${this.api}${route}`, {
      method,
      headers,
      body: raw ?? (body === undefined ? undefined : JSON.stringify(body)),
    });
    const text = await response.text();
    let json = null;
    try { json = JSON.parse(text); } catch { /* not JSON */ }
    return { status: response.status, body: json, text, headers: response.headers };
  }

  // A body over a limit is refused as soon as its headers are in, while it is still being sent.
  async oversized(method, route, { token, body }) {
    const data = Buffer.from(JSON.stringify(body));
    const headers = { 'content-type': 'application/json', 'content-length': data.length };
    if (token) headers.authorization = `Bearer ${token}`;
    const answer = await exchange(`${this.api}${route}`, { method, headers }, data);
    let json = null;
    try { json = JSON.parse(answer.text); } catch { /* not JSON */ }
    return { status: answer.status, body: json, text: answer.text };
  }
}

// One request on a connection of its own, its answer read as it comes. An upload the service cut
// short once it had answered is no failure (fetch sometimes drops such an answer).
function exchange(url, { method, headers, localAddress }, body) {
  return new Promise((resolve, reject) => {
    const request = http.request(url, { method, headers, localAddress, agent: false }, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { text += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, text, headers: response.headers }));
    });
    request.on('error', (error) => { if (!request.res) reject(error); });
    request.end(body);
  });
}

// A browser stand-in: a cookie jar, forms with their CSRF token, redirects by hand.
export class Browser {
  constructor(service) {
    this.service = service;
    this.cookies = new Map();
  }

  cookieHeader() {
    return [...this.cookies].map(([name, value]) => `${name}=${value}`).join('; ');
  }

  async request(method, route, form) {
    const response = await fetch(`${this.service.base}${route}`, {
      method,
      redirect: 'manual',
      headers: {
        cookie: this.cookieHeader(),
        ...(form ? { 'content-type': 'application/x-www-form-urlencoded' } : {}),
      },
      body: form ? new URLSearchParams(form).toString() : undefined,
    });
    for (const cookie of response.headers.getSetCookie()) {
      const [pair] = cookie.split(';');
      const at = pair.indexOf('=');
      this.cookies.set(pair.slice(0, at), pair.slice(at + 1));
    }
    const html = await response.text();
    return { status: response.status, html, location: response.headers.get('location'), headers: response.headers };
  }

  static csrf(html) {
    const found = [...html.matchAll(/name="csrf" value="([^"]+)"/g)];
    return found.length ? found[found.length - 1][1] : null;
  }

  async signIn(email, password) {
    const answer = await this.trySignIn(email, password);
    if (answer.status !== 303) throw new Error(`sign-in failed with ${answer.status}`);
    return answer;
  }

  // One sign-in attempt, optionally naming a client in X-Forwarded-For and connecting from
  // another loopback address (127.0.0.2 and up), so that its peer address is its own.
  async trySignIn(email, password, { forwardedFor, localAddress } = {}) {
    const page = await this.request('GET', '/onboarding');
    const form = { csrf: Browser.csrf(page.html), email, password, next: '/onboarding' };
    if (!forwardedFor && !localAddress) return this.request('POST', '/login', form);
    const body = new URLSearchParams(form).toString();
    const headers = {
      cookie: this.cookieHeader(),
      'content-type': 'application/x-www-form-urlencoded',
      'content-length': Buffer.byteLength(body),
    };
    if (forwardedFor) headers['x-forwarded-for'] = forwardedFor;
    const answer = await exchange(`${this.service.base}/login`, { method: 'POST', headers, localAddress }, body);
    return {
      status: answer.status, html: answer.text,
      headers: new Headers(Object.entries(answer.headers).map(([k, v]) => [k, String(v)])),
    };
  }

  // Presses "Link Pinlo desktop" and returns the pinlo: link the page opens.
  async makeLink() {
    const page = await this.request('GET', '/onboarding');
    const answer = await this.request('POST', '/onboarding/link-code', { csrf: Browser.csrf(page.html) });
    const href = /id="desktop-link" data-auto-open href="([^"]+)"/.exec(answer.html)[1].replaceAll('&amp;', '&');
    return new URL(href);
  }
}

// Resident memory of a process now and at its peak, in MiB.
export function residentMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+) kB`).exec(status)[1]) / 1024;
  return { now: field('VmRSS'), peak: field('VmHWM') };
}

export { freePort, run };

export async function linkDesktop(service, browser, deviceId = 'device-1') {
  const link = await browser.makeLink();
  const answer = await service.call('POST', '/phase2/desktop-link/redeem', {
    body: { code: link.searchParams.get('code'), desktopDeviceId: deviceId, desktopDeviceName: 'Pinlo desktop app' },
  });
  if (answer.status !== 200) throw new Error(`redeem failed: ${answer.text}`);
  return answer.body.data.desktopLinkToken;
}

export async function scratchFolder(name) {
  const folder = await mkdtemp(path.join(os.tmpdir(), `pinlo-review-${name}-`));
  await mkdir(folder, { recursive: true });
  return folder;
}

export const removeFolder = (folder) => rm(folder, { recursive: true, force: true });

// A tiny valid PNG (1 × 1, opaque) and a JPEG header, as data URLs and raw bytes.
export const PNG_BYTES = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
export const pngDataUrl = (bytes = PNG_BYTES) => `data:image/png;base64,${bytes.toString('base64')}`;
export const JPEG_BYTES = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 16, 0x4a, 0x46, 0x49, 0x46, 0, 1]);

export function sessionPayload(overrides = {}) {
  return {
    localSessionId: 'session_local_1',
    title: 'Checkout layout',
    about: 'Pay button hidden on small screens',
    projectFolder: '/home/me/shop',
    githubRepo: 'acme/shop',
    submissionFlow: 'team',
    providerTarget: 'claude',
    captures: [{
      id: 'cap_1',
      title: 'Pay button',
      note: 'Pay button · Too small',
      previewDataUrl: pngDataUrl(),
      timestampMs: 0,
      annotations: [1, 2, 3, 4, 5].map((n) => ({
        id: `ann_${n}`, text: `Note ${n}`, type: 'region', x: 10 * n, y: 20, width: 30, height: 40,
        // What the desktop read in the last region, and the element under it.
        ...(n === 5 ? { regionText: 'Pay now\n Total  $48.20', element: 'push button "Pay now" in frame "Checkout - Shop" (app: shop)' } : {}),
      })),
    }],
    ...overrides,
  };
}
