// Which port the page chooses for the user as boards come and go, how it names them, and a
// port typed in through "Other port…".

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { usePage } from './harness.mjs';

const openPage = usePage();

// The machine's own serial port, as Linux lists it (no USB ids), and two USB boards.
const S0 = { name: '/dev/ttyS0', description: null, portType: 'unknown', vid: null, pid: null };
const UART = { name: '/dev/ttyUSB0', description: 'CP2102N USB to UART', portType: 'usb', vid: 0x10c4, pid: 0xea60 };
const ONE = { name: '/dev/ttyACM0', description: 'Velmora One', portType: 'usb', vid: 0x303a, pid: 0x1001 };
const BUNDLE = { productId: 'vm-200', chip: 'esp32s3', displayName: 'Velmora One' };

const portsChanged = (app) => app.emit('serial:changed', null);

// Each step is a scan (the devices it lists, and the port chosen after it) or the user's choice.
const choices = [
  {
    name: 'a USB board is chosen over the machine\'s own port, and listed first by its name',
    steps: [{ scan: [S0, UART], chosen: UART.name }],
    ports: [
      { value: UART.name, text: 'CP2102N USB to UART, ttyUSB0' },
      { value: S0.name, text: '/dev/ttyS0' },
    ],
  },
  {
    name: 'a port without USB ids is chosen only until a board appears',
    steps: [
      { scan: [S0], chosen: S0.name },
      { scan: [S0, UART], chosen: UART.name },
    ],
  },
  {
    name: 'a board that appears while the chosen board is gone is chosen',
    steps: [
      { scan: [UART, ONE], chosen: UART.name },
      { choose: ONE.name },
      { scan: [S0], chosen: ONE.name },
      { scan: [S0, UART], chosen: UART.name },
    ],
  },
  {
    name: 'a gone board stays chosen while no other board appears, and is chosen when it returns',
    steps: [
      { scan: [UART, ONE], chosen: UART.name },
      { choose: ONE.name },
      { scan: [UART], chosen: ONE.name },
      { scan: [ONE, UART], chosen: ONE.name },
    ],
  },
  {
    name: 'the user\'s choice of a port without USB ids is kept when a board appears',
    steps: [
      { scan: [UART, S0], chosen: UART.name },
      { choose: S0.name },
      { scan: [S0, UART, ONE], chosen: S0.name },
    ],
  },
  {
    name: 'a chosen USB board is kept when another appears',
    steps: [
      { scan: [UART], chosen: UART.name },
      { scan: [ONE, UART], chosen: UART.name },
    ],
  },
];

for (const c of choices) {
  test(`the port chosen: ${c.name}`, async (t) => {
    const scans = c.steps.filter((step) => step.scan).map((step) => ({ value: step.scan }));
    const app = await openPage(t, { rules: { list_serial_devices: scans } });
    let scanned = 0;
    for (const [at, step] of c.steps.entries()) {
      if (step.choose) {
        await app.page.selectOption('#port-select', step.choose);
        continue;
      }
      if (scanned > 0) await portsChanged(app);
      scanned += 1;
      await app.eventually(async (v) => {
        assert.equal((await app.calls('list_serial_devices')).length, scanned);
        assert.equal(v.disabled.refresh, false);
        assert.equal(v.port, step.chosen, `step ${at}`);
      });
    }
    if (c.ports) assert.deepEqual((await app.view()).ports, c.ports);
  });
}

test('a gone board names its state before its name, so a narrow list cannot cut it off', async (t) => {
  const app = await openPage(t, { rules: { list_serial_devices: [{ value: [UART] }, { value: [] }] } });
  await app.started();
  await portsChanged(app);
  await app.eventually((v) => assert.deepEqual(v.ports, [{ value: UART.name, text: '(not connected) CP2102N USB to UART, ttyUSB0' }]));
});

// What is typed in, what the page makes of it: the port handed to the flash, or why not.
const typed = [
  { name: 'a device path', text: '/dev/ttyAMA3', port: '/dev/ttyAMA3' },
  { name: 'a Windows port name', text: ' COM3 ', port: 'COM3' },
  { name: 'a network serial server, its scheme in any case', text: 'RFC2217://lab-bench:4000', port: 'rfc2217://lab-bench:4000' },
  { name: 'a plain TCP link to an IPv6 host', text: 'socket://[::1]:5000', port: 'socket://[::1]:5000' },
  {
    name: 'a scheme the app cannot open',
    text: 'tcp://x:1',
    error: 'tcp://x:1 is not a port this app can open; use rfc2217://host:port or socket://host:port.',
  },
  {
    name: 'an unknown scheme in capitals',
    text: 'TCP://x:1',
    error: 'TCP://x:1 is not a port this app can open; use rfc2217://host:port or socket://host:port.',
  },
  {
    name: 'a network link without a port number',
    text: 'rfc2217://lab-bench',
    error: 'rfc2217://lab-bench needs a host and a port number; use rfc2217://host:port.',
  },
  { name: 'nothing', text: '   ', error: 'Type a device path, rfc2217://host:port or socket://host:port.' },
];

async function openOtherPort(app) {
  await app.page.selectOption('#port-select', { label: 'Other port…' });
  await app.page.waitForSelector('#other-port-input', { state: 'visible' });
}

const otherPortError = (app) =>
  app.page.$eval('#other-port-error', (el) => (el.hidden ? null : el.textContent));

for (const c of typed) {
  test(`a port typed in: ${c.name}`, async (t) => {
    const app = await openPage(t, {
      rules: { list_serial_devices: { value: [UART] }, inspect_firmware_bundle: { value: BUNDLE } },
    });
    await app.started();
    await app.dragDrop({ type: 'drop', paths: ['/fw/vm-200.zip'] });
    await app.eventually((v) => assert.equal(v.model.name, 'Velmora One'));
    await openOtherPort(app);
    // The field takes the focus, so that the user can type at once.
    assert.equal(await app.page.evaluate(() => document.activeElement?.id), 'other-port-input');
    await app.page.keyboard.type(c.text);
    await app.page.keyboard.press('Enter');
    if (c.error) {
      await app.eventually(async () => assert.equal(await otherPortError(app), c.error));
      const view = await app.view();
      assert.deepEqual(view.ports, [{ value: UART.name, text: 'CP2102N USB to UART, ttyUSB0' }]);
      // The list shows "Other port…" meanwhile: no flash goes to another port than it shows.
      assert.equal(view.disabled.flash, true);
      await app.page.click('#cancel-other-port');
      await app.eventually((v) => assert.equal(v.port, UART.name));
      assert.equal((await app.view()).disabled.flash, false);
      assert.equal(await otherPortError(app), null);
      return;
    }
    await app.eventually((v) => assert.equal(v.port, c.port));
    assert.equal(await otherPortError(app), null);
    assert.equal(await app.page.isVisible('#other-port'), false);
    const view = await app.view();
    assert.deepEqual(view.ports.at(-1), { value: c.port, text: c.port });
    assert.equal(view.disabled.flash, false);
    await app.page.click('#flash-btn');
    await app.eventually(async () => assert.equal((await app.calls('flash_device')).length, 1));
    assert.equal((await app.calls('flash_device'))[0].args.port, c.port);
  });
}

test('a port typed in is kept through rescans while the page runs, and Escape leaves the choice as it was', async (t) => {
  const app = await openPage(t, { rules: { list_serial_devices: [{ value: [] }, { value: [S0, UART] }] } });
  await app.started();
  // With no board listed, the list still offers another port.
  assert.equal((await app.view()).disabled.ports, false);
  await openOtherPort(app);
  await app.page.fill('#other-port-input', 'socket://10.0.0.7:3333');
  await app.page.click('#use-other-port');
  await app.eventually((v) => assert.equal(v.port, 'socket://10.0.0.7:3333'));
  assert.ok((await app.view()).log.includes('[info] Port typed in: socket://10.0.0.7:3333.'));

  // A board appears: the typed port was the user's choice and stays so.
  await portsChanged(app);
  await app.eventually((v) => assert.equal(v.ports.length, 3));
  const view = await app.view();
  assert.equal(view.port, 'socket://10.0.0.7:3333');
  assert.deepEqual(view.ports.map((entry) => entry.value), [UART.name, S0.name, 'socket://10.0.0.7:3333']);

  await openOtherPort(app);
  await app.page.keyboard.type('/dev/ttyUSB9');
  await app.page.keyboard.press('Escape');
  await app.eventually(async () => assert.equal(await app.page.isVisible('#other-port'), false));
  const after = await app.view();
  assert.equal(after.port, 'socket://10.0.0.7:3333');
  assert.equal(after.ports.length, 3);

  // A listed port typed in is chosen as listed, not listed twice.
  await openOtherPort(app);
  await app.page.keyboard.type(UART.name);
  await app.page.keyboard.press('Enter');
  await app.eventually((v) => assert.equal(v.port, UART.name));
  assert.deepEqual((await app.view()).ports.map((entry) => entry.value), [UART.name, S0.name, 'socket://10.0.0.7:3333']);
});
