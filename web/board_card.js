// The board card's lines, from what Read board answered and what the last flash told: the chip,
// the firmware installed, how the chosen bundle compares with it, and what a flash replaced.
// Text from the board and the bundle is shown as it is, made safe by shown().

import { shown } from './shown.js';
import { state } from './state.js';
import { hasText, TEXT } from './texts.js';

function appOf(value) {
  if (value === null || typeof value !== 'object' || !hasText(value.project)) return null;
  return { project: shown(value.project), version: hasText(value.version) ? shown(value.version) : '' };
}

function named(app) {
  return app.version === '' ? app.project : `${app.project} ${app.version}`;
}

// Versions as people write them: dotted numbers, perhaps a leading "v" and a suffix ("-rc1",
// "+build"); "1.10.0" is after "1.9.2". Versions that are not dotted numbers, or that differ only
// in their suffixes, cannot be ordered: null, never a guess. Otherwise negative, zero or positive
// as a is before, the same as, or after b. The companion orders versions by the same rule.
function parseVersion(text) {
  const match = /^[vV]?(\d{1,18}(?:\.\d{1,18})*)([-+~].*)?$/s.exec(text);
  return match ? { numbers: match[1].split('.').map(BigInt), suffix: match[2] ?? '' } : null;
}

export function compareVersions(a, b) {
  const [left, right] = [parseVersion(a), parseVersion(b)];
  if (!left || !right) return null;
  for (let i = 0; i < Math.max(left.numbers.length, right.numbers.length); i += 1) {
    const [x, y] = [left.numbers[i] ?? 0n, right.numbers[i] ?? 0n];
    if (x !== y) return x < y ? -1 : 1;
  }
  return left.suffix === right.suffix ? 0 : null;
}

function firmwareLine(record) {
  if (record.protected === true) return TEXT.board.protected;
  const app = appOf(record.app);
  if (app) return TEXT.board.app(app.project, app.version);
  return record.running === null || record.running === undefined ? TEXT.board.noApp : TEXT.board.unknownApp;
}

function compareLine(record) {
  const installed = record.protected === true ? null : appOf(record.app);
  const bundle = appOf(state.bundleApp);
  if (!installed || !bundle || state.firmwarePath === '') return '';
  if (installed.project !== bundle.project) return TEXT.board.other(bundle.project);
  const order = compareVersions(bundle.version, installed.version);
  if (order === null) return TEXT.board.unordered(bundle.version);
  if (order > 0) return TEXT.board.newer(bundle.version);
  if (order < 0) return TEXT.board.older(bundle.version);
  return TEXT.board.same;
}

function chipLine(record) {
  const chip = TEXT.board.chipRevision(shown(record.chip), hasText(record.revision) ? shown(record.revision) : '');
  return TEXT.board.chip(chip, hasText(record.flashSize) ? shown(record.flashSize) : '');
}

function installedLine() {
  const told = state.installed;
  if (told === null || told.port !== state.port) return '';
  const to = appOf(told.installing);
  if (!to) return '';
  const from = appOf(told.installed);
  return TEXT.board.installing(from ? named(from) : TEXT.board.nothing, named(to));
}

// null when the card has nothing to show for the chosen port.
export function boardLines(board) {
  const ofPort = board !== null && board.port === state.port ? board : null;
  const installed = installedLine();
  if (ofPort === null && installed === '') return null;
  if (ofPort === null) return { chip: '', firmware: '', compare: '', installed };
  if (ofPort.reading) return { chip: TEXT.board.reading, firmware: '', compare: '', installed };
  if (ofPort.error !== undefined) return { chip: '', firmware: TEXT.board.failed(ofPort.error), compare: '', installed };
  const record = ofPort.record ?? {};
  return { chip: chipLine(record), firmware: firmwareLine(record), compare: compareLine(record), installed };
}
