import { invoke, listen } from '../shared/bridge.js';
import { logWorkspace } from '../shared/page-log.js';
import { DATA_FOLDER_UNUSABLE_LEAD, NO_SESSIONS_YET, SHORTCUT_UNAVAILABLE } from '../shared/texts.js';

const status = document.getElementById('workspace-status');

for (const event of ['go-home', 'enter-session-mode', 'annotations-saved', 'pinlo-deep-link',
  'screen-capture-permission-needed', 'request-sessions']) {
  listen(event, ({ payload }) => {
    logWorkspace('workspace_event_received', { event, payloadType: typeof payload });
  });
}

status.textContent = NO_SESSIONS_YET;

// An unusable data folder keeps nothing (log, screenshots, sessions): say so once, plainly.
invoke('get_session_log_status').then((log) => {
  if (log?.available !== false) return;
  const warning = document.getElementById('storage-warning');
  warning.textContent = `${DATA_FOLDER_UNUSABLE_LEAD} ${log.reason}`;
  warning.hidden = false;
  console.warn('[Pinlo] data folder unusable', log.reason);
}, (error) => console.warn('[Pinlo] session log status unavailable', error));
// A shortcut another application holds: the tray menu is the way in.
invoke('get_global_shortcut_status').then((shortcut) => {
  if (shortcut?.available !== false) return;
  const warning = document.getElementById('shortcut-warning');
  warning.textContent = SHORTCUT_UNAVAILABLE;
  warning.hidden = false;
}, (error) => console.warn('[Pinlo] shortcut status unavailable', error));
document.documentElement.dataset.pinloReady = 'true';
logWorkspace('workspace_page_loaded', { page: 'main' });
