// Takes screenshots of the page in Chromium, idle and during a flash, wide and narrow, to look
// at the page by eye. Not a test.
//
//   node tests/ui/screenshots.mjs [out-dir]      (default: build/screenshots)

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { launchBrowser, PageUnderTest, ROOT } from './harness.mjs';

const outDir = resolve(process.argv[2] ?? join(ROOT, 'build/screenshots'));

const PORTS = [
  { name: 'COM4', description: 'Velmora One (USB)' },
  { name: 'COM7', description: '' },
];
const BUNDLE = { productId: 'vm-200', chip: 'esp32s3', displayName: 'Velmora One' };

const FLASH_LINES = [
  { message: 'Starting flash sequence.', stage: 'connecting', progress: 0 },
  { message: 'Connecting to device.', stage: 'connecting', progress: null },
  { message: 'Chip is VX-S3 (revision v0.2)', stage: '', progress: null },
  { message: 'Writing at 0x00000000... (100 %)', stage: 'writing bootloader', progress: 100 },
  { message: 'Writing at 0x00008000... (100 %)', stage: 'writing partitions', progress: 100 },
  { message: 'Writing at 0x00010000... (12 %)', stage: 'writing firmware', progress: 12 },
  { message: 'Writing at 0x00034000... (57 %)', stage: 'writing firmware', progress: 57 },
];

// media: the looks asked for (for example { contrast: 'more' }); after: what happens once the
// flash's lines are in (for example the answer and a saved log).
async function shoot(browser, name, viewport, flashing, { media, after } = {}) {
  const app = await PageUnderTest.open(browser, {
    viewport,
    rules: {
      list_serial_devices: { value: PORTS },
      inspect_firmware_bundle: { value: BUNDLE },
      'plugin:desktop|file_size': { value: 1843200 },
      'plugin:desktop|save_text': { value: '/home/me/velmora-updater-log.txt' },
    },
  });
  if (media) await app.page.emulateMedia(media);
  await app.started();
  if (flashing) {
    await app.dragDrop({ type: 'drop', paths: ['C:\\Firmware\\velmora-one-2.4.1.zip'] });
    await app.eventually(async (v) => {
      if (v.model.hidden) throw new Error('model not shown yet');
    });
    await app.page.click('#flash-btn');
    for (const line of FLASH_LINES) await app.flashEvent({ level: 'info', ...line });
    await app.page.click('summary');
    if (after) await after(app);
  }
  await app.page.evaluate(() => document.fonts.ready);
  await app.page.waitForTimeout(400);
  await app.page.screenshot({ path: join(outDir, `${name}.png`), fullPage: true });
  await app.close();
}

mkdirSync(outDir, { recursive: true });
const browser = await launchBrowser();
try {
  await shoot(browser, 'wide-idle', { width: 980, height: 680 }, false);
  await shoot(browser, 'wide-flashing', { width: 980, height: 680 }, true);
  await shoot(browser, 'narrow-idle', { width: 760, height: 680 }, false);
  await shoot(browser, 'narrow-flashing', { width: 760, height: 680 }, true);
  const saved = async (app) => {
    await app.answer('flash_device', { value: { success: true } });
    await app.page.click('#save-log');
    await app.page.waitForSelector('#log-status:has-text("Log saved")');
  };
  await shoot(browser, 'wide-log-saved', { width: 980, height: 680 }, true, { after: saved });
  await shoot(browser, 'wide-high-contrast', { width: 980, height: 680 }, true, { media: { contrast: 'more' }, after: saved });
} finally {
  await browser.close();
}
console.log(`screenshots in ${outDir}`);
