import { listen } from '../shared/bridge.js';
import { logWorkspace } from '../shared/page-log.js';

const status = document.getElementById('workspace-status');

for (const event of ['go-home', 'enter-session-mode', 'annotations-saved', 'pinlo-deep-link',
  'screen-capture-permission-needed', 'request-sessions']) {
  listen(event, ({ payload }) => {
    logWorkspace('workspace_event_received', { event, payloadType: typeof payload });
  });
}

status.textContent = 'No feedback sessions yet.';
document.documentElement.dataset.pinloReady = 'true';
logWorkspace('workspace_page_loaded', { page: 'main' });
