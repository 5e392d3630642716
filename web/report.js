// The log for support: Copy log and Save log… hand over a header that tells what was flashed
// and how it ended, then the lines exactly as the log shows them.

import { boardLinesHeader } from './boot.js';
import { host } from './host.js';
import { failureText } from './failures.js';
import { render, update } from './render.js';
import { dom } from './dom.js';
import { state } from './state.js';
import { shown } from './shown.js';
import { TEXT } from './texts.js';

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

function fileStamp(date) {
  return (
    `${date.getFullYear()}${twoDigits(date.getMonth() + 1)}${twoDigits(date.getDate())}-` +
    `${twoDigits(date.getHours())}${twoDigits(date.getMinutes())}${twoDigits(date.getSeconds())}`
  );
}

// The last flash's own choices, or before any flash the current ones.
function reportedRun() {
  return (
    state.lastRun ?? {
      port: state.port,
      productId: state.model.productId,
      productName: state.model.displayName,
      firmwarePath: state.firmwarePath,
      factoryRestore: state.factoryRestore,
      result: TEXT.report.notFlashed,
    }
  );
}

async function bundleSize(path) {
  if (!path) return null;
  try {
    const size = await host.fileSize(path);
    return typeof size === 'number' ? size : null;
  } catch {
    return null;
  }
}

async function reportText(now) {
  const run = reportedRun();
  const size = await bundleSize(run.firmwarePath);
  const version = (dom.version?.textContent ?? '').replace(/^v/, '');
  const header = [
    TEXT.report.title(version),
    TEXT.report.saved(localStamp(now)),
    TEXT.report.port(shown(run.port)),
    TEXT.report.product(run.productName, shown(run.productId)),
    TEXT.report.bundle(shown(run.firmwarePath), size),
    TEXT.report.factoryRestore(run.factoryRestore),
    state.log.find((line) => line.startsWith('Flasher: ')) ?? 'Flasher: not run yet',
    TEXT.report.result(run.result ?? TEXT.report.flashing),
    boardLinesHeader(),
  ].filter((line) => line !== null);
  render(); // the log as shown, every waiting line included
  return `${[...header, '', ...state.log].join('\n')}\n`;
}

export async function copyLog() {
  try {
    await host.copyText(await reportText(new Date()));
    update({ logStatus: TEXT.report.copied });
  } catch (err) {
    update({ logStatus: TEXT.report.copyFailed(shown(failureText.any(err))) });
  }
}

export async function saveLog() {
  const now = new Date();
  try {
    const path = await host.saveText(await reportText(now), TEXT.report.fileName(fileStamp(now)));
    if (typeof path === 'string' && path !== '') update({ logStatus: TEXT.report.savedTo(shown(path)) });
  } catch (err) {
    update({ logStatus: TEXT.report.saveFailed(shown(failureText.any(err))) });
  }
}
