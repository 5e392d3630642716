// A flash the user can follow: what the banner says while it runs, what the bar measures, the
// stages it went through and where it failed, the warning before a flash that erases
// everything, the progress brought into view, and the first start.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { FLASH_ERROR, usePage } from './harness.mjs';

const openPage = usePage();

const PORT = { name: '/dev/ttyACM0', description: 'Velmora One' };
const BUNDLE = { productId: 'vm-200', chip: 'esp32s3', displayName: 'Velmora One', eraseFirst: false };

// What the progress and the stages show beyond the percentage and the stage text.
function readProgress() {
  const track = document.querySelector('[role="progressbar"]');
  const steps = (cls) => Array.from(document.querySelectorAll(`#step-list li.${cls}`), (li) => li.dataset.stage);
  return {
    banner: document.getElementById('result-banner').textContent,
    caption: document.getElementById('progress-scope').textContent,
    valueText: track.getAttribute('aria-valuetext'),
    barFailed: document.getElementById('progress-bar').classList.contains('failed'),
    done: steps('done'),
    failed: steps('failed'),
  };
}

async function readyToFlash(t, { bundle = BUNDLE, ...options } = {}) {
  const app = await openPage(t, {
    ...options,
    rules: { list_serial_devices: { value: [PORT] }, inspect_firmware_bundle: { value: bundle }, ...options.rules },
  });
  await app.started();
  await app.dragDrop({ type: 'drop', paths: ['/fw/vm-200.zip'] });
  await app.eventually((v) => assert.equal(v.model.name, bundle.displayName));
  return app;
}

async function startFlash(app) {
  await app.page.click('#flash-btn');
  await app.eventually(async () => assert.deepEqual(await app.pendingNames(), ['flash_device']));
}

const progress = (app) => app.page.evaluate(readProgress);

// Each event of a run as the back end sends them, and what the page says after it.
const run = [
  {
    event: { message: 'Starting flash sequence.', stage: 'connecting', progress: 0, progressScope: 'flash' },
    banner: 'Connecting to the board.',
    caption: 'of the whole flash',
    valueText: '0% of the whole flash',
    done: [],
  },
  {
    event: { message: 'Erasing flash (this may take a while)...', stage: 'erasing flash', progress: null, progressScope: null },
    banner: 'Erasing the flash.',
    caption: 'of the whole flash',
    valueText: '0% of the whole flash',
    done: ['connecting'],
  },
  {
    event: { message: 'Writing at 0x00001000... (100 %)', stage: 'writing bootloader', progress: 100, progressScope: 'image' },
    banner: 'Writing the bootloader.',
    caption: 'of the bootloader image',
    valueText: '100% of the bootloader image',
    done: ['connecting', 'erasing flash'],
  },
  {
    event: { message: 'Writing at 0x00010000... (12 %)', stage: 'writing firmware', progress: 12, progressScope: 'image' },
    banner: 'Writing the firmware.',
    caption: 'of the firmware image',
    valueText: '12% of the firmware image',
    done: ['connecting', 'erasing flash', 'writing bootloader'],
  },
  {
    // A built-in engine measures the whole flash.
    event: { message: 'Writing 60 %', stage: 'writing firmware', progress: 60, progressScope: 'flash' },
    banner: 'Writing the firmware.',
    caption: 'of the whole flash',
    valueText: '60% of the whole flash',
    done: ['connecting', 'erasing flash', 'writing bootloader'],
  },
  {
    event: { message: 'Hash of data verified.', stage: 'verifying', progress: null, progressScope: null },
    banner: 'Verifying what was written.',
    caption: 'of the whole flash',
    valueText: '60% of the whole flash',
    done: ['connecting', 'erasing flash', 'writing bootloader', 'writing firmware'],
  },
];

test('during a flash the banner says what is happening, the bar what it measures, and finished stages are marked', async (t) => {
  const app = await readyToFlash(t);
  await startFlash(app);
  assert.equal((await progress(app)).banner, 'Connecting to the board.');
  for (const c of run) {
    await app.flashEvent({ level: 'info', ...c.event });
    await app.eventually((v) => assert.equal(v.log.at(-1), c.event.message));
    const { banner, caption, valueText, done, barFailed } = await progress(app);
    assert.deepEqual(
      { banner, caption, valueText, done, barFailed },
      { banner: c.banner, caption: c.caption, valueText: c.valueText, done: c.done, barFailed: false },
      c.event.message,
    );
  }
  await app.answer('flash_device', { value: { success: true } });
  await app.eventually((v) => assert.equal(v.pill.text, 'Complete'));
  const end = await progress(app);
  assert.equal(end.banner, 'Flash complete.');
  assert.equal(end.caption, 'of the whole flash');
  assert.deepEqual(end.done, ['connecting', 'erasing flash', 'writing bootloader', 'writing firmware', 'verifying']);
  assert.deepEqual((await app.view()).activeSteps, ['complete']);
});

// The tool's last event carries the stage "error"; a failure found before the tool ran has none.
const failures = [
  {
    name: 'the tool failed while writing the firmware',
    events: [
      { message: 'Writing at 0x00010000... (30 %)', stage: 'writing firmware', progress: 30, progressScope: 'image' },
      { message: 'A fatal error occurred', stage: 'error', progress: null, progressScope: null },
    ],
    failed: ['writing firmware'],
    done: ['connecting'],
    caption: 'of the firmware image',
  },
  {
    name: 'the port was busy before the tool started',
    events: [],
    failed: ['connecting'],
    done: [],
    caption: 'of the whole flash',
  },
];

for (const c of failures) {
  test(`a failure colours the bar and marks the stage where it failed: ${c.name}`, async (t) => {
    const app = await readyToFlash(t);
    await startFlash(app);
    for (const event of c.events) await app.flashEvent({ level: 'info', ...event });
    await app.answer('flash_device', { error: FLASH_ERROR('The flash failed.', 'Try again.') });
    await app.eventually((v) => assert.equal(v.pill.text, 'Needs attention'));
    const after = await progress(app);
    assert.equal(after.barFailed, true);
    assert.deepEqual(after.failed, c.failed);
    assert.deepEqual(after.done, c.done);
    assert.equal(after.caption, c.caption);
    assert.equal((await app.view()).stage, 'Failed');
    const colours = await app.page.evaluate(() => ({
      bar: getComputedStyle(document.getElementById('progress-bar')).backgroundImage,
      step: getComputedStyle(document.querySelector('#step-list li.failed')).color,
    }));
    assert.match(colours.bar, /rgb\(184, 52, 42\)/);
    assert.equal(colours.step, 'rgb(184, 50, 58)');

    // The next flash starts clean.
    await startFlash(app);
    const again = await progress(app);
    assert.deepEqual({ barFailed: again.barFailed, failed: again.failed, done: again.done }, { barFailed: false, failed: [], done: [] });
  });
}

// The tool verifies each image right after writing it. Verifying is ticked only once the last
// image is verified; the erase moves the bar; a failure marks the stage it happened in.
const C = 'connecting';
const E = 'erasing flash';
const B = 'writing bootloader';
const P = 'writing partitions';
const F = 'writing firmware';
const V = 'verifying';
const perImage = [
  { event: { stage: C, progress: 0, progressScope: 'flash' }, done: [], active: C, text: '0%' },
  { event: { stage: E, progress: 0, progressScope: 'flash' }, done: [C], active: E, text: '0%' },
  { event: { stage: E, progress: 35, progressScope: 'flash' }, done: [C], active: E, text: '35%' },
  { event: { stage: B, progress: 100, progressScope: 'image' }, done: [C, E], active: B, text: '100%' },
  { event: { stage: V, progress: null, progressScope: null }, done: [C, E, B], active: V, text: '100%' },
  { event: { stage: P, progress: 100, progressScope: 'image' }, done: [C, E, B], active: P, text: '100%' },
  { event: { stage: V, progress: null, progressScope: null }, done: [C, E, B, P], active: V, text: '100%' },
  { event: { stage: F, progress: 40, progressScope: 'image' }, done: [C, E, B, P], active: F, text: '40%' },
  { event: { stage: V, progress: null, progressScope: null }, done: [C, E, B, P, F], active: V, text: '40%' },
  { event: { stage: 'complete', progress: 100, progressScope: 'flash' }, done: [C, E, B, P, F, V], active: 'complete', text: '100%' },
];

test('verifying is ticked once the last image is verified, and the erase moves the bar', async (t) => {
  const app = await readyToFlash(t);
  await startFlash(app);
  for (const [at, c] of perImage.entries()) {
    await app.flashEvent({ level: 'info', message: `event ${at}`, ...c.event });
    await app.eventually((v) => assert.equal(v.log.at(-1), `event ${at}`));
    const view = await app.view();
    assert.deepEqual(
      { done: (await progress(app)).done, active: view.activeSteps, text: view.progress.text },
      { done: c.done, active: [c.active], text: c.text },
      `event ${at}`,
    );
  }
});

test('a failure after an image was verified marks the stage it happened in, not verifying', async (t) => {
  const app = await readyToFlash(t);
  await startFlash(app);
  for (const event of perImage.slice(0, 6).map((c) => c.event)) await app.flashEvent({ level: 'info', message: 'line', ...event });
  await app.flashEvent({ level: 'error', message: 'A fatal error occurred', stage: 'error', progress: null });
  await app.eventually((v) => assert.equal(v.stage, 'Failed'));
  await app.answer('flash_device', { error: FLASH_ERROR('The flash failed.', 'Try again.') });
  await app.eventually((v) => assert.equal(v.pill.text, 'Needs attention'));
  const after = await progress(app);
  assert.deepEqual({ failed: after.failed, done: after.done }, { failed: [P], done: [C, E, B] });
  assert.equal((await app.view()).stage, 'Failed');
});

const eraseCases = [
  { name: 'a bundle that erases first', bundle: { ...BUNDLE, eraseFirst: true }, restore: false, shown: true },
  { name: 'a bundle that keeps the flash', bundle: BUNDLE, restore: false, shown: false },
  { name: 'a bundle that keeps the flash, with factory restore ticked', bundle: BUNDLE, restore: true, shown: true },
  { name: 'an answer that does not say', bundle: { productId: 'vm-200', displayName: 'Velmora One' }, restore: false, shown: false },
];

for (const c of eraseCases) {
  test(`the erase warning next to Flash Device: ${c.name}`, async (t) => {
    const app = await readyToFlash(t, { bundle: c.bundle });
    if (c.restore) await app.page.check('#factory-restore');
    const warning = app.page.locator('#erase-warning');
    assert.equal(await warning.isVisible(), c.shown);
    assert.equal(await warning.textContent(), 'This update erases everything on the board, settings included.');
    if (c.shown) {
      // Just above the button, read before pressing it.
      const [button, text] = await Promise.all([app.page.locator('#flash-btn').boundingBox(), warning.boundingBox()]);
      const gap = button.y - (text.y + text.height);
      assert.ok(gap >= 0 && gap < 24, JSON.stringify({ button, text }));
    }
    // Without a bundle there is nothing to warn about.
    await app.page.click('#clear-firmware');
    await app.eventually(async () => assert.equal(await warning.isVisible(), false));
  });
}

// Records what the page asks of scrollIntoView, then lets it happen.
function recordScrolls() {
  window.__scrolls = [];
  const original = Element.prototype.scrollIntoView;
  Element.prototype.scrollIntoView = function record(options) {
    window.__scrolls.push({ id: this.id, options });
    return original.call(this, options);
  };
}

for (const reducedMotion of ['no-preference', 'reduce']) {
  test(`a flash start brings the progress into view (reduced motion: ${reducedMotion}) and leaves the focus alone`, async (t) => {
    const app = await readyToFlash(t, { reducedMotion, init: [recordScrolls] });
    const inView = () =>
      app.page.evaluate(() => {
        const box = document.getElementById('progress-section').getBoundingClientRect();
        return box.top >= 0 && box.bottom <= window.innerHeight;
      });
    assert.equal(await inView(), false, 'the progress starts below the fold');
    await app.page.focus('#flash-btn');
    await app.page.keyboard.press('Enter');
    await app.eventually(async () => assert.deepEqual(await app.pendingNames(), ['flash_device']));
    assert.deepEqual(await app.page.evaluate(() => window.__scrolls), [
      { id: 'progress-section', options: { behavior: reducedMotion === 'reduce' ? 'auto' : 'smooth', block: 'start' } },
    ]);
    await app.eventually(async () => assert.equal(await inView(), true));
    // The page moved no focus (a webview may take it from the disabled button); once the flash
    // has answered it is on Flash Device, and Tab goes on from there.
    const focused = () => app.page.evaluate(() => document.activeElement.id || document.activeElement.tagName);
    assert.ok(['flash-btn', 'BODY'].includes(await focused()), await focused());
    await app.answer('flash_device', { value: { success: true } });
    await app.eventually(async () => assert.equal(await focused(), 'flash-btn'));
    // Tab goes on from there, to what follows the flash.
    await app.page.keyboard.press('Tab');
    assert.equal(await focused(), 'flash-another');
  });
}

// Flash Device is offered only once there is something to flash and somewhere to flash it.
// The pill says what is still missing.
const NO_BOARD = 'No board found. Connect it with a USB cable.';
const firstStarts = [
  { name: 'no board and no bundle', ports: [], drop: false, banner: NO_BOARD, pill: 'Needs a board and a bundle', flash: true },
  { name: 'a bundle but no board', ports: [], drop: true, banner: NO_BOARD, pill: 'Needs a board', flash: true },
  {
    name: 'a board but no bundle',
    ports: [PORT],
    drop: false,
    banner: 'Select a firmware .zip before flashing.',
    pill: 'Needs a bundle',
    flash: true,
  },
  { name: 'a board and a bundle', ports: [PORT], drop: true, banner: 'Ready to flash.', pill: 'Ready', flash: false },
];

for (const c of firstStarts) {
  test(`first start: ${c.name}`, async (t) => {
    const app = await openPage(t, { rules: { list_serial_devices: { value: c.ports }, inspect_firmware_bundle: { value: BUNDLE } } });
    await app.started();
    if (c.drop) {
      await app.dragDrop({ type: 'drop', paths: ['/fw/vm-200.zip'] });
      await app.eventually((v) => assert.equal(v.model.name, 'Velmora One'));
    }
    const view = await app.view();
    assert.deepEqual(view.banner, { text: c.banner, kind: 'idle' });
    assert.equal(view.pill.text, c.pill);
    assert.equal(view.disabled.flash, c.flash);
    assert.equal(
      view.flashHelp,
      c.flash ? 'Choose the board and the firmware bundle, then press Flash Device.' : 'Press Flash Device to start.',
    );
  });
}

// The pill says the system the app runs on, as the webview tells it.
function pretendWindows() {
  Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'Win32' });
  Object.defineProperty(Navigator.prototype, 'userAgentData', { get: () => ({ platform: 'Windows' }) });
}

const platforms = [
  { name: 'Linux, as this browser is', init: undefined, pill: 'Linux MVP' },
  { name: 'Windows', init: [pretendWindows], pill: 'Windows MVP' },
];

for (const c of platforms) {
  test(`the platform pill: ${c.name}`, async (t) => {
    const app = await openPage(t, { init: c.init });
    await app.started();
    assert.equal(await app.page.textContent('#platform'), c.pill);
  });
}
