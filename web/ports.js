// The port list: scans and their time limit, the system's notices of ports coming and going,
// adapters that got no port, and the refresh shortcut.

import { host } from './host.js';
import { failureText } from './failures.js';
import { appendLog, update } from './render.js';
import { dom } from './dom.js';
import { listedPorts, placeholderList, state } from './state.js';
import { shown } from './shown.js';
import { hasText, TEXT } from './texts.js';

const SCAN_TIME_LIMIT_MS = 4000;

export function withTimeLimit(pending, limitMs, failureMessage) {
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(failureMessage)), limitMs);
  });
  return Promise.race([pending, expiry]).finally(() => clearTimeout(timer));
}

function scanWithTimeLimit(command) {
  return withTimeLimit(host.invoke(command, {}), SCAN_TIME_LIMIT_MS, TEXT.failure.scanTimedOut(SCAN_TIME_LIMIT_MS));
}

// A rescan never switches boards under the user: a chosen port stays chosen, also while it is
// gone (a board with native USB leaves the list on every reset); the first listed port is
// taken only when none is chosen.
function showPorts(devices) {
  if (devices.length === 0) {
    update({ ports: placeholderList('none'), portAdapters: [] });
    appendLog(TEXT.log.noDevices);
    explainEmptyList(state.ports);
    return;
  }
  const entries = devices.map(({ name, description }) => ({
    value: String(name),
    text: hasText(description) ? `${shown(name)} - ${shown(description)}` : shown(name),
  }));
  const port = state.port === '' ? entries[0].value : state.port;
  update({ ports: listedPorts(entries), portAdapters: [], port, portText: portText(entries, port) });
  appendLog(TEXT.log.devices(devices.length));
}

// How the chosen port was listed, kept for when it is gone.
function portText(entries, port) {
  return entries.find((entry) => entry.value === port)?.text ?? state.portText;
}

// The choice is kept: the next scan that lists the port shows it chosen again.
function showPortFailure(err) {
  update({
    ports: placeholderList('failed'),
    status: 'error',
    banner: { kind: 'error', text: TEXT.banner.scanFailed },
  });
  appendLog(TEXT.log.error(shown(failureText.errorOr(err, TEXT.failure.scan))));
}

// Scans may overlap and answer out of order; the newest one's answer stands, an older one
// arriving later is dropped.
const scans = { started: 0, shown: 0 };

export async function refreshPorts() {
  if (!dom.portSelect) return;
  const scan = ++scans.started;
  update({ scanning: true });
  appendLog(TEXT.log.refreshing);
  try {
    const devices = await scanWithTimeLimit('list_serial_devices');
    if (scan > scans.shown) {
      scans.shown = scan;
      showPorts(devices);
    }
  } catch (err) {
    if (scan > scans.shown) {
      scans.shown = scan;
      showPortFailure(err);
    }
  } finally {
    update({ scanning: false });
  }
}

// An empty list may hide an adapter that is plugged in but got no port; the help then says why.
// The answer counts only while the list it explains is still shown.
async function explainEmptyList(list) {
  let adapters;
  try {
    adapters = await scanWithTimeLimit('find_portless_adapters');
  } catch {
    return; // the plain help stands
  }
  if (state.ports !== list || !Array.isArray(adapters) || adapters.length === 0) return;
  const told = adapters.map((adapter) => ({ ...adapter, name: shown(adapter.name), module: shown(adapter.module) }));
  update({ portAdapters: told });
  for (const adapter of told) appendLog(TEXT.log.portless(adapter.name));
}

// The system saw ports come or go. A flash keeps its port whatever happens, and the board being
// flashed re-enumerates when it resets, so during a flash the scan waits for the answer.
export function onPortsChanged() {
  if (state.busy) {
    update({ rescanAfterFlash: true });
    return;
  }
  appendLog(TEXT.log.portsChanged);
  refreshPorts();
}

export async function watchPorts() {
  try {
    await host.listen('serial:changed', onPortsChanged);
  } catch {
    appendLog(TEXT.log.portsWatchFailed);
  }
}

export function onRefreshShortcut(event) {
  const key = typeof event.key === 'string' ? event.key.toLowerCase() : '';
  if (key !== 'r') return;
  if (!event.altKey && !(event.ctrlKey && event.shiftKey)) return;
  event.preventDefault();
  appendLog(TEXT.log.refreshShortcut);
  refreshPorts();
}

export function choosePort(port) {
  update({ port, portText: portText(state.ports.entries, port) });
}
