// Which controls are disabled, and what the pill says, in each state the page can be in:
// scanning, busy, both, and how the port list was last answered.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { usePage } from './harness.mjs';

const openPage = usePage();

const PORT = { name: '/dev/ttyACM0', description: 'Velmora One' };
const BUNDLE = { productId: 'vm-200', displayName: 'Velmora One' };
const CONTROLS = ['ports', 'refresh', 'flash', 'browse', 'clear', 'factoryRestore'];

const pending = (app, names) => app.eventually(async () => assert.deepEqual(await app.pendingNames(), names));

async function startFlash(app) {
  await app.dragDrop({ type: 'drop', paths: ['/fw/vm-200.zip'] });
  await app.eventually((v) => assert.equal(v.model.name, 'Velmora One'));
  await app.page.click('#flash-btn');
  await pending(app, ['flash_device']);
}

const states = [
  {
    name: 'the first scan running',
    scans: [{ hold: true }],
    reach: (app) => pending(app, ['list_serial_devices']),
    disabled: ['ports', 'refresh', 'flash'],
    pill: 'Needs a board and a bundle',
  },
  {
    name: 'ports listed, no bundle yet',
    scans: [{ value: [PORT] }],
    reach: () => {},
    disabled: ['flash'],
    pill: 'Needs a bundle',
  },
  {
    name: 'a port and a bundle',
    scans: [{ value: [PORT] }],
    reach: (app) => app.dragDrop({ type: 'drop', paths: ['/fw/vm-200.zip'] }).then(() =>
      app.eventually((v) => assert.equal(v.model.name, 'Velmora One'))),
    disabled: [],
    pill: 'Ready',
  },
  {
    // The list stays open for "Other port…".
    name: 'no device found',
    scans: [{ value: [] }],
    reach: () => {},
    disabled: ['flash'],
    pill: 'Needs a board and a bundle',
  },
  {
    name: 'the scan failed',
    scans: [{ error: 'gone' }],
    reach: (app) => app.eventually((v) => assert.equal(v.log.at(-1), '[error] Unable to list serial devices.')),
    disabled: ['flash'],
    pill: 'Needs attention',
  },
  {
    name: 'a rescan running over a listed port',
    scans: [{ value: [PORT] }, { hold: true }],
    reach: async (app) => {
      await app.page.click('#refresh-ports');
      await pending(app, ['list_serial_devices']);
    },
    disabled: ['ports', 'refresh', 'flash'],
    pill: 'Needs a bundle',
  },
  {
    name: 'flashing',
    scans: [{ value: [PORT] }],
    reach: startFlash,
    disabled: ['ports', 'refresh', 'flash', 'browse', 'clear', 'factoryRestore'],
    pill: 'Flashing',
  },
  {
    name: 'flashing while a scan runs',
    scans: [{ value: [PORT] }, { hold: true }],
    reach: async (app) => {
      await startFlash(app);
      await app.page.keyboard.press('Alt+R');
      await pending(app, ['flash_device', 'list_serial_devices']);
    },
    disabled: ['ports', 'refresh', 'flash', 'browse', 'clear', 'factoryRestore'],
    pill: 'Flashing',
  },
  {
    name: 'a flash over while a scan still runs',
    scans: [{ value: [PORT] }, { hold: true }],
    reach: async (app) => {
      await startFlash(app);
      await app.page.keyboard.press('Alt+R');
      await pending(app, ['flash_device', 'list_serial_devices']);
      await app.answer('flash_device', { value: { success: true } });
      await app.eventually((v) => assert.equal(v.pill.text, 'Complete'));
    },
    disabled: ['ports', 'refresh'],
    pill: 'Complete',
  },
  {
    name: 'a failed flash',
    scans: [{ value: [PORT] }],
    reach: async (app) => {
      await startFlash(app);
      await app.answer('flash_device', { error: 'port vanished' });
      await app.eventually((v) => assert.equal(v.pill.text, 'Needs attention'));
    },
    disabled: [],
    pill: 'Needs attention',
  },
];

for (const c of states) {
  test(`controls and pill: ${c.name}`, async (t) => {
    const app = await openPage(t, {
      rules: { list_serial_devices: c.scans, inspect_firmware_bundle: { value: BUNDLE } },
    });
    if ('value' in c.scans[0]) await app.started();
    await c.reach(app);
    const view = await app.view();
    const expected = Object.fromEntries(CONTROLS.map((control) => [control, c.disabled.includes(control)]));
    assert.deepEqual(view.disabled, expected);
    assert.equal(view.pill.text, c.pill);
  });
}
