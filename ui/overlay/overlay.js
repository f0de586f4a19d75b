import { listen } from '../shared/bridge.js';
import { logOverlay } from '../shared/page-log.js';

listen('overlay-will-show', ({ payload }) => {
  logOverlay(`overlay.will_show skipPicker=${payload?.skipPicker ?? null}`);
});

document.documentElement.dataset.pinloReady = 'true';
logOverlay('overlay.page_loaded');
