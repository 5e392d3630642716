// The flash's flow around the bar: Cancel, a board an earlier flash left unfinished, the time
// left, the locked restore box, and Read board with its card.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openReadyToFlash, usePage } from './harness.mjs';

const openPage = usePage();

const PORT = { name: '/dev/ttyACM0', description: 'Velmora One' };
const BUNDLE = { productId: 'vm-200', chip: 'esp32s3', displayName: 'Velmora One', eraseFirst: false };
const INTERRUPTED = {
  code: 'interrupted',
  message: 'Flash interrupted.',
  help: 'The flash was stopped before it finished. Flash the board again.',
};

const readyToFlash = (t, options = {}) => openReadyToFlash(openPage, t, { port: PORT, bundle: BUNDLE, ...options });

async function startFlash(app) {
  await app.page.click('#flash-btn');
  await app.eventually(async () => assert.ok((await app.pendingNames()).includes('flash_device')));
}

const cancelButton = (app) =>
  app.page.$eval('#cancel-flash', (b) => ({ hidden: b.hidden, disabled: b.disabled, text: b.textContent }));

test('Cancel is offered only during a flash, asks the back end once, and ends with what to do next', async (t) => {
  const app = await readyToFlash(t, { rules: { cancel_flash: { value: true } } });
  assert.equal((await cancelButton(app)).hidden, true);
  await startFlash(app);
  assert.deepEqual(await cancelButton(app), { hidden: false, disabled: false, text: 'Cancel' });

  await app.page.click('#cancel-flash');
  await app.eventually(async () => assert.deepEqual(await cancelButton(app), { hidden: false, disabled: true, text: 'Cancelling…' }));
  // A second press while the flash is ending asks nothing more.
  await app.page.evaluate(() => document.getElementById('cancel-flash').click());
  assert.deepEqual(await app.calls('cancel_flash'), [{ name: 'cancel_flash', args: {} }]);

  await app.answer('flash_device', { error: INTERRUPTED });
  await app.eventually((v) => assert.equal(v.pill.text, 'Needs attention'));
  const view = await app.view();
  assert.equal(view.banner.kind, 'error');
  assert.match(view.banner.text, /^Flash cancelled\. .*flash it again before use\.$/);
  // Stopped, not broken: the caption says which.
  assert.equal(view.stage, 'Cancelled');
  assert.ok(view.log.includes('[info] Cancel clicked: stopping the flash.'));
  assert.equal((await cancelButton(app)).hidden, true);
  assert.equal(view.disabled.flash, false);

  // The next flash offers Cancel afresh.
  await startFlash(app);
  assert.deepEqual(await cancelButton(app), { hidden: false, disabled: false, text: 'Cancel' });
  assert.notEqual((await app.view()).stage, 'Cancelled');
});

test('a cancel the host refuses is logged and Cancel is offered again', async (t) => {
  const app = await readyToFlash(t, { rules: { cancel_flash: { errorObject: 'bridge gone' } } });
  await startFlash(app);
  await app.page.click('#cancel-flash');
  await app.eventually((v) => assert.ok(v.log.includes('[error] Unable to cancel: bridge gone')));
  assert.deepEqual(await cancelButton(app), { hidden: false, disabled: false, text: 'Cancel' });
  // A flash that fails on its own after all is told as itself, not as a cancel.
  await app.answer('flash_device', { error: INTERRUPTED });
  await app.eventually((v) => assert.equal(v.banner.text, `${INTERRUPTED.message} ${INTERRUPTED.help}`));
});

const notice = (app) => app.page.$eval('#unfinished-notice', (p) => (p.hidden ? null : p.textContent));

test('a board an earlier flash left unfinished is named until a flash of its port succeeds', async (t) => {
  const left = [
    { port: '/dev/ttyACM0', productId: 'vm-200' },
    { port: 'rfc2217://bench:4000', productId: '' },
    { port: 7 }, // not a port: ignored
  ];
  const app = await readyToFlash(t, { rules: { list_unfinished_flashes: { value: left } } });
  assert.equal(
    await notice(app),
    'The boards on /dev/ttyACM0, rfc2217://bench:4000 were left half-flashed: flash them again.',
  );
  // A failed flash leaves it unfinished still.
  await startFlash(app);
  await app.answer('flash_device', { error: INTERRUPTED });
  await app.eventually((v) => assert.equal(v.pill.text, 'Needs attention'));
  assert.match(await notice(app), /^The boards on \/dev\/ttyACM0, /);
  await startFlash(app);
  await app.answer('flash_device', { value: { success: true } });
  await app.eventually((v) => assert.equal(v.pill.text, 'Complete'));
  assert.equal(await notice(app), 'The board on rfc2217://bench:4000 was left half-flashed: flash it again.');
});

test('no notice when nothing was left unfinished, or the back end cannot tell', async (t) => {
  for (const answer of [{ value: [] }, { value: null }, { errorObject: 'unknown command' }]) {
    const app = await readyToFlash(t, { rules: { list_unfinished_flashes: answer } });
    assert.equal(await notice(app), null, JSON.stringify(answer));
  }
});

// The bar's caption over the flash's own time, on the page's clock.
test('the time left comes once writing has gone on a while, is smoothed, and never shows while connecting', async (t) => {
  const app = await readyToFlash(t, { clock: true });
  await startFlash(app);
  const caption = async () => {
    await app.page.clock.runFor(300); // a frame's render
    return app.page.$eval('.progress-meta > span', (s) => s.textContent);
  };
  const at = async (ms, stage, progress) => {
    await app.page.clock.runFor(ms);
    await app.flashEvent({ level: 'info', message: 'x', stage, progress, progressScope: 'flash' });
    return caption();
  };
  assert.equal(await at(0, 'connecting', 0), '0% of the whole flash');
  assert.equal(await at(20000, 'connecting', 0), '0% of the whole flash', 'a slow connect says nothing of the time');
  assert.equal(await at(1000, 'writing bootloader', 2), '2% of the whole flash');
  assert.equal(await at(2000, 'writing firmware', 6), '6% of the whole flash', 'too soon to tell');
  // Each caption waits 300 ms for its frame. 10 % in 5.6 s, 88 % to go: 49.3 s, shown by fives.
  assert.equal(await at(3000, 'writing firmware', 12), '12% of the whole flash — about 50 s left');
  // A sudden burst moves the figure only part of the way: 50 % in 6.9 s alone would say 6.6 s,
  // the smoothed figure 36.5 s.
  assert.equal(await at(1000, 'writing firmware', 52), '52% of the whole flash — about 35 s left');
  // Longer flashes are told in minutes.
  const slow = await readyToFlash(t, { clock: true });
  await startFlash(slow);
  const slowAt = async (ms, progress) => {
    await slow.page.clock.runFor(ms);
    await slow.flashEvent({ level: 'info', message: 'x', stage: 'writing firmware', progress, progressScope: 'flash' });
    await slow.page.clock.runFor(300);
    return slow.page.$eval('.progress-meta > span', (s) => s.textContent);
  };
  await slowAt(0, 1);
  assert.equal(await slowAt(30000, 6), '6% of the whole flash — about 9 min left');
  // The ending takes the estimate away.
  await slow.answer('flash_device', { value: { success: true } });
  await slow.eventually((v) => assert.equal(v.pill.text, 'Complete'));
  await slow.page.clock.runFor(300);
  assert.equal(await slow.page.$eval('.progress-meta > span', (s) => s.textContent), '100% of the whole flash');
});

const RECORD = {
  chip: 'ESP32-S3',
  revision: 'v0.2',
  mac: 'aa:bb:cc:dd:ee:ff',
  flashSize: '4MB',
  protected: false,
  partitions: [{ label: 'ota_0', type: 'app', subtype: 'ota_0', offset: 65536, size: 1048576 }],
  running: 'ota_0',
  app: { project: 'velmora-one', version: '1.4.2', date: 'Jan 1 2026', time: '10:00:00', idf: 'v5.2' },
  bootloader: { version: '1', idf: 'v5.2' },
};

const card = (app) =>
  app.page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    if (el('board-card').hidden) return null;
    const line = (id) => (el(id).hidden ? null : el(id).textContent);
    return { chip: line('board-chip'), firmware: line('board-firmware'), compare: line('board-compare'), installed: line('board-installed') };
  });

const boards = [
  {
    name: 'a newer bundle',
    answer: { value: RECORD },
    bundleApp: { project: 'velmora-one', version: '1.10.0' },
    card: { chip: 'ESP32-S3 v0.2 · 4MB flash', firmware: 'Installed: velmora-one 1.4.2', compare: 'The chosen bundle (1.10.0) is newer.' },
  },
  {
    name: 'an older bundle',
    answer: { value: RECORD },
    bundleApp: { project: 'velmora-one', version: '1.4.1' },
    card: { compare: 'The chosen bundle (1.4.1) is older than what is installed.' },
  },
  {
    name: 'the same version',
    answer: { value: RECORD },
    bundleApp: { project: 'velmora-one', version: 'v1.4.2' },
    card: { compare: 'The chosen bundle is the version already installed.' },
  },
  {
    name: 'a release candidate of the installed version',
    answer: { value: RECORD },
    bundleApp: { project: 'velmora-one', version: '1.4.2-rc1' },
    card: { compare: 'The chosen bundle (1.4.2-rc1) cannot be ordered against what is installed.' },
  },
  {
    name: 'a release candidate of a later version',
    answer: { value: RECORD },
    bundleApp: { project: 'velmora-one', version: '1.5.0-rc1' },
    card: { compare: 'The chosen bundle (1.5.0-rc1) is newer.' },
  },
  {
    name: 'a version that is not dotted numbers',
    answer: { value: RECORD },
    bundleApp: { project: 'velmora-one', version: 'nightly' },
    card: { compare: 'The chosen bundle (nightly) cannot be ordered against what is installed.' },
  },
  {
    name: "another product's bundle",
    answer: { value: RECORD },
    bundleApp: { project: 'velmora-two', version: '2.0.0' },
    card: { compare: "The chosen bundle is another product's firmware (velmora-two)." },
  },
  {
    name: 'a bundle that does not tell its app',
    answer: { value: RECORD },
    bundleApp: undefined,
    card: { compare: null },
  },
  {
    name: 'no application',
    answer: { value: { ...RECORD, running: null, app: null } },
    bundleApp: { project: 'velmora-one', version: '1.5.0' },
    card: { firmware: 'No application', compare: null },
  },
  {
    name: 'an application that cannot be read',
    answer: { value: { ...RECORD, app: null } },
    bundleApp: { project: 'velmora-one', version: '1.5.0' },
    card: { firmware: 'Unknown application', compare: null },
  },
  {
    name: 'a protected board',
    answer: { value: { ...RECORD, protected: true, partitions: null, running: null, app: null, bootloader: null } },
    bundleApp: { project: 'velmora-one', version: '1.5.0' },
    card: { firmware: 'Protected board: nothing read', compare: null },
  },
  {
    name: 'a board that cannot be read',
    answer: { error: { code: 'connect_failed', message: "We couldn't connect to the device.", help: 'Try holding BOOT.' } },
    bundleApp: { project: 'velmora-one', version: '1.5.0' },
    card: { chip: '', firmware: "Unable to read the board: We couldn't connect to the device. Try holding BOOT.", compare: null },
  },
];

for (const c of boards) {
  test(`Read board fills the card: ${c.name}`, async (t) => {
    const app = await readyToFlash(t, {
      rules: { inspect_firmware_bundle: { value: { ...BUNDLE, app: c.bundleApp } }, read_board: { hold: true } },
    });
    assert.equal(await card(app), null, 'nothing is read on its own');
    assert.deepEqual(await app.calls('read_board'), []);
    await app.page.click('#read-board');
    await app.eventually(async () => assert.deepEqual(await card(app), { chip: 'Reading the board…', firmware: '', compare: null, installed: null }));
    assert.equal(await app.page.isDisabled('#read-board'), true, 'one read at a time');
    await app.answer('read_board', c.answer);
    const expected = {
      chip: 'ESP32-S3 v0.2 · 4MB flash',
      firmware: 'Installed: velmora-one 1.4.2',
      compare: null,
      installed: null,
      ...c.card,
    };
    await app.eventually(async () => assert.deepEqual(await card(app), expected));
    assert.deepEqual(await app.calls('read_board'), [{ name: 'read_board', args: { port: '/dev/ttyACM0' } }]);
    assert.equal(await app.page.isDisabled('#read-board'), false);
  });
}

test('Read board waits for a port and for the flash, and the card tells what a flash replaced', async (t) => {
  const none = await openPage(t, { rules: { list_serial_devices: { value: [] } } });
  await none.started();
  assert.equal(await none.page.isDisabled('#read-board'), true);

  const app = await readyToFlash(t, { rules: { read_board: { value: RECORD } } });
  await app.page.click('#read-board');
  await app.eventually(async () => assert.equal((await card(app))?.firmware, 'Installed: velmora-one 1.4.2'));
  await startFlash(app);
  assert.equal(await app.page.isDisabled('#read-board'), true);
  await app.answer('flash_device', {
    value: {
      success: true,
      installed: { project: 'velmora-one', version: '1.4.2' },
      installing: { project: 'velmora-one', version: '1.5.0' },
    },
  });
  await app.eventually(async () =>
    assert.equal((await card(app))?.installed, 'Installed: velmora-one 1.4.2 → installing velmora-one 1.5.0'),
  );
  assert.equal(await app.page.isDisabled('#read-board'), false);
});

test('after a flash onto a board with nothing on it, the card says so without a read', async (t) => {
  const app = await readyToFlash(t);
  await startFlash(app);
  await app.answer('flash_device', {
    value: { success: true, installed: null, installing: { project: 'velmora-one', version: '1.5.0' } },
  });
  await app.eventually(async () =>
    assert.deepEqual(await card(app), { chip: '', firmware: '', compare: null, installed: 'Installed: nothing → installing velmora-one 1.5.0' }),
  );
});

// The erase's clock moves the bar while the chip erases; it adds nothing to the log.
test('progress-only events move the bar and write no log line', async (t) => {
  const app = await readyToFlash(t);
  await startFlash(app);
  await app.flashEvent({ level: 'info', message: 'Erasing flash (this may take a while)...', stage: 'erasing flash', progress: 0, progressScope: 'flash' });
  await app.flashEvent({ level: 'progress', message: '', stage: 'erasing flash', progress: 7.5, progressScope: 'flash' });
  await app.flashEvent({ level: 'progress', message: '', stage: 'erasing flash', progress: 12, progressScope: 'flash' });
  await app.eventually((v) => assert.deepEqual(v.progress, { width: '12%', text: '12%', ariaNow: '12' }));
  const view = await app.view();
  assert.deepEqual(view.log, ['Erasing flash (this may take a while)...']);
  assert.equal(view.stage, 'Erasing flash');
});
