// The port list: scans and their time limit, the system's notices of ports coming and going,
// adapters that got no port, and the refresh shortcut.

import { host } from './host.js';
import { failureText } from './failures.js';
import { appendLog, update } from './render.js';
import { dom } from './dom.js';
import { listedPorts, OTHER_PORT, placeholderList, state } from './state.js';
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

// A USB port is the board a person plugged in; a port without USB ids is most often the
// machine's own serial port.
function isUsb(device) {
  return device.portType === 'usb' || (Number.isInteger(device.vid) && Number.isInteger(device.pid));
}

// "CP2102N USB to UART, ttyUSB0": the device's own name, then the port's without its folder.
function portEntry(device) {
  const name = shown(device.name);
  const text = hasText(device.description)
    ? TEXT.portLabel(shown(device.description), name.startsWith('/') ? name.split('/').at(-1) || name : name)
    : name;
  return { value: String(device.name), text, usb: isUsb(device) };
}

// Which port a scan leaves chosen. A USB port, or one the user chose, stays chosen while it is
// listed. A gone port stays chosen (a board with native USB leaves the list on every reset)
// until a USB board appears, which is then taken. Otherwise the page takes the first USB port,
// and a port without USB ids only while no USB port is listed.
function portAfterScan(entries, previous, port, chosenByUser) {
  const listed = entries.find((entry) => entry.value === port);
  if (listed && (listed.usb || chosenByUser)) return port;
  const usb = entries.filter((entry) => entry.usb);
  if (port !== '' && !listed) {
    const appeared = usb.find((entry) => !previous.some((before) => before.value === entry.value));
    return appeared ? appeared.value : port;
  }
  if (usb.length > 0) return usb[0].value;
  return listed ? port : entries[0].value;
}

function showPorts(devices) {
  if (devices.length === 0) {
    update({ ports: placeholderList('none'), portAdapters: [] });
    appendLog(TEXT.log.noDevices);
    explainEmptyList(state.ports);
    return;
  }
  const entries = devices.map(portEntry);
  // USB ports first; the sort keeps the system's order otherwise.
  entries.sort((a, b) => Number(b.usb) - Number(a.usb));
  const typed = state.otherPorts.some((entry) => entry.value === state.port);
  const port = typed ? state.port : portAfterScan(entries, state.ports.entries, state.port, state.portChosenByUser);
  update({
    ports: listedPorts(entries),
    portAdapters: [],
    port,
    portText: portText(entries, port),
    portChosenByUser: state.portChosenByUser && port === state.port,
  });
  appendLog(TEXT.log.devices(devices.length));
}

// How the chosen port was listed, kept for when it is gone.
function portText(entries, port) {
  return [...entries, ...state.otherPorts].find((entry) => entry.value === port)?.text ?? state.portText;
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
  if (port === OTHER_PORT) {
    update({ otherPortOpen: true, otherPortError: '' });
    dom.otherPortInput?.focus();
    return;
  }
  update({ port, portText: portText(state.ports.entries, port), portChosenByUser: true, otherPortOpen: false });
}

const NETWORK_SCHEMES = ['rfc2217', 'socket'];

// A port typed in: a device path as it is, or a network link with its scheme in lower case
// (the engine reads it so); else why it cannot be opened.
function readOtherPort(typed) {
  const text = typed.trim();
  if (text === '') return { error: TEXT.otherPort.empty };
  const scheme = /^([a-z][a-z0-9+.-]*):\/\//i.exec(text);
  if (!scheme) return { port: text };
  const name = scheme[1].toLowerCase();
  if (!NETWORK_SCHEMES.includes(name)) return { error: TEXT.otherPort.unknown(shown(text)) };
  const address = text.slice(scheme[0].length);
  if (!/^(\[[^\]\s]+\]|[^:/\s[\]]+):\d{1,5}$/.test(address)) return { error: TEXT.otherPort.noHostPort(shown(text), name) };
  return { port: `${name}://${address}` };
}

export function useOtherPort() {
  const read = readOtherPort(dom.otherPortInput?.value ?? '');
  if (read.error) {
    update({ otherPortError: read.error });
    return;
  }
  // A port the scan lists, or one typed in before, is chosen as it is.
  const known = [...state.ports.entries, ...state.otherPorts].some((entry) => entry.value === read.port);
  const otherPorts = known ? state.otherPorts : [...state.otherPorts, { value: read.port, text: shown(read.port) }];
  update({ otherPorts, otherPortOpen: false, otherPortError: '' });
  choosePort(read.port);
  appendLog(TEXT.log.otherPort(shown(read.port)));
  clearOtherPortField();
}

// What was typed is the user's, not the page's state: it is only cleared once used or dropped.
function clearOtherPortField() {
  if (dom.otherPortInput) dom.otherPortInput.value = '';
}

export function cancelOtherPort() {
  update({ otherPortOpen: false, otherPortError: '' });
  clearOtherPortField();
  dom.portSelect?.focus();
}

export function onOtherPortKey(event) {
  if (event.key === 'Enter') {
    event.preventDefault();
    useOtherPort();
  } else if (event.key === 'Escape') {
    event.preventDefault();
    cancelOtherPort();
  }
}
