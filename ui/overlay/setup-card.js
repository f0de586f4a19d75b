// The new-session card: the name, the description, a folder and a repository for a session
// created before its first pass.
import { invoke } from '../shared/bridge.js';
import { logOverlay } from '../shared/page-log.js';
import { escapeHtml, makeId } from '../shared/model.js';
import { OVERLAY_TEXTS as T } from '../shared/texts.js';
import { folderLine, withRowFirst } from '../shared/picker.js';
import {
  $, clearSessionChoice, errorText, requestSessions, setStatus, setStep, spinner, state, writePageCache,
} from './state.js';
import { pickerLoad } from './picker-card.js';
import { enterAnnotation, permissionGate } from './enter-annotation.js';

// ---- New-session card ----
export function renderSetupCard() {
  $('hud-setup').innerHTML = `
    <button id="setup-back" type="button" class="link">${escapeHtml(T.setupBack)}</button>
    <h2 class="hud-title">${escapeHtml(T.setupTitle)}</h2>
    <p class="hud-sub">${escapeHtml(T.setupSub)}</p>
    <div class="field">
      <label for="setup-name">${escapeHtml(T.setupNameLabel)}</label>
      <input id="setup-name" type="text" maxlength="60" placeholder="${escapeHtml(T.setupNamePlaceholder)}" value="${escapeHtml(state.name)}">
      <span class="help">${escapeHtml(T.setupNameHelp)}</span>
    </div>
    <div class="field">
      <label for="setup-about">${escapeHtml(T.setupAboutLabel)}</label>
      <textarea id="setup-about" maxlength="200" placeholder="${escapeHtml(T.setupAboutPlaceholder)}">${escapeHtml(state.about)}</textarea>
      <span id="setup-about-count">${escapeHtml(T.setupAboutCount(0))}</span>
      <span class="help">${escapeHtml(T.setupAboutHelp)}</span>
    </div>
    <div class="field">
      <label>${escapeHtml(T.setupFolderLabel)} <span class="muted">${escapeHtml(T.setupFolderMuted)}</span></label>
      <div><button id="setup-folder-btn" type="button" class="btn">${escapeHtml(state.localFolder ? T.setupFolderChange : T.setupFolderChoose)}</button></div>
      <span id="setup-folder-path" ${state.localFolder ? '' : 'hidden'} title="${escapeHtml(state.localFolder ?? '')}">${state.localFolder ? escapeHtml(folderLine(state.localFolder)) : ''}</span>
      <span class="help">${escapeHtml(T.setupFolderHelp)}</span>
    </div>
    <div class="field">
      <label for="setup-github">${escapeHtml(T.setupRepoLabel)} <span class="muted">${escapeHtml(T.setupRepoMuted)}</span></label>
      <input id="setup-github" type="text" placeholder="${escapeHtml(T.setupRepoPlaceholder)}" value="${escapeHtml(state.githubRepo)}">
      <span class="help">${escapeHtml(T.setupRepoHelp)}</span>
    </div>
    <div class="hud-actions">
      <button id="setup-start" type="button" class="btn primary" disabled>${escapeHtml(T.setupStart)}</button>
    </div>`;
  for (const id of ['setup-name', 'setup-about', 'setup-github']) $(id).addEventListener('input', refreshSetup);
  // Keys typed in the name and repo fields stay there; Enter in the name field submits.
  $('setup-name').addEventListener('keydown', (event) => {
    event.stopPropagation();
    if (event.key === 'Enter') {
      event.preventDefault();
      submitSetup();
    }
  });
  $('setup-github').addEventListener('keydown', (event) => event.stopPropagation());
  $('setup-back').addEventListener('click', () => {
    setStep('picking');
    pickerLoad();
    requestSessions();
  });
  $('setup-folder-btn').addEventListener('click', chooseFolder);
  $('setup-start').addEventListener('click', submitSetup);
}

export function refreshSetup() {
  state.name = $('setup-name').value.trim();
  state.about = $('setup-about').value.trim();
  state.githubRepo = $('setup-github').value.trim();
  $('setup-about-count').textContent = T.setupAboutCount(state.about.length);
  $('setup-start').disabled = state.setupSubmitting || !(state.name && state.about);
}

export function onPickerNew() {
  clearSessionChoice();
  renderSetupCard();
  refreshSetup();
  setStep('setup');
  setTimeout(() => $('setup-name')?.focus(), 50);
}

async function chooseFolder() {
  let picked = null;
  try {
    picked = await invoke('pick_folder');
  } catch (error) {
    logOverlay(`setup.folder.failed error=${errorText(error).slice(0, 200)}`);
  }
  if (!picked) return;
  state.localFolder = picked;
  const line = $('setup-folder-path');
  line.hidden = false;
  line.textContent = folderLine(picked);
  line.title = picked;
  $('setup-folder-btn').textContent = T.setupFolderChange;
}

// One submission at a time: Enter or a click while the session is being created does nothing.
async function submitSetup() {
  if (state.setupSubmitting) return;
  refreshSetup();
  if (!state.name || !state.about) {
    setStatus(T.setupMissing);
    $('setup-name').focus();
    return;
  }
  state.setupSubmitting = true;
  try {
    await createSetupSession();
  } finally {
    state.setupSubmitting = false;
    if (state.step === 'setup') refreshSetup();
  }
}

async function createSetupSession() {
  if (!(await permissionGate('new_session_setup'))) return;
  if (!state.targetSessionId) {
    if (!state.pendingNewSessionId) state.pendingNewSessionId = makeId('session');
    state.targetSessionId = state.pendingNewSessionId;
    const start = $('setup-start');
    start.disabled = true;
    start.innerHTML = spinner(T.spinnerSaving);
    const payload = {
      annotations: [],
      targetSessionId: state.targetSessionId,
      newSessionName: state.name,
      newSessionAbout: state.about,
      localFolder: state.localFolder,
      githubRepo: state.githubRepo,
      screenshotUrl: '',
    };
    try {
      await invoke('finish_annotations', { payload });
    } catch (error) {
      state.pendingNewSessionId = null;
      state.targetSessionId = null;
      start.textContent = T.setupStart;
      start.disabled = false;
      setStatus(T.setupSaveFailed(errorText(error)));
      return;
    }
    const row = { id: state.targetSessionId, title: state.name, createdAt: new Date().toISOString(), annotationCount: 0 };
    state.pickerList = withRowFirst(state.pickerList, row);
    writePageCache(state.pickerList);
    setStatus(T.setupCreated(state.name));
    start.textContent = T.setupStart;
    refreshSetup();
  }
  await enterAnnotation('new_session_prepared');
}
