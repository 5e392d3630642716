// The updater controller: the page's state, the one render that follows it, and the flows
// behind every control. It talks to the back end only through the host API.

import { host } from './host.js';
import { TEXT } from './texts.js';

const SCAN_TIME_LIMIT_MS = 4000;

const PILL_LOOKS = {
  idle: { background: '#e4eaee', color: '#22303d' },
  busy: { background: '#e2e9ed', color: '#1d2a35' },
  success: { background: 'rgba(31, 122, 65, 0.18)', color: '#1f7a41' },
  error: { background: 'rgba(184, 52, 42, 0.18)', color: '#b8342a' },
};

const FIRMWARE_DIALOG = {
  multiple: false,
  directory: false,
  filters: [{ name: TEXT.dialogFilter, extensions: ['zip'] }],
};

// --- state and render --------------------------------------------------------------------------

// What the port list holds: its kind ('waiting' before the first scan answers, 'none' and
// 'failed' with a placeholder entry, 'listed' with one entry per device) and its entries.
// A list is replaced whole, never changed in place, so render() rebuilds the element only for
// a new one.
function placeholderList(kind) {
  return { kind, entries: [{ value: '', text: TEXT.portPlaceholder[kind] }] };
}

function listedPorts(entries) {
  return { kind: 'listed', entries };
}

// Placeholders have the empty value, so a list of them holds no port.
function holdsPort(list) {
  return list.entries.some((entry) => entry.value !== '');
}

// Flows change the state through update(), which renders it at once: the port list, every
// control's disabled state and the status pill follow from the state alone. The texts that tell
// of one event (banner, helps, model, progress, stage, log) are written by the display
// operations further down.
const state = {
  productId: '', // of the model detected in the current bundle; '' when none is
  firmwarePath: '', // of the chosen bundle; '' when none is
  busy: false, // from the start of a flash until flash_device answers
  scanning: false, // from the start of a scan until a scan ends; overlapping scans share it
  ports: { kind: 'waiting', entries: [] }, // what the port list offers, see placeholderList()
  port: '', // the selected port: the value of the port list
  status: 'idle', // the pill's look: idle, busy, success or error
  rescanAfterFlash: false, // ports came or went during a flash: scan once it has answered
};

// For each control, when it is disabled. The factory-restore box never is.
const DISABLED_WHEN = {
  portSelect: (s) => s.scanning || s.busy || !holdsPort(s.ports),
  refreshPorts: (s) => s.scanning || s.busy,
  flashBtn: (s) => s.busy || s.port === '',
  browseFirmware: (s) => s.busy,
  clearFirmware: (s) => s.busy,
};

let dom = {};
let renderedPorts = null;

function update(changes) {
  Object.assign(state, changes);
  render();
}

function render() {
  if (state.ports !== renderedPorts) {
    renderPortList(state.ports);
    renderedPorts = state.ports;
  }
  if (dom.portSelect && dom.portSelect.value !== state.port) dom.portSelect.value = state.port;
  for (const [control, disabledIn] of Object.entries(DISABLED_WHEN)) {
    setDisabled(dom[control], disabledIn(state));
  }
  renderStatus(state.status);
}

function renderPortList(list) {
  const select = dom.portSelect;
  if (select) {
    select.replaceChildren();
    for (const { value, text } of list.entries) {
      const option = document.createElement('option');
      option.value = value;
      option.textContent = text;
      select.appendChild(option);
    }
  }
  // Until the first answer the page's own "waiting" help stands.
  if (list.kind !== 'waiting') setText(dom.portHelp, TEXT.portHelp[list.kind]);
}

function renderStatus(look) {
  const pill = dom.statusPill;
  if (!pill) return;
  const colours = PILL_LOOKS[look] ?? PILL_LOOKS.idle;
  pill.textContent = TEXT.pill[look] ?? TEXT.pill.idle;
  pill.className = 'status-pill';
  pill.style.background = colours.background;
  pill.style.color = colours.color;
}

function lookUpElements() {
  const byId = (id) => document.getElementById(id);
  const stepList = byId('step-list');
  return {
    portSelect: byId('port-select'),
    refreshPorts: byId('refresh-ports'),
    flashBtn: byId('flash-btn'),
    factoryRestore: byId('factory-restore'),
    productField: byId('product-field'),
    productDisplay: byId('product-display'),
    productName: byId('product-name'),
    productHelp: byId('product-help'),
    statusPill: byId('status-pill'),
    portHelp: byId('port-help'),
    flashHelp: byId('flash-help'),
    firmwarePath: byId('firmware-path'),
    browseFirmware: byId('browse-firmware'),
    clearFirmware: byId('clear-firmware'),
    firmwareDrop: byId('firmware-drop'),
    firmwareHelp: byId('firmware-help'),
    progressBar: byId('progress-bar'),
    progressText: byId('progress-text'),
    stageText: byId('stage-text'),
    resultBanner: byId('result-banner'),
    logOutput: byId('log-output'),
    copyLog: byId('copy-log'),
    saveLog: byId('save-log'),
    logStatus: byId('log-status'),
    version: document.querySelector('.footer-sub'),
    stepItems: stepList ? Array.from(stepList.querySelectorAll('li')) : [],
  };
}

// --- display operations ------------------------------------------------------------------------

function setText(element, text) {
  if (element) element.textContent = text;
}

function setDisabled(element, disabled) {
  if (element) element.disabled = disabled;
}

function errorMessageOr(err, fallback) {
  return err instanceof Error ? err.message : fallback;
}

function hasText(value) {
  return typeof value === 'string' && value !== '';
}

function setResult(kind, text) {
  const banner = dom.resultBanner;
  if (!banner) return;
  banner.textContent = text;
  banner.classList.remove('success', 'error');
  if (kind === 'success' || kind === 'error') banner.classList.add(kind);
}

function setProgress(value) {
  const clamped = Math.min(100, Math.max(0, Number(value)));
  if (dom.progressBar) {
    dom.progressBar.style.width = `${clamped}%`;
    dom.progressBar.closest('[role="progressbar"]')?.setAttribute('aria-valuenow', String(clamped));
  }
  setText(dom.progressText, `${Math.round(clamped)}%`);
}

function setStage(key) {
  setText(dom.stageText, TEXT.stage.get(key) ?? key);
  for (const item of dom.stepItems) {
    item.classList.toggle('active', item.dataset.stage === key);
  }
}

// The log and the flash's progress are painted at most once per frame: a layout per line made
// a long flash freeze the window. Lines wait here in order; of progress and stage only the
// latest counts. A hidden window gets no frames, so a timer paints in its stead.
const PAINT_FALLBACK_MS = 250;
const paint = { lines: [], progress: null, stage: null, frame: 0, timer: 0 };

function schedulePaint() {
  if (paint.frame || paint.timer) return;
  if (typeof requestAnimationFrame === 'function') paint.frame = requestAnimationFrame(paintNow);
  paint.timer = setTimeout(paintNow, PAINT_FALLBACK_MS);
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

function paintNow() {
  if (paint.frame) cancelAnimationFrame(paint.frame);
  if (paint.timer) clearTimeout(paint.timer);
  paint.frame = 0;
  paint.timer = 0;
  const log = dom.logOutput;
  if (log && paint.lines.length > 0) {
    for (let at = 0; at < paint.lines.length; at += LOG_CHUNK_LINES) {
      log.appendChild(logChunk(paint.lines.slice(at, at + LOG_CHUNK_LINES)));
    }
    log.scrollTop = log.scrollHeight;
  }
  paint.lines = [];
  if (paint.progress !== null) setProgress(paint.progress);
  if (paint.stage !== null) setStage(paint.stage);
  paint.progress = null;
  paint.stage = null;
}

function appendLog(line) {
  paint.lines.push(line);
  schedulePaint();
}

function clearLog() {
  paint.lines = [];
  paint.progress = null;
  paint.stage = null;
  setText(dom.logOutput, '');
}

// The lines as the log shows them once every waiting one is painted.
function logLines() {
  paintNow();
  return (dom.logOutput?.textContent ?? '').split('\n').slice(0, -1);
}

function showModel(displayName, productId) {
  report.productName = displayName;
  if (dom.productField) dom.productField.hidden = false;
  setText(dom.productDisplay, displayName);
  setText(dom.productName, displayName);
  setText(dom.productHelp, TEXT.model.detected(displayName));
  update({ productId });
}

function resetModel(helpText) {
  if (dom.productField) dom.productField.hidden = true;
  setText(dom.productDisplay, TEXT.model.placeholder);
  setText(dom.productName, TEXT.model.deviceName);
  setText(dom.productHelp, helpText);
  update({ productId: '' });
}

// --- port refresh ------------------------------------------------------------------------------

function withTimeLimit(pending, limitMs, failureText) {
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(failureText)), limitMs);
  });
  return Promise.race([pending, expiry]).finally(() => clearTimeout(timer));
}

function showPorts(devices) {
  if (devices.length === 0) {
    update({ ports: placeholderList('none'), port: '' });
    appendLog(TEXT.log.noDevices);
    explainEmptyList(state.ports);
    return;
  }
  const entries = devices.map(({ name, description }) => ({
    value: String(name),
    text: hasText(description) ? `${name} - ${description}` : name,
  }));
  // A rescan must not switch boards under the user: the chosen port stays while it is listed.
  const kept = entries.some((entry) => entry.value === state.port);
  update({ ports: listedPorts(entries), port: kept ? state.port : entries[0].value });
  appendLog(TEXT.log.devices(devices.length));
}

function showPortFailure(err) {
  update({ ports: placeholderList('failed'), port: '', status: 'error' });
  setResult('error', TEXT.banner.scanFailed);
  appendLog(TEXT.log.error(errorMessageOr(err, TEXT.failure.scan)));
}

async function refreshPorts() {
  if (!dom.portSelect) return;
  update({ scanning: true });
  appendLog(TEXT.log.refreshing);
  try {
    const devices = await withTimeLimit(
      host.invoke('list_serial_devices', {}),
      SCAN_TIME_LIMIT_MS,
      TEXT.failure.scanTimedOut(SCAN_TIME_LIMIT_MS),
    );
    showPorts(devices);
  } catch (err) {
    showPortFailure(err);
  } finally {
    update({ scanning: false });
  }
}

// An empty list may hide an adapter that is plugged in but got no port; the help then says why.
// The answer counts only while the list it explains is still shown.
async function explainEmptyList(list) {
  let adapters;
  try {
    adapters = await withTimeLimit(
      host.invoke('find_portless_adapters', {}),
      SCAN_TIME_LIMIT_MS,
      TEXT.failure.scanTimedOut(SCAN_TIME_LIMIT_MS),
    );
  } catch {
    return; // the plain help stands
  }
  if (state.ports !== list || !Array.isArray(adapters) || adapters.length === 0) return;
  setText(dom.portHelp, TEXT.portHelp.portless(adapters[0]));
  for (const adapter of adapters) appendLog(TEXT.log.portless(adapter.name));
}

// The system saw ports come or go. A flash keeps its port whatever happens, and the board being
// flashed re-enumerates when it resets, so during a flash the scan waits for the answer.
function onPortsChanged() {
  if (state.busy) {
    update({ rescanAfterFlash: true });
    return;
  }
  appendLog(TEXT.log.portsChanged);
  refreshPorts();
}

async function watchPorts() {
  try {
    await host.listen('serial:changed', onPortsChanged);
  } catch {
    appendLog(TEXT.log.portsWatchFailed);
  }
}

function onRefreshShortcut(event) {
  const key = typeof event.key === 'string' ? event.key.toLowerCase() : '';
  if (key !== 'r') return;
  if (!event.altKey && !(event.ctrlKey && event.shiftKey)) return;
  event.preventDefault();
  appendLog(TEXT.log.refreshShortcut);
  refreshPorts();
}

// --- firmware bundle ---------------------------------------------------------------------------

function isBundlePath(path) {
  return typeof path === 'string' && path.toLowerCase().endsWith('.zip');
}

function inspectionFailureText(err) {
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object' && hasText(err.message)) {
    return hasText(err.help) ? `${err.message} ${err.help}` : err.message;
  }
  return TEXT.failure.inspection;
}

async function inspectBundle(path) {
  appendLog(TEXT.log.inspecting);
  try {
    const info = await host.invoke('inspect_firmware_bundle', { firmwarePath: path });
    showModel(info.displayName, info.productId);
    appendLog(TEXT.log.detected(info.displayName, info.productId));
  } catch (err) {
    const text = inspectionFailureText(err);
    appendLog(TEXT.log.error(text));
    setResult('error', text);
    resetModel(TEXT.model.unreadable);
  }
}

function setFirmwarePath(path) {
  update({ firmwarePath: path });
  if (dom.firmwarePath) dom.firmwarePath.value = path;
  setText(dom.firmwareHelp, path === '' ? TEXT.firmwareHelp.none : TEXT.firmwareHelp.chosen);
  if (path === '') {
    resetModel(TEXT.model.hint);
    return;
  }
  inspectBundle(path);
}

async function browseFirmware() {
  let picked;
  try {
    picked = await host.openFile(FIRMWARE_DIALOG);
  } catch (err) {
    appendLog(TEXT.log.error(errorMessageOr(err, TEXT.failure.picker)));
    setResult('error', TEXT.banner.pickerFailed);
    return;
  }
  if (typeof picked !== 'string' || picked === '') return;
  if (!isBundlePath(picked)) {
    appendLog(TEXT.log.pickedNotBundle);
    setResult('error', TEXT.banner.pickedNotBundle);
    return;
  }
  setFirmwarePath(picked);
}

function clearFirmware() {
  setFirmwarePath('');
  appendLog(TEXT.log.cleared);
}

function setDropHighlight(on) {
  dom.firmwareDrop?.classList.toggle('active', on);
}

function onHostDragDrop(notification) {
  const type = notification?.type;
  if (type === 'enter' || type === 'over') {
    setDropHighlight(true);
  } else if (type === 'leave') {
    setDropHighlight(false);
  } else if (type === 'drop') {
    setDropHighlight(false);
    takeDroppedFiles(Array.isArray(notification.paths) ? notification.paths : []);
  }
}

function takeDroppedFiles(paths) {
  const bundle = paths.find(isBundlePath);
  if (bundle === undefined) {
    appendLog(TEXT.log.droppedNotBundle);
    setResult('error', TEXT.banner.droppedNotBundle);
    return;
  }
  setFirmwarePath(bundle);
  appendLog(TEXT.log.dropped);
}

// The drop zone only shows where to drop; files arrive through the host's notifications.
function wireDropZone() {
  const zone = dom.firmwareDrop;
  if (!zone) return;
  zone.addEventListener('dragover', (event) => {
    event.preventDefault();
    setDropHighlight(true);
  });
  zone.addEventListener('dragleave', () => setDropHighlight(false));
  zone.addEventListener('drop', (event) => {
    event.preventDefault();
    setDropHighlight(false);
  });
}

async function listenForDrops() {
  try {
    await host.onDragDrop(onHostDragDrop);
  } catch (err) {
    appendLog(TEXT.log.error(errorMessageOr(err, TEXT.failure.dropListen)));
  }
}

// --- flash -------------------------------------------------------------------------------------

function flashErrorText(err) {
  if (typeof err === 'string') return err;
  const hasMessage = err != null && err.message !== undefined && err.message !== null;
  const message = hasMessage ? String(err.message) : TEXT.failure.flash;
  return err && typeof err === 'object' && hasText(err.help) ? `${message} ${err.help}` : message;
}

function flashBlocked(bannerText, helpText, logLine) {
  setResult('error', bannerText);
  setText(dom.flashHelp, helpText);
  appendLog(logLine);
}

function startFlashDisplay() {
  clearLog();
  setResult('idle', TEXT.banner.ready);
  setProgress(0);
  setStage('connecting');
  setText(dom.flashHelp, TEXT.flashHelp.flashing);
  update({ status: 'busy', busy: true });
}

function showFlashSuccess() {
  paintNow();
  setProgress(100);
  setStage('complete');
  update({ status: 'success' });
  setResult('success', TEXT.banner.complete);
  setText(dom.flashHelp, TEXT.flashHelp.complete);
}

function showFlashFailure(err) {
  const text = flashErrorText(err);
  update({ status: 'error' });
  setResult('error', text);
  setText(dom.flashHelp, TEXT.flashHelp.failed);
  appendLog(TEXT.log.error(text).trim());
  paintNow();
}

async function flashDevice() {
  if (state.port === '') return;
  if (state.firmwarePath === '') {
    flashBlocked(TEXT.banner.noBundle, TEXT.flashHelp.noBundle, TEXT.log.noBundle);
    return;
  }
  if (state.productId === '') {
    flashBlocked(TEXT.banner.noModel, TEXT.flashHelp.noModel, TEXT.log.noModel);
    return;
  }
  startFlashDisplay();
  const request = {
    port: state.port,
    productId: state.productId,
    firmwarePath: state.firmwarePath,
    factoryRestore: dom.factoryRestore?.checked === true,
  };
  report.run = { ...request, productName: report.productName, result: null };
  try {
    await host.invoke('flash_device', request);
    showFlashSuccess();
    report.run.result = TEXT.banner.complete;
    notifyEnd(TEXT.banner.complete);
  } catch (err) {
    showFlashFailure(err);
    report.run.result = flashErrorText(err);
    notifyEnd(flashErrorMessage(err));
  } finally {
    update({ busy: false });
  }
  if (state.rescanAfterFlash) {
    update({ rescanAfterFlash: false });
    onPortsChanged();
  }
}

// The failure's message alone, for the notification's one line.
function flashErrorMessage(err) {
  if (err && typeof err === 'object' && hasText(err.message)) return err.message;
  return typeof err === 'string' && err !== '' ? err : TEXT.failure.flash;
}

// Told on the desktop when the window is in the background; the host sends nothing while it
// is focused. A desktop without notifications changes nothing on the page.
function notifyEnd(text) {
  host.notify(TEXT.notification.title, text).catch(() => {});
}

function onFlashEvent(payload) {
  appendLog(String(payload?.message ?? ''));
  if (payload?.progress !== undefined && payload?.progress !== null) paint.progress = payload.progress;
  if (hasText(payload?.stage)) paint.stage = payload.stage;
  // The run's last event shows at once rather than a frame later.
  if (payload?.stage === 'complete') paintNow();
}

async function subscribeToFlashEvents() {
  try {
    await host.listen('flash:event', onFlashEvent);
  } catch (err) {
    appendLog(TEXT.log.eventError(errorMessageOr(err, TEXT.failure.eventListen)));
    setResult('error', TEXT.banner.eventsFailed);
  }
}

// --- the log for support -------------------------------------------------------------------------

// What the header of a copied or saved log tells: the model detected last, and the last
// flash's own port, model, bundle, factory-restore choice and result.
const report = { productName: '', run: null };

function twoDigits(n) {
  return String(n).padStart(2, '0');
}

// Local date and time with the offset from UTC, e.g. "2026-12-13 15:36:08 +01:00".
function localStamp(date) {
  const offset = -date.getTimezoneOffset();
  const sign = offset >= 0 ? '+' : '-';
  const day = `${date.getFullYear()}-${twoDigits(date.getMonth() + 1)}-${twoDigits(date.getDate())}`;
  const time = `${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}:${twoDigits(date.getSeconds())}`;
  const zone = `${sign}${twoDigits(Math.floor(Math.abs(offset) / 60))}:${twoDigits(Math.abs(offset) % 60)}`;
  return `${day} ${time} ${zone}`;
}

async function reportText(now) {
  const run = report.run ?? {
    port: state.port,
    productId: state.productId,
    productName: report.productName,
    firmwarePath: state.firmwarePath,
    factoryRestore: dom.factoryRestore?.checked === true,
    result: TEXT.report.notFlashed,
  };
  let size = null;
  if (run.firmwarePath) {
    try {
      size = await host.fileSize(run.firmwarePath);
    } catch {
      size = null;
    }
  }
  const version = (dom.version?.textContent ?? '').replace(/^v/, '');
  const header = [
    TEXT.report.title(version),
    TEXT.report.saved(localStamp(now)),
    TEXT.report.port(run.port),
    TEXT.report.product(run.productName, run.productId),
    TEXT.report.bundle(run.firmwarePath, typeof size === 'number' ? size : null),
    TEXT.report.factoryRestore(run.factoryRestore),
    logLines().find((line) => line.startsWith('Flasher: ')) ?? 'Flasher: not run yet',
    TEXT.report.result(run.result ?? TEXT.report.flashing),
  ];
  return `${[...header, '', ...logLines()].join('\n')}\n`;
}

function fileStamp(date) {
  return (
    `${date.getFullYear()}${twoDigits(date.getMonth() + 1)}${twoDigits(date.getDate())}-` +
    `${twoDigits(date.getHours())}${twoDigits(date.getMinutes())}${twoDigits(date.getSeconds())}`
  );
}

async function copyLog() {
  try {
    await host.copyText(await reportText(new Date()));
    setText(dom.logStatus, TEXT.report.copied);
  } catch (err) {
    setText(dom.logStatus, TEXT.report.copyFailed(failureMessage(err)));
  }
}

async function saveLog() {
  const now = new Date();
  try {
    const path = await host.saveText(await reportText(now), TEXT.report.fileName(fileStamp(now)));
    if (typeof path === 'string' && path !== '') setText(dom.logStatus, TEXT.report.savedTo(path));
  } catch (err) {
    setText(dom.logStatus, TEXT.report.saveFailed(failureMessage(err)));
  }
}

function failureMessage(err) {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  return hasText(err?.message) ? err.message : String(err);
}

// --- start-up ----------------------------------------------------------------------------------

function wireControls() {
  dom.refreshPorts?.addEventListener('click', () => {
    appendLog(TEXT.log.refreshClicked);
    refreshPorts();
  });
  window.addEventListener('keydown', onRefreshShortcut);
  dom.flashBtn?.addEventListener('click', flashDevice);
  dom.browseFirmware?.addEventListener('click', () => {
    appendLog(TEXT.log.browseClicked);
    browseFirmware();
  });
  dom.clearFirmware?.addEventListener('click', clearFirmware);
  dom.copyLog?.addEventListener('click', copyLog);
  dom.saveLog?.addEventListener('click', saveLog);
  dom.portSelect?.addEventListener('change', () => update({ port: dom.portSelect.value }));
  wireDropZone();
  listenForDrops();
}

async function start() {
  dom = lookUpElements();
  render();
  setResult('idle', TEXT.banner.ready);
  setText(dom.flashHelp, TEXT.flashHelp.start);
  appendLog(TEXT.log.opened);
  appendLog(TEXT.log.started);
  wireControls();
  await subscribeToFlashEvents();
  // Asked for before the first scan, so that no change after it goes unnoticed.
  watchPorts();
  resetModel(TEXT.model.hint);
  refreshPorts();
}

document.addEventListener('DOMContentLoaded', start);
