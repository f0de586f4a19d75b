// Page storage end to end: a large inline screenshot moves to the screenshots folder rather than
// fill page storage, and a write page storage refuses is shown in the main window and tried again
// until it succeeds, the change kept meanwhile.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { run, startPinlo, waitFor } from './harness.mjs';

const STATE_KEY = 'pinlo-desktop-v2-state';
const MAIN = 'Pinlo';

const query = (app, source, args = []) => app.script('main', source, args);
const storedSessions = async (app) => JSON.parse(await query(app, `return localStorage.getItem(${JSON.stringify(STATE_KEY)});`)).sessions;

// A noisy PNG of about 150 kB, well above what stays inline.
async function noisyPng() {
  const { stdout } = await run('sh', ['-c', 'convert -size 220x220 xc: +noise Random png:- | base64 -w0']);
  return `data:image/png;base64,${stdout.trim()}`;
}

describe('page storage', () => {
  let app;
  let dataUrl;
  before(async () => {
    app = await startPinlo();
    dataUrl = await noisyPng();
    const stored = JSON.parse(await query(app, `return localStorage.getItem(${JSON.stringify(STATE_KEY)});`) ?? '{}');
    await app.reloadMainWith({
      [STATE_KEY]: {
        ...stored,
        authState: { authenticated: true, profileInitialized: true, name: 'Ada', email: 'ada@example.com', avatarInitials: 'A', company: '', role: '' },
        sessions: [{
          id: 'session_store', title: 'Storage', createdAt: new Date().toISOString(), submissionFlow: 'direct',
          captures: [{ id: 'capture_big', title: 'Big', preview: 'Big', timestamp: new Date().toISOString(), screenshotUrl: dataUrl,
            annotations: [{ id: 'ann_1', number: 1, kind: 'region', x: 1, y: 1, width: 20, height: 20, text: 'Big', tags: [] }] }],
        }],
      },
    });
  });
  after(async () => {
    await app?.stop({ keepLogsAs: 'storage' });
  });

  test('a large inline screenshot stored earlier moves to the screenshots folder', async () => {
    assert.ok(dataUrl.length > 100000, `${dataUrl.length}`);
    const moved = await waitFor(async () => {
      const shot = (await storedSessions(app))[0].captures[0].screenshotUrl;
      return shot.startsWith('/') ? shot : null;
    }, { what: 'the screenshot moved to a file' });
    assert.ok(moved.endsWith('/screenshots/capture_big.png'), moved);
    assert.equal((await readFile(moved)).toString('base64'), dataUrl.slice('data:image/png;base64,'.length));
    assert.ok((await query(app, `return localStorage.getItem(${JSON.stringify(STATE_KEY)}).length;`)) < 20000);
  });

  test('a refused write shows the warning, is tried again, and keeps the change', async () => {
    await app.call('show_session_window');
    await waitFor(async () => (await app.windowGeometry(MAIN)).mapped, { what: 'the main window' });
    await waitFor(() => query(app, 'return document.getElementById("session-title-input") !== null;'), { what: 'the session screen' });
    // Refreshing the list on a computer linked to no service says so.
    await app.click('main', '#view-all-sessions-btn');
    await waitFor(() => query(app, 'return document.getElementById("refresh-sessions-note")?.textContent ?? null;')
      .then((text) => text?.startsWith('This computer is not linked to a review service')), { what: 'the refresh outcome' });
    // Page storage filled up by something else, up to its quota.
    const filled = await query(app, `
      let n = 0;
      for (const size of [256 * 1024, 16 * 1024, 1024, 64, 1]) {
        const chunk = 'x'.repeat(size);
        try { for (; n < 2000; n++) localStorage.setItem('filler-' + n, chunk); } catch { continue; }
        return -1;
      }
      return n;`);
    assert.ok(filled > 0, `storage never filled (${filled})`);
    await app.click('main', '#session-title-input');
    await app.key('End');
    await app.xdotool('type', '--delay', '30', ' renamed');
    await waitFor(() => query(app, 'return !document.getElementById("page-storage-warning").hidden;'), { what: 'the storage warning' });
    const warning = await query(app, 'return document.getElementById("page-storage-warning").textContent;');
    assert.match(warning, /^Pinlo could not save your latest changes \(storage full\)\. .*Delete captures or sessions you no longer need/);
    await app.pageScreenshot('main', 'storage-write-failed');
    // Not stored. (The overlay page keeps its recent log lines in the same storage: one of them
    // replaced by a shorter one leaves room for a character or two of the title.)
    assert.notEqual((await storedSessions(app))[0].title, 'Storage renamed');

    // Space again: the next try stores the change and the warning goes.
    await query(app, 'for (const key of Object.keys(localStorage)) if (key.startsWith("filler-")) localStorage.removeItem(key);');
    await waitFor(() => query(app, 'return document.getElementById("page-storage-warning").hidden;'), { what: 'the warning gone', timeoutMs: 15000 });
    assert.equal((await storedSessions(app))[0].title, 'Storage renamed');
    await app.waitForLog(/workspace_storage_write_failed error=storage full/);
    await app.waitForLog(/workspace_storage_write_recovered/);
  });
});
