// The one writer of the page: render() draws every region from the state, and update() changes
// the state and renders it. Flash events arrive faster than a window can paint, so they ask for
// a render with the next frame instead (renderSoon).

import { dom } from './dom.js';
import { holdsPort, state } from './state.js';
import { stageLabel } from './stages.js';
import { TEXT } from './texts.js';

const PILL_LOOKS = {
  idle: { background: '#e4eaee', color: '#22303d' },
  busy: { background: '#e2e9ed', color: '#1d2a35' },
  success: { background: 'rgba(31, 122, 65, 0.18)', color: '#1f7a41' },
  error: { background: 'rgba(184, 52, 42, 0.18)', color: '#b8342a' },
};

// For each control, when it is disabled. The factory-restore box never is.
const DISABLED_WHEN = {
  portSelect: (s) => s.scanning || s.busy || !holdsPort(s.ports),
  refreshPorts: (s) => s.scanning || s.busy,
  flashBtn: (s) => s.busy || s.port === '',
  browseFirmware: (s) => s.busy,
  clearFirmware: (s) => s.busy,
};

// What was drawn last of the regions that are rebuilt rather than set.
const drawn = { ports: null, log: null, logLines: 0 };

export function update(changes) {
  Object.assign(state, changes);
  render();
}

export function render() {
  cancelFrame();
  renderPorts();
  renderControls();
  renderStatus();
  renderBanner();
  renderHelps();
  renderModel();
  renderFirmware();
  renderProgress();
  renderStage();
  renderLog();
  setText(dom.logStatus, state.logStatus);
}

// Text is written only when it changed, so live regions do not announce the same text again.
function setText(element, text) {
  if (element && element.textContent !== text) element.textContent = text;
}

function renderPorts() {
  const list = state.ports;
  const select = dom.portSelect;
  if (select && list !== drawn.ports) {
    select.replaceChildren(
      ...list.entries.map(({ value, text }) => {
        const option = document.createElement('option');
        option.value = value;
        option.textContent = text;
        return option;
      }),
    );
  }
  drawn.ports = list;
  if (select && select.value !== state.port) select.value = state.port;
}

function renderControls() {
  for (const [control, disabledIn] of Object.entries(DISABLED_WHEN)) {
    if (dom[control]) dom[control].disabled = disabledIn(state);
  }
  if (dom.factoryRestore) dom.factoryRestore.checked = state.factoryRestore;
  dom.firmwareDrop?.classList.toggle('active', state.dropActive);
}

function renderStatus() {
  const pill = dom.statusPill;
  if (!pill) return;
  const look = state.status;
  const colours = PILL_LOOKS[look] ?? PILL_LOOKS.idle;
  setText(pill, TEXT.pill[look] ?? TEXT.pill.idle);
  pill.className = 'status-pill';
  pill.style.background = colours.background;
  pill.style.color = colours.color;
}

function renderBanner() {
  const banner = dom.resultBanner;
  if (!banner) return;
  const { kind, text } = state.banner;
  setText(banner, text);
  banner.classList.toggle('success', kind === 'success');
  banner.classList.toggle('error', kind === 'error');
}

function portHelp() {
  const { kind } = state.ports;
  if (kind === 'none' && state.portAdapters.length > 0) return TEXT.portHelp.portless(state.portAdapters[0]);
  return TEXT.portHelp[kind];
}

function renderHelps() {
  setText(dom.portHelp, portHelp());
  setText(dom.flashHelp, state.flashHelp);
  setText(dom.firmwareHelp, state.firmwarePath === '' ? TEXT.firmwareHelp.none : TEXT.firmwareHelp.chosen);
}

function renderModel() {
  const { shown, displayName, help } = state.model;
  if (dom.productField) dom.productField.hidden = !shown;
  setText(dom.productDisplay, shown ? displayName : TEXT.model.placeholder);
  setText(dom.productName, shown ? displayName : TEXT.model.deviceName);
  setText(dom.productHelp, help);
}

function renderFirmware() {
  const field = dom.firmwarePath;
  if (field && field.value !== state.firmwarePath) field.value = state.firmwarePath;
}

function renderProgress() {
  const clamped = Math.min(100, Math.max(0, Number(state.progress)));
  if (dom.progressBar) {
    dom.progressBar.style.width = `${clamped}%`;
    dom.progressBar.closest('[role="progressbar"]')?.setAttribute('aria-valuenow', String(clamped));
  }
  setText(dom.progressText, `${Math.round(clamped)}%`);
}

function renderStage() {
  const key = state.stage;
  setText(dom.stageText, key === '' ? TEXT.stageIdle : stageLabel(key));
  for (const item of dom.stepItems) item.classList.toggle('active', item.dataset.stage === key);
}

// The log is a column of blocks of at most this many lines. Appending to one long run of text
// laid the whole log out again on every paint; in blocks, only the new ones are, and a block
// out of sight is not laid out at all (it keeps the height of its lines, so the log scrolls
// to its true end).
const LOG_CHUNK_LINES = 200;

function logChunk(lines) {
  const chunk = document.createElement('span');
  chunk.className = 'log-chunk';
  chunk.style.setProperty('--lines', String(lines.length));
  chunk.textContent = `${lines.join('\n')}\n`;
  return chunk;
}

function renderLog() {
  const log = dom.logOutput;
  if (!log) return;
  if (state.log !== drawn.log) {
    log.replaceChildren();
    drawn.log = state.log;
    drawn.logLines = 0;
  }
  if (state.log.length === drawn.logLines) return;
  for (let at = drawn.logLines; at < state.log.length; at += LOG_CHUNK_LINES) {
    log.appendChild(logChunk(state.log.slice(at, Math.min(at + LOG_CHUNK_LINES, state.log.length))));
  }
  drawn.logLines = state.log.length;
  log.scrollTop = log.scrollHeight;
}

export function appendLog(line) {
  state.log.push(line);
  renderSoon();
}

// A render with the next frame: a layout per event made a long flash freeze the window. A
// hidden window gets no frames, so a timer renders in its stead.
const FRAME_FALLBACK_MS = 250;
const frame = { id: 0, timer: 0 };

export function renderSoon() {
  if (frame.id || frame.timer) return;
  if (typeof requestAnimationFrame === 'function') frame.id = requestAnimationFrame(render);
  frame.timer = setTimeout(render, FRAME_FALLBACK_MS);
}

function cancelFrame() {
  if (frame.id) cancelAnimationFrame(frame.id);
  if (frame.timer) clearTimeout(frame.timer);
  frame.id = 0;
  frame.timer = 0;
}
