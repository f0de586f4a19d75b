// The review service as operators run it: several instances on one PostgreSQL, clients that
// guess passwords or hold connections open, and the systemd unit.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { mkdtemp, readFile, writeFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {
  ReviewService, Browser, startPostgres, linkDesktop, scratchFolder, removeFolder, sleep, sessionPayload,
  residentMiB, freePort, run, repoRoot, reviewBinary,
} from './harness.mjs';

// Sends raw bytes and resolves with what came back once the service closes the connection.
function rawExchange(port, { head, trickle = null, timeoutMs = 15000 }) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let answer = '';
    const timer = setTimeout(() => { socket.destroy(); reject(new Error(`no close within ${timeoutMs} ms: ${answer}`)); }, timeoutMs);
    socket.on('data', (chunk) => { answer += chunk; });
    socket.on('error', () => {});
    socket.on('close', () => { clearTimeout(timer); resolve(answer); });
    socket.write(head);
    if (trickle) trickle(socket);
  });
}

describe('several instances on one PostgreSQL', () => {
  let postgres;
  let folder;
  const instances = [];

  before(async () => {
    postgres = await startPostgres();
    folder = await scratchFolder('scale');
    // The address is read from a file, as the password is kept out of the process list.
    const databaseFile = path.join(folder, 'database-url');
    await writeFile(databaseFile, `${postgres.url}\n`, { mode: 0o600 });
    for (let i = 0; i < 3; i++) {
      instances.push(new ReviewService({ databaseFile, extraArgs: ['--trust-proxy', '127.0.0.1', '--threads', '16'] }));
    }
    // Started at the same moment on a fresh database: each runs the migrations, in turn.
    await Promise.all(instances.map((instance) => instance.start()));
    await instances[0].addUser('ann@acme.test', 'Acme', 'ann-password', 'Ann');
  });

  after(async () => {
    await Promise.all(instances.map((instance) => instance.stop()));
    await postgres?.stop();
    await removeFolder(folder);
  });

  it('32 clients across three instances sync, list, send and report for 20 s: no 500, nothing lost', async (t) => {
    const browsers = instances.map((instance) => new Browser(instance));
    await Promise.all(browsers.map((browser) => browser.signIn('ann@acme.test', 'ann-password')));
    const tokens = await Promise.all(instances.map((instance, i) => linkDesktop(instance, browsers[i], `desk-${i}`)));
    const acknowledged = new Map(); // session id → title of the last acknowledged sync
    const failures = [];
    const counts = { sync: 0, list: 0, send: 0, status: 0 };
    const until = Date.now() + 20000;
    await Promise.all(Array.from({ length: 32 }, async (_, client) => {
      const at = client % 3;
      const service = instances[at];
      const token = tokens[at];
      // Pairs of clients share a session, so that syncs of one session meet on different instances.
      const local = `shared_${Math.floor(client / 2)}`;
      let round = 0;
      while (Date.now() < until) {
        round += 1;
        const title = `client ${client} round ${round}`;
        const synced = await service.call('POST', '/phase2/desktop-sessions/sync', {
          token,
          body: sessionPayload({ localSessionId: local, title, captures: [
            { id: `c${client}`, title, annotations: [{ id: 'a', text: title, type: 'pin', x: 1, y: 1 }] }] }),
        });
        counts.sync += 1;
        if (synced.status !== 200) { failures.push(`sync ${synced.status} ${synced.text}`); continue; }
        const id = synced.body.data.session.id;
        acknowledged.set(`${id}/c${client}`, title);
        const listed = await service.call('GET', '/feedback-sessions', { token });
        counts.list += 1;
        if (listed.status !== 200) failures.push(`list ${listed.status}`);
        if (round % 4 === 0) {
          const browser = browsers[at];
          const page = await browser.request('GET', `/feed?sessionId=${id}&scope=organization`);
          const sent = await browser.request('POST', '/feed/submissions',
            { csrf: Browser.csrf(page.html), sessionId: id, scope: 'organization' });
          counts.send += 1;
          if (sent.status !== 303) { failures.push(`send ${sent.status}`); continue; }
          const submission = new URL(sent.location, service.base).searchParams.get('handoff');
          const other = instances[(at + 1) % 3];
          const reported = await other.call('POST', `/phase2/desktop-submissions/${submission}/status`,
            { token: tokens[(at + 1) % 3], body: { status: 'sent' } });
          counts.status += 1;
          if (reported.status !== 200) failures.push(`status ${reported.status} ${reported.text}`);
        }
      }
    }));
    t.diagnostic(`requests: ${JSON.stringify(counts)}`);
    assert.deepEqual(failures, []);
    for (const instance of instances) assert.doesNotMatch(instance.output, /failed/);
    // Every instance shows the same feed, holding each client's last acknowledged capture.
    const feeds = await Promise.all(instances.map((_, i) =>
      browsers[i].request('GET', '/feed?scope=organization').then((page) => page.html.replace(/<header>.*<\/header>/s, '')
        .replace(/name="csrf" value="[^"]+"/g, ''))));
    assert.equal(feeds[1], feeds[0]);
    assert.equal(feeds[2], feeds[0]);
    for (const [key, title] of acknowledged) {
      const [id, capture] = key.split('/');
      const detail = await instances[0].call('GET', '/feedback-sessions', { token: tokens[0] });
      assert.ok(detail.body.data.some((s) => s.id === id), `${id} is listed`);
      const card = feeds[0].slice(feeds[0].indexOf(`id="session-${id}"`));
      assert.ok(card.slice(0, card.indexOf('</article>')).includes(`<li>${title}</li>`), `${capture}: ${title}`);
    }
  });

  it('200 wrong passwords from one address across the instances: the limit holds in total', async () => {
    // Half of them put made-up addresses in front: the proxy's own entry is the last.
    const answers = await Promise.all(Array.from({ length: 200 }, (_, i) =>
      new Browser(instances[i % 3]).trySignIn('ann@acme.test', `wrong-${i}`,
        { forwardedFor: i % 2 ? `10.${i}.0.1, 203.0.113.9` : '203.0.113.9, 127.0.0.1' })));
    const statuses = answers.map((a) => a.status);
    const count = (status) => statuses.filter((s) => s === status).length;
    // A check that found no free hashing turn (503) is not counted, and frees its place late.
    assert.ok(count(401) <= 10 && count(401) >= 5, JSON.stringify(statuses));
    assert.ok(count(429) >= 190 && count(401) + count(429) + count(503) === 200, JSON.stringify(statuses));
    assert.ok(answers.filter((a) => a.status === 429).every((a) => Number(a.headers.get('retry-after')) > 0));
    // The right password from another address still works, on every instance.
    for (const instance of instances) {
      const ok = await new Browser(instance).trySignIn('ann@acme.test', 'ann-password', { forwardedFor: '198.51.100.2' });
      assert.equal(ok.status, 303);
    }
  });

  it('100 sign-ins at once: every one is answered and memory stays bounded', async (t) => {
    const instance = instances[2];
    const before = residentMiB(instance.child.pid);
    const answers = await Promise.all(Array.from({ length: 100 }, (_, i) =>
      new Browser(instance).trySignIn('ann@acme.test', i % 2 ? 'ann-password' : 'wrong-password',
        { forwardedFor: `192.0.2.${i}` })));
    const after = residentMiB(instance.child.pid);
    const statuses = {};
    for (const { status } of answers) statuses[status] = (statuses[status] ?? 0) + 1;
    t.diagnostic(`answers ${JSON.stringify(statuses)}; resident ${before.now.toFixed(0)} MiB before, `
      + `peak ${after.peak.toFixed(0)} MiB, ${after.now.toFixed(0)} MiB after`);
    assert.ok(answers.every(({ status }) => [303, 401, 429, 503].includes(status)), JSON.stringify(statuses));
    assert.ok(statuses[303] > 0);
    // Two hashes at once at 64 MiB each, on top of what the instance held before.
    assert.ok(after.peak < before.peak + 2 * 64 + 64, `peak ${after.peak} MiB`);
  });

  it('answers the health probe with the database, and 503 once it is gone', async () => {
    const answer = await instances[0].call('GET', '/health');
    assert.deepEqual([answer.status, answer.body], [200, { ok: true, service: 'Pinlo API', database: 'reachable' }]);
    assert.ok(!(await readFile(`/proc/${instances[0].child.pid}/cmdline`, 'utf8')).includes('postgres://'));
    await postgres.stop();
    postgres = null;
    const down = await instances[0].call('GET', '/health');
    assert.deepEqual([down.status, down.body.ok, down.body.database], [503, false, 'unreachable']);
  });
});

describe('clients that send slowly or too much', () => {
  let folder;
  let service;
  let token;

  before(async () => {
    folder = await scratchFolder('slow');
    service = new ReviewService({ dataDir: folder, extraArgs: ['--header-timeout-ms', '3000', '--threads', '8'] });
    await service.addUser('ann@acme.test', 'Acme', 'ann-password');
    await service.start();
    const browser = new Browser(service);
    await browser.signIn('ann@acme.test', 'ann-password');
    token = await linkDesktop(service, browser);
  });

  after(async () => {
    await service?.stop();
    await removeFolder(folder);
  });

  it('refuses a 10 MiB body to /login, and a large unauthenticated sync, before reading it', async () => {
    const port = Number(new URL(service.base).port);
    for (const [route, extra] of [['/login', ''], ['/api/phase2/desktop-sessions/sync', 'Authorization: Bearer nope\r\n']]) {
      // Only the head is sent: the answer comes without the body.
      const answer = await rawExchange(port, {
        head: `POST ${route} HTTP/1.1\r\nHost: x\r\n${extra}Content-Type: application/json\r\nContent-Length: ${10 << 20}\r\n\r\n`,
        timeoutMs: 3000,
      });
      assert.match(answer, /^HTTP\/1\.1 413 /, route);
    }
    const chunked = await rawExchange(port, {
      head: 'POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n', timeoutMs: 3000,
    });
    assert.match(chunked, /^HTTP\/1\.1 411 /);
    const huge = await rawExchange(port, { head: `GET /feed HTTP/1.1\r\nHost: x\r\nX-Big: ${'a'.repeat(20000)}\r\n\r\n`, timeoutMs: 3000 });
    assert.match(huge, /^HTTP\/1\.1 431 /);
  });

  it('64 connections sending a header byte a second do not stop a sync, and are cut off in time', async () => {
    const port = Number(new URL(service.base).port);
    const started = Date.now();
    const slow = Array.from({ length: 64 }, () => rawExchange(port, {
      head: 'G',
      trickle: (socket) => {
        const timer = setInterval(() => { if (!socket.destroyed) socket.write('E'); }, 1000);
        socket.on('close', () => clearInterval(timer));
      },
    }));
    let firstCutOff = Infinity;
    slow.forEach((exchange) => exchange.then(() => { firstCutOff = Math.min(firstCutOff, Date.now()); }, () => {}));
    await sleep(500);
    const answer = await service.call('POST', '/phase2/desktop-sessions/sync', { token, body: sessionPayload() });
    const synced = Date.now();
    assert.equal(answer.status, 200);
    // Answered while all of them still held their connections, not once they were cut off.
    const answers = await Promise.all(slow);
    assert.ok(synced < firstCutOff, `the sync ended ${synced - firstCutOff} ms after the first cut-off`);
    const elapsed = Date.now() - started;
    // The head timeout is 3 s; a loaded machine may take a few more to close them all.
    assert.ok(elapsed >= 3000 && elapsed < 12000, `cut off after ${elapsed} ms`);
    // Each is answered 408 (unless a byte it sent as the service closed turned the close into a
    // reset that overtook the answer).
    assert.ok(answers.every((text) => text === '' || /^HTTP\/1\.1 408 /.test(text)), answers.join('|'));
    assert.ok(answers.filter((text) => text).length >= 32, answers.join('|'));
  });

  it('caps the connections one address holds', async () => {
    const capped = new ReviewService({ dataDir: folder, extraArgs: ['--max-connections-per-address', '4'] });
    await capped.start();
    const port = Number(new URL(capped.base).port);
    const held = [];
    try {
      for (let i = 0; i < 4; i++) {
        const socket = net.connect(port, '127.0.0.1');
        await new Promise((resolve) => socket.on('connect', resolve));
        held.push(socket);
      }
      await sleep(200);
      const refused = await rawExchange(port, { head: 'GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n', timeoutMs: 3000 });
      assert.match(refused, /^HTTP\/1\.1 503 /);
      held.pop().destroy();
      await sleep(300);
      assert.equal((await capped.call('GET', '/health')).status, 200);
    } finally {
      held.forEach((socket) => socket.destroy());
      await capped.stop();
    }
  });
});

describe('the systemd unit', () => {
  const unitFile = path.join(repoRoot, 'packaging/pinlo-review.service');

  it('passes systemd-analyze verify and starts the service the way it says', async () => {
    const scratch = await mkdtemp(path.join(os.tmpdir(), 'pinlo-review-unit-'));
    try {
      const unit = await readFile(unitFile, 'utf8');
      const value = (key) => [...unit.matchAll(new RegExp(`^${key}=(.*)$`, 'gm'))].map((m) => m[1]);
      const [execStart] = value('ExecStart');
      assert.match(execStart, /^\/usr\/bin\/pinlo-review serve --data \/var\/lib\/pinlo-review$/);
      assert.deepEqual(value('StateDirectory'), ['pinlo-review']);
      assert.deepEqual(value('EnvironmentFile'), ['-/etc/pinlo-review/environment']);
      assert.deepEqual(value('DynamicUser'), ['yes']);
      // Checked where the program really is.
      const local = path.join(scratch, 'pinlo-review.service');
      await writeFile(local, unit.replace('ExecStart=/usr/bin/pinlo-review', `ExecStart=${reviewBinary}`));
      const { stderr } = await run('systemd-analyze', ['verify', local]);
      assert.equal(stderr.trim(), '');

      // Its command, its state folder and an environment file as the operator writes it.
      const state = path.join(scratch, 'state');
      const port = await freePort();
      const environment = path.join(scratch, 'environment');
      await writeFile(environment, `# settings\nPINLO_REVIEW_PORT=${port}\nPINLO_REVIEW_LISTEN=127.0.0.1\n`);
      const env = { PATH: process.env.PATH };
      for (const line of (await readFile(environment, 'utf8')).split('\n')) {
        const match = /^([A-Z_]+)=(.*)$/.exec(line);
        if (match) env[match[1]] = match[2];
      }
      const args = execStart.split(' ').slice(1).map((arg) => (arg === '/var/lib/pinlo-review' ? state : arg));
      const { spawn } = await import('node:child_process');
      const child = spawn(reviewBinary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
      try {
        await new Promise((resolve, reject) => {
          child.stdout.on('data', (chunk) => { if (String(chunk).includes('listening')) resolve(); });
          child.on('exit', () => reject(new Error('the service ended')));
        });
        const health = await fetch(`http://127.0.0.1:${port}/api/health`);
        assert.equal(health.status, 200);
        const { stdout } = await run('stat', ['-c', '%a', state]);
        assert.equal(stdout.trim(), '700');
      } finally {
        child.kill('SIGTERM');
      }
    } finally {
      await rm(scratch, { recursive: true, force: true });
    }
  });
});
