// Takes screenshots of the page in Chromium, idle and during a flash, wide and narrow, to look
// at the page by eye. Not a test.
//
//   node tests/ui/screenshots.mjs [out-dir]      (default: build/screenshots)

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { launchBrowser, PageUnderTest, ROOT } from './harness.mjs';

const outDir = resolve(process.argv[2] ?? join(ROOT, 'build/screenshots'));

// The machine's own serial port listed first, as Linux lists it, and the board on USB.
const PORTS = [
  { name: '/dev/ttyS0', description: null, portType: 'unknown', vid: null, pid: null },
  { name: '/dev/ttyUSB0', description: 'CP2102N USB to UART', portType: 'usb', vid: 0x10c4, pid: 0xea60 },
];
const BUNDLE = {
  productId: 'vm-200',
  chip: 'esp32s3',
  displayName: 'Velmora One',
  eraseFirst: true,
  app: { project: 'velmora-one', version: '2.4.1' },
};
// What Read board answers for a board that runs an older release.
const BOARD = {
  chip: 'ESP32-S3',
  revision: 'v0.2',
  mac: '24:6f:28:a1:b2:c3',
  flashSize: '8MB',
  protected: false,
  partitions: [
    { label: 'nvs', type: 'data', subtype: 'nvs', offset: 0x9000, size: 0x4000 },
    { label: 'otadata', type: 'data', subtype: 'ota', offset: 0xd000, size: 0x2000 },
    { label: 'ota_0', type: 'app', subtype: 'ota_0', offset: 0x10000, size: 0x100000 },
    { label: 'ota_1', type: 'app', subtype: 'ota_1', offset: 0x110000, size: 0x100000 },
  ],
  running: 'ota_0',
  app: { project: 'velmora-one', version: '2.3.0', date: 'Nov  2 2026', time: '10:12:40', idf: 'v5.1.2' },
  bootloader: { version: 1, idf: 'v5.1.2' },
};

const FLASH_LINES = [
  { message: 'Starting flash sequence.', stage: 'connecting', progress: 0, progressScope: 'flash' },
  { message: 'Connecting to device.', stage: 'connecting', progress: null, progressScope: null },
  { message: 'Chip is VX-S3 (revision v0.2)', stage: '', progress: null, progressScope: null },
  { message: 'Erasing flash (this may take a while)...', stage: 'erasing flash', progress: 0, progressScope: 'flash' },
  { message: 'Erasing flash', stage: 'erasing flash', progress: 18, progressScope: 'flash' },
  { message: 'Writing at 0x00000000... (100 %)', stage: 'writing bootloader', progress: 100, progressScope: 'image' },
  { message: 'Hash of data verified.', stage: 'verifying', progress: null, progressScope: null },
  { message: 'Writing at 0x00008000... (100 %)', stage: 'writing partitions', progress: 100, progressScope: 'image' },
  { message: 'Hash of data verified.', stage: 'verifying', progress: null, progressScope: null },
  { message: 'Writing at 0x00010000... (12 %)', stage: 'writing firmware', progress: 12, progressScope: 'image' },
  { message: 'Writing at 0x00034000... (57 %)', stage: 'writing firmware', progress: 57, progressScope: 'image' },
];

// stage: how far the page gets ('idle', 'bundle' once a bundle is dropped, 'damaged' once a
// damaged one is, 'flashing' with the flash's lines in); media: the looks asked for (for example { contrast: 'more' }); log: open
// the log; after: what happens then (for example the answer and a saved log); ports: the boards
// listed; window: the window as it shows (scrolled as the page left it), else the whole page.
async function shoot(browser, name, viewport, stage, { media, log = false, after, ports = PORTS, window = true } = {}) {
  const app = await PageUnderTest.open(browser, {
    viewport,
    rules: {
      list_serial_devices: { value: ports },
      inspect_firmware_bundle: { value: BUNDLE },
      'plugin:desktop|file_size': { value: 1843200 },
      'plugin:desktop|save_text': { value: '/home/me/velmora-updater-log.txt' },
    },
  });
  if (media) await app.page.emulateMedia(media);
  await app.started();
  if (stage === 'damaged') {
    await app.setRule('inspect_firmware_bundle', {
      error: { code: 'bundle_invalid', message: 'Firmware bundle is invalid.', help: 'Could not find central directory end' },
    });
    await app.dragDrop({ type: 'drop', paths: ['/home/me/Downloads/velmora-one-2.4.1.zip'] });
    await app.page.waitForSelector('#firmware-help.error');
  } else if (stage !== 'idle') {
    await app.dragDrop({ type: 'drop', paths: ['/home/me/Downloads/velmora-one-2.4.1.zip'] });
    await app.eventually(async (v) => {
      if (v.model.hidden) throw new Error('model not shown yet');
    });
  }
  if (stage === 'flashing') {
    await app.page.click('#flash-btn');
    for (const line of FLASH_LINES) await app.flashEvent({ level: 'info', ...line });
  }
  if (log) await app.page.click('summary');
  if (after) await after(app);
  await app.page.evaluate(() => document.fonts.ready);
  await app.page.waitForTimeout(600);
  await app.page.screenshot({ path: join(outDir, `${name}.png`), fullPage: !window });
  await app.close();
}

mkdirSync(outDir, { recursive: true });
const browser = await launchBrowser();
const WIDE = { width: 980, height: 680 };
const NARROW = { width: 760, height: 680 };
const OUTCOME = { success: true, message: 'Flash complete.', chip: 'ESP32-S3', mac: '24:6f:28:a1:b2:c3', durationSeconds: 41.6 };
const complete = async (app) => {
  await app.flashEvent({ level: 'info', message: 'Hash of data verified.', stage: 'verifying', progress: null });
  await app.flashEvent({ level: 'info', message: 'Hard resetting via RTS pin...', stage: 'complete', progress: 100, progressScope: 'flash' });
  await app.answer('flash_device', { value: OUTCOME });
};
const completeByHand = async (app) => {
  await app.flashEvent({ level: 'info', message: 'Hash of data verified.', stage: 'verifying', progress: null });
  await app.answer('flash_device', { value: { ...OUTCOME, resetByHand: true } });
};
const failed = async (app) => {
  await app.flashEvent({ level: 'error', message: 'A fatal error occurred: Failed to write to target RAM', stage: 'error', progress: null });
  await app.answer('flash_device', {
    error: { code: 'flash_failed', message: 'Flashing failed while writing.', help: 'Reconnect the board and try again.' },
  });
};
const saved = async (app) => {
  await complete(app);
  await app.page.click('#save-log');
  await app.page.waitForSelector('#log-status:has-text("Log saved")');
};
const highContrast = { contrast: 'more' };
const otherPort = async (app) => {
  await app.page.selectOption('#port-select', { label: 'Other port…' });
  await app.page.fill('#other-port-input', 'tcp://192.168.1.20:4000');
  await app.page.click('#use-other-port');
  await app.page.waitForSelector('#other-port-error:not([hidden])');
};
const readBoard = async (app) => {
  await app.setRule('read_board', { value: BOARD });
  await app.page.click('#read-board');
  await app.page.waitForSelector('#board-card:not([hidden])');
};
try {
  await shoot(browser, 'board-card-980', WIDE, 'bundle', { after: readBoard, window: false });
  await shoot(browser, 'first-start-980', WIDE, 'idle', { ports: [] });
  await shoot(browser, 'first-start-760', NARROW, 'idle', { ports: [] });
  await shoot(browser, 'idle-980', WIDE, 'bundle');
  await shoot(browser, 'damaged-bundle-980', WIDE, 'damaged');
  await shoot(browser, 'other-port-760', NARROW, 'idle', { after: otherPort });
  await shoot(browser, 'flashing-980', WIDE, 'flashing');
  await shoot(browser, 'complete-980', WIDE, 'flashing', { after: complete });
  await shoot(browser, 'complete-760', NARROW, 'flashing', { after: completeByHand });
  await shoot(browser, 'failed-760', NARROW, 'flashing', { after: failed });
  await shoot(browser, 'log-980', WIDE, 'flashing', { log: true, after: saved, window: false });
  await shoot(browser, 'high-contrast-980', WIDE, 'flashing', { media: highContrast, log: true, after: saved, window: false });
  await shoot(browser, 'failed-high-contrast-980', WIDE, 'flashing', { media: highContrast, after: failed, window: false });
} finally {
  await browser.close();
}
console.log(`screenshots in ${outDir}`);
