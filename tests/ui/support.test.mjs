// The log for support (Copy log, Save log…) and the desktop notification at the end of a flash.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { FLASH_ERROR, usePage } from './harness.mjs';

const openPage = usePage();

const PORT = { name: '/dev/ttyACM0', description: 'Velmora One' };
const BUNDLE = { productId: 'vm-200', chip: 'esp32s3', displayName: 'Velmora One' };
const HEADER_DATE = /^Date: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d$/;

async function flashed(t, answer, rules = {}) {
  const app = await openPage(t, {
    rules: {
      list_serial_devices: { value: [PORT] },
      inspect_firmware_bundle: { value: BUNDLE },
      'plugin:desktop|file_size': { value: 123456 },
      'plugin:desktop|copy_text': { value: null },
      'plugin:desktop|notify': { value: false },
      ...rules,
    },
  });
  await app.started();
  await app.dragDrop({ type: 'drop', paths: ['/fw/vm 200.zip'] });
  await app.eventually((v) => assert.equal(v.model.name, 'Velmora One'));
  await app.page.check('#factory-restore');
  await app.page.click('#flash-btn');
  await app.eventually(async () => assert.deepEqual(await app.pendingNames(), ['flash_device']));
  await app.flashEvent({ level: 'info', message: 'Flasher: built-in', stage: 'connecting', progress: null });
  await app.flashEvent({ level: 'info', message: 'Connecting....', stage: 'connecting', progress: 0 });
  await app.flashEvent({ level: 'info', message: 'Writing at 0x00010000... (50 %)', stage: 'writing firmware', progress: 50 });
  await app.answer('flash_device', answer);
  await app.eventually((v) => assert.notEqual(v.pill.text, 'Flashing'));
  await app.page.click('summary');
  return app;
}

// The header, then the lines exactly as the log shows them.
function splitReport(text) {
  assert.ok(text.endsWith('\n'), 'ends with a line break');
  const lines = text.slice(0, -1).split('\n');
  const blank = lines.indexOf('');
  return { header: lines.slice(0, blank), body: lines.slice(blank + 1) };
}

const endings = [
  {
    name: 'a completed flash',
    answer: { value: { success: true, message: 'Flash complete.' } },
    result: 'Result: Flash complete.',
    notified: 'Flash complete.',
  },
  {
    name: 'a failed flash',
    answer: { error: FLASH_ERROR('The device did not respond.', 'Hold BOOT and try again.') },
    result: 'Result: The device did not respond. Hold BOOT and try again.',
    notified: 'The device did not respond.',
  },
];

for (const c of endings) {
  test(`Copy log copies the header and the shown lines after ${c.name}`, async (t) => {
    const app = await flashed(t, c.answer);
    await app.page.click('#copy-log');
    await app.eventually(async () => assert.equal((await app.calls('plugin:desktop|copy_text')).length, 1));
    const [{ args }] = await app.calls('plugin:desktop|copy_text');
    const { header, body } = splitReport(args.text);
    assert.equal(header.length, 8, header.join('\n'));
    assert.equal(header[0], 'Velmora Updater 0.1.0 log');
    assert.match(header[1], HEADER_DATE);
    assert.deepEqual(header.slice(2), [
      'Port: /dev/ttyACM0',
      'Product: Velmora One (vm-200)',
      'Bundle: /fw/vm 200.zip (123456 bytes)',
      'Factory restore: yes',
      'Flasher: built-in',
      c.result,
    ]);
    assert.deepEqual(body, (await app.view()).log);
    assert.deepEqual(await app.calls('plugin:desktop|file_size'), [{ name: 'plugin:desktop|file_size', args: { path: '/fw/vm 200.zip' } }]);
    assert.equal(await app.page.textContent('#log-status'), 'Log copied to the clipboard.');
  });

  test(`the end of ${c.name} asks for a desktop notification with its outcome`, async (t) => {
    const app = await flashed(t, c.answer);
    await app.eventually(async () =>
      assert.deepEqual(await app.calls('plugin:desktop|notify'), [
        { name: 'plugin:desktop|notify', args: { title: 'Velmora Updater', body: c.notified } },
      ]),
    );
  });
}

test('Save log… hands the same text and a dated file name to the save dialog and says where it went', async (t) => {
  const app = await flashed(t, endings[0].answer, {
    'plugin:desktop|save_text': [{ value: '/home/me/velmora.txt' }, { value: null }, { error: 'cannot write /ro/x.txt' }],
  });
  await app.page.click('#save-log');
  await app.eventually(async () => assert.equal(await app.page.textContent('#log-status'), 'Log saved to /home/me/velmora.txt.'));
  const [{ args }] = await app.calls('plugin:desktop|save_text');
  assert.match(args.suggestedName, /^velmora-updater-log-\d{8}-\d{6}\.txt$/);
  const { header, body } = splitReport(args.text);
  assert.equal(header.at(-1), 'Result: Flash complete.');
  assert.deepEqual(body, (await app.view()).log);

  // Cancelled: nothing said. Refused: the reason.
  await app.page.click('#save-log');
  await app.eventually(async () => assert.equal((await app.calls('plugin:desktop|save_text')).length, 2));
  assert.equal(await app.page.textContent('#log-status'), 'Log saved to /home/me/velmora.txt.');
  await app.page.click('#save-log');
  await app.eventually(async () =>
    assert.equal(await app.page.textContent('#log-status'), 'Unable to save the log: cannot write /ro/x.txt'),
  );
});

test('before any flash the header tells the current choice; a host without the service is reported', async (t) => {
  const app = await openPage(t, {
    rules: {
      list_serial_devices: { value: [PORT] },
      'plugin:desktop|copy_text': { error: 'plugin:desktop|copy_text is not supported by this host' },
      'plugin:desktop|save_text': { error: 'unused' },
    },
  });
  await app.started();
  await app.page.click('summary');
  await app.page.click('#copy-log');
  await app.eventually(async () =>
    assert.equal(
      await app.page.textContent('#log-status'),
      'Unable to copy the log: plugin:desktop|copy_text is not supported by this host',
    ),
  );
  const [{ args }] = await app.calls('plugin:desktop|copy_text');
  const { header, body } = splitReport(args.text);
  assert.deepEqual(header.slice(2), [
    'Port: /dev/ttyACM0',
    'Product: not detected',
    'Bundle: none selected',
    'Factory restore: no',
    'Flasher: not run yet',
    'Result: not flashed yet',
  ]);
  assert.deepEqual(body, (await app.view()).log);
  assert.deepEqual(await app.calls('plugin:desktop|file_size'), []);
  assert.deepEqual(await app.calls('plugin:desktop|notify'), []);
});
