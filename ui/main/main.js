import { listen } from '../shared/bridge.js';
import { logWorkspace } from '../shared/page-log.js';
import { NO_SESSIONS_YET } from '../shared/texts.js';

const status = document.getElementById('workspace-status');

for (const event of ['go-home', 'enter-session-mode', 'annotations-saved', 'pinlo-deep-link',
  'screen-capture-permission-needed', 'request-sessions']) {
  listen(event, ({ payload }) => {
    logWorkspace('workspace_event_received', { event, payloadType: typeof payload });
  });
}

status.textContent = NO_SESSIONS_YET;
document.documentElement.dataset.pinloReady = 'true';
logWorkspace('workspace_page_loaded', { page: 'main' });
