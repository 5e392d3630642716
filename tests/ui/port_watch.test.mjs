// Ports that come and go by themselves ("serial:changed"), adapters plugged in without a port,
// and a port that another program holds.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { usePage } from './harness.mjs';

const openPage = usePage();

const A = { name: '/dev/ttyUSB0', description: 'Velmora A' };
const B = { name: '/dev/ttyACM1', description: 'Velmora B' };
const C = { name: '/dev/ttyUSB3', description: null };
const BUNDLE = { productId: 'vm-200', chip: 'esp32s3', displayName: 'Velmora One' };

const portsChanged = (app) => app.emit('serial:changed', null);

test('a change of ports rescans and keeps the chosen port while it is listed', async (t) => {
  const app = await openPage(t, {
    rules: {
      list_serial_devices: [{ value: [A, B] }, { value: [C, B, A] }, { value: [C, A] }],
      inspect_firmware_bundle: { value: BUNDLE },
    },
  });
  await app.started();
  await app.dragDrop({ type: 'drop', paths: ['/fw/vm-200.zip'] });
  await app.eventually((v) => assert.equal(v.model.name, 'Velmora One'));
  await app.page.selectOption('#port-select', B.name);
  const before = (await app.view()).log.length;

  await portsChanged(app);
  await app.eventually((v) => assert.equal(v.log.at(-1), '[info] Detected 3 serial device(s).'));
  let view = await app.view();
  assert.deepEqual(view.log.slice(before), [
    '[info] A device was connected or removed.',
    '[info] Refreshing serial devices...',
    '[info] Detected 3 serial device(s).',
  ]);
  assert.equal(view.port, B.name);
  assert.equal(view.disabled.flash, false);

  // The chosen board went away: it stays chosen, shown as not connected.
  await portsChanged(app);
  await app.eventually((v) => assert.equal(v.ports.length, 3));
  view = await app.view();
  assert.equal(view.port, B.name);
  assert.equal(view.disabled.flash, true);
  assert.equal((await app.calls('list_serial_devices')).length, 3);
});

// The board being flashed resets and re-enumerates: the flash's log and its port stay as they
// are, and one scan follows the answer.
test('changes during a flash wait for its answer, then scan once', async (t) => {
  const app = await openPage(t, {
    rules: { list_serial_devices: { value: [A, B] }, inspect_firmware_bundle: { value: BUNDLE } },
  });
  await app.started();
  await app.page.selectOption('#port-select', B.name);
  await app.dragDrop({ type: 'drop', paths: ['/fw/vm-200.zip'] });
  await app.eventually((v) => assert.equal(v.model.name, 'Velmora One'));
  await app.page.click('#flash-btn');
  await app.eventually(async () => assert.deepEqual(await app.pendingNames(), ['flash_device']));

  await app.flashEvent({ level: 'info', message: 'Hard resetting via RTS pin...', stage: 'complete', progress: 100 });
  await portsChanged(app);
  await portsChanged(app);
  await app.flashEvent({ level: 'info', message: 'Flash complete.', stage: 'complete', progress: 100 });
  const flashing = await app.view();
  assert.deepEqual(flashing.log, ['Hard resetting via RTS pin...', 'Flash complete.']);
  assert.equal((await app.calls('list_serial_devices')).length, 1);

  await app.answer('flash_device', { value: { success: true, message: 'Flash complete.' } });
  await app.eventually((v) => assert.equal(v.log.at(-1), '[info] Detected 2 serial device(s).'));
  const view = await app.view();
  assert.deepEqual(view.log.slice(2), [
    '[info] A device was connected or removed.',
    '[info] Refreshing serial devices...',
    '[info] Detected 2 serial device(s).',
  ]);
  assert.equal(view.banner.text, 'Flash complete.');
  assert.equal(view.port, B.name);
  assert.equal((await app.calls('list_serial_devices')).length, 2);
  assert.equal((await app.calls('flash_device'))[0].args.port, B.name);
});

test('without the watch the page says so and works as before', async (t) => {
  const app = await openPage(t, {
    rules: { 'plugin:event|listen': [{ value: null }, { value: null }, { errorObject: 'not allowed' }] },
  });
  await app.started();
  const view = await app.view();
  assert.ok(view.log.includes('[warn] Serial devices are not watched; use Refresh after connecting a device.'));
  assert.deepEqual(view.banner, { text: 'No board found. Connect it with a USB cable.', kind: 'idle' });
  await portsChanged(app);
  assert.equal((await app.calls('list_serial_devices')).length, 1);
});

const CP2102 = { name: 'CP210x USB-serial adapter', vid: 0x10c4, pid: 0xea60, product: 'CP2102', module: 'cp210x' };
const NATIVE = { name: 'board with native USB', vid: 0x303a, pid: 0x1001, product: null, module: 'cdc_acm' };

const emptyLists = [
  {
    name: 'a braille-display service claimed the adapter',
    adapters: [{ ...CP2102, cause: 'claimed' }],
    help:
      'CP210x USB-serial adapter (10c4:ea60) is connected but has no serial port. Another program has claimed it, ' +
      'most often a braille-display service (brltty): remove or disable it, then reconnect the device.',
    logLines: ['[warn] CP210x USB-serial adapter found without a serial port.'],
  },
  {
    name: 'the driver module is not loaded',
    adapters: [{ ...NATIVE, cause: 'no_driver' }],
    help:
      'Board with native USB (303a:1001) is connected but has no serial port. Its driver module (cdc_acm) is not ' +
      'loaded: load it (sudo modprobe cdc_acm), then reconnect the device.',
    logLines: ['[warn] Board with native USB found without a serial port.'],
  },
  {
    name: 'the cause is not known; every adapter is logged, the first one explained',
    adapters: [{ ...CP2102, cause: 'unknown' }, { ...NATIVE, cause: 'claimed' }],
    help:
      'CP210x USB-serial adapter (10c4:ea60) is connected but has no serial port. A braille-display service ' +
      '(brltty) may have claimed it, or its driver module (cp210x) may not be loaded.',
    logLines: [
      '[warn] CP210x USB-serial adapter found without a serial port.',
      '[warn] Board with native USB found without a serial port.',
    ],
  },
  {
    name: 'Windows: no driver is installed',
    adapters: [{ ...CP2102, module: 'CP210x VCP driver from Silicon Labs', cause: 'driver_missing' }],
    help:
      'CP210x USB-serial adapter (10c4:ea60) is connected but has no serial port. Its driver is not installed: ' +
      'install the CP210x VCP driver from Silicon Labs, then reconnect the device.',
    logLines: ['[warn] CP210x USB-serial adapter found without a serial port.'],
  },
  {
    name: 'Windows: the driver did not start',
    adapters: [{ ...CP2102, module: 'CP210x VCP driver from Silicon Labs', cause: 'driver_failed' }],
    help:
      'CP210x USB-serial adapter (10c4:ea60) is connected but has no serial port. Its driver did not start: ' +
      'reinstall the CP210x VCP driver from Silicon Labs, then reconnect the device.',
    logLines: ['[warn] CP210x USB-serial adapter found without a serial port.'],
  },
  {
    name: 'Windows: no COM port',
    adapters: [{ ...NATIVE, module: 'USB serial driver of Windows (usbser)', cause: 'no_port' }],
    help:
      'Board with native USB (303a:1001) is connected but has no serial port. Windows gave it no COM port: ' +
      'reinstall the USB serial driver of Windows (usbser), then reconnect the device.',
    logLines: ['[warn] Board with native USB found without a serial port.'],
  },
  {
    name: 'no adapter either',
    adapters: [],
    help: 'No serial device found. Connect your Velmora device and refresh.',
    logLines: [],
  },
  {
    name: 'the search failed',
    outcome: { error: { code: 'x', message: 'broken', help: null } },
    help: 'No serial device found. Connect your Velmora device and refresh.',
    logLines: [],
  },
];

for (const c of emptyLists) {
  test(`an empty port list explains a plugged-in adapter: ${c.name}`, async (t) => {
    const app = await openPage(t, {
      rules: { find_portless_adapters: c.outcome ?? { value: c.adapters } },
    });
    await app.started();
    await app.eventually(async () => assert.equal((await app.calls('find_portless_adapters')).length, 1));
    // The help and the log lines are written in separate steps: wait for both.
    await app.eventually((v) => {
      assert.equal(v.portHelp, c.help);
      assert.deepEqual(v.log.slice(-1 - c.logLines.length), ['[info] No serial devices detected.', ...c.logLines]);
    });
    const view = await app.view();
    assert.deepEqual(view.ports, [{ value: '', text: 'No devices detected' }]);
    assert.equal(view.pill.text, 'Needs a board and a bundle');
    const helpIsText = await app.page.evaluate(() => document.querySelectorAll('#port-help *').length === 0);
    assert.ok(helpIsText);
  });
}

test('an adapter found after the list has filled explains nothing', async (t) => {
  const app = await openPage(t, {
    rules: { list_serial_devices: [{ value: [] }, { value: [A] }], find_portless_adapters: { hold: true } },
  });
  await app.started();
  await portsChanged(app);
  await app.eventually((v) => assert.equal(v.port, A.name));
  await app.answer('find_portless_adapters', { value: [{ ...CP2102, cause: 'claimed' }] });
  await portsChanged(app);
  await app.eventually(async () => assert.equal((await app.calls('list_serial_devices')).length, 3));
  await app.eventually((v) => assert.equal(v.log.at(-1), '[info] Detected 1 serial device(s).'));
  const view = await app.view();
  assert.equal(view.portHelp, 'Select the Velmora device port if multiple devices are listed.');
  assert.ok(!view.log.some((line) => line.startsWith('[warn]')));
});

test('a port held by another program is reported with the program and its pid', async (t) => {
  const app = await openPage(t, {
    rules: { list_serial_devices: { value: [A] }, inspect_firmware_bundle: { value: BUNDLE } },
  });
  await app.started();
  await app.dragDrop({ type: 'drop', paths: ['/fw/vm-200.zip'] });
  await app.eventually((v) => assert.equal(v.model.name, 'Velmora One'));
  await app.page.click('#flash-btn');
  await app.eventually(async () => assert.deepEqual(await app.pendingNames(), ['flash_device']));
  await app.answer('flash_device', {
    error: {
      code: 'port_busy',
      message: 'The serial port is in use by another program.',
      help: 'Close minicom (pid 4242) and try again.',
    },
  });
  const text = 'The serial port is in use by another program. Close minicom (pid 4242) and try again.';
  await app.eventually((v) => assert.deepEqual(v.banner, { text, kind: 'error' }));
  const view = await app.view();
  assert.equal(view.pill.text, 'Needs attention');
  assert.equal(view.log.at(-1), `[error] ${text}`);
});

// A board with native USB leaves the list on every reset. The page keeps the user's choice
// while it is gone, says so, and offers no flash until it is back; it never picks another.
test('a chosen port that disappears stays chosen, not connected, until it returns', async (t) => {
  const app = await openPage(t, {
    rules: {
      list_serial_devices: [{ value: [A, B] }, { value: [A] }, { value: [] }, { value: [C, B, A] }],
      inspect_firmware_bundle: { value: BUNDLE },
    },
  });
  await app.started();
  await app.page.selectOption('#port-select', B.name);
  await app.dragDrop({ type: 'drop', paths: ['/fw/vm-200.zip'] });
  await app.eventually((v) => assert.equal(v.disabled.flash, false));
  const gone = { value: B.name, text: '(not connected) Velmora B, ttyACM1' };

  const states = [{ ports: [gone, { value: A.name, text: 'Velmora A, ttyUSB0' }] }, { ports: [gone] }];
  for (const [i, c] of states.entries()) {
    await portsChanged(app);
    await app.eventually(async () => assert.equal((await app.calls('list_serial_devices')).length, i + 2));
    await app.eventually((v) => assert.deepEqual(v.ports, c.ports));
    const view = await app.view();
    assert.equal(view.port, B.name);
    assert.equal(view.disabled.flash, true);
    assert.equal(view.disabled.ports, false);
    assert.equal(view.portHelp, 'The chosen board is not connected. Reconnect it, or choose another port.');
    assert.deepEqual(view.banner, { text: 'The chosen board is not connected.', kind: 'idle' });
  }
  // Flash Device does nothing while the board is gone, even if clicked from a script.
  await app.page.evaluate(() => document.getElementById('flash-btn').click());

  await portsChanged(app);
  await app.eventually((v) => assert.equal(v.ports.length, 3));
  const back = await app.view();
  assert.equal(back.port, B.name);
  assert.equal(back.disabled.flash, false);
  assert.deepEqual(back.banner, { text: 'Ready to flash.', kind: 'idle' });
  assert.equal(back.portHelp, 'Select the Velmora device port if multiple devices are listed.');
  await app.page.click('#flash-btn');
  await app.eventually(async () => assert.equal((await app.calls('flash_device')).length, 1));
  assert.equal((await app.calls('flash_device'))[0].args.port, B.name);
});

test('the user changes the choice away from a gone port; a failed scan keeps the choice', async (t) => {
  const app = await openPage(t, {
    rules: { list_serial_devices: [{ value: [A, B] }, { value: [A] }, { error: 'udev went away' }, { value: [B, A] }] },
  });
  await app.started();
  await app.page.selectOption('#port-select', B.name);
  await portsChanged(app);
  await app.eventually((v) => assert.equal(v.ports.length, 2));
  await app.page.selectOption('#port-select', A.name);
  let view = await app.view();
  assert.deepEqual(view.ports, [{ value: A.name, text: 'Velmora A, ttyUSB0' }]);
  assert.equal(view.port, A.name);

  await portsChanged(app);
  await app.eventually((v) => assert.deepEqual(v.ports, [{ value: '', text: 'Unable to load devices' }]));
  await portsChanged(app);
  await app.eventually((v) => assert.equal(v.ports.length, 2));
  view = await app.view();
  assert.equal(view.port, A.name);
});
