// The port list: scans and their answers, the time limit, failures and the refresh shortcut.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { FLASH_ERROR, usePage } from './harness.mjs';

const openPage = usePage();

const ERROR_PILL = {
  text: 'Needs attention',
  className: 'status-pill',
  background: 'rgba(184, 52, 42, 0.18)',
  color: 'rgb(184, 52, 42)',
};

const lastLog = (view) => view.log.at(-1);

const scanAnswers = [
  {
    name: 'no device',
    devices: [],
    ports: [{ value: '', text: 'No devices detected' }],
    pill: 'Needs a board and a bundle',
    portHelp: 'No serial device found. Connect your Velmora device and refresh.',
    logLine: '[info] No serial devices detected.',
  },
  {
    name: 'one device',
    devices: [{ name: '/dev/ttyUSB0', description: 'USB to UART Bridge' }],
    ports: [{ value: '/dev/ttyUSB0', text: 'USB to UART Bridge, ttyUSB0' }],
    pill: 'Needs a bundle',
    portHelp: 'Select the Velmora device port if multiple devices are listed.',
    logLine: '[info] Detected 1 serial device(s).',
  },
  {
    name: 'several devices, some without description, names holding markup',
    devices: [
      { name: 'COM3', description: '' },
      { name: '<b>COM4</b>', description: '<img src=x onerror="window.__pwned=1">' },
      { name: '/dev/ttyS0', description: null },
    ],
    ports: [
      { value: 'COM3', text: 'COM3' },
      { value: '<b>COM4</b>', text: '<img src=x onerror="window.__pwned=1">, <b>COM4</b>' },
      { value: '/dev/ttyS0', text: '/dev/ttyS0' },
    ],
    pill: 'Needs a bundle',
    portHelp: 'Select the Velmora device port if multiple devices are listed.',
    logLine: '[info] Detected 3 serial device(s).',
  },
];

for (const c of scanAnswers) {
  test(`a scan answer fills the port list: ${c.name}`, async (t) => {
    const app = await openPage(t, { rules: { list_serial_devices: { value: c.devices } } });
    await app.started();
    const view = await app.view();
    assert.deepEqual(view.ports, c.ports);
    assert.equal(view.port, c.ports[0].value);
    // Open with no port listed too, for "Other port…".
    assert.equal(view.disabled.ports, false);
    assert.equal(view.otherPortEntry, 'Other port…');
    // No bundle is chosen yet.
    assert.equal(view.disabled.flash, true);
    assert.equal(view.disabled.refresh, false);
    assert.equal(view.portHelp, c.portHelp);
    assert.equal(lastLog(view), c.logLine);
    assert.equal(view.pill.text, c.pill);
    assert.equal(await app.page.evaluate(() => document.querySelectorAll('#port-select *:not(option)').length), 0);
  });
}

// A rescan keeps the chosen board, listed or gone; a gone one is shown as not connected.
const rescans = [
  {
    name: 'the chosen port is still listed',
    second: [{ name: 'COM3', description: 'Velmora A' }, { name: 'COM9', description: 'Velmora B' }],
    port: 'COM9',
  },
  {
    name: 'the chosen port moved in the list',
    second: [{ name: 'COM9', description: 'Velmora B' }, { name: 'COM3', description: 'Velmora A' }, { name: 'COM12', description: '' }],
    port: 'COM9',
  },
  {
    name: 'the chosen port is gone',
    second: [{ name: 'COM12', description: '' }, { name: 'COM3', description: 'Velmora A' }],
    port: 'COM9',
    gone: true,
  },
];

for (const c of rescans) {
  test(`a rescan keeps the chosen port while it is listed: ${c.name}`, async (t) => {
    const first = [{ name: 'COM3', description: 'Velmora A' }, { name: 'COM9', description: 'Velmora B' }];
    const app = await openPage(t, {
      rules: {
        list_serial_devices: [{ value: first }, { hold: true }],
        inspect_firmware_bundle: { value: { displayName: 'Velmora One', productId: 'velmora-one' } },
      },
    });
    await app.started();
    await app.dragDrop({ type: 'drop', paths: ['/fw/one.zip'] });
    await app.eventually((v) => assert.equal(v.model.display, 'Velmora One'));
    await app.page.selectOption('#port-select', 'COM9');
    assert.equal((await app.view()).port, 'COM9');

    // Alt+R goes the same way as the button.
    await app.page.keyboard.press('Alt+R');
    await app.eventually(async () => assert.deepEqual(await app.pendingNames(), ['list_serial_devices']));
    // Painted with the next frame.
    await app.eventually((v) =>
      assert.deepEqual(v.log.slice(-2), ['[info] Refresh shortcut used.', '[info] Refreshing serial devices...']),
    );
    const scanning = await app.view();
    assert.equal(scanning.disabled.refresh, true);
    assert.equal(scanning.disabled.ports, true);

    await app.answer('list_serial_devices', { value: c.second });
    await app.eventually((v) => assert.equal(v.disabled.refresh, false));
    const view = await app.view();
    assert.equal(view.port, c.port);
    assert.equal(view.disabled.ports, false);
    assert.equal(view.disabled.flash, c.gone === true);
    if (c.gone) assert.deepEqual(view.ports[0], { value: 'COM9', text: '(not connected) Velmora B, COM9' });
  });
}

test('a rescan after choosing a port flashes the chosen board', async (t) => {
  const devices = [{ name: 'COM3', description: 'Velmora A' }, { name: 'COM9', description: 'Velmora B' }];
  const app = await openPage(t, {
    rules: {
      list_serial_devices: { value: devices },
      inspect_firmware_bundle: { value: { displayName: 'Velmora One', productId: 'velmora-one' } },
      'plugin:dialog|open': { value: '/tmp/fw.zip' },
    },
  });
  await app.started();
  await app.page.selectOption('#port-select', 'COM9');
  await app.page.click('#browse-firmware');
  await app.eventually((v) => assert.equal(v.model.display, 'Velmora One'));
  await app.page.click('#refresh-ports');
  await app.eventually((v) => assert.deepEqual(v.log.slice(-1), ['[info] Detected 2 serial device(s).']));
  await app.page.click('#flash-btn');
  await app.eventually(async () => assert.equal((await app.calls('flash_device')).length, 1));
  assert.equal((await app.calls('flash_device'))[0].args.port, 'COM9');
});

const scanFailures = [
  {
    name: 'a command error record is logged with the fixed text',
    outcome: { error: FLASH_ERROR('Serial enumeration failed.', 'udev is not running') },
    logLine: '[error] Unable to list serial devices.',
  },
  {
    name: 'an error object is logged with its message',
    outcome: { errorObject: 'udev went away' },
    logLine: '[error] udev went away',
  },
  {
    name: 'a plain text rejection is logged with the fixed text',
    outcome: { error: 'list_serial_devices: unknown command' },
    logLine: '[error] Unable to list serial devices.',
  },
];

for (const c of scanFailures) {
  test(`a failed scan: ${c.name}`, async (t) => {
    const app = await openPage(t, {
      rules: { list_serial_devices: [{ value: [{ name: 'COM3', description: '' }] }, c.outcome] },
    });
    await app.started();
    await app.page.click('#refresh-ports');
    await app.eventually((v) => assert.equal(lastLog(v), c.logLine));
    const view = await app.view();
    assert.deepEqual(view.ports, [{ value: '', text: 'Unable to load devices' }]);
    assert.deepEqual(view.pill, ERROR_PILL);
    assert.deepEqual(view.banner, { text: 'Unable to list serial devices.', kind: 'error' });
    assert.equal(view.portHelp, 'Unable to list serial devices. See the log for details.');
    assert.equal(view.disabled.ports, false);
    assert.equal(view.disabled.flash, true);
    assert.equal(view.disabled.refresh, false);
  });
}

// Two scans overlap (the watch and the Refresh button) and answer out of order: the list of
// the newer scan stands, whatever arrives after it.
const OLDER = { value: [{ name: 'COM3', description: 'old' }] };
const NEWER = { value: [{ name: 'COM9', description: 'new' }] };
const NEW_LIST = [{ value: 'COM9', text: 'new, COM9' }];
const overlaps = [
  { name: 'the older answers last', answers: [['newer', NEWER], ['older', OLDER]], ports: NEW_LIST, port: 'COM9', detected: 1 },
  { name: 'the older fails last', answers: [['newer', NEWER], ['older', { error: 'stale' }]], ports: NEW_LIST, port: 'COM9', detected: 1 },
  {
    // The older list chose a port, which the newer one no longer lists.
    name: 'they answer in order',
    answers: [['older', OLDER], ['newer', NEWER]],
    ports: [{ value: 'COM3', text: '(not connected) old, COM3' }, ...NEW_LIST],
    port: 'COM3',
    detected: 2,
  },
];

for (const c of overlaps) {
  test(`the newest of overlapping scans wins: ${c.name}`, async (t) => {
    const app = await openPage(t, { rules: { list_serial_devices: { hold: true } } });
    await app.eventually(async () => assert.deepEqual(await app.pendingNames(), ['list_serial_devices']));
    await app.page.keyboard.press('Alt+R');
    await app.eventually(async () =>
      assert.deepEqual(await app.pendingNames(), ['list_serial_devices', 'list_serial_devices']),
    );
    for (const [which, outcome] of c.answers) {
      if (which === 'newer') await app.answerLast('list_serial_devices', outcome);
      else await app.answer('list_serial_devices', outcome);
    }
    await app.eventually((v) => assert.equal(v.disabled.refresh, false));
    await app.eventually((v) => assert.equal(v.log.at(-1), '[info] Detected 1 serial device(s).'));
    const view = await app.view();
    assert.deepEqual(view.ports, c.ports);
    assert.equal(view.port, c.port);
    assert.equal(view.pill.text, c.port === 'COM9' ? 'Needs a bundle' : 'Needs a board and a bundle');
    assert.equal(view.log.filter((line) => line.startsWith('[info] Detected')).length, c.detected);
  });
}

test('a scan that takes over 4000 ms fails, and its late answer changes nothing', async (t) => {
  const app = await openPage(t, { clock: true, rules: { list_serial_devices: { hold: true } } });
  await app.eventually(async () => assert.deepEqual(await app.pendingNames(), ['list_serial_devices']));

  await app.page.clock.runFor(3999);
  const waiting = await app.view();
  assert.equal(lastLog(waiting), '[info] Refreshing serial devices...');
  assert.equal(waiting.disabled.refresh, true);

  // The limit, then a frame for the log to be painted.
  await app.page.clock.runFor(1);
  await app.page.clock.runFor(20);
  await app.eventually((v) => assert.equal(lastLog(v), '[error] Serial device scan timed out after 4000ms.'));
  const timedOut = await app.view();
  assert.deepEqual(timedOut.ports, [{ value: '', text: 'Unable to load devices' }]);
  assert.deepEqual(timedOut.pill, ERROR_PILL);
  assert.equal(timedOut.disabled.refresh, false);

  await app.answer('list_serial_devices', { value: [{ name: 'COM3', description: 'late' }] });
  await app.page.clock.runFor(10);
  assert.deepEqual(await app.view(), timedOut);
});

test('an answer within the limit clears the timer', async (t) => {
  const app = await openPage(t, { clock: true, rules: { list_serial_devices: { hold: true } } });
  await app.eventually(async () => assert.deepEqual(await app.pendingNames(), ['list_serial_devices']));
  await app.page.clock.runFor(3000);
  await app.answer('list_serial_devices', { value: [{ name: 'COM3', description: '' }] });
  await app.eventually((v) => assert.equal(v.port, 'COM3'));
  await app.page.clock.runFor(5000);
  const view = await app.view();
  assert.equal(view.port, 'COM3');
  assert.equal(view.pill.text, 'Needs a bundle');
});

// Synthetic key events tell whether the controller suppressed the key's default action.
function pressKey(page, init) {
  return page.evaluate((keyInit) => {
    const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...keyInit });
    document.body.dispatchEvent(event);
    return event.defaultPrevented;
  }, init);
}

const shortcuts = [
  { keys: 'Alt+R', init: { key: 'r', altKey: true }, handled: true },
  { keys: 'Alt+Shift+R', init: { key: 'R', altKey: true, shiftKey: true }, handled: true },
  { keys: 'Ctrl+Shift+R', init: { key: 'R', ctrlKey: true, shiftKey: true }, handled: true },
  { keys: 'Ctrl+Alt+Shift+R', init: { key: 'R', ctrlKey: true, altKey: true, shiftKey: true }, handled: true },
  { keys: 'Ctrl+R', init: { key: 'r', ctrlKey: true }, handled: false },
  { keys: 'Shift+R', init: { key: 'R', shiftKey: true }, handled: false },
  { keys: 'Alt+T', init: { key: 't', altKey: true }, handled: false },
];

test('the refresh shortcut', async (t) => {
  const app = await openPage(t);
  await app.started();
  for (const c of shortcuts) {
    const scansBefore = (await app.calls('list_serial_devices')).length;
    const logBefore = (await app.view()).log.length;
    assert.equal(await pressKey(app.page, c.init), c.handled, c.keys);
    if (c.handled) {
      // The log is painted with the next frame: wait for the new lines, not the old last one.
      await app.eventually((v) => {
        assert.ok(v.log.length >= logBefore + 3);
        assert.equal(lastLog(v), '[info] No serial devices detected.');
      });
      const log = (await app.view()).log.slice(logBefore);
      assert.deepEqual(log.slice(0, 2), ['[info] Refresh shortcut used.', '[info] Refreshing serial devices...'], c.keys);
    } else {
      assert.equal((await app.view()).log.length, logBefore, c.keys);
    }
    assert.equal((await app.calls('list_serial_devices')).length, scansBefore + (c.handled ? 1 : 0), c.keys);
  }
});

test('the shortcut from the keyboard works while a scan is running', async (t) => {
  const app = await openPage(t, { rules: { list_serial_devices: { hold: true } } });
  await app.eventually(async () => assert.deepEqual(await app.pendingNames(), ['list_serial_devices']));
  assert.equal((await app.view()).disabled.refresh, true);
  await app.page.keyboard.press('Alt+R');
  await app.eventually(async () =>
    assert.deepEqual(await app.pendingNames(), ['list_serial_devices', 'list_serial_devices']),
  );
  // The first scan to finish enables Refresh while the second is still running.
  await app.answer('list_serial_devices', { value: [] });
  await app.eventually((v) => assert.equal(v.disabled.refresh, false));
  await app.answer('list_serial_devices', { value: [{ name: 'COM5', description: '' }] });
  await app.eventually((v) => assert.equal(v.port, 'COM5'));
});
