// Readable for everyone: axe-core's checks in the default and the high-contrast looks, text
// contrast measured in the high-contrast look, and the log reachable and scrollable by keyboard.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { FLASH_ERROR, ROOT, usePage } from './harness.mjs';

const openPage = usePage();
const AXE = readFileSync(join(ROOT, 'node_modules/axe-core/axe.min.js'), 'utf8');

const PORT = { name: '/dev/ttyACM0', description: 'Velmora One' };
const BUNDLE = { productId: 'vm-200', chip: 'esp32s3', displayName: 'Velmora One' };

// The page in each of its looks: ready, flashing (busy controls), complete and failed, a damaged
// bundle and a port typed in that cannot be opened, with the log open and a dropped bundle shown.
const STATES = {
  ready: async () => {},
  flashing: async (app) => {
    await app.page.click('#flash-btn');
    await app.flashEvent({ level: 'info', message: 'Writing at 0x00010000... (40 %)', stage: 'writing firmware', progress: 40 });
  },
  complete: async (app) => {
    await STATES.flashing(app);
    await app.answer('flash_device', { value: { success: true, chip: 'ESP32-S3', durationSeconds: 42, resetByHand: true } });
    await app.page.waitForSelector('#flash-another', { state: 'visible' });
  },
  damagedBundle: async (app) => {
    await app.setRule('inspect_firmware_bundle', {
      error: { code: 'bundle_invalid', message: 'Firmware bundle is invalid.', help: 'Could not find central directory end' },
    });
    await app.dragDrop({ type: 'drop', paths: ['/fw/broken.zip'] });
    await app.page.waitForSelector('#firmware-help.error');
  },
  otherPortRefused: async (app) => {
    await app.page.selectOption('#port-select', { label: 'Other port…' });
    await app.page.fill('#other-port-input', 'tcp://x:1');
    await app.page.press('#other-port-input', 'Enter');
    await app.page.waitForSelector('#other-port-error:not([hidden])');
  },
  failed: async (app) => {
    await STATES.flashing(app);
    await app.answer('flash_device', { error: FLASH_ERROR('The device did not respond.', 'Hold BOOT and try again.') });
  },
};

async function pageIn(t, state, media) {
  const app = await openPage(t, {
    rules: { list_serial_devices: { value: [PORT] }, inspect_firmware_bundle: { value: BUNDLE } },
  });
  await app.page.emulateMedia(media);
  await app.started();
  await app.dragDrop({ type: 'drop', paths: ['/fw/vm-200.zip'] });
  await app.eventually((v) => assert.equal(v.model.name, 'Velmora One'));
  await app.page.click('summary');
  await STATES[state](app);
  await app.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  return app;
}

async function axeViolations(app) {
  await app.page.addScriptTag({ content: AXE });
  const results = await app.page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return results.violations.map((v) => ({ id: v.id, nodes: v.nodes.map((n) => n.target.join(' ')) }));
}

const LOOKS = [
  // The default look keeps its colours, some of which are below 4.5:1.
  { name: 'default', media: { contrast: 'no-preference', forcedColors: 'none' }, allowed: ['color-contrast'] },
  { name: 'high-contrast', media: { contrast: 'more', forcedColors: 'none' }, allowed: [] },
  // Under forced colours axe measures the page's own colours, not the system's that replace
  // them; the contrast test below measures what is drawn.
  { name: 'forced-colours', media: { contrast: 'no-preference', forcedColors: 'active' }, allowed: ['color-contrast'] },
];

for (const look of LOOKS) {
  for (const state of Object.keys(STATES)) {
    test(`axe finds nothing in the ${look.name} look while ${state}`, async (t) => {
      const app = await pageIn(t, state, look.media);
      const violations = (await axeViolations(app)).filter((v) => !look.allowed.includes(v.id));
      assert.deepEqual(violations, []);
    });
  }
}

// Every visible text against the colour behind it, blended down to the opaque page, in the
// high-contrast and the forced-colours looks: at least 4.5:1, disabled controls included.
for (const look of LOOKS.slice(1)) {
test(`in the ${look.name} look every text meets 4.5:1, Flash Device on its colour too`, async (t) => {
  for (const state of Object.keys(STATES)) {
    const app = await pageIn(t, state, look.media);
    const low = await app.page.evaluate(() => {
      const parse = (c) => {
        const m = c.match(/rgba?\(([^)]+)\)/);
        if (!m) return null;
        const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
        return { r, g, b, a };
      };
      const over = (top, under) => ({
        r: top.r * top.a + under.r * (1 - top.a),
        g: top.g * top.a + under.g * (1 - top.a),
        b: top.b * top.a + under.b * (1 - top.a),
        a: 1,
      });
      // The first solid-enough background up the tree; gradients count by their first colour.
      const background = (el) => {
        const layers = [];
        for (let e = el; e; e = e.parentElement) {
          const style = getComputedStyle(e);
          const image = style.backgroundImage.match(/rgba?\([^)]+\)/);
          const c = image ? parse(image[0]) : parse(style.backgroundColor);
          if (c && c.a > 0) layers.push(c);
          if (c && c.a === 1) break;
        }
        return layers.reduceRight((under, top) => over(top, under), { r: 255, g: 255, b: 255, a: 1 });
      };
      const luminance = ({ r, g, b }) => {
        const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
        return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
      };
      const found = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const el = node.parentElement;
        if (!node.textContent.trim() || !el.checkVisibility() || el.closest('.sidebar-brand')) continue;
        const style = getComputedStyle(el);
        const back = background(el);
        const fore = over(parse(style.color), back);
        const opacity = Number(style.opacity);
        const [l1, l2] = [luminance(fore), luminance(back)].sort((a, b) => b - a);
        const ratio = ((l1 + 0.05) / (l2 + 0.05)) * (opacity < 1 ? opacity : 1);
        if (ratio < 4.5) found.push(`${el.id || el.className || el.tagName}: "${node.textContent.trim().slice(0, 30)}" ${ratio.toFixed(2)}`);
      }
      return found;
    });
    assert.deepEqual(low, [], state);
  }
});
}

test('the log is a labelled region that takes the focus and scrolls by keyboard', async (t) => {
  const app = await openPage(t);
  await app.started();
  await app.page.click('summary');
  await app.page.evaluate(() => {
    for (let i = 1; i <= 200; i++) window.__VELMORA_IPC__.dispatch('flash:event', { level: 'info', message: `line ${i}` });
  });
  await app.eventually((v) => assert.equal(v.log.at(-1), 'line 200'));
  const log = app.page.locator('#log-output');
  // A region, not a live log: a long flash would flood a screen reader.
  assert.equal(await log.getAttribute('role'), 'region');
  assert.equal(await log.getAttribute('aria-label'), 'Flash log');
  // Reached with Tab from the last control before it.
  await app.page.focus('#save-log');
  await app.page.keyboard.press('Tab');
  assert.equal(await app.page.evaluate(() => document.activeElement.id), 'log-output');
  const bottom = await log.evaluate((el) => el.scrollTop);
  assert.ok(bottom > 0, 'the log starts scrolled to its end');
  // A key scrolls smoothly, over many frames on a busy machine, and the offset can read as its
  // target before the scroll is over: each key waits for the log's previous scroll to end, so
  // that no key lands in the middle of another's scroll.
  await log.evaluate((el) => {
    window.__scrollEnds = 0;
    el.addEventListener('scrollend', () => { window.__scrollEnds += 1; });
  });
  const scrollBy = async (key) => {
    const ends = await app.page.evaluate(() => window.__scrollEnds);
    assert.equal(await app.page.evaluate(() => document.activeElement.id), 'log-output', `focus before ${key}`);
    await app.page.keyboard.press(key);
    await app.page.waitForFunction((before) => window.__scrollEnds > before, ends, { timeout: 30000 });
    return log.evaluate((el) => el.scrollTop);
  };
  assert.equal(await scrollBy('Home'), 0);
  assert.ok((await scrollBy('PageDown')) > 0);
  assert.ok(Math.abs((await scrollBy('End')) - bottom) <= 2);
});
