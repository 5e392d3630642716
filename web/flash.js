// Flashing: the checks before the command, the run's events, and its ending.

import { host } from './host.js';
import { failureText } from './failures.js';
import { onPortsChanged } from './ports.js';
import { appendLog, render, renderSoon, update } from './render.js';
import { state } from './state.js';
import { hasText, TEXT } from './texts.js';

function flashBlocked(bannerText, helpText, logLine) {
  update({ banner: { kind: 'error', text: bannerText }, flashHelp: helpText });
  appendLog(logLine);
}

function startFlashDisplay() {
  update({
    log: [],
    banner: { kind: 'idle', text: TEXT.banner.ready },
    progress: 0,
    stage: 'connecting',
    flashHelp: TEXT.flashHelp.flashing,
    status: 'busy',
    busy: true,
  });
}

function showFlashSuccess() {
  update({
    progress: 100,
    stage: 'complete',
    status: 'success',
    banner: { kind: 'success', text: TEXT.banner.complete },
    flashHelp: TEXT.flashHelp.complete,
  });
}

function showFlashFailure(text) {
  appendLog(TEXT.log.error(text).trim());
  update({ status: 'error', banner: { kind: 'error', text }, flashHelp: TEXT.flashHelp.failed });
}

// Told on the desktop when the window is in the background; the host sends nothing while it
// is focused. A desktop without notifications changes nothing on the page.
function notifyEnd(text) {
  host.notify(TEXT.notification.title, text).catch(() => {});
}

export async function flashDevice() {
  if (state.port === '') return;
  if (state.firmwarePath === '') {
    flashBlocked(TEXT.banner.noBundle, TEXT.flashHelp.noBundle, TEXT.log.noBundle);
    return;
  }
  if (state.model.productId === '') {
    flashBlocked(TEXT.banner.noModel, TEXT.flashHelp.noModel, TEXT.log.noModel);
    return;
  }
  startFlashDisplay();
  // The run keeps what it was started with, whatever the user changes meanwhile.
  const request = {
    port: state.port,
    productId: state.model.productId,
    firmwarePath: state.firmwarePath,
    factoryRestore: state.factoryRestore,
  };
  const run = { ...request, productName: state.model.displayName, result: null };
  update({ lastRun: run });
  try {
    await host.invoke('flash_device', request);
    showFlashSuccess();
    run.result = TEXT.banner.complete;
    notifyEnd(TEXT.banner.complete);
  } catch (err) {
    run.result = failureText.flash(err);
    showFlashFailure(run.result);
    notifyEnd(failureText.headline(err));
  } finally {
    update({ busy: false });
  }
  if (state.rescanAfterFlash) {
    update({ rescanAfterFlash: false });
    onPortsChanged();
  }
}

function onFlashEvent(payload) {
  appendLog(String(payload?.message ?? ''));
  if (payload?.progress !== undefined && payload?.progress !== null) state.progress = payload.progress;
  if (hasText(payload?.stage)) state.stage = payload.stage;
  // The run's last event shows at once rather than a frame later.
  if (payload?.stage === 'complete') render();
  else renderSoon();
}

export async function subscribeToFlashEvents() {
  try {
    await host.listen('flash:event', onFlashEvent);
  } catch (err) {
    appendLog(TEXT.log.eventError(failureText.errorOr(err, TEXT.failure.eventListen)));
    update({ banner: { kind: 'error', text: TEXT.banner.eventsFailed } });
  }
}
