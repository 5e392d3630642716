// The updater controller: wires the page's controls to their flows and starts the page. The
// state lives in state.js, render.js alone writes the page, and each flow has its module.

import { browseFirmware, clearFirmware, listenForDrops, wireDropZone } from './bundle.js';
import { dom, lookUpElements } from './dom.js';
import { readBoard } from './board.js';
import { cancelFlash, flashAnother, flashDevice, subscribeToFlashEvents } from './flash.js';
import { host } from './host.js';
import {
  cancelOtherPort,
  choosePort,
  onOtherPortKey,
  onRefreshShortcut,
  refreshPorts,
  useOtherPort,
  watchPorts,
} from './ports.js';
import { appendLog, update } from './render.js';
import { copyLog, saveLog } from './report.js';
import { TEXT } from './texts.js';

// The system the page runs on, from what the webview tells of it (WebView2 on Windows,
// WebKitGTK on Linux), the plainest source first.
const PLATFORMS = [
  ['Windows', /\bwin/i],
  ['macOS', /\bmac/i],
  ['Linux', /linux|\bx11\b/i],
];

function platformName() {
  const sources = [navigator.userAgentData?.platform, navigator.platform, navigator.userAgent];
  for (const told of sources.filter((source) => typeof source === 'string' && source !== '')) {
    const found = PLATFORMS.find(([, pattern]) => pattern.test(told));
    if (found) return found[0];
  }
  return '';
}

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
  dom.portSelect?.addEventListener('change', () => choosePort(dom.portSelect.value));
  dom.useOtherPort?.addEventListener('click', useOtherPort);
  dom.cancelOtherPort?.addEventListener('click', cancelOtherPort);
  dom.otherPortInput?.addEventListener('keydown', onOtherPortKey);
  dom.flashAnother?.addEventListener('click', flashAnother);
  dom.cancelFlash?.addEventListener('click', cancelFlash);
  dom.readBoard?.addEventListener('click', readBoard);
  dom.factoryRestore?.addEventListener('change', () => update({ factoryRestore: dom.factoryRestore.checked }));
  wireDropZone();
  listenForDrops();
}

// Boards an earlier run left half-written; a back end that cannot tell changes nothing.
async function loadUnfinished() {
  try {
    const left = await host.invoke('list_unfinished_flashes');
    if (Array.isArray(left)) update({ unfinished: left.filter((entry) => typeof entry?.port === 'string') });
  } catch {
    // nothing to say: the notice stays hidden
  }
}

async function start() {
  lookUpElements();
  appendLog(TEXT.log.opened);
  appendLog(TEXT.log.started);
  update({ platform: platformName() });
  wireControls();
  await subscribeToFlashEvents();
  loadUnfinished();
  // Asked for before the first scan, so that no change after it goes unnoticed.
  watchPorts();
  refreshPorts();
}

document.addEventListener('DOMContentLoaded', start);
