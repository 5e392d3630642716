// Start-up: texts, log lines, the order of subscriptions and the first scan, failed
// subscriptions, local fonts and missing elements.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { usePage } from './harness.mjs';

const openPage = usePage();

// Idle with no board and no bundle, the pill says what is missing.
const IDLE_PILL = { text: 'Needs a board and a bundle', className: 'status-pill', background: 'rgb(228, 234, 238)', color: 'rgb(34, 48, 61)' };

test('start-up sets its texts, logs, subscribes, then lists the ports', async (t) => {
  const app = await openPage(t);
  await app.started();
  const view = await app.view();
  assert.deepEqual(view.pill, IDLE_PILL);
  // No board is found, and Flash Device waits for a board and a bundle.
  assert.deepEqual(view.banner, { text: 'No board found. Connect it with a USB cable.', kind: 'idle' });
  assert.equal(view.flashHelp, 'Choose the board and the firmware bundle, then press Flash Device.');
  assert.deepEqual(view.model, { hidden: true, display: 'Select a firmware zip', name: 'Velmora Device' });
  assert.equal(view.otherPortEntry, 'Other port…');
  assert.deepEqual(view.log, [
    'Advanced log initialized.',
    '[info] UI initialized.',
    '[info] Refreshing serial devices...',
    '[info] No serial devices detected.',
  ]);
  assert.deepEqual(await app.calls(), [
    { name: 'plugin:event|listen', args: { event: 'velmora://drag-drop' } },
    { name: 'plugin:event|listen', args: { event: 'flash:event' } },
    { name: 'list_unfinished_flashes', args: {} },
    { name: 'plugin:event|listen', args: { event: 'serial:changed' } },
    { name: 'list_serial_devices', args: {} },
    { name: 'find_portless_adapters', args: {} },
  ]);
});

test('the first scan waits for the flash event subscription', async (t) => {
  const app = await openPage(t, {
    rules: { 'plugin:event|listen': [{ value: null }, { hold: true }] },
  });
  await app.eventually((v) => assert.ok(v.log.includes('[info] UI initialized.')));
  await app.eventually(async () => assert.deepEqual(await app.pendingNames(), ['plugin:event|listen']));
  assert.deepEqual(await app.calls('list_serial_devices'), []);
  assert.deepEqual((await app.view()).pill, IDLE_PILL);

  await app.answer('plugin:event|listen', { value: null });
  await app.started();
  assert.equal((await app.calls('list_serial_devices')).length, 1);
});

const subscriptionFailures = [
  {
    name: 'flash events refused with an error object',
    rules: { 'plugin:event|listen': [{ value: null }, { errorObject: 'listen refused by the grant' }] },
    logLine: '[event] listen refused by the grant',
    banner: { text: 'Unable to read flashing logs.', kind: 'error' },
  },
  {
    name: 'flash events refused with a plain text',
    rules: { 'plugin:event|listen': [{ value: null }, { error: 'plugin:event|listen: not allowed' }] },
    logLine: '[event] Unable to subscribe to flash events.',
    banner: { text: 'Unable to read flashing logs.', kind: 'error' },
  },
  {
    name: 'file drops refused with an error object',
    rules: { 'plugin:event|listen': [{ errorObject: 'no drag and drop here' }, { value: null }] },
    logLine: '[error] no drag and drop here',
    banner: { text: 'No board found. Connect it with a USB cable.', kind: 'idle' },
  },
  {
    name: 'file drops refused with a plain text',
    rules: { 'plugin:event|listen': [{ error: 'refused' }, { value: null }] },
    logLine: '[error] Unable to listen for file drop.',
    banner: { text: 'No board found. Connect it with a USB cable.', kind: 'idle' },
  },
];

for (const c of subscriptionFailures) {
  test(`a failed subscription is reported and start-up goes on: ${c.name}`, async (t) => {
    const app = await openPage(t, { rules: c.rules });
    await app.started();
    await app.eventually((v) => assert.ok(v.log.includes(c.logLine), v.log.join('\n')));
    const view = await app.view();
    assert.deepEqual(view.banner, c.banner);
    assert.deepEqual(view.pill, IDLE_PILL);

    // A refused subscription leaves no handler behind.
    const flashRefused = c.logLine.startsWith('[event]');
    await app.flashEvent({ level: 'info', message: 'event after start-up', stage: 'verifying', progress: 50 });
    await app.dragDrop({ type: 'enter', paths: ['/tmp/a.zip'] });
    // A frame for the log to be painted.
    await app.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const after = await app.view();
    assert.equal(after.log.includes('event after start-up'), !flashRefused);
    assert.equal(after.dropActive, flashRefused);
  });
}

test('fonts come with the page and nothing is requested from elsewhere', async (t) => {
  const app = await openPage(t);
  await app.started();
  const faces = await app.page.evaluate(async () => {
    await document.fonts.ready;
    const wanted = ['400', '500', '600', '700'].map((w) => `${w} 16px "Space Grotesk"`)
      .concat(['400', '500'].map((w) => `${w} 16px "IBM Plex Mono"`));
    const loaded = await Promise.all(wanted.map((font) => document.fonts.load(font)));
    return loaded.map((list) => list.map((face) => `${face.family} ${face.weight} ${face.status}`));
  });
  assert.deepEqual(faces, [
    ['Space Grotesk 400 loaded'],
    ['Space Grotesk 500 loaded'],
    ['Space Grotesk 600 loaded'],
    ['Space Grotesk 700 loaded'],
    ['IBM Plex Mono 400 loaded'],
    ['IBM Plex Mono 500 loaded'],
  ]);
  const fontFiles = app.servedPaths.filter((p) => p.startsWith('/assets/fonts/')).sort();
  assert.equal(fontFiles.length, 6);
  assert.ok(app.servedPaths.includes('/velmora-ui-logo.png'));
  const logoWidth = await app.page.$eval('img.logo', (img) => img.naturalWidth);
  assert.equal(logoWidth, 581);
  // close() fails the test if any request went elsewhere; early connections are no requests.
  assert.equal(await app.page.locator('link[rel="preconnect"], link[rel="dns-prefetch"]').count(), 0);
  const outsideUrls = await app.page.evaluate(() =>
    Array.from(document.styleSheets).flatMap((sheet) =>
      Array.from(sheet.cssRules, (rule) => rule.cssText).filter((text) => /url\("?(https?:)?\/\//.test(text)),
    ),
  );
  assert.deepEqual(outsideUrls, []);
});

const missingElements = [
  {
    name: 'without the port list no scan is made',
    remove: ['port-select'],
    check: async (app) => {
      await app.eventually((v) => assert.deepEqual(v.pill, IDLE_PILL));
      assert.deepEqual(await app.calls('list_serial_devices'), []);
    },
  },
  {
    name: 'without pill, banner and log the scan still fills the list',
    remove: ['status-pill', 'result-banner', 'log-output', 'step-list'],
    rules: { list_serial_devices: { error: 'busy' } },
    check: async (app) => {
      await app.eventually((v) => assert.deepEqual(v.ports, [{ value: '', text: 'Unable to load devices' }]));
      assert.equal((await app.view()).portHelp, 'Unable to list serial devices. See the log for details.');
    },
  },
];

for (const c of missingElements) {
  test(`missing elements are skipped: ${c.name}`, async (t) => {
    const editHtml = (html) =>
      c.remove.reduce((doc, id) => {
        const edited = doc.replace(new RegExp(`<(\\w+)[^>]*id="${id}"[^>]*>[\\s\\S]*?</\\1>`), '');
        assert.notEqual(edited, doc, `${id} not found in the page`);
        return edited;
      }, html);
    const app = await openPage(t, { editHtml, rules: c.rules });
    await c.check(app);
  });
}
