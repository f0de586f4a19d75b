// Starts the end-to-end harness's KWin desktop (KDE's portal), then runs the in-process capture
// bench there against spectacle. Arguments: the bench binary and the number of runs.
import { run, startPinlo } from '../tests/e2e/harness.mjs';

const [bench, runs = '10'] = process.argv.slice(2);
const app = await startPinlo({ wayland: { compositor: 'kwin', portal: true, screen: '1920x1080', background: '#336699' } });
try {
  // The first screenshot records the grant, as the first capture of a real run would.
  await app.call('request_screen_capture_permission');
  // Spectacle in the background: the whole desktop into a file, no notification.
  const { stdout } = await run(bench, [runs, app.env.XDG_RUNTIME_DIR, 'spectacle', '-b', '-n', '-f', '-o', 'FILE'],
    { env: app.env, timeoutMs: 600000 });
  process.stdout.write(stdout);
} finally {
  await app.stop();
}
