// The firmware bundle: Browse, drops on the window, Clear, and the inspection that tells the
// model.

import { host } from './host.js';
import { failureText } from './failures.js';
import { appendLog, update } from './render.js';
import { dom } from './dom.js';
import { detectedModel, noModel, state } from './state.js';
import { shown } from './shown.js';
import { TEXT } from './texts.js';

const FIRMWARE_DIALOG = {
  multiple: false,
  directory: false,
  filters: [{ name: TEXT.dialogFilter, extensions: ['zip'] }],
};

function isBundlePath(path) {
  return typeof path === 'string' && path.toLowerCase().endsWith('.zip');
}

function refuse(bannerText, logLine) {
  appendLog(logLine);
  update({ banner: { kind: 'error', text: bannerText } });
}

// Answers are applied as they come: of two bundles chosen in quick succession, the answer that
// arrives last decides the model.
async function inspectBundle(path) {
  appendLog(TEXT.log.inspecting);
  try {
    const info = await host.invoke('inspect_firmware_bundle', { firmwarePath: path });
    const displayName = shown(info.displayName);
    update({
      model: detectedModel(displayName, info.productId, info.eraseFirst === true),
      bundleProblem: '',
      bundleApp: info.app ?? null,
    });
    appendLog(TEXT.log.detected(displayName, shown(info.productId)));
  } catch (err) {
    // The library's own words are for the log; the field says what the user can do.
    appendLog(TEXT.log.error(shown(failureText.inspection(err))));
    const problem = shown(failureText.bundleProblem(err));
    update({ banner: { kind: 'error', text: problem }, bundleProblem: problem, model: noModel(), bundleApp: null });
  }
}

function setFirmwarePath(path) {
  // A bundle chosen anew clears what was said of the last one; a running flash keeps its own.
  const settled = !state.busy && state.banner.kind === 'error';
  update({
    firmwarePath: path,
    bundleProblem: '',
    model: noModel(),
    bundleApp: null,
    banner: settled ? { kind: 'ready' } : state.banner,
    status: settled ? 'idle' : state.status,
  });
  if (path !== '') inspectBundle(path);
}

export async function browseFirmware() {
  let picked;
  try {
    picked = await host.openFile(FIRMWARE_DIALOG);
  } catch (err) {
    refuse(TEXT.banner.pickerFailed, TEXT.log.error(shown(failureText.errorOr(err, TEXT.failure.picker))));
    return;
  }
  if (typeof picked !== 'string' || picked === '') return;
  if (!isBundlePath(picked)) {
    refuse(TEXT.banner.pickedNotBundle, TEXT.log.pickedNotBundle);
    return;
  }
  setFirmwarePath(picked);
}

export function clearFirmware() {
  setFirmwarePath('');
  appendLog(TEXT.log.cleared);
}

function takeDroppedFiles(paths) {
  const bundle = paths.find(isBundlePath);
  if (bundle === undefined) {
    refuse(TEXT.banner.droppedNotBundle, TEXT.log.droppedNotBundle);
    return;
  }
  setFirmwarePath(bundle);
  appendLog(TEXT.log.dropped);
}

function onHostDragDrop(notification) {
  const type = notification?.type;
  if (type === 'enter' || type === 'over') {
    update({ dropActive: true });
  } else if (type === 'leave') {
    update({ dropActive: false });
  } else if (type === 'drop') {
    update({ dropActive: false });
    takeDroppedFiles(Array.isArray(notification.paths) ? notification.paths : []);
  }
}

// The drop zone only shows where to drop; files arrive through the host's notifications.
export function wireDropZone() {
  const zone = dom.firmwareDrop;
  if (!zone) return;
  zone.addEventListener('dragover', (event) => {
    event.preventDefault();
    update({ dropActive: true });
  });
  zone.addEventListener('dragleave', () => update({ dropActive: false }));
  zone.addEventListener('drop', (event) => {
    event.preventDefault();
    update({ dropActive: false });
  });
}

export async function listenForDrops() {
  try {
    await host.onDragDrop(onHostDragDrop);
  } catch (err) {
    appendLog(TEXT.log.error(shown(failureText.errorOr(err, TEXT.failure.dropListen))));
  }
}
