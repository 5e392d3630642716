// The one writer of the page: render() draws every region from the state, and update() changes
// the state and renders it. Flash events arrive faster than a window can paint, so they ask for
// a render with the next frame instead (renderSoon).

import { dom } from './dom.js';
import { bundleReady, OTHER_PORT, portConnected, portGone, state } from './state.js';
import { shown } from './shown.js';
import { stageActivity, stageImage, stageLabel } from './stages.js';
import { TEXT } from './texts.js';
import { boardLines } from './board_card.js';

const PILL_LOOKS = {
  idle: { background: '#e4eaee', color: '#22303d' },
  busy: { background: '#e2e9ed', color: '#1d2a35' },
  success: { background: 'rgba(31, 122, 65, 0.18)', color: '#1f7a41' },
  error: { background: 'rgba(184, 52, 42, 0.18)', color: '#b8342a' },
};

// For each control, when it is disabled.
const DISABLED_WHEN = {
  // A flash keeps what it was started with: the box must not say otherwise meanwhile.
  factoryRestore: (s) => s.busy,
  cancelFlash: (s) => !s.busy || s.cancelling,
  // Reading resets the board: never while it is being flashed or already read, nor without a port.
  readBoard: (s) => s.busy || s.board?.reading === true || !portConnected(s) || s.otherPortOpen,
  // Open with no port listed too: "Other port…" is always there.
  portSelect: (s) => s.scanning || s.busy,
  refreshPorts: (s) => s.scanning || s.busy,
  // A first start must not offer a flash that can only be refused, nor a gone board or a
  // bundle that cannot be read a flash; nor a port other than the list shows, while one is
  // being typed in.
  flashBtn: (s) => s.busy || !portConnected(s) || !bundleReady(s) || s.otherPortOpen,
  useOtherPort: (s) => s.busy,
  flashAnother: (s) => s.busy,
  browseFirmware: (s) => s.busy,
  clearFirmware: (s) => s.busy,
};

// What was drawn last of the regions that are rebuilt rather than set.
const drawn = { ports: null, gone: '', otherPorts: null, status: null, statusText: '', log: null, logLines: 0 };

export function update(changes) {
  Object.assign(state, changes);
  render();
}

export function render() {
  cancelFrame();
  renderPorts();
  renderOtherPort();
  renderControls();
  renderStatus();
  renderBanner();
  renderHelps();
  renderModel();
  renderFirmware();
  renderProgress();
  renderStage();
  renderSteps();
  renderFinish();
  renderUnfinished();
  renderBoard();
  renderPlatform();
  renderLog();
  setText(dom.logStatus, state.logStatus);
}

// Text is written only when it changed, so live regions do not announce the same text again.
function setText(element, text) {
  if (element && element.textContent !== text) element.textContent = text;
}

// A chosen port that is gone heads the list, so the user sees it is still the one chosen; it
// takes the place of a placeholder. Ports typed in follow the listed ones, and the entry that
// opens the field for another comes last.
function portOptions(gone) {
  const { entries } = state.ports;
  const listed = gone === '' ? entries : [{ value: state.port, text: gone }, ...entries.filter((entry) => entry.value !== '')];
  return [...listed, ...state.otherPorts, { value: OTHER_PORT, text: TEXT.otherPort.entry }];
}

function renderPorts() {
  const list = state.ports;
  const gone = portGone(state) ? TEXT.portGone(state.portText || shown(state.port)) : '';
  const select = dom.portSelect;
  if (select && (list !== drawn.ports || gone !== drawn.gone || state.otherPorts !== drawn.otherPorts)) {
    select.replaceChildren(
      ...portOptions(gone).map(({ value, text }) => {
        const option = document.createElement('option');
        option.value = value;
        option.textContent = text;
        return option;
      }),
    );
  }
  drawn.ports = list;
  drawn.gone = gone;
  drawn.otherPorts = state.otherPorts;
  const value = state.otherPortOpen ? OTHER_PORT : state.port;
  if (select && select.value !== value) select.value = value;
}

function renderOtherPort() {
  if (dom.otherPort) dom.otherPort.hidden = !state.otherPortOpen;
  if (dom.otherPortError) dom.otherPortError.hidden = state.otherPortError === '';
  setText(dom.otherPortError, state.otherPortError);
}

function renderControls() {
  for (const [control, disabledIn] of Object.entries(DISABLED_WHEN)) {
    if (dom[control]) dom[control].disabled = disabledIn(state);
  }
  if (dom.factoryRestore) dom.factoryRestore.checked = state.factoryRestore;
  // A bundle that erases everything anyway has nothing for the box to add.
  if (dom.factoryRestoreRow) dom.factoryRestoreRow.hidden = state.model.eraseFirst;
  if (dom.cancelFlash) dom.cancelFlash.hidden = !state.busy;
  setText(dom.cancelFlash, state.cancelling ? TEXT.cancel.cancelling : TEXT.cancel.button);
  dom.firmwareDrop?.classList.toggle('active', state.dropActive);
}

// Idle, the pill says what a flash still needs rather than "Ready".
function pillText(look) {
  if (look !== 'idle') return TEXT.pill[look] ?? TEXT.pill.idle;
  const board = portConnected(state);
  const bundle = bundleReady(state);
  if (!board && !bundle) return TEXT.pill.needsBoth;
  if (!board) return TEXT.pill.needsBoard;
  return bundle ? TEXT.pill.idle : TEXT.pill.needsBundle;
}

function renderStatus() {
  const pill = dom.statusPill;
  if (!pill) return;
  const look = state.status;
  const text = pillText(look);
  if (look === drawn.status && text === drawn.statusText) return;
  drawn.status = look;
  drawn.statusText = text;
  const colours = PILL_LOOKS[look] ?? PILL_LOOKS.idle;
  setText(pill, text);
  pill.className = 'status-pill';
  pill.style.background = colours.background;
  pill.style.color = colours.color;
}

// What the banner beside Flash Device says while nothing runs: what is missing, or ready.
function readiness() {
  if (portGone(state)) return TEXT.banner.portGone;
  if (!portConnected(state) && state.ports.kind === 'none') return TEXT.banner.noBoard;
  if (!portConnected(state) && state.ports.kind === 'failed') return TEXT.banner.scanFailed;
  if (portConnected(state) && state.firmwarePath === '') return TEXT.banner.noBundle;
  return TEXT.banner.ready;
}

function bannerShown() {
  const { kind, text } = state.banner;
  if (kind === 'ready') return { kind: 'idle', text: readiness() };
  if (kind === 'flashing') return { kind: 'idle', text: stageActivity(state.stage) ?? TEXT.banner.flashing };
  return { kind, text };
}

function renderBanner() {
  const banner = dom.resultBanner;
  if (!banner) return;
  const { kind, text } = bannerShown();
  setText(banner, text);
  banner.classList.toggle('success', kind === 'success');
  banner.classList.toggle('error', kind === 'error');
}

function portHelp() {
  const { kind } = state.ports;
  if (kind === 'none' && state.portAdapters.length > 0) return TEXT.portHelp.portless(state.portAdapters[0]);
  if (portGone(state)) return TEXT.portHelp.gone;
  return TEXT.portHelp[kind];
}

function canStartFlash() {
  return portConnected(state) && bundleReady(state);
}

function firmwareHelp() {
  if (state.bundleProblem !== '') return state.bundleProblem;
  if (state.firmwarePath === '') return TEXT.firmwareHelp.none;
  return state.model.productId === '' ? TEXT.firmwareHelp.reading : TEXT.firmwareHelp.chosen;
}

function renderHelps() {
  setText(dom.portHelp, portHelp());
  setText(dom.flashHelp, state.flashHelp ?? (canStartFlash() ? TEXT.flashHelp.start : TEXT.flashHelp.choose));
  setText(dom.firmwareHelp, firmwareHelp());
  dom.firmwareHelp?.classList.toggle('error', state.bundleProblem !== '');
}

function renderModel() {
  const { shown, displayName, productId, eraseFirst } = state.model;
  if (dom.productField) dom.productField.hidden = !shown;
  // Said before the flash, while the user can still choose another bundle.
  if (dom.eraseWarning) dom.eraseWarning.hidden = productId === '' || !(eraseFirst || state.factoryRestore);
  setText(dom.productDisplay, shown ? displayName : TEXT.model.placeholder);
  setText(dom.productName, shown ? displayName : TEXT.model.deviceName);
}

function renderFirmware() {
  const field = dom.firmwarePath;
  const path = shown(state.firmwarePath);
  if (field && field.value !== path) field.value = path;
}

function progressCaption() {
  if (state.progressScope === 'flash') return TEXT.progressScope.flash;
  if (state.progressScope === 'image') return TEXT.progressScope.image(stageImage(state.progressStage));
  return '';
}

function renderProgress() {
  const clamped = Math.min(100, Math.max(0, Number(state.progress)));
  const percent = `${Math.round(clamped)}%`;
  const caption = progressCaption();
  const bar = dom.progressBar;
  if (bar) {
    bar.style.width = `${clamped}%`;
    bar.classList.toggle('failed', state.failedStage !== '');
    const track = bar.closest('[role="progressbar"]');
    track?.setAttribute('aria-valuenow', String(clamped));
    if (caption) track?.setAttribute('aria-valuetext', `${percent} ${caption}`);
    else track?.removeAttribute('aria-valuetext');
  }
  setText(dom.progressText, percent);
  setText(dom.progressScope, caption);
  setText(dom.progressEta, state.busy && state.timeLeft !== null ? TEXT.timeLeft(state.timeLeft) : '');
}

// The tool's last line of a failed run carries the stage "error"; a failure is told as such.
function stageCaption() {
  if (state.cancelled) return TEXT.stageCancelled;
  if (state.failedStage !== '' || state.stage === 'error') return TEXT.stageFailed;
  return state.stage === '' ? TEXT.stageIdle : stageLabel(state.stage);
}

function renderStage() {
  setText(dom.stageText, stageCaption());
}

// The stage in progress is highlighted, those the flash went through are marked done, and the
// one where it failed is marked so.
function renderSteps() {
  for (const item of dom.stepItems) {
    const key = item.dataset.stage;
    const active = key === state.stage;
    const failed = key === state.failedStage;
    item.classList.toggle('active', active);
    item.classList.toggle('failed', failed);
    item.classList.toggle('done', !active && !failed && state.stagesSeen.includes(key));
  }
}

function finishFacts(finish) {
  const facts = [];
  if (finish.chip) facts.push(TEXT.finish.chip(finish.chip));
  if (finish.mac) facts.push(TEXT.finish.mac(finish.mac));
  if (finish.durationSeconds !== null) facts.push(TEXT.finish.took(finish.durationSeconds));
  return facts.join(' · ');
}

function renderFinish() {
  const { finish } = state;
  if (dom.finish) dom.finish.hidden = finish === null;
  if (finish === null) return;
  setText(dom.finishNext, finish.resetByHand ? TEXT.finish.resetByHand : TEXT.finish.unplug);
  const facts = finishFacts(finish);
  setText(dom.finishFacts, facts);
  if (dom.finishFacts) dom.finishFacts.hidden = facts === '';
}

function renderUnfinished() {
  const ports = state.unfinished.map((left) => shown(left.port));
  if (dom.unfinishedNotice) dom.unfinishedNotice.hidden = ports.length === 0;
  if (dom.connectHint) dom.connectHint.hidden = ports.length !== 0;
  setText(dom.unfinishedNotice, ports.length === 0 ? '' : TEXT.unfinished(ports));
}

// The card says what is on the board now; after a flash it says what was there before too.
function renderBoard() {
  const { board } = state;
  const told = boardLines(board);
  if (dom.boardCard) dom.boardCard.hidden = told === null;
  if (told === null) return;
  setText(dom.boardChip, told.chip);
  setText(dom.boardFirmware, told.firmware);
  for (const [element, text] of [
    [dom.boardCompare, told.compare],
    [dom.boardInstalled, told.installed],
  ]) {
    setText(element, text);
    if (element) element.hidden = text === '';
  }
  dom.boardFirmware?.classList.toggle('error', board?.error !== undefined);
}

function renderPlatform() {
  if (state.platform !== '') setText(dom.platform, TEXT.platform(state.platform));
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

// When a flash starts, its progress comes into view below the fold; the focus stays where it was.
export function revealProgress() {
  const section = dom.progressSection;
  if (!section || typeof section.scrollIntoView !== 'function') return;
  const still = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches === true;
  section.scrollIntoView({ behavior: still ? 'auto' : 'smooth', block: 'start' });
}

// Flash Device is disabled while a flash runs, and a webview may then take the focus from it;
// a keyboard user finds it there again once the flash has answered.
export function focusedControl() {
  return document.activeElement;
}

export function refocus(control) {
  const lost = !document.activeElement || document.activeElement === document.body;
  if (control && control !== document.body && lost && !control.disabled) control.focus({ preventScroll: true });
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
