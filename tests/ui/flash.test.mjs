// Flashing: the checks before the command, the busy rules, the flash events and the endings.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { FLASH_ERROR, openReadyToFlash, usePage } from './harness.mjs';

const openPage = usePage();

const PORT = { name: '/dev/ttyACM0', description: 'Velmora One' };
const BUNDLE = { productId: 'vm-200', chip: 'esp32s3', displayName: 'Velmora One' };

const PILLS = {
  busy: { text: 'Flashing', className: 'status-pill', background: 'rgb(226, 233, 237)', color: 'rgb(29, 42, 53)' },
  success: { text: 'Complete', className: 'status-pill', background: 'rgba(31, 122, 65, 0.18)', color: 'rgb(31, 122, 65)' },
  error: { text: 'Needs attention', className: 'status-pill', background: 'rgba(184, 52, 42, 0.18)', color: 'rgb(184, 52, 42)' },
};

// A page with one port listed and a detected bundle, flash_device held until answered.
const readyToFlash = (t, rules = {}) => openReadyToFlash(openPage, t, { port: PORT, bundle: BUNDLE, rules });

async function startFlash(app) {
  await app.page.click('#flash-btn');
  await app.eventually(async () => assert.deepEqual(await app.pendingNames(), ['flash_device']));
}

// Without a bundle Flash Device is not offered at all.
test('Flash Device is disabled without a bundle, and a click sends nothing', async (t) => {
  const app = await openPage(t, { rules: { list_serial_devices: { value: [PORT] } } });
  await app.started();
  await app.page.evaluate(() => document.getElementById('flash-btn').click());
  const view = await app.view();
  assert.equal(view.disabled.flash, true);
  assert.deepEqual(view.banner, { text: 'Select a firmware .zip before flashing.', kind: 'idle' });
  assert.equal(view.pill.text, 'Needs a bundle');
  assert.deepEqual(await app.calls('flash_device'), []);
});

// Each event, and how the page looks after it.
const events = [
  {
    event: { level: 'info', message: 'Starting flash sequence.', stage: 'connecting', progress: null },
    progress: { width: '0%', text: '0%', ariaNow: '0' },
    stage: 'Connecting',
    active: ['connecting'],
  },
  {
    event: { level: 'info', message: 'Writing at 0x00001000... (150 %)', stage: 'writing bootloader', progress: 150 },
    progress: { width: '100%', text: '100%', ariaNow: '100' },
    stage: 'Writing bootloader',
    active: ['writing bootloader'],
  },
  {
    event: { level: 'info', message: 'rewind', stage: 'writing partitions', progress: -5 },
    progress: { width: '0%', text: '0%', ariaNow: '0' },
    stage: 'Writing partitions',
    active: ['writing partitions'],
  },
  {
    event: { level: 'info', message: 'Writing at 0x00010000... (42.5 %)', stage: 'writing firmware', progress: 42.5 },
    progress: { width: '42.5%', text: '43%', ariaNow: '42.5' },
    stage: 'Writing firmware',
    active: ['writing firmware'],
  },
  {
    event: { level: 'info', message: '', stage: '', progress: null },
    progress: { width: '42.5%', text: '43%', ariaNow: '42.5' },
    stage: 'Writing firmware',
    active: ['writing firmware'],
  },
  {
    event: { level: 'warn', message: '<img src=x onerror="window.__pwned=1"> hash of data verified?' },
    progress: { width: '42.5%', text: '43%', ariaNow: '42.5' },
    stage: 'Writing firmware',
    active: ['writing firmware'],
  },
  {
    event: { level: 'info', message: 'Verifying...', stage: 'Verifying', progress: 99.5 },
    progress: { width: '99.5%', text: '100%', ariaNow: '99.5' },
    stage: 'Verifying',
    active: [],
  },
];

test('a flash: preparation, busy controls, events and success', async (t) => {
  const app = await readyToFlash(t);
  await app.page.check('#factory-restore');
  await startFlash(app);

  const busy = await app.view();
  assert.deepEqual(busy.log, []);
  assert.deepEqual(busy.banner, { text: 'Connecting to the board.', kind: 'idle' });
  assert.deepEqual(busy.progress, { width: '0%', text: '0%', ariaNow: '0' });
  assert.equal(busy.stage, 'Connecting');
  assert.deepEqual(busy.activeSteps, ['connecting']);
  assert.deepEqual(busy.pill, PILLS.busy);
  assert.equal(busy.flashHelp, 'Flashing in progress. Do not disconnect the device.');
  assert.deepEqual(busy.disabled, {
    ports: true, refresh: true, flash: true, browse: true, clear: true, factoryRestore: true,
  });
  assert.deepEqual(await app.calls('flash_device'), [
    {
      name: 'flash_device',
      args: { port: '/dev/ttyACM0', productId: 'vm-200', firmwarePath: '/fw/vm-200.zip', factoryRestore: true },
    },
  ]);

  for (const [i, c] of events.entries()) {
    await app.flashEvent(c.event);
    const label = JSON.stringify(c.event);
    // Painted with the next frame.
    await app.eventually((v) => assert.deepEqual(v.log, events.slice(0, i + 1).map((e) => e.event.message), label));
    const view = await app.view();
    assert.deepEqual(view.progress, c.progress, label);
    assert.equal(view.stage, c.stage, label);
    assert.deepEqual(view.activeSteps, c.active, label);
  }
  assert.equal(await app.page.evaluate(() => window.__pwned), undefined);
  assert.equal(await app.page.locator('#log-output img').count(), 0);

  await app.answer('flash_device', { value: { success: true } });
  await app.eventually((v) => assert.equal(v.pill.text, 'Complete'));
  const done = await app.view();
  assert.deepEqual(done.pill, PILLS.success);
  assert.deepEqual(done.banner, { text: 'Flash complete.', kind: 'success' });
  assert.equal(done.flashHelp, 'Flash complete.');
  assert.deepEqual(done.progress, { width: '100%', text: '100%', ariaNow: '100' });
  assert.equal(done.stage, 'Complete');
  assert.deepEqual(done.activeSteps, ['complete']);
  assert.deepEqual(done.disabled, {
    ports: false, refresh: false, flash: false, browse: false, clear: false, factoryRestore: false,
  });

  // A second flash starts straight from Complete with a fresh log.
  await app.page.uncheck('#factory-restore');
  await startFlash(app);
  const again = await app.view();
  assert.deepEqual(again.log, []);
  assert.deepEqual(again.pill, PILLS.busy);
  assert.equal((await app.calls('flash_device'))[1].args.factoryRestore, false);
});

// A board that had the firmware already: the back end's words are the ending's.
test('A flash that wrote nothing says the board already has the firmware', async (t) => {
  const app = await readyToFlash(t);
  await startFlash(app);
  await app.answer('flash_device', { value: { success: true, message: 'The board already has this firmware.' } });
  await app.eventually((v) => assert.equal(v.pill.text, 'Complete'));
  const done = await app.view();
  assert.deepEqual(done.banner, { text: 'The board already has this firmware.', kind: 'success' });
  assert.equal(done.flashHelp, 'The board already has this firmware.');
  assert.equal(done.stage, 'Complete');
});

const failures = [
  {
    name: 'an error record with help',
    error: { error: FLASH_ERROR('Could not connect to the device.', 'Hold the BOOT button while connecting USB.') },
    text: 'Could not connect to the device. Hold the BOOT button while connecting USB.',
  },
  {
    name: 'an error record with null help',
    error: { error: FLASH_ERROR('Flashing tool exited with an error.', null) },
    text: 'Flashing tool exited with an error.',
  },
  {
    name: 'an error record with empty help',
    error: { error: FLASH_ERROR('Flashing tool exited with an error.', '') },
    text: 'Flashing tool exited with an error.',
  },
  {
    name: 'an error record with markup',
    error: { error: FLASH_ERROR('<b>Port</b> busy.', '<a href="x">Close</a> other programs.') },
    text: '<b>Port</b> busy. <a href="x">Close</a> other programs.',
  },
  {
    name: 'an error record with empty message and help',
    error: { error: FLASH_ERROR('', '') },
    text: '',
    logLine: '[error]',
  },
  {
    name: 'a record without a message',
    error: { error: { code: 'odd' } },
    text: 'Flash failed.',
  },
  {
    name: 'a plain text from the host',
    error: { error: 'flash_device: missing key port' },
    text: 'flash_device: missing key port',
  },
  {
    name: 'an error object',
    error: { errorObject: 'Bridge closed.' },
    text: 'Bridge closed.',
  },
];

for (const c of failures) {
  test(`a failed flash: ${c.name}`, async (t) => {
    const app = await readyToFlash(t);
    await startFlash(app);
    await app.flashEvent({ level: 'info', message: 'Writing at 0x10000 (30 %)', stage: 'writing firmware', progress: 30 });
    await app.flashEvent({ level: 'error', message: 'A fatal error occurred', stage: 'error', progress: null });
    await app.answer('flash_device', c.error);
    await app.eventually((v) => assert.equal(v.pill.text, 'Needs attention'));
    const view = await app.view();
    assert.deepEqual(view.pill, PILLS.error);
    assert.deepEqual(view.banner, { text: c.text, kind: 'error' });
    assert.equal(view.flashHelp, 'Resolve the issue and try again.');
    assert.deepEqual(view.log, ['Writing at 0x10000 (30 %)', 'A fatal error occurred', c.logLine ?? `[error] ${c.text}`]);
    assert.deepEqual(view.progress, { width: '30%', text: '30%', ariaNow: '30' });
    assert.equal(view.stage, 'Failed');
    assert.deepEqual(view.activeSteps, []);
    assert.equal(view.disabled.flash, false);
    assert.equal(await app.page.locator('#result-banner *').count(), 0);
  });
}

// After the reset the back end listens to the board: the last step, Starting, is checked when
// the new firmware started and is where the flash failed when it did not, the written steps
// checked either way. What the board said is in the log, as text, and the copied log counts it.
const BOARD_SAID = ['I (196) app_init: Project name:     hello_world', '<b>I (201) app_init: App version:      1.5.0</b>'];
const bootEndings = [
  {
    name: 'a board that started',
    verdict: { level: 'info', message: 'The new firmware started: hello_world 1.5.0', stage: 'starting' },
    answer: { value: { success: true, boot: { state: 'started', version: '1.5.0', lines: BOARD_SAID } } },
    done: ['connecting', 'writing firmware', 'starting'],
    failed: [],
  },
  {
    name: 'a board that crashed at start',
    verdict: { level: 'error', message: 'The new firmware crashed as it started.', stage: 'error' },
    answer: { error: { code: 'boot_failed', message: 'The new firmware crashed as it started.', help: 'Guru Meditation Error' } },
    done: ['connecting', 'writing firmware', 'complete'],
    failed: ['starting'],
  },
];

for (const c of bootEndings) {
  test(`the Starting step and what the board said: ${c.name}`, async (t) => {
    const app = await readyToFlash(t, {
      'plugin:desktop|file_size': { value: 123456 },
      'plugin:desktop|copy_text': { value: null },
      'plugin:desktop|notify': { value: false },
    });
    await startFlash(app);
    const events = [
      { level: 'info', message: 'Writing at 0x10000 (100 %)', stage: 'writing firmware', progress: 100 },
      { level: 'info', message: 'Hard resetting via RTS pin...', stage: 'complete' },
      { level: 'info', message: 'Waiting for the new firmware to start...', stage: 'starting' },
      { level: 'info', message: 'What the board said:', stage: 'starting' },
      ...BOARD_SAID.map((message) => ({ level: 'board', message, stage: 'starting' })),
    ];
    for (const event of events) await app.flashEvent(event);
    await app.eventually((v) => assert.equal(v.banner.text, 'Waiting for the new firmware to start.'));
    await app.flashEvent(c.verdict);
    await app.eventually((v) => assert.equal(v.log.length, events.length + 1));
    await app.answer('flash_device', c.answer);
    await app.eventually((v) => assert.notEqual(v.pill.text, 'Flashing'));
    const steps = await app.page.evaluate(() => ({
      all: Array.from(document.querySelectorAll('#step-list li'), (li) => li.dataset.stage),
      labels: Array.from(document.querySelectorAll('#step-list li'), (li) => li.textContent.trim()),
      done: Array.from(document.querySelectorAll('#step-list li.done'), (li) => li.dataset.stage),
      failed: Array.from(document.querySelectorAll('#step-list li.failed'), (li) => li.dataset.stage),
    }));
    assert.equal(steps.all.at(-1), 'starting');
    assert.equal(steps.labels.at(-1), 'Starting');
    assert.deepEqual(steps.done, c.done);
    assert.deepEqual(steps.failed, c.failed);
    const log = (await app.view()).log;
    const heading = log.indexOf('What the board said:');
    assert.deepEqual(log.slice(heading + 1, heading + 3), BOARD_SAID.map((line) => `  ${line}`));
    assert.equal(await app.page.locator('#log-output b').count(), 0, 'the board\'s text is text');

    await app.page.click('summary');
    await app.page.click('#copy-log');
    await app.eventually(async () => assert.equal((await app.calls('plugin:desktop|copy_text')).length, 1));
    const [{ args }] = await app.calls('plugin:desktop|copy_text');
    assert.match(args.text, /\nBoard said: 2 lines after the flash, in the log under "What the board said:"\n/);
    assert.ok(args.text.includes(`\n  ${BOARD_SAID[1]}\n`));
  });
}

test('during a flash, scans, drops and the locked restore box do not touch it', async (t) => {
  const app = await readyToFlash(t, {
    list_serial_devices: [{ value: [PORT] }, { value: [{ name: 'COM9', description: '' }] }, { error: 'gone' }],
  });
  await startFlash(app);

  // A scan while busy replaces the list but keeps it and Flash Device disabled; the board being
  // flashed stays chosen.
  await app.page.keyboard.press('Alt+R');
  await app.eventually((v) => assert.deepEqual(v.ports.map((p) => p.value), ['/dev/ttyACM0', 'COM9']));
  assert.equal((await app.view()).port, '/dev/ttyACM0');
  let view = await app.view();
  assert.equal(view.disabled.ports, true);
  assert.equal(view.disabled.flash, true);
  assert.equal(view.disabled.refresh, true);

  // A drop is honoured while busy; the running flash keeps what it started with.
  await app.setRule('inspect_firmware_bundle', { value: { productId: 'vm-300', displayName: 'Velmora Two' } });
  await app.dragDrop({ type: 'drop', paths: ['/fw/two.zip'] });
  await app.eventually((v) => assert.equal(v.model.name, 'Velmora Two'));
  assert.equal((await app.view()).disabled.factoryRestore, true);
  await app.page.evaluate(() => document.getElementById('factory-restore').click());
  assert.equal(await app.page.isChecked('#factory-restore'), false);

  // A failed scan shows its pill at once; the flash's own answer overwrites it later.
  await app.page.keyboard.press('Control+Shift+R');
  await app.eventually((v) => assert.equal(v.pill.text, 'Needs attention'));
  assert.equal((await app.view()).disabled.refresh, true);

  await app.answer('flash_device', { value: { success: true } });
  await app.eventually((v) => assert.equal(v.pill.text, 'Complete'));
  view = await app.view();
  assert.deepEqual(view.banner, { text: 'Flash complete.', kind: 'success' });
  // The failed scan left only a placeholder: no port to flash, but another can be typed in.
  assert.equal(view.disabled.ports, false);
  assert.equal(view.disabled.flash, true);
  assert.equal(view.disabled.refresh, false);
  assert.deepEqual(await app.calls('flash_device'), [
    {
      name: 'flash_device',
      args: { port: '/dev/ttyACM0', productId: 'vm-200', firmwarePath: '/fw/vm-200.zip', factoryRestore: false },
    },
  ]);
});

test('events are applied after the answer too, and the port list change rule', async (t) => {
  const app = await readyToFlash(t, {
    list_serial_devices: { value: [PORT, { name: 'COM4', description: '' }] },
  });
  await startFlash(app);
  await app.answer('flash_device', { value: { success: true } });
  await app.eventually((v) => assert.equal(v.pill.text, 'Complete'));
  await app.flashEvent({ level: 'info', message: 'late line', stage: 'verifying', progress: 10 });
  await app.eventually((v) => assert.equal(v.log.at(-1), 'late line'));
  const view = await app.view();
  assert.deepEqual(view.progress, { width: '10%', text: '10%', ariaNow: '10' });
  assert.deepEqual(view.activeSteps, ['verifying']);

  // An empty value in the list disables Flash Device; a real port enables it again.
  await app.page.evaluate(() => {
    const select = document.getElementById('port-select');
    select.add(new Option('placeholder', ''));
    select.value = '';
    select.dispatchEvent(new Event('change'));
  });
  assert.equal((await app.view()).disabled.flash, true);
  await app.page.selectOption('#port-select', 'COM4');
  assert.equal((await app.view()).disabled.flash, false);
});

test('a long flash log is painted in batches, in order, scrolled to its end, and the answer shows at once', async (t) => {
  const app = await readyToFlash(t);
  await app.page.evaluate(() => {
    document.querySelector('details.log-panel').open = true;
  });
  await startFlash(app);
  const lines = 5000;
  // All events arrive within one task, as a fast tool's output does: one paint takes them all.
  const afterBurst = await app.page.evaluate((count) => {
    const log = document.getElementById('log-output');
    for (let i = 1; i <= count; i++) {
      window.__VELMORA_IPC__.dispatch('flash:event', {
        level: 'info', message: `line ${i}`, stage: i < count ? 'writing firmware' : 'verifying', progress: (i * 100) / count,
      });
    }
    const unpainted = log.textContent;
    return new Promise((resolve) =>
      requestAnimationFrame(() => requestAnimationFrame(() => {
        const style = getComputedStyle(log);
        const padding = parseFloat(style.paddingTop) + parseFloat(style.paddingBottom);
        resolve({
          unpainted,
          blocks: Array.from(log.children, (block) => block.textContent.split('\n').length - 1),
          // Blocks out of sight are not laid out, yet the log is as tall as its lines.
          linesTall: Math.round((log.scrollHeight - padding) / parseFloat(style.lineHeight)),
          atEnd: log.scrollTop + log.clientHeight >= log.scrollHeight - 1,
        });
      })));
  }, lines);
  assert.equal(afterBurst.unpainted, '', 'nothing is painted while the events arrive');
  assert.deepEqual(afterBurst.blocks, Array(25).fill(200), 'one paint, in blocks of 200 lines');
  // Within a few lines: a laid-out line is a rounded pixel height.
  assert.ok(Math.abs(afterBurst.linesTall - lines) <= 5, `${afterBurst.linesTall} lines tall`);
  assert.ok(afterBurst.atEnd, 'the log is scrolled to its end');
  const painted = await app.view();
  assert.deepEqual(painted.log, Array.from({ length: lines }, (_, i) => `line ${i + 1}`));
  assert.deepEqual(painted.progress, { width: '100%', text: '100%', ariaNow: '100' });
  assert.equal(painted.stage, 'Verifying');

  // Lines still waiting for a frame show with the answer, before any frame.
  const atAnswer = await app.page.evaluate(async () => {
    window.__VELMORA_IPC__.dispatch('flash:event', { level: 'info', message: 'Hard resetting via RTS pin...' });
    window.__fakeHost.answer('flash_device', { value: { success: true } });
    let frames = 0;
    requestAnimationFrame(() => frames++);
    for (let i = 0; i < 5; i++) await Promise.resolve();
    const text = document.getElementById('log-output').textContent;
    return { frames, last: text.split('\n').at(-2), banner: document.getElementById('result-banner').textContent };
  });
  assert.deepEqual(atAnswer, { frames: 0, last: 'Hard resetting via RTS pin...', banner: 'Flash complete.' });
});

// What the flash's answer tells of the board, and what the finish says: the next step first.
const finishes = [
  { name: 'a back end that tells nothing more', outcome: { success: true }, next: 'You can unplug the board now.', facts: null },
  { name: 'a host that answers nothing', outcome: null, next: 'You can unplug the board now.', facts: null },
  {
    name: 'a board reset by the link, with its chip, MAC and time',
    outcome: { success: true, chip: 'ESP32-S3', mac: '24:6f:28:a1:b2:c3', durationSeconds: 41.6, resetByHand: false },
    next: 'You can unplug the board now.',
    facts: 'Chip: ESP32-S3 · MAC: 24:6f:28:a1:b2:c3 · Time taken: 42 s',
  },
  {
    name: 'a link that cannot reset the board, chip and MAC not known',
    outcome: { success: true, chip: null, mac: null, durationSeconds: 125, resetByHand: true },
    next: 'Reset the board by hand to start the new firmware.',
    facts: 'Time taken: 2 min 5 s',
  },
  {
    name: 'a chip name with markup and a line break, a time that is no number',
    outcome: { success: true, chip: '<b>ESP32</b>\nInjected', durationSeconds: '41' },
    next: 'You can unplug the board now.',
    facts: 'Chip: <b>ESP32</b>\\nInjected',
  },
];

const readFinish = (app) =>
  app.page.evaluate(() => {
    const finish = document.getElementById('finish');
    const facts = document.getElementById('finish-facts');
    return {
      shown: !finish.hidden && finish.getBoundingClientRect().height > 0,
      next: document.getElementById('finish-next').textContent,
      facts: facts.hidden ? null : facts.textContent,
      markup: finish.querySelectorAll('b').length,
    };
  });

for (const c of finishes) {
  test(`the finish says what to do next: ${c.name}`, async (t) => {
    const app = await readyToFlash(t);
    assert.equal((await readFinish(app)).shown, false);
    await startFlash(app);
    await app.answer('flash_device', { value: c.outcome });
    await app.eventually((v) => assert.equal(v.pill.text, 'Complete'));
    assert.deepEqual(await readFinish(app), { shown: true, next: c.next, facts: c.facts, markup: 0 });
  });
}

test('Flash another board returns to the ready state with the same port and bundle', async (t) => {
  const app = await readyToFlash(t);
  await startFlash(app);
  await app.flashEvent({ level: 'info', message: 'Writing at 0x10000 (100 %)', stage: 'writing firmware', progress: 100 });
  await app.flashEvent({ level: 'info', message: 'Hash of data verified.', stage: 'verifying', progress: null });
  await app.answer('flash_device', { value: { success: true, durationSeconds: 12 } });
  await app.eventually((v) => assert.equal(v.pill.text, 'Complete'));

  await app.page.click('#flash-another');
  const view = await app.view();
  assert.equal((await readFinish(app)).shown, false);
  assert.deepEqual(view.banner, { text: 'Ready to flash.', kind: 'idle' });
  assert.equal(view.pill.text, 'Ready');
  assert.equal(view.flashHelp, 'Press Flash Device to start.');
  assert.deepEqual(view.progress, { width: '0%', text: '0%', ariaNow: '0' });
  assert.equal(view.stage, 'Idle');
  assert.equal(await app.page.locator('#step-list li.done, #step-list li.active').count(), 0);
  assert.equal(view.port, PORT.name);
  assert.equal(view.firmwarePath, '/fw/vm-200.zip');
  assert.equal(view.disabled.flash, false);
  // Ready for the next board at once: the focus is on Flash Device.
  assert.equal(await app.page.evaluate(() => document.activeElement?.id), 'flash-btn');

  await app.page.keyboard.press('Enter');
  await app.eventually(async () => assert.equal((await app.calls('flash_device')).length, 2));
  const [first, second] = await app.calls('flash_device');
  assert.deepEqual(second.args, first.args);
});
