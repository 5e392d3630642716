// The page's state. Flows change it through update() (render.js), and render() draws every
// region of the page from it alone.

import { TEXT } from './texts.js';

// What the port list holds: its kind ('waiting' before the first scan answers, 'none' and
// 'failed' with a placeholder entry, 'listed' with one entry per device) and its entries.
// A list is replaced whole, never changed in place, so the element is rebuilt only for a new one.
export function placeholderList(kind) {
  return { kind, entries: [{ value: '', text: TEXT.portPlaceholder[kind] }] };
}

export function listedPorts(entries) {
  return { kind: 'listed', entries };
}

// The list's entry that opens the field for a port the scan cannot list. No device name
// holds a NUL, so it cannot stand for one.
export const OTHER_PORT = '\u0000other';

// The ports a flash can be started on: those the last scan listed, then those typed in.
export function offeredPorts(s) {
  return [...s.ports.entries.filter((entry) => entry.value !== ''), ...s.otherPorts];
}

export function portConnected(s) {
  return s.port !== '' && offeredPorts(s).some((entry) => entry.value === s.port);
}

// A good bundle is one whose model was detected; a bundle still being read is not one yet.
export function bundleReady(s) {
  return s.firmwarePath !== '' && s.model.productId !== '';
}

// The chosen port is gone from a list that answered: it stays chosen, shown as not connected.
export function portGone(s) {
  return s.port !== '' && s.ports.kind !== 'failed' && s.ports.kind !== 'waiting' && !portConnected(s);
}

// The model field and the panel title: a detected model, or none.
// eraseFirst: the bundle's flash erases the whole flash, factory restore or not.
export function detectedModel(displayName, productId, eraseFirst) {
  return { shown: true, displayName, productId, eraseFirst };
}

export function noModel() {
  return { shown: false, displayName: '', productId: '', eraseFirst: false };
}

export const state = {
  firmwarePath: '', // of the chosen bundle; '' when none is
  model: noModel(), // productId '' when no model is detected
  bundleProblem: '', // why the chosen bundle cannot be flashed, in a person's words
  busy: false, // from the start of a flash until flash_device answers
  scanning: false, // from the start of a scan until a scan ends; overlapping scans share it
  ports: { kind: 'waiting', entries: [] }, // what the port list offers, see placeholderList()
  portAdapters: [], // USB-serial adapters without a port, found while the list is empty
  port: '', // the chosen port, listed or not; '' when none is
  portChosenByUser: false, // the port was chosen in the list, not by the page
  otherPorts: [], // ports typed in, { value, text }, kept while the page runs
  otherPortOpen: false, // the field for typing a port in is shown
  otherPortError: '', // why the port typed in cannot be used; '' when it can
  portText: '', // how the chosen port was last listed
  factoryRestore: false, // whether the whole flash is erased first
  status: 'idle', // the pill's look: idle, busy, success or error
  // Kind idle, success or error with its text; or 'ready' and 'flashing', whose texts follow
  // from the ports and the stage.
  banner: { kind: 'ready' },
  flashHelp: null, // null: what a flash still needs, or how to start one
  progress: 0, // as the last event gave it; shown clamped to 0..100
  progressScope: '', // what the progress measures: 'image', 'flash', or '' when not told
  progressStage: '', // the stage the progress was given in: it names the image measured
  stage: '', // the stage key of the last event that named one; '' before any
  stagesSeen: [], // the stages the last flash went through, in order
  failedStage: '', // the stage where the last flash failed; '' unless it did
  cancelled: false, // the last flash ended because the user cancelled it
  dropActive: false, // a file is dragged over the window
  platform: '', // the system the page runs on, as the pill names it; '' when not known
  log: [], // the lines of the log; a new array when it is cleared
  logStatus: '', // what Copy log or Save log last reported
  lastRun: null, // the last flash's request, model name and result, for the log's header
  rescanAfterFlash: false, // ports came or went during a flash: scan once it has answered
  finish: null, // after a flash that succeeded: { resetByHand, chip, mac, durationSeconds }
  cancelling: false, // Cancel was pressed and the flash has not answered yet
  unfinished: [], // ports an earlier flash left half-written, { port, productId }, from the back end
  timeLeft: null, // seconds the flash still needs, smoothed; null while it cannot be told
  // The board card: null before any read; { port, reading } while reading; then { port, record }
  // or { port, error }.
  board: null,
  bundleApp: null, // the chosen bundle's app, { project, version }, when the bundle tells it
  installed: null, // after a flash: { installed, installing }, each { project, version } or null
};
