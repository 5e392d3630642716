// The updater controller: the page's state and the flows behind every control. It talks to the
// back end only through the host API.

import { host } from './host.js';

const SCAN_TIME_LIMIT_MS = 4000;

const STAGE_LABELS = new Map([
  ['connecting', 'Connecting'],
  ['erasing flash', 'Erasing flash'],
  ['writing bootloader', 'Writing bootloader'],
  ['writing partitions', 'Writing partitions'],
  ['writing firmware', 'Writing firmware'],
  ['verifying', 'Verifying'],
  ['complete', 'Complete'],
]);

const PILL_LOOKS = {
  idle: { background: '#e4eaee', color: '#22303d' },
  busy: { background: '#e2e9ed', color: '#1d2a35' },
  success: { background: 'rgba(31, 122, 65, 0.18)', color: '#1f7a41' },
  error: { background: 'rgba(184, 52, 42, 0.18)', color: '#b8342a' },
};

const FIRMWARE_DIALOG = {
  multiple: false,
  directory: false,
  filters: [{ name: 'Firmware', extensions: ['zip'] }],
};

const TEXT = {
  modelHint: 'Model is read from the firmware bundle.',
  noBundleHelp: 'Required: choose a full update zip with manifest.json.',
  bundleHelp: 'Full update zip selected. Bootloader, partitions, and app will be flashed.',
  flashingHelp: 'Flashing in progress. Do not disconnect the device.',
  scanFailed: 'Unable to list serial devices.',
  pickerFailed: 'Unable to open firmware picker.',
};

const state = {
  productId: '',
  busy: false,
  firmwarePath: '',
};

let dom = {};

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

function setStatus(text, look) {
  const pill = dom.statusPill;
  if (!pill) return;
  const colours = PILL_LOOKS[look] ?? PILL_LOOKS.idle;
  pill.textContent = text;
  pill.className = 'status-pill';
  pill.style.background = colours.background;
  pill.style.color = colours.color;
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
  setText(dom.stageText, STAGE_LABELS.get(key) ?? key);
  for (const item of dom.stepItems) {
    item.classList.toggle('active', item.dataset.stage === key);
  }
}

function appendLog(line) {
  const log = dom.logOutput;
  if (!log) return;
  // A text node per line keeps a long flash log linear instead of re-copying the whole text.
  log.appendChild(document.createTextNode(`${line}\n`));
  log.scrollTop = log.scrollHeight;
}

function clearLog() {
  setText(dom.logOutput, '');
}

function showModel(displayName, productId) {
  if (dom.productField) dom.productField.hidden = false;
  setText(dom.productDisplay, displayName);
  setText(dom.productName, displayName);
  setText(dom.productHelp, `Detected ${displayName}.`);
  state.productId = productId;
}

function resetModel(helpText) {
  if (dom.productField) dom.productField.hidden = true;
  setText(dom.productDisplay, 'Select a firmware zip');
  setText(dom.productName, 'Velmora Device');
  setText(dom.productHelp, helpText);
  state.productId = '';
}

function portListHoldsPort() {
  const select = dom.portSelect;
  return !!select && Array.from(select.options).some((option) => option.value !== '');
}

function portValue() {
  return dom.portSelect ? dom.portSelect.value : '';
}

function setScanning(scanning) {
  setDisabled(dom.refreshPorts, scanning || state.busy);
  setDisabled(dom.portSelect, scanning || state.busy || !portListHoldsPort());
}

function setBusy(busy) {
  state.busy = busy;
  setDisabled(dom.flashBtn, busy || portValue() === '');
  setDisabled(dom.refreshPorts, busy);
  setDisabled(dom.portSelect, busy || !portListHoldsPort());
  setDisabled(dom.browseFirmware, busy);
  setDisabled(dom.clearFirmware, busy);
}

// --- port refresh ------------------------------------------------------------------------------

function withTimeLimit(pending, limitMs, what) {
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} timed out after ${limitMs}ms.`)), limitMs);
  });
  return Promise.race([pending, expiry]).finally(() => clearTimeout(timer));
}

function fillPortList(entries) {
  const select = dom.portSelect;
  select.replaceChildren();
  for (const { value, text } of entries) {
    const option = document.createElement('option');
    option.value = value;
    option.textContent = text;
    select.appendChild(option);
  }
}

function showPorts(devices) {
  if (devices.length === 0) {
    fillPortList([{ value: '', text: 'No devices detected' }]);
    setDisabled(dom.portSelect, true);
    setDisabled(dom.flashBtn, true);
    setText(dom.portHelp, 'No serial device found. Connect your Velmora device and refresh.');
    appendLog('[info] No serial devices detected.');
    return;
  }
  fillPortList(
    devices.map(({ name, description }) => ({
      value: name,
      text: hasText(description) ? `${name} - ${description}` : name,
    })),
  );
  dom.portSelect.selectedIndex = 0;
  setDisabled(dom.portSelect, state.busy);
  setDisabled(dom.flashBtn, portValue() === '' || state.busy);
  setText(dom.portHelp, 'Select the Velmora device port if multiple devices are listed.');
  appendLog(`[info] Detected ${devices.length} serial device(s).`);
}

function showPortFailure(err) {
  fillPortList([{ value: '', text: 'Unable to load devices' }]);
  setDisabled(dom.portSelect, true);
  setDisabled(dom.flashBtn, true);
  setStatus('Needs attention', 'error');
  setText(dom.portHelp, 'Unable to list serial devices. See the log for details.');
  setResult('error', TEXT.scanFailed);
  appendLog(`[error] ${errorMessageOr(err, TEXT.scanFailed)}`);
}

async function refreshPorts() {
  if (!dom.portSelect) return;
  setScanning(true);
  appendLog('[info] Refreshing serial devices...');
  try {
    const devices = await withTimeLimit(
      host.invoke('list_serial_devices', {}),
      SCAN_TIME_LIMIT_MS,
      'Serial device scan',
    );
    showPorts(devices);
  } catch (err) {
    showPortFailure(err);
  } finally {
    setScanning(false);
  }
}

function onRefreshShortcut(event) {
  const key = typeof event.key === 'string' ? event.key.toLowerCase() : '';
  if (key !== 'r') return;
  if (!event.altKey && !(event.ctrlKey && event.shiftKey)) return;
  event.preventDefault();
  appendLog('[info] Refresh shortcut used.');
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
  return 'Unable to inspect firmware bundle.';
}

async function inspectBundle(path) {
  appendLog('[info] Inspecting firmware bundle...');
  try {
    const info = await host.invoke('inspect_firmware_bundle', { firmwarePath: path });
    showModel(info.displayName, info.productId);
    appendLog(`[info] Detected ${info.displayName} (${info.productId}).`);
  } catch (err) {
    const text = inspectionFailureText(err);
    appendLog(`[error] ${text}`);
    setResult('error', text);
    resetModel('Unable to read firmware bundle.');
  }
}

function setFirmwarePath(path) {
  state.firmwarePath = path;
  if (dom.firmwarePath) dom.firmwarePath.value = path;
  setText(dom.firmwareHelp, path === '' ? TEXT.noBundleHelp : TEXT.bundleHelp);
  if (path === '') {
    resetModel(TEXT.modelHint);
    return;
  }
  inspectBundle(path);
}

async function browseFirmware() {
  let picked;
  try {
    picked = await host.openFile(FIRMWARE_DIALOG);
  } catch (err) {
    appendLog(`[error] ${errorMessageOr(err, TEXT.pickerFailed)}`);
    setResult('error', TEXT.pickerFailed);
    return;
  }
  if (typeof picked !== 'string' || picked === '') return;
  if (!isBundlePath(picked)) {
    appendLog('[warn] Selected file is not a firmware .zip.');
    setResult('error', 'Please select a firmware .zip file.');
    return;
  }
  setFirmwarePath(picked);
}

function clearFirmware() {
  setFirmwarePath('');
  appendLog('[info] Firmware selection cleared.');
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
    appendLog('[warn] Dropped file is not a firmware .zip.');
    setResult('error', 'Please drop a firmware .zip file.');
    return;
  }
  setFirmwarePath(bundle);
  appendLog('[info] Firmware selected from drop.');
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
    appendLog(`[error] ${errorMessageOr(err, 'Unable to listen for file drop.')}`);
  }
}

// --- flash -------------------------------------------------------------------------------------

function flashErrorText(err) {
  if (typeof err === 'string') return err;
  const hasMessage = err != null && err.message !== undefined && err.message !== null;
  const message = hasMessage ? String(err.message) : 'Flash failed.';
  return err && typeof err === 'object' && hasText(err.help) ? `${message} ${err.help}` : message;
}

function flashBlocked(bannerText, helpText, logLine) {
  setResult('error', bannerText);
  setText(dom.flashHelp, helpText);
  appendLog(logLine);
}

function startFlashDisplay() {
  clearLog();
  setResult('idle', 'Ready to flash.');
  setProgress(0);
  setStage('connecting');
  setStatus('Flashing', 'busy');
  setText(dom.flashHelp, TEXT.flashingHelp);
  setBusy(true);
}

function showFlashSuccess() {
  setProgress(100);
  setStage('complete');
  setStatus('Complete', 'success');
  setResult('success', 'Flash complete.');
  setText(dom.flashHelp, 'Flash complete.');
}

function showFlashFailure(err) {
  const text = flashErrorText(err);
  setStatus('Needs attention', 'error');
  setResult('error', text);
  setText(dom.flashHelp, 'Resolve the issue and try again.');
  appendLog(`[error] ${text}`.trim());
}

async function flashDevice() {
  if (portValue() === '') return;
  if (state.firmwarePath === '') {
    flashBlocked(
      'Select a firmware .zip before flashing.',
      'Select a firmware bundle and try again.',
      '[warn] Flash blocked: firmware bundle missing.',
    );
    return;
  }
  if (state.productId === '') {
    flashBlocked(
      'Unable to detect device model from bundle.',
      'Select a valid firmware bundle and try again.',
      '[warn] Flash blocked: product not detected.',
    );
    return;
  }
  startFlashDisplay();
  const request = {
    port: portValue(),
    productId: state.productId,
    firmwarePath: state.firmwarePath,
    factoryRestore: dom.factoryRestore?.checked === true,
  };
  try {
    await host.invoke('flash_device', request);
    showFlashSuccess();
  } catch (err) {
    showFlashFailure(err);
  } finally {
    setBusy(false);
  }
}

function onFlashEvent(payload) {
  appendLog(String(payload?.message ?? ''));
  if (payload?.progress !== undefined && payload?.progress !== null) setProgress(payload.progress);
  if (hasText(payload?.stage)) setStage(payload.stage);
}

async function subscribeToFlashEvents() {
  try {
    await host.listen('flash:event', onFlashEvent);
  } catch (err) {
    appendLog(`[event] ${errorMessageOr(err, 'Unable to subscribe to flash events.')}`);
    setResult('error', 'Unable to read flashing logs.');
  }
}

// --- start-up ----------------------------------------------------------------------------------

function wireControls() {
  dom.refreshPorts?.addEventListener('click', () => {
    appendLog('[info] Refresh clicked.');
    refreshPorts();
  });
  window.addEventListener('keydown', onRefreshShortcut);
  dom.flashBtn?.addEventListener('click', flashDevice);
  dom.browseFirmware?.addEventListener('click', () => {
    appendLog('[info] Firmware browse clicked.');
    browseFirmware();
  });
  dom.clearFirmware?.addEventListener('click', clearFirmware);
  dom.portSelect?.addEventListener('change', () => {
    setDisabled(dom.flashBtn, portValue() === '' || state.busy);
  });
  wireDropZone();
  listenForDrops();
}

async function start() {
  dom = lookUpElements();
  setStatus('Ready', 'idle');
  setResult('idle', 'Ready to flash.');
  setText(dom.flashHelp, 'Press Flash Device to start.');
  appendLog('Advanced log initialized.');
  appendLog('[info] UI initialized.');
  wireControls();
  await subscribeToFlashEvents();
  resetModel(TEXT.modelHint);
  refreshPorts();
}

document.addEventListener('DOMContentLoaded', start);
