// Choosing the firmware bundle: Browse, drops, Clear and the inspection's answers.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { FLASH_ERROR, usePage } from './harness.mjs';

const openPage = usePage();

const NO_BUNDLE_HELP = 'Required: choose a full update zip with manifest.json.';
const BUNDLE_HELP = 'Full update zip selected. Bootloader, partitions, and app will be flashed.';
const RESET_MODEL = { hidden: true, display: 'Select a firmware zip', name: 'Velmora Device' };

const browseAnswers = [
  {
    name: 'cancelled',
    outcome: { value: null },
    logTail: ['[info] Firmware browse clicked.'],
    banner: { text: 'No board found. Connect it with a USB cable.', kind: 'idle' },
  },
  {
    name: 'a file that is not a zip',
    outcome: { value: '/home/ann/notes.txt' },
    logTail: ['[info] Firmware browse clicked.', '[warn] Selected file is not a firmware .zip.'],
    banner: { text: 'Please select a firmware .zip file.', kind: 'error' },
  },
  {
    name: 'a name that only contains .zip',
    outcome: { value: '/home/ann/bundle.zip.bak' },
    logTail: ['[info] Firmware browse clicked.', '[warn] Selected file is not a firmware .zip.'],
    banner: { text: 'Please select a firmware .zip file.', kind: 'error' },
  },
  {
    name: 'the dialog failing with an error object',
    outcome: { errorObject: 'No file chooser portal.' },
    logTail: ['[info] Firmware browse clicked.', '[error] No file chooser portal.'],
    banner: { text: 'Unable to open firmware picker.', kind: 'error' },
  },
  {
    name: 'the dialog refused with a plain text',
    outcome: { error: 'plugin:dialog|open is not allowed' },
    logTail: ['[info] Firmware browse clicked.', '[error] Unable to open firmware picker.'],
    banner: { text: 'Unable to open firmware picker.', kind: 'error' },
  },
];

for (const c of browseAnswers) {
  test(`Browse keeps the firmware path when the dialog gives no bundle: ${c.name}`, async (t) => {
    const app = await openPage(t, { rules: { 'plugin:dialog|open': c.outcome } });
    await app.started();
    const before = (await app.view()).log.length;
    await app.page.click('#browse-firmware');
    await app.eventually((v) => assert.deepEqual(v.log.slice(before), c.logTail));
    const view = await app.view();
    assert.deepEqual(view.banner, c.banner);
    assert.equal(view.firmwarePath, '');
    assert.equal(view.firmwareHelp, NO_BUNDLE_HELP);
    assert.deepEqual(await app.calls('plugin:dialog|open'), [
      {
        name: 'plugin:dialog|open',
        args: { multiple: false, directory: false, filters: [{ name: 'Firmware', extensions: ['zip'] }] },
      },
    ]);
    assert.deepEqual(await app.calls('inspect_firmware_bundle'), []);
  });
}

test('Browse with a bundle inspects it and shows its model as text', async (t) => {
  const displayName = '<i>Velmora</i> One & "Two"';
  const app = await openPage(t, {
    rules: {
      'plugin:dialog|open': { value: 'C:\\Firmware\\VM-200.ZIP' },
      inspect_firmware_bundle: { value: { productId: 'vm-200', chip: 'esp32s3', displayName } },
    },
  });
  await app.started();
  await app.page.click('#browse-firmware');
  await app.eventually((v) => assert.equal(v.model.hidden, false));
  await app.eventually((v) => assert.equal(v.log.at(-1), `[info] Detected ${displayName} (vm-200).`));
  const view = await app.view();
  assert.equal(view.firmwarePath, 'C:\\Firmware\\VM-200.ZIP');
  assert.equal(view.firmwareHelp, BUNDLE_HELP);
  assert.deepEqual(view.model, { hidden: false, display: displayName, name: displayName });
  assert.deepEqual(view.log.slice(-3), [
    '[info] Firmware browse clicked.',
    '[info] Inspecting firmware bundle...',
    `[info] Detected ${displayName} (vm-200).`,
  ]);
  assert.deepEqual(await app.calls('inspect_firmware_bundle'), [
    { name: 'inspect_firmware_bundle', args: { firmwarePath: 'C:\\Firmware\\VM-200.ZIP' } },
  ]);
  assert.equal(await app.page.locator('i').count(), 0);
});

// What the back end answers for a bundle it cannot read (its codes and messages), what the
// field and the banner say, and what the log keeps: the library's own words.
const DAMAGED = 'This file is damaged or incomplete. Download it again.';
const NOT_BUNDLE = 'This zip is not a Velmora firmware bundle.';
const inspectionFailures = [
  {
    name: 'a zip the library cannot read',
    outcome: { error: { code: 'bundle_invalid', message: 'Firmware bundle is invalid.', help: 'Could not find central directory end' } },
    text: DAMAGED,
    logLine: '[error] Firmware bundle is invalid. Could not find central directory end',
  },
  {
    name: 'a manifest whose data is corrupt',
    outcome: { error: { code: 'bundle_read_failed', message: 'Unable to read firmware manifest.', help: 'invalid compressed data' } },
    text: DAMAGED,
    logLine: '[error] Unable to read firmware manifest. invalid compressed data',
  },
  {
    name: 'a zip without a manifest',
    outcome: {
      error: { code: 'bundle_missing_manifest', message: 'Firmware bundle is missing manifest.json.', help: 'specified file not found in archive' },
    },
    text: NOT_BUNDLE,
    logLine: '[error] Firmware bundle is missing manifest.json. specified file not found in archive',
  },
  {
    name: 'a manifest without a product',
    outcome: { error: { code: 'bundle_invalid', message: 'Firmware manifest is missing productId.', help: null } },
    text: NOT_BUNDLE,
    logLine: '[error] Firmware manifest is missing productId.',
  },
  {
    name: 'a file that cannot be opened',
    outcome: { error: { code: 'firmware_missing', message: 'Firmware bundle is missing.', help: 'No such file or directory' } },
    text: 'This file cannot be opened. Check that it is still there, then choose it again.',
    logLine: '[error] Firmware bundle is missing. No such file or directory',
  },
  {
    name: 'another failure record',
    outcome: { error: FLASH_ERROR('Firmware bundle could not be opened.', '') },
    text: 'Firmware bundle could not be opened.',
  },
  {
    name: 'a record with an empty message',
    outcome: { error: FLASH_ERROR('', 'help alone is not enough') },
    text: 'Unable to inspect firmware bundle.',
  },
  {
    name: 'an error object',
    outcome: { errorObject: 'Bridge lost.' },
    text: 'Bridge lost.',
  },
  {
    name: 'a plain text',
    outcome: { error: 'inspect_firmware_bundle: firmwarePath must be a string' },
    text: 'Unable to inspect firmware bundle.',
  },
];

for (const c of inspectionFailures) {
  test(`a bundle that cannot be read stops the flow: ${c.name}`, async (t) => {
    const app = await openPage(t, {
      rules: {
        list_serial_devices: { value: [{ name: 'COM3', description: '' }] },
        inspect_firmware_bundle: [{ value: { productId: 'vm-100', displayName: 'Velmora Zero' } }, { hold: true }],
      },
    });
    await app.started();
    await app.dragDrop({ type: 'drop', paths: ['/fw/good.zip'] });
    await app.eventually((v) => assert.equal(v.disabled.flash, false));

    // While the next bundle is being read, no model is shown and no flash offered.
    await app.dragDrop({ type: 'drop', paths: ['/fw/broken.zip'] });
    await app.eventually(async () => assert.deepEqual(await app.pendingNames(), ['inspect_firmware_bundle']));
    const reading = await app.view();
    assert.equal(reading.firmwarePath, '/fw/broken.zip');
    assert.deepEqual(reading.model, RESET_MODEL);
    assert.equal(reading.firmwareHelp, 'Reading the bundle…');
    assert.equal(reading.disabled.flash, true);

    await app.answer('inspect_firmware_bundle', c.outcome);
    await app.eventually((v) => assert.equal(v.log.at(-1), c.logLine ?? `[error] ${c.text}`));
    const view = await app.view();
    assert.equal(view.firmwareHelp, c.text);
    assert.deepEqual(view.banner, { text: c.text, kind: 'error' });
    assert.deepEqual(view.model, RESET_MODEL);
    assert.equal(view.firmwarePath, '/fw/broken.zip');
    assert.equal(view.pill.text, 'Needs a bundle');
    assert.equal(await app.page.$eval('#firmware-help', (el) => el.classList.contains('error')), true);

    // Flash Device stays off, even when clicked from a script.
    assert.equal(view.disabled.flash, true);
    await app.page.evaluate(() => document.getElementById('flash-btn').click());
    assert.deepEqual(await app.calls('flash_device'), []);

    // A good bundle clears what was said of the bad one.
    await app.setRule('inspect_firmware_bundle', { value: { productId: 'vm-100', displayName: 'Velmora Zero' } });
    await app.dragDrop({ type: 'drop', paths: ['/fw/good-again.zip'] });
    await app.eventually((v) => assert.equal(v.disabled.flash, false));
    const again = await app.view();
    assert.equal(again.firmwareHelp, BUNDLE_HELP);
    assert.deepEqual(again.banner, { text: 'Ready to flash.', kind: 'idle' });
    assert.equal(await app.page.$eval('#firmware-help', (el) => el.classList.contains('error')), false);
  });
}

test('the host drag notifications light the drop zone and a drop takes the first zip', async (t) => {
  const app = await openPage(t, {
    rules: { inspect_firmware_bundle: { value: { productId: 'vm-200', displayName: 'Velmora One' } } },
  });
  await app.started();
  const steps = [
    [{ type: 'enter', paths: ['/fw/a.zip'] }, true],
    [{ type: 'over' }, true],
    [{ type: 'leave' }, false],
    [{ type: 'over' }, true],
  ];
  for (const [notification, lit] of steps) {
    await app.dragDrop(notification);
    assert.equal((await app.view()).dropActive, lit, JSON.stringify(notification));
  }
  const before = (await app.view()).log.length;
  await app.dragDrop({ type: 'drop', paths: ['/fw/readme.txt', '/fw/VM-200.Zip', '/fw/other.zip'] });
  await app.eventually((v) => assert.equal(v.model.name, 'Velmora One'));
  await app.eventually((v) => assert.equal(v.log.at(-1), '[info] Detected Velmora One (vm-200).'));
  const view = await app.view();
  assert.equal(view.dropActive, false);
  assert.equal(view.firmwarePath, '/fw/VM-200.Zip');
  assert.deepEqual(view.log.slice(before), [
    '[info] Inspecting firmware bundle...',
    '[info] Firmware selected from drop.',
    '[info] Detected Velmora One (vm-200).',
  ]);
  assert.deepEqual(await app.calls('inspect_firmware_bundle'), [
    { name: 'inspect_firmware_bundle', args: { firmwarePath: '/fw/VM-200.Zip' } },
  ]);
});

const dropsWithoutBundle = [
  { name: 'no zip among the files', paths: ['/fw/app.bin', '/fw/bundle.zip.bak', '/fw/zip'] },
  { name: 'no paths at all', paths: [] },
  { name: 'a drop without a path list', paths: undefined },
];

for (const c of dropsWithoutBundle) {
  test(`a drop without a bundle is refused: ${c.name}`, async (t) => {
    const app = await openPage(t);
    await app.started();
    await app.dragDrop({ type: 'over' });
    await app.dragDrop({ type: 'drop', paths: c.paths });
    await app.eventually((v) => assert.equal(v.log.at(-1), '[warn] Dropped file is not a firmware .zip.'));
    const view = await app.view();
    assert.equal(view.dropActive, false);
    assert.deepEqual(view.banner, { text: 'Please drop a firmware .zip file.', kind: 'error' });
    assert.equal(view.firmwarePath, '');
    assert.deepEqual(await app.calls('inspect_firmware_bundle'), []);
  });
}

test("the drop zone's own drag events only light it and keep the webview from opening files", async (t) => {
  const app = await openPage(t);
  await app.started();
  const fire = (type) =>
    app.page.evaluate((eventType) => {
      const event = new DragEvent(eventType, { bubbles: true, cancelable: true });
      document.getElementById('firmware-drop').dispatchEvent(event);
      return { prevented: event.defaultPrevented, lit: document.getElementById('firmware-drop').classList.contains('active') };
    }, type);
  assert.deepEqual(await fire('dragover'), { prevented: true, lit: true });
  assert.deepEqual(await fire('dragleave'), { prevented: false, lit: false });
  await fire('dragover');
  assert.deepEqual(await fire('drop'), { prevented: true, lit: false });
  assert.equal((await app.view()).firmwarePath, '');
});

test('Clear forgets the bundle and its model', async (t) => {
  const app = await openPage(t, {
    rules: { inspect_firmware_bundle: { value: { productId: 'vm-200', displayName: 'Velmora One' } } },
  });
  await app.started();
  await app.dragDrop({ type: 'drop', paths: ['/fw/one.zip'] });
  await app.eventually((v) => assert.equal(v.model.hidden, false));
  await app.page.click('#clear-firmware');
  await app.eventually((v) => assert.equal(v.log.at(-1), '[info] Firmware selection cleared.'));
  const view = await app.view();
  assert.equal(view.firmwarePath, '');
  assert.equal(view.firmwareHelp, NO_BUNDLE_HELP);
  assert.deepEqual(view.model, RESET_MODEL);
  assert.equal(view.log.at(-1), '[info] Firmware selection cleared.');
  assert.equal((await app.calls('inspect_firmware_bundle')).length, 1);
  assert.equal(await app.page.isVisible('#product-field'), false);
});
