// Every call of the review service against the real binary, on SQLite and on PostgreSQL.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  ReviewService, Browser, startPostgres, linkDesktop, scratchFolder, removeFolder, sleep,
  sessionPayload, pngDataUrl, PNG_BYTES, JPEG_BYTES,
} from './harness.mjs';

const MAX_SYNC_BYTES = 1 << 20;

for (const backend of ['sqlite', 'postgres']) {
  describe(`review service on ${backend}`, () => {
    let postgres;
    let folder;
    let service;
    let storage;
    let ann; // a browser signed in as a reviewer of Acme
    let annToken;
    let otherToken; // a desktop linked to another organisation

    before(async () => {
      folder = await scratchFolder(backend);
      if (backend === 'postgres') postgres = await startPostgres();
      storage = postgres ? { database: postgres.url } : { dataDir: folder };
      service = new ReviewService({ ...storage, extraArgs: ['--max-sync-bytes', String(MAX_SYNC_BYTES)] });
      await service.addUser('ann@acme.test', 'Acme', 'ann-password', 'Ann <b>Reviewer</b>');
      await service.addUser('bob@acme.test', 'Acme', 'bob-password', 'Bob');
      await service.addUser('eve@other.test', 'Other', 'eve-password', 'Eve');
      await service.start();
      ann = new Browser(service);
      await ann.signIn('ann@acme.test', 'ann-password');
      annToken = await linkDesktop(service, ann);
      const eve = new Browser(service);
      await eve.signIn('eve@other.test', 'eve-password');
      otherToken = await linkDesktop(service, eve);
    });

    after(async () => {
      await service?.stop();
      await postgres?.stop();
      await removeFolder(folder);
    });

    it('answers the health probe the desktop looks for', async () => {
      const answer = await service.call('GET', '/health');
      assert.equal(answer.status, 200);
      assert.deepEqual(answer.body, { ok: true, service: 'Pinlo API', database: 'reachable' });
      assert.equal(answer.headers.get('cache-control'), 'no-store');
    });

    it('refuses a second user with the same e-mail and a short password', async () => {
      await assert.rejects(service.addUser('ann@acme.test', 'Acme', 'another-password'), /already exists/);
      await assert.rejects(service.addUser('new@acme.test', 'Acme', 'short'), /at least 8/);
    });

    it('signs in only with the right password and a form token', async () => {
      const browser = new Browser(service);
      const page = await browser.request('GET', '/onboarding');
      const csrf = Browser.csrf(page.html);
      const wrong = await browser.request('POST', '/login', { csrf, email: 'ann@acme.test', password: 'nope-nope' });
      assert.equal(wrong.status, 401);
      assert.match(wrong.html, /E-mail or password is wrong/);
      const forged = await new Browser(service).request('POST', '/login',
        { csrf, email: 'ann@acme.test', password: 'ann-password' });
      assert.equal(forged.status, 403);
      const cookie = (await browser.signIn('ann@acme.test', 'ann-password')).headers.getSetCookie()[0];
      assert.match(cookie, /HttpOnly/);
      assert.match(cookie, /SameSite=Lax/);
      // After signing in, the browser goes on only to a page of this site.
      for (const [next, expected] of [['//evil.example/x', '/onboarding'], ['https://evil.example', '/onboarding'],
        ['/feed?scope=public', '/feed?scope=public']]) {
        const visitor = new Browser(service);
        const form = await visitor.request('GET', '/onboarding');
        const answer = await visitor.request('POST', '/login',
          { csrf: Browser.csrf(form.html), email: 'ann@acme.test', password: 'ann-password', next });
        assert.equal(answer.location, expected);
      }
    });

    it('links a desktop with a one-time link code and names the user and organisation', async () => {
      const link = await ann.makeLink();
      assert.equal(link.protocol, 'pinlo:');
      assert.equal(link.searchParams.get('api'), service.api);
      assert.equal(link.searchParams.get('app'), service.base);
      const code = link.searchParams.get('code');
      assert.ok(Buffer.from(code, 'base64url').length === 32);
      const body = { code, desktopDeviceId: 'device-2', desktopDeviceName: 'Pinlo desktop app' };
      const first = await service.call('POST', '/phase2/desktop-link/redeem', { body });
      assert.equal(first.status, 200);
      const { data } = first.body;
      assert.match(data.desktopLinkToken, /^[A-Za-z0-9_-]{43}$/);
      assert.deepEqual(data.user, { id: data.user.id, email: 'ann@acme.test', name: 'Ann <b>Reviewer</b>', profileRole: 'Reviewer' });
      assert.equal(data.organization.name, 'Acme');
      const list = await service.call('GET', '/feedback-sessions', { token: data.desktopLinkToken });
      assert.equal(list.status, 200);

      const again = await service.call('POST', '/phase2/desktop-link/redeem', { body });
      assert.equal(again.status, 400);
      assert.match(again.body.error, /already used/);
      const unknown = await service.call('POST', '/phase2/desktop-link/redeem', { body: { ...body, code: 'x'.repeat(43) } });
      assert.equal(unknown.status, 400);
      assert.match(unknown.body.error, /not valid/);
    });

    it('refuses a link code after it expired', async () => {
      await service.stop();
      const short = new ReviewService({ ...storage, extraArgs: ['--link-code-ttl-ms', '50'] });
      await short.start();
      try {
        const browser = new Browser(short);
        await browser.signIn('bob@acme.test', 'bob-password');
        const link = await browser.makeLink();
        await sleep(120);
        const answer = await short.call('POST', '/phase2/desktop-link/redeem',
          { body: { code: link.searchParams.get('code'), desktopDeviceId: 'd' } });
        assert.equal(answer.status, 400);
        assert.match(answer.body.error, /expired/);
      } finally {
        await short.stop();
        await service.start();
      }
    });

    it('a relink of the same device ends the old token', async () => {
      const browser = new Browser(service);
      await browser.signIn('bob@acme.test', 'bob-password');
      const first = await linkDesktop(service, browser, 'bob-laptop');
      const second = await linkDesktop(service, browser, 'bob-laptop');
      assert.equal((await service.call('GET', '/feedback-sessions', { token: first })).status, 401);
      assert.equal((await service.call('GET', '/feedback-sessions', { token: second })).status, 200);
    });

    it('answers 401 with an error text to every session call without a valid token', async () => {
      const calls = [
        ['GET', '/feedback-sessions'],
        ['DELETE', '/feedback-sessions/anything'],
        ['POST', '/phase2/desktop-sessions/sync', sessionPayload()],
        ['GET', '/phase2/desktop-submissions/sub_x'],
        ['POST', '/phase2/desktop-submissions/sub_x/status', { status: 'sent' }],
      ];
      for (const token of [undefined, 'not-a-token', `${annToken}x`]) {
        for (const [method, route, body] of calls) {
          const answer = await service.call(method, route, { token, body });
          assert.equal(answer.status, 401, `${method} ${route} with ${token}`);
          assert.equal(typeof answer.body.error, 'string');
        }
      }
    });

    it('refuses bodies that are not JSON objects with 400 and oversized ones with 413', async () => {
      for (const raw of ['[1]', '"text"', 'null', '42', '{"unclosed"', '']) {
        for (const [route, token] of [['/phase2/desktop-sessions/sync', annToken],
          ['/phase2/desktop-link/redeem', undefined],
          ['/phase2/desktop-submissions/sub_x/status', annToken]]) {
          const answer = await service.call('POST', route, { token, raw });
          assert.equal(answer.status, 400, `${route} ${raw}`);
          assert.equal(typeof answer.body.error, 'string');
        }
      }
      const big = await service.oversized('POST', '/phase2/desktop-sessions/sync', {
        token: annToken, body: sessionPayload({ about: 'x'.repeat(MAX_SYNC_BYTES) }),
      });
      assert.equal(big.status, 413);
      assert.equal(typeof big.body.error, 'string');
      const bigRedeem = await service.oversized('POST', '/phase2/desktop-link/redeem', { body: { code: 'x'.repeat(100000) } });
      assert.equal(bigRedeem.status, 413);
    });

    it('rejects sync payloads with wrong fields, naming the field', async () => {
      const cases = [
        [{ localSessionId: '' }, /localSessionId is required/],
        [{ submissionFlow: 'sideways' }, /submissionFlow/],
        [{ captures: {} }, /captures must be a list/],
        [{ captures: [{ id: 'c', annotations: [{ x: 'left' }] }] }, /captures\[0\]\.annotations\[0\]\.x must be a number/],
        [{ captures: [{ id: 'c', annotations: [{ regionText: 7 }] }] }, /annotations\[0\]\.regionText must be a string/],
        [{ captures: [{ id: 'c', annotations: [{ element: 'x'.repeat(1001) }] }] }, /annotations\[0\]\.element is longer than 1000/],
        [{ captures: [{ id: 'c', previewDataUrl: `data:image/png;base64,${JPEG_BYTES.toString('base64')}` }] }, /not the image type/],
        [{ captures: [{ id: 'c', previewDataUrl: 'data:image/gif;base64,R0lGODlh' }] }, /PNG or JPEG/],
        [{ captures: [{ id: 'c', previewDataUrl: 'data:image/png;base64,@@@' }] }, /Base64/],
      ];
      for (const [overrides, pattern] of cases) {
        const answer = await service.call('POST', '/phase2/desktop-sessions/sync',
          { token: annToken, body: sessionPayload(overrides) });
        assert.equal(answer.status, 400, JSON.stringify(overrides));
        assert.match(answer.body.error, pattern);
      }
    });

    it('syncs a session, lists it, and updates it in place on the next sync', async () => {
      const first = await service.call('POST', '/phase2/desktop-sessions/sync', { token: annToken, body: sessionPayload() });
      assert.equal(first.status, 200, first.text);
      const { session, nextAction } = first.body.data;
      assert.match(session.id, /^ws_/);
      assert.equal(nextAction, 'open_web_review');
      const second = await service.call('POST', '/phase2/desktop-sessions/sync', {
        token: annToken,
        body: sessionPayload({ title: 'Checkout layout v2', about: '', submissionFlow: 'public', githubRepo: undefined }),
      });
      assert.equal(second.body.data.session.id, session.id);
      const list = await service.call('GET', '/feedback-sessions', { token: annToken });
      const listed = list.body.data.filter((s) => s.id === session.id);
      assert.equal(listed.length, 1);
      assert.deepEqual(
        (({ title, about, projectFolder, githubRepo, submissionFlow, status }) =>
          ({ title, about, projectFolder, githubRepo, submissionFlow, status }))(listed[0]),
        { title: 'Checkout layout v2', about: '', projectFolder: '/home/me/shop', githubRepo: '', submissionFlow: 'public_feed', status: 'draft' });
      assert.ok(!Number.isNaN(Date.parse(listed[0].createdAt)));
      // A session the desktop took from the list keeps the service's id as its own.
      const adopted = await service.call('POST', '/phase2/desktop-sessions/sync', {
        token: annToken, body: sessionPayload({ localSessionId: session.id, title: 'Adopted' }),
      });
      assert.equal(adopted.body.data.session.id, session.id);
    });

    it('keeps screenshots by their bytes and serves them back; file paths stay text', async () => {
      const sync = await service.call('POST', '/phase2/desktop-sessions/sync', {
        token: annToken,
        body: sessionPayload({
          localSessionId: 'session_shots',
          captures: [
            { id: 'c1', title: 'inline', previewDataUrl: pngDataUrl(), annotations: [] },
            { id: 'c2', title: 'on disk', screenshotUrl: '/etc/passwd', annotations: [] },
          ],
        }),
      });
      const id = sync.body.data.session.id;
      const feed = await ann.request('GET', `/feed?source=desktop&sessionId=${id}&scope=organization`);
      const src = /<img[^>]+src="([^"]+)"/.exec(feed.html)[1];
      const image = await fetch(`${service.base}${src}`, { headers: { cookie: ann.cookieHeader() } });
      assert.equal(image.status, 200);
      assert.equal(image.headers.get('content-type'), 'image/png');
      assert.deepEqual(Buffer.from(await image.arrayBuffer()), PNG_BYTES);
      assert.equal((await fetch(`${service.base}${src}`)).status, 404, 'needs a sign-in');
      assert.match(feed.html, /Screenshot kept on the desktop: \/etc\/passwd/);
      assert.doesNotMatch(feed.html, /root:x:0/);
    });

    it("keeps each organisation's sessions to itself (404 across organisations)", async () => {
      const sync = await service.call('POST', '/phase2/desktop-sessions/sync',
        { token: annToken, body: sessionPayload({ localSessionId: 'session_private', title: 'Acme only' }) });
      const id = sync.body.data.session.id;
      const list = await service.call('GET', '/feedback-sessions', { token: otherToken });
      assert.ok(!list.body.data.some((s) => s.id === id));
      assert.equal((await service.call('DELETE', `/feedback-sessions/${id}`, { token: otherToken })).status, 404);
      // The same desktop id from another organisation makes a separate session.
      const theirs = await service.call('POST', '/phase2/desktop-sessions/sync',
        { token: otherToken, body: sessionPayload({ localSessionId: id, title: 'Other org' }) });
      assert.notEqual(theirs.body.data.session.id, id);
      const eve = new Browser(service);
      await eve.signIn('eve@other.test', 'eve-password');
      const page = await eve.request('GET', `/feed?sessionId=${id}&scope=organization`);
      assert.doesNotMatch(page.html, /Acme only/);
    });

    it('deletes by the service id or the desktop id, then answers 404', async () => {
      const sync = await service.call('POST', '/phase2/desktop-sessions/sync',
        { token: annToken, body: sessionPayload({ localSessionId: 'session_gone' }) });
      const id = sync.body.data.session.id;
      assert.equal((await service.call('DELETE', '/feedback-sessions/session_gone', { token: annToken })).status, 200);
      assert.equal((await service.call('DELETE', `/feedback-sessions/${encodeURIComponent(id)}`, { token: annToken })).status, 404);
      const list = await service.call('GET', '/feedback-sessions', { token: annToken });
      assert.ok(!list.body.data.some((s) => s.id === id));
    });

    it('turns accepted review notes into a submission the desktop loads and reports on', async () => {
      const sync = await service.call('POST', '/phase2/desktop-sessions/sync', {
        token: annToken,
        body: sessionPayload({ localSessionId: 'session_review', title: '<script>alert(1)</script>', providerTarget: 'codex' }),
      });
      const id = sync.body.data.session.id;
      const feedRoute = `/feed?source=desktop&sessionId=${id}&scope=organization`;
      let page = await ann.request('GET', feedRoute);
      assert.match(page.html, /&lt;script&gt;alert\(1\)&lt;\/script&gt;/);
      assert.doesNotMatch(page.html, /<script>alert/);
      const csrf = Browser.csrf(page.html);

      const forged = await ann.request('POST', '/feed/contributions', { csrf: 'wrong', sessionId: id, scope: 'organization', body: 'x' });
      assert.equal(forged.status, 403);
      for (const body of ['Make the button 44px tall', 'Not this one']) {
        const added = await ann.request('POST', '/feed/contributions', { csrf, sessionId: id, scope: 'organization', body });
        assert.equal(added.status, 303);
      }
      page = await ann.request('GET', feedRoute);
      const contributionId = /data-contribution-id="([^"]+)"/.exec(page.html)[1];
      const accepted = await ann.request('POST', '/feed/contributions/accept', { csrf, sessionId: id, scope: 'organization', contributionId });
      assert.equal(accepted.status, 303);

      const sent = await ann.request('POST', '/feed/submissions', { csrf, sessionId: id, scope: 'organization' });
      assert.equal(sent.status, 303);
      const submissionId = new URL(sent.location, service.base).searchParams.get('handoff');
      page = await ann.request('GET', sent.location);
      const handoff = new URL(/id="handoff-link" data-auto-open href="([^"]+)"/.exec(page.html)[1].replaceAll('&amp;', '&'));
      assert.equal(handoff.host, 'handoff');
      assert.equal(handoff.searchParams.get('submissionId'), submissionId);
      assert.equal(handoff.searchParams.get('api'), service.api);

      assert.equal((await service.call('GET', `/phase2/desktop-submissions/${submissionId}`, { token: otherToken })).status, 404);
      const loaded = await service.call('GET', `/phase2/desktop-submissions/${encodeURIComponent(submissionId)}`, { token: annToken });
      assert.equal(loaded.status, 200);
      const { data } = loaded.body;
      assert.equal(data.submission.id, submissionId);
      assert.equal(data.providerTarget, 'codex');
      assert.equal(data.submission.providerTarget, 'codex');
      assert.equal(data.projectFolder, '/home/me/shop');
      assert.deepEqual(data.session, { id: 'session_review', webSessionId: id, title: '<script>alert(1)</script>', projectFolder: '/home/me/shop' });
      assert.match(data.finalPrompt, /^# Pinlo review: <script>alert\(1\)<\/script>/);
      assert.match(data.finalPrompt, /Annotation 4 \(region\):\n {4}Note: Note 4\n\n/);
      assert.match(data.finalPrompt,
        /Annotation 5 \(region\):\n {4}Note: Note 5\n {4}Text in region: Pay now \/ Total \$48\.20\n {4}Element: push button "Pay now" in frame "Checkout - Shop" \(app: shop\)\n/);
      assert.match(data.finalPrompt, /Make the button 44px tall/);
      assert.doesNotMatch(data.finalPrompt, /Not this one/);

      for (const [body, status] of [[{ status: 'exploded' }, 400], [{}, 400]]) {
        assert.equal((await service.call('POST', `/phase2/desktop-submissions/${submissionId}/status`, { token: annToken, body })).status, status);
      }
      assert.equal((await service.call('POST', `/phase2/desktop-submissions/${submissionId}/status`,
        { token: otherToken, body: { status: 'sent' } })).status, 404);
      const failed = await service.call('POST', `/phase2/desktop-submissions/${submissionId}/status`,
        { token: annToken, body: { status: 'failed', providerResponse: 'Codex CLI is not connected <here>' } });
      assert.equal(failed.status, 200);
      page = await ann.request('GET', feedRoute);
      assert.match(page.html, /could not start it: Codex CLI is not connected &lt;here&gt;/);
      await service.call('POST', `/phase2/desktop-submissions/${submissionId}/status`, { token: annToken, body: { status: 'sent' } });
      page = await ann.request('GET', feedRoute);
      assert.match(page.html, /Started on the desktop/);
      const list = await service.call('GET', '/feedback-sessions', { token: annToken });
      assert.equal(list.body.data.find((s) => s.id === id).status, 'sent');
    });

    it('answers NUL and invalid UTF-8 in any field with 400 naming the field', async () => {
      const sync = (raw) => service.call('POST', '/phase2/desktop-sessions/sync', { token: annToken, raw });
      const withRawNote = (bytes) => {
        const [head, tail] = JSON.stringify(sessionPayload({
          captures: [{ id: 'c', note: 'MARK', annotations: [] }],
        })).split('MARK');
        return Buffer.concat([Buffer.from(head), Buffer.from(bytes), Buffer.from(tail)]);
      };
      const json = [
        ['title NUL', () => sync(JSON.stringify(sessionPayload({ title: 'a\u0000b' }))), /^title contains a NUL character\.$/],
        ['annotation NUL', () => sync(JSON.stringify(sessionPayload({
          captures: [{ id: 'c', annotations: [{ text: '\u0000' }] }] }))), /^captures\[0\]\.annotations\[0\]\.text contains a NUL/],
        ['raw 0xff', () => sync(withRawNote([0x61, 0xff])), /^captures\[0\]\.note is not valid UTF-8\.$/],
        ['overlong', () => sync(withRawNote([0xc0, 0xaf])), /^captures\[0\]\.note is not valid UTF-8\.$/],
        ['surrogate', () => sync(withRawNote([0xed, 0xa0, 0x80])), /^captures\[0\]\.note is not valid UTF-8\.$/],
        ['lone surrogate escape', () => sync(withRawNote(Buffer.from('\\ud800'))), /^captures\[0\]\.note is not valid UTF-8\.$/],
        ['redeem', () => service.call('POST', '/phase2/desktop-link/redeem', { body: { code: 'x\u0000' } }), /^code contains a NUL/],
        ['status', () => service.call('POST', '/phase2/desktop-submissions/sub_x/status',
          { token: annToken, body: { status: 'failed', providerResponse: '\u0000' } }), /^providerResponse contains a NUL/],
        ['path', () => service.call('DELETE', '/feedback-sessions/%FF', { token: annToken }), /^The address is not valid UTF-8\.$/],
      ];
      for (const [name, call, pattern] of json) {
        const answer = await call();
        assert.equal(answer.status, 400, `${name}: ${answer.text}`);
        assert.match(answer.body.error, pattern, name);
      }
      const page = await ann.request('GET', '/onboarding');
      const csrf = Browser.csrf(page.html);
      const form = async (route, fields) => {
        const body = Object.entries(fields).map(([k, v]) => `${k}=${v}`).join('&');
        const response = await fetch(`${service.base}${route}`, {
          method: 'POST', redirect: 'manual', body,
          headers: { cookie: ann.cookieHeader(), 'content-type': 'application/x-www-form-urlencoded' },
        });
        return { status: response.status, text: await response.text() };
      };
      const forms = [
        [() => form('/login', { csrf, email: 'ann%00@acme.test', password: 'x' }), /^The field email contains a NUL character\.$/],
        [() => form('/feed/contributions', { csrf, sessionId: 'x', body: 'caf%E9' }), /^The field body is not valid UTF-8\.$/],
        [() => form('/login', { 'e%FFmail': 'x' }), /^A field name is not valid UTF-8\.$/],
        [async () => { const r = await fetch(`${service.base}/feed?sessionId=%FF`); return { status: r.status, text: await r.text() }; },
          /^The query field sessionId is not valid UTF-8\.$/],
      ];
      for (const [call, pattern] of forms) {
        const answer = await call();
        assert.equal(answer.status, 400, answer.text);
        assert.match(answer.text, pattern);
      }
      // Valid text outside the ASCII range passes on both databases.
      const fine = await service.call('POST', '/phase2/desktop-sessions/sync',
        { token: annToken, body: sessionPayload({ localSessionId: 'session_text', title: 'Café ☕ 𝄞' }) });
      assert.equal(fine.status, 200);
      assert.equal(fine.body.data.session.title, 'Café ☕ 𝄞');
    });

    it('a sync keeps the captures it does not name, unless it lists them as removed', async () => {
      const shot = (n) => pngDataUrl(Buffer.concat([PNG_BYTES, Buffer.alloc(n, 1)]));
      const capture = (id, extra = {}) => ({ id, title: id, annotations: [], ...extra });
      const first = await service.call('POST', '/phase2/desktop-sessions/sync', {
        token: annToken,
        body: sessionPayload({ localSessionId: 'session_shared', captures: [
          capture('c1', { previewDataUrl: shot(1) }), capture('c2', { previewDataUrl: shot(2) })] }),
      });
      const id = first.body.data.session.id;
      const titles = async () => {
        const feed = await ann.request('GET', `/feed?sessionId=${id}&scope=organization`);
        const card = feed.html.slice(feed.html.indexOf(`id="session-${id}"`));
        const body = card.slice(0, card.indexOf('</article>'));
        return {
          captures: [...body.matchAll(/<h3>Capture \d+: ([^<]+)<\/h3>/g)].map((m) => m[1]),
          images: [...body.matchAll(/<img /g)].length,
        };
      };
      // Another desktop knows the session only from the list: it sends its own new capture.
      const cases = [
        [{ captures: [capture('c3')] }, ['c1', 'c2', 'c3'], 2],
        [{ captures: [capture('c2', { title: 'c2 edited' })] }, ['c1', 'c2 edited', 'c3'], 1],
        [{ captures: [], removedCaptureIds: ['c1', 'unknown'] }, ['c2 edited', 'c3'], 0],
        [{ captures: [capture('c3'), capture('c4'), capture('c2')] }, ['c3', 'c4', 'c2'], 0],
      ];
      for (const [overrides, captures, images] of cases) {
        const answer = await service.call('POST', '/phase2/desktop-sessions/sync',
          { token: annToken, body: sessionPayload({ localSessionId: id, ...overrides }) });
        assert.equal(answer.status, 200, answer.text);
        assert.deepEqual(await titles(), { captures, images }, JSON.stringify(overrides));
      }
      for (const removedCaptureIds of [{}, [1], ['x'.repeat(201)]]) {
        const answer = await service.call('POST', '/phase2/desktop-sessions/sync',
          { token: annToken, body: sessionPayload({ localSessionId: id, removedCaptureIds }) });
        assert.equal(answer.status, 400);
        assert.match(answer.body.error, /^removedCaptureIds/);
      }
    });

    it('logs one line per request with its route pattern, never a token or a body', async () => {
      await service.call('POST', '/phase2/desktop-sessions/sync', { token: annToken, body: sessionPayload() });
      await service.call('DELETE', '/feedback-sessions/secret_session_id', { token: annToken });
      await sleep(100);
      assert.match(service.output, /access POST \/api\/phase2\/desktop-sessions\/sync 200 \d+\.\d ms/);
      assert.match(service.output, /access DELETE \/api\/feedback-sessions\/:id 404 /);
      assert.ok(!service.output.includes(annToken));
      assert.ok(!service.output.includes('secret_session_id'));
      assert.ok(!service.output.includes('Pay button'));
    });

    it('manages accounts from the command line and the onboarding page', async () => {
      const run = (args, input) => service.command(args, input).then((r) => r.stdout, (e) => { throw e; });
      await service.addUser('cat@acme.test', 'Acme', 'cat-password', 'Cat');
      const cat = new Browser(service);
      await cat.signIn('cat@acme.test', 'cat-password');
      const laptop = await linkDesktop(service, cat, 'cat-laptop');
      const desk = await linkDesktop(service, cat, 'cat-desk');
      assert.match(await run(['links', 'cat@acme.test']), /^cat-laptop\tPinlo desktop app\tlinked \d{4}-.*\ncat-desk\t/);

      // unlink: the desktop's next call is a 401 with the text it shows.
      assert.match(await run(['unlink', 'cat@acme.test', 'cat-laptop']), /Unlinked cat-laptop/);
      const refused = await service.call('GET', '/feedback-sessions', { token: laptop });
      assert.equal(refused.status, 401);
      assert.equal(refused.body.error, 'This computer is not linked anymore. Use Link Pinlo desktop on the onboarding page to link it again.');
      await assert.rejects(service.command(['unlink', 'cat@acme.test', 'cat-laptop']), /no desktop cat-laptop/);

      // The onboarding page lists the desktop left and unlinks it.
      let page = await cat.request('GET', '/onboarding');
      assert.deepEqual([...page.html.matchAll(/data-device-id="([^"]+)"/g)].map((m) => m[1]), ['cat-desk']);
      const unlinked = await cat.request('POST', '/onboarding/unlink', { csrf: Browser.csrf(page.html), deviceId: 'cat-desk' });
      assert.equal(unlinked.status, 303);
      assert.equal((await service.call('GET', '/feedback-sessions', { token: desk })).status, 401);
      page = await cat.request('GET', '/onboarding');
      assert.match(page.html, /No desktop is linked to your account/);
      assert.equal((await cat.request('POST', '/onboarding/unlink', { csrf: Browser.csrf(page.html), deviceId: 'cat-desk' })).status, 404);

      // passwd: the new password works, the old one does not, browsers sign in again.
      await assert.rejects(service.command(['passwd', 'cat@acme.test'], 'short\n'), /at least 8/);
      assert.match(await run(['passwd', 'cat@acme.test'], 'cat-new-password\n'), /Changed the password/);
      assert.match((await cat.request('GET', '/onboarding')).html, /Sign in to Pinlo review/);
      assert.equal((await new Browser(service).trySignIn('cat@acme.test', 'cat-password')).status, 401);
      await cat.signIn('cat@acme.test', 'cat-new-password');
      const again = await linkDesktop(service, cat, 'cat-laptop');

      // remove-user: links and sign-ins end, the e-mail may be added again.
      assert.match(await run(['remove-user', 'cat@acme.test']), /revoked 1 linked desktop\n/);
      assert.equal((await service.call('GET', '/feedback-sessions', { token: again })).status, 401);
      assert.equal((await new Browser(service).trySignIn('cat@acme.test', 'cat-new-password')).status, 401);
      for (const args of [['remove-user', 'cat@acme.test'], ['links', 'cat@acme.test'], ['passwd', 'nobody@acme.test']]) {
        await assert.rejects(service.command(args, 'long-enough\n'), /there is no user/);
      }
      await service.addUser('cat@acme.test', 'Acme', 'cat-password-3', 'Cat');
      await new Browser(service).signIn('cat@acme.test', 'cat-password-3');
    });

    it('limits sign-in attempts per address, ignoring X-Forwarded-For from an untrusted peer', async () => {
      const strict = new ReviewService({ ...storage, extraArgs: ['--sign-in-attempts', '3'] });
      const peer = backend === 'sqlite' ? '127.0.0.2' : '127.0.0.3';
      await strict.start();
      try {
        const browser = new Browser(strict);
        const statuses = [];
        let last;
        for (let i = 0; i < 5; i++) {
          last = await browser.trySignIn('bob@acme.test', 'wrong-password',
            { forwardedFor: `203.0.113.${i}`, localAddress: peer });
          statuses.push(last.status);
        }
        assert.deepEqual(statuses, [401, 401, 401, 429, 429]);
        assert.ok(Number(last.headers.get('retry-after')) > 800);
        assert.match(last.html, /Too many sign-in attempts\. Try again in 15 minutes\./);
      } finally {
        await strict.stop();
      }
    });

    it('keeps everything across a restart', async () => {
      const before = await service.call('GET', '/feedback-sessions', { token: annToken });
      await service.stop();
      await service.start();
      const after = await service.call('GET', '/feedback-sessions', { token: annToken });
      assert.deepEqual(after.body.data, before.body.data);
      assert.equal((await ann.request('GET', '/onboarding')).html.includes('Link Pinlo desktop'), true);
    });

    it('a SIGKILL during syncs leaves each session whole: old or new, never a mix', async (t) => {
      const shot = pngDataUrl(Buffer.concat([PNG_BYTES, Buffer.alloc(150000, 7)]));
      const version = (tag, count) => sessionPayload({
        localSessionId: 'session_crash',
        title: `Crash ${tag}`,
        captures: Array.from({ length: count }, (_, i) => ({
          id: `c${i}`, title: `${tag}-${i}`, previewDataUrl: i === 0 ? shot : undefined,
          annotations: [{ id: `a${i}`, text: `${tag} note`, type: 'region', x: 1, y: 2, width: 3, height: 4 }],
        })),
      });
      const first = await service.call('POST', '/phase2/desktop-sessions/sync', { token: annToken, body: version('old', 2) });
      const id = first.body.data.session.id;
      // The kill lands as soon as one sync has been answered, while the others are under way.
      let firstAnswer;
      const answeredOnce = new Promise((resolve) => { firstAnswer = resolve; });
      const inFlight = [];
      for (let i = 0; i < 40; i++) {
        inFlight.push(service.call('POST', '/phase2/desktop-sessions/sync',
          { token: annToken, body: version(`new${i}`, 5) })
          .then((answer) => { if (answer.status === 200) firstAnswer(); return answer; }, () => null));
      }
      await answeredOnce;
      const killed = await service.stop('SIGKILL');
      assert.equal(killed.signal, 'SIGKILL');
      const answered = (await Promise.all(inFlight)).filter((r) => r?.status === 200).length;
      await service.start();
      const page = await ann.request('GET', `/feed?sessionId=${id}&scope=organization`);
      const card = page.html.slice(page.html.indexOf(`id="session-${id}"`));
      const title = /<h2 class="session-title">Crash ([^<]+)<\/h2>/.exec(card)[1];
      const captures = [...card.slice(0, card.indexOf('</article>')).matchAll(/<h3>Capture \d+: ([^<]+)<\/h3>/g)].map((m) => m[1]);
      const expected = title === 'old' ? 2 : 5;
      assert.deepEqual(captures, Array.from({ length: expected }, (_, i) => `${title}-${i}`),
        `title ${title}, ${answered} syncs answered before the kill`);
      if (answered > 0) assert.notEqual(title, 'old', 'an answered sync was lost');
      t.diagnostic(`${answered} of 40 syncs answered before the kill; the session holds version ${title}`);
      assert.match(card, /<img /);
    });
  });
}
