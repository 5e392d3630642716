// Flashing: the checks before the command, the run's events, and its ending.

import { forgetBoardLines, logLineOf } from './boot.js';
import { host } from './host.js';
import { failureText } from './failures.js';
import { onPortsChanged } from './ports.js';
import { dom } from './dom.js';
import { appendLog, focusedControl, refocus, render, renderSoon, revealProgress, update } from './render.js';
import { isStage, writesImage } from './stages.js';
import { bundleReady, portConnected, state } from './state.js';
import { shown } from './shown.js';
import { hasText, TEXT } from './texts.js';

function startFlashDisplay() {
  forgetBoardLines();
  update({
    log: [],
    banner: { kind: 'flashing' },
    progress: 0,
    progressScope: 'flash',
    progressStage: 'connecting',
    stage: 'connecting',
    stagesSeen: ['connecting'],
    failedStage: '',
    cancelled: false,
    finish: null,
    flashHelp: TEXT.flashHelp.flashing,
    status: 'busy',
    busy: true,
    cancelling: false,
    timeLeft: null,
    installed: null,
  });
  pace.start = null;
  revealProgress();
}

// The time left, from the pace of the bar over the whole flash since writing (or erasing)
// began: not before a few seconds and a few percent, so that the first blocks' burst does not
// promise too much, and smoothed, so that the figure does not jump with each block.
const PACE = { settleMs: 4000, settlePercent: 3, smoothing: 0.3 };
const pace = { start: null, estimate: null };

function timeLeftAfter(progress, now) {
  if (state.progressScope !== 'flash' || state.stage === 'connecting' || !(progress < 100)) return null;
  if (pace.start === null) {
    pace.start = { at: now, progress };
    pace.estimate = null;
    return null;
  }
  const elapsed = now - pace.start.at;
  const done = progress - pace.start.progress;
  if (elapsed < PACE.settleMs || done < PACE.settlePercent) return state.timeLeft;
  const raw = ((100 - progress) * elapsed) / done / 1000;
  pace.estimate = pace.estimate === null ? raw : pace.estimate + PACE.smoothing * (raw - pace.estimate);
  return pace.estimate;
}

// Verifying is passed only once the last image has been verified: writing another image
// takes it back.
function withStage(seen, key) {
  const passed = writesImage(key) && seen.includes('verifying') ? seen.filter((stage) => stage !== 'verifying') : seen;
  return isStage(key) && !passed.includes(key) ? [...passed, key] : passed;
}

// What the answer tells of the board; a back end that tells less leaves the facts out.
function finishOf(outcome) {
  const told = outcome !== null && typeof outcome === 'object' ? outcome : {};
  return {
    resetByHand: told.resetByHand === true,
    chip: hasText(told.chip) ? shown(told.chip) : '',
    mac: hasText(told.mac) ? shown(told.mac) : '',
    durationSeconds: Number.isFinite(told.durationSeconds) && told.durationSeconds >= 0 ? told.durationSeconds : null,
  };
}

// The back end's words for the success ("The board already has this firmware." when nothing had
// to be written), else the page's own.
function successText(outcome) {
  const told = outcome !== null && typeof outcome === 'object' ? outcome : {};
  return hasText(told.message) ? shown(told.message) : TEXT.banner.complete;
}

// What the flash replaced and put on the board, for the board card; the back end may not say.
function installedOf(outcome, port) {
  const told = outcome !== null && typeof outcome === 'object' ? outcome : {};
  if (told.installing === undefined || told.installing === null) return null;
  return { port, installed: told.installed ?? null, installing: told.installing };
}

function showFlashSuccess(outcome, text, port) {
  update({
    unfinished: state.unfinished.filter((left) => left.port !== port),
    installed: installedOf(outcome, port),
    timeLeft: null,
    finish: finishOf(outcome),
    progress: 100,
    progressScope: 'flash',
    progressStage: 'complete',
    stage: 'complete',
    stagesSeen: withStage(state.stagesSeen, 'complete'),
    status: 'success',
    banner: { kind: 'success', text },
    flashHelp: text === TEXT.banner.complete ? TEXT.flashHelp.complete : text,
  });
}

// The bar and the stage stay where the last event left them; the stage the flash reached last
// is where it failed.
function showFlashFailure(text, cancelled) {
  appendLog(TEXT.log.error(text).trim());
  update({
    timeLeft: null,
    status: 'error',
    banner: { kind: 'error', text: cancelled ? TEXT.cancel.next : text },
    cancelled: Boolean(cancelled),
    flashHelp: TEXT.flashHelp.failed,
    failedStage: state.stagesSeen.at(-1) ?? 'connecting',
  });
}

// Told on the desktop when the window is in the background; the host sends nothing while it
// is focused. A desktop without notifications changes nothing on the page.
function notifyEnd(text) {
  host.notify(TEXT.notification.title, text).catch(() => {});
}

export async function flashDevice() {
  // Flash Device is offered only then; a click from elsewhere changes nothing.
  if (!portConnected(state) || !bundleReady(state)) return;
  const keyboardAt = focusedControl();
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
    const outcome = await host.invoke('flash_device', request);
    const text = successText(outcome);
    showFlashSuccess(outcome, text, request.port);
    run.result = text;
    notifyEnd(text);
  } catch (err) {
    run.result = shown(failureText.flash(err));
    showFlashFailure(run.result, state.cancelling && err?.code === 'interrupted');
    notifyEnd(shown(failureText.headline(err)));
  } finally {
    update({ busy: false, cancelling: false });
    refocus(keyboardAt);
  }
  if (state.rescanAfterFlash) {
    update({ rescanAfterFlash: false });
    onPortsChanged();
  }
}

// The same stop as closing the window during a flash; the flash then ends as interrupted.
export async function cancelFlash() {
  if (!state.busy || state.cancelling) return;
  appendLog(TEXT.cancel.log);
  update({ cancelling: true });
  try {
    await host.invoke('cancel_flash');
  } catch (err) {
    appendLog(TEXT.cancel.failed(shown(failureText.any(err))));
    if (state.busy) update({ cancelling: false });
  }
}

// Back to the ready state with the same port and bundle, for the next board.
export function flashAnother() {
  update({
    finish: null,
    banner: { kind: 'ready' },
    status: 'idle',
    flashHelp: null,
    progress: 0,
    progressScope: '',
    progressStage: '',
    stage: '',
    stagesSeen: [],
    failedStage: '',
  });
  appendLog(TEXT.log.flashAnother);
  dom.flashBtn?.focus();
}

const PROGRESS_SCOPES = ['image', 'flash'];

// Events come faster than the window paints: the state takes each at once, the page follows
// with the next frame.
function onFlashEvent(payload) {
  const line = logLineOf(payload); // one line of log per event, but the bar's own
  if (line !== null) appendLog(line);
  if (payload?.progress !== undefined && payload?.progress !== null) {
    state.progress = payload.progress;
    state.progressScope = PROGRESS_SCOPES.includes(payload.progressScope) ? payload.progressScope : '';
  }
  if (hasText(payload?.stage)) {
    state.stage = payload.stage;
    state.stagesSeen = withStage(state.stagesSeen, payload.stage);
  }
  if (payload?.progress !== undefined && payload?.progress !== null) {
    state.progressStage = state.stage;
    state.timeLeft = timeLeftAfter(Number(payload.progress), Date.now());
  }
  // The run's last event shows at once rather than a frame later.
  if (payload?.stage === 'complete') render();
  else renderSoon();
}

export async function subscribeToFlashEvents() {
  try {
    await host.listen('flash:event', onFlashEvent);
  } catch (err) {
    appendLog(TEXT.log.eventError(shown(failureText.errorOr(err, TEXT.failure.eventListen))));
    update({ banner: { kind: 'error', text: TEXT.banner.eventsFailed } });
  }
}
