// The Debian package as a user gets it: built by `./pinlo package`, unpacked with dpkg-deb, its
// layout and metadata checked by the desktop tools and lintian, and the unpacked programs run
// under Xvfb with the icon theme pointed at the package's share folder.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { mkdtemp, readFile, realpath, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const releaseDir = path.join(repoRoot, 'build/release');
const deb = process.env.PINLO_DEB
  ?? path.join(releaseDir, readdirSync(releaseDir).find((name) => /^pinlo_.*\.deb$/.test(name)) ?? 'pinlo.deb');

const root = await mkdtemp(path.join(os.tmpdir(), 'pinlo-deb-'));
const usr = path.join(root, 'usr');
// The harness starts whatever PINLO_BINARY names; here, the unpacked launcher.
process.env.PINLO_BINARY = path.join(usr, 'bin/pinlo');
const { run, startPinlo, waitFor } = await import('../e2e/harness.mjs');

const APP_ID = 'com.relaynote.desktop';
const ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256, 512];

async function pngSize(file) {
  const bytes = await readFile(file);
  assert.equal(bytes.toString('latin1', 1, 4), 'PNG', file);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

before(async () => {
  await run('dpkg-deb', ['-x', deb, root]);
});

after(async () => {
  await rm(root, { recursive: true, force: true });
});

describe('the package', () => {
  test('lays out the programs, desktop entry, icon and metadata, and the tools accept them', async () => {
    for (const file of ['bin/pinlo', 'libexec/pinlo/pinlo', 'bin/pinlo-review', 'share/doc/pinlo/copyright',
      'share/doc/pinlo/changelog.gz', `share/icons/hicolor/scalable/apps/${APP_ID}.svg`]) {
      await readFile(path.join(usr, file)).catch(() => assert.fail(`usr/${file} is missing`));
    }
    for (const size of ICON_SIZES) {
      assert.deepEqual(await pngSize(path.join(usr, `share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png`)),
        [size, size]);
    }

    const entry = path.join(usr, `share/applications/${APP_ID}.desktop`);
    await run('desktop-file-validate', [entry]);
    const text = await readFile(entry, 'utf8');
    assert.match(text, /^Exec=\/usr\/bin\/pinlo %u$/m);
    assert.match(text, new RegExp(`^Icon=${APP_ID}$`, 'm'));
    assert.match(text, /^MimeType=x-scheme-handler\/pinlo;$/m);

    const metainfo = path.join(usr, `share/metainfo/${APP_ID}.metainfo.xml`);
    await run('appstreamcli', ['validate', '--no-net', '--pedantic', metainfo]);
    const { stdout: version } = await run('dpkg-deb', ['-f', deb, 'Version']);
    assert.match(await readFile(metainfo, 'utf8'), new RegExp(`<release version="${version.trim()}"`));

    // The review service's unit names the packaged program; tests/review checks the rest of it.
    const unit = await readFile(path.join(usr, 'lib/systemd/system/pinlo-review.service'), 'utf8');
    assert.match(unit, /^ExecStart=\/usr\/bin\/pinlo-review serve --data \/var\/lib\/pinlo-review$/m);
    await readFile(path.join(usr, 'share/doc/pinlo/examples/pinlo-review.environment'));
  });

  test('depends on the libraries its binaries link, and lintian finds no error', async () => {
    const { stdout: depends } = await run('dpkg-deb', ['-f', deb, 'Depends']);
    for (const library of ['libgtk-3-0', 'libwebkit2gtk-4.1-0', 'libsodium23', 'libpq5', 'xdg-utils', 'curl', 'libsecret-1-0']) {
      assert.match(depends, new RegExp(`(^|, )${library.replace(/\./g, '\\.')}( |,|$)`), depends);
    }
    const lintian = await run('lintian', ['--fail-on', 'error', '--tag-display-limit', '0', deb],
      { timeoutMs: 180000 }).catch((error) => assert.fail(`lintian:\n${error.stdout}${error.stderr}`));
    assert.doesNotMatch(lintian.stdout, /^E: /m);
  });
});

describe('the unpacked programs', () => {
  let app;
  before(async () => {
    app = await startPinlo({ extraEnv: { XDG_DATA_DIRS: `${path.join(usr, 'share')}:/usr/share` } });
  });
  after(async () => {
    await app?.stop({ keepLogsAs: 'package' });
  });

  test('the launcher runs the capture smoke mode', async () => {
    const { stdout } = await run(process.env.PINLO_BINARY, [], { env: { ...app.env, PINLO_CAPTURE_SMOKE: '1' } });
    assert.match(stdout, /^pinlo_capture_smoke_ok bytes=\d+\n$/);
  });

  test('the application starts from libexec and its window carries the icon', async () => {
    const application = await realpath(path.join(usr, 'libexec/pinlo/pinlo'));
    await app.waitForLog(new RegExp(`permission\\.startup .* executable=${application.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} `));
    assert.equal(await app.call('show_home_window'), null);
    await waitFor(async () => (await app.mappedWindowTitles()).includes('Pinlo'), { what: 'the main window' });
    const { stdout } = await run('xprop', ['-name', 'Pinlo', '_NET_WM_ICON'], { env: app.env });
    // The icon comes from the package's hicolor folder: GTK takes a 64-pixel size from there,
    // which the sizes compiled into the binary as a fallback do not have.
    assert.match(stdout, /Icon \(64 x 64\)/);
    // The window maps before its page paints: the picture waits for a painted frame of its page.
    await waitFor(() => app.script('main', 'return document.documentElement.dataset.pinloReady === "true";'), { what: 'the main page' });
    await app.drawn('main');
    await app.screenshot('package-main-window');
  });
});
