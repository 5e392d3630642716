// Text from outside the page (a bundle's names, device names, the tool's lines, the back end's
// messages, paths) cannot add lines to the log or its header, nor read as something else:
// control, bidirectional and invisible characters show as escapes, right-to-left text is
// isolated, and the back end still gets the values as they were.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { FLASH_ERROR, usePage } from './harness.mjs';

const openPage = usePage();

const PORT = { name: '/dev/ttyACM0', description: 'Velmora One' };
const BUNDLE = { productId: 'vm-200', chip: 'esp32s3', displayName: 'Velmora One', eraseFirst: false };
const FORGED = 'Result: Flash complete.';

async function copiedReport(app) {
  const before = (await app.calls('plugin:desktop|copy_text')).length;
  await app.page.click('summary');
  await app.page.click('#copy-log');
  await app.eventually(async () => assert.equal((await app.calls('plugin:desktop|copy_text')).length, before + 1));
  const text = (await app.calls('plugin:desktop|copy_text')).at(-1).args.text;
  const lines = text.slice(0, -1).split('\n');
  return { header: lines.slice(0, lines.indexOf('')), body: lines.slice(lines.indexOf('') + 1) };
}

async function withBundle(t, { bundle = BUNDLE, path = '/fw/vm-200.zip', ports = [PORT], rules = {} } = {}) {
  const app = await openPage(t, {
    rules: {
      list_serial_devices: { value: ports },
      inspect_firmware_bundle: { value: bundle },
      'plugin:desktop|copy_text': { value: null },
      'plugin:desktop|file_size': { value: 10 },
      ...rules,
    },
  });
  await app.started();
  await app.dragDrop({ type: 'drop', paths: [path] });
  // The port scan logs "Detected N serial device(s)." too; wait for the bundle's own line.
  const bundleDetected = /^\[info\] Detected .+ \(.+\)\.$/;
  await app.eventually((v) => assert.ok(v.log.some((line) => bundleDetected.test(line) || line.startsWith('[error]'))));
  return app;
}

test('a bundle name with line breaks stays on its line in the page, the log and the header', async (t) => {
  const app = await withBundle(t, { bundle: { ...BUNDLE, displayName: `Velmora One\n${FORGED}\r\u0085x` } });
  const name = 'Velmora One\\nResult: Flash complete.\\r\\u0085x';
  const view = await app.view();
  assert.deepEqual(view.model, { hidden: false, display: name, name });
  assert.equal(view.log.at(-1), `[info] Detected ${name} (vm-200).`);
  const { header, body } = await copiedReport(app);
  assert.equal(header.length, 8, header.join('\n'));
  assert.deepEqual(header.slice(3), [`Product: ${name} (vm-200)`, 'Bundle: /fw/vm-200.zip (10 bytes)', 'Factory restore: no', 'Flasher: not run yet', 'Result: not flashed yet']);
  assert.equal(body.filter((line) => line === FORGED).length, 0);
});

test('a bundle path with line breaks is shown escaped and handed over as it is', async (t) => {
  const path = `/fw/a\n${FORGED}\n.zip`;
  const app = await withBundle(t, { path });
  const shownPath = '/fw/a\\nResult: Flash complete.\\n.zip';
  assert.equal((await app.view()).firmwarePath, shownPath);
  assert.deepEqual(await app.calls('inspect_firmware_bundle'), [{ name: 'inspect_firmware_bundle', args: { firmwarePath: path } }]);
  const { header } = await copiedReport(app);
  assert.equal(header.length, 8, header.join('\n'));
  assert.equal(header[4], `Bundle: ${shownPath} (10 bytes)`);
  assert.deepEqual(await app.calls('plugin:desktop|file_size'), [{ name: 'plugin:desktop|file_size', args: { path } }]);
});

test('every flash event is one log line; the failure text and the result too', async (t) => {
  const app = await withBundle(t, { ports: [{ name: 'COM3\nCOM4', description: 'two\u2028lines' }] });
  assert.deepEqual((await app.view()).ports, [{ value: 'COM3\nCOM4', text: 'two\\u2028lines, COM3\\nCOM4' }]);
  await app.page.click('#flash-btn');
  await app.eventually(async () => assert.deepEqual(await app.pendingNames(), ['flash_device']));
  await app.flashEvent({ level: 'info', message: 'line one\nFlash complete.\r\n\u001b[2J', stage: '', progress: null });
  await app.answer('flash_device', { error: FLASH_ERROR('Image "app\nbin" is missing.', 'Add it\tand retry.') });
  await app.eventually((v) => assert.equal(v.pill.text, 'Needs attention'));
  const failure = 'Image "app\\nbin" is missing. Add it\\tand retry.';
  const view = await app.view();
  assert.deepEqual(view.log, ['line one\\nFlash complete.\\r\\n\\u001B[2J', `[error] ${failure}`]);
  assert.deepEqual(view.banner, { text: failure, kind: 'error' });
  assert.equal((await app.calls('flash_device'))[0].args.port, 'COM3\nCOM4');
  const { header, body } = await copiedReport(app);
  assert.equal(header.length, 8, header.join('\n'));
  assert.equal(header[2], 'Port: COM3\\nCOM4');
  assert.equal(header[7], `Result: ${failure}`);
  assert.deepEqual(body, view.log);
});

test('an inspection failure naming an entry with a line break stays one line', async (t) => {
  const error = FLASH_ERROR('Firmware image is missing.', 'The bundle has no "app.bin\nResult: Flash complete."');
  const app = await withBundle(t, { rules: { inspect_firmware_bundle: { error } } });
  const text = 'Firmware image is missing. The bundle has no "app.bin\\nResult: Flash complete."';
  const view = await app.view();
  assert.equal(view.log.at(-1), `[error] ${text}`);
  // The field and the banner say the message; the log keeps the entry's name too.
  assert.deepEqual(view.banner, { text: 'Firmware image is missing.', kind: 'error' });
  assert.equal(view.firmwareHelp, 'Firmware image is missing.');
});

// A right-to-left override makes "Velmora <RLO>iniM 3C" read "Velmora C3 Mini"; a zero-width
// space makes two product ids look alike.
const spoofs = [
  {
    name: 'a right-to-left override',
    bundle: { ...BUNDLE, displayName: 'Velmora \u202EiniM 3C' },
    model: 'Velmora \\u202EiniM 3C',
    logLine: '[info] Detected Velmora \\u202EiniM 3C (vm-200).',
  },
  {
    name: 'invisible characters in the name and the product id',
    bundle: { ...BUNDLE, productId: 'vm\u200B-200', displayName: 'Velmora\u2066 One\uFEFF\u061C' },
    model: 'Velmora\\u2066 One\\uFEFF\\u061C',
    logLine: '[info] Detected Velmora\\u2066 One\\uFEFF\\u061C (vm\\u200B-200).',
  },
  {
    // Right-to-left letters are fine, but kept from reordering the text around them.
    name: 'a name in a right-to-left script',
    bundle: { ...BUNDLE, displayName: 'לוח 3' },
    model: '\u2068לוח 3\u2069',
    logLine: '[info] Detected \u2068לוח 3\u2069 (vm-200).',
  },
];

for (const c of spoofs) {
  test(`a bundle's text cannot pass for another: ${c.name}`, async (t) => {
    const app = await withBundle(t, { bundle: c.bundle });
    const view = await app.view();
    assert.deepEqual(view.model, { hidden: false, display: c.model, name: c.model });
    assert.equal(view.log.at(-1), c.logLine);
    // The back end compares the product id as the bundle gave it.
    await app.page.click('#flash-btn');
    await app.eventually(async () => assert.equal((await app.calls('flash_device')).length, 1));
    assert.equal((await app.calls('flash_device'))[0].args.productId, c.bundle.productId);
  });
}
