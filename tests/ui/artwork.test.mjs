// The committed artwork: sizes and formats the host and the packaging expect, the window
// icon's raw pixels checked against Chromium's own PNG decoder, and the files up to date
// with the SVG they are made from.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { decodeRgbaPng } from '../../scripts/make-artwork.mjs';
import { launchBrowser, ROOT } from './harness.mjs';

const ICONS = join(ROOT, 'updater/icons');
const icon = (name) => readFileSync(join(ICONS, name));

function pngSize(png) {
  assert.equal(png.toString('latin1', 1, 4), 'PNG');
  return { width: png.readUInt32BE(16), height: png.readUInt32BE(20) };
}

function icoEntries(ico) {
  assert.deepEqual([ico.readUInt16LE(0), ico.readUInt16LE(2)], [0, 1]);
  return Array.from({ length: ico.readUInt16LE(4) }, (_, i) => {
    const at = 6 + 16 * i;
    const bytes = ico.readUInt32LE(at + 8);
    const offset = ico.readUInt32LE(at + 12);
    return { size: ico[at] || 256, png: ico.subarray(offset, offset + bytes) };
  });
}

function icnsElements(icns) {
  assert.equal(icns.toString('latin1', 0, 4), 'icns');
  assert.equal(icns.readUInt32BE(4), icns.length);
  const elements = [];
  for (let at = 8; at < icns.length; ) {
    const length = icns.readUInt32BE(at + 4);
    assert.ok(length > 8 && at + length <= icns.length);
    elements.push({ type: icns.toString('latin1', at, at + 4), png: icns.subarray(at + 8, at + length) });
    at += length;
  }
  return elements;
}

test('the logo is a 581 x 130 picture on a transparent ground, in white and the accent orange', () => {
  const logo = decodeRgbaPng(readFileSync(join(ROOT, 'web/velmora-ui-logo.png')));
  assert.deepEqual([logo.width, logo.height], [581, 130]);
  const colours = { transparent: 0, white: 0, orange: 0 };
  for (let i = 0; i < logo.pixels.length; i += 4) {
    const [r, g, b, a] = logo.pixels.subarray(i, i + 4);
    if (a === 0) colours.transparent++;
    else if (a === 255 && r === 255 && g === 255 && b === 255) colours.white++;
    else if (a === 255 && r === 0xec && g === 0x98 && b === 0x24) colours.orange++;
  }
  const area = logo.width * logo.height;
  assert.ok(colours.transparent > area / 2, 'mostly transparent');
  assert.ok(colours.white > area / 50, 'a white wordmark');
  assert.ok(colours.orange > area / 200, 'an orange accent');
});

test('the packaging icons have the sizes their names promise', () => {
  assert.deepEqual(pngSize(icon('32x32.png')), { width: 32, height: 32 });
  assert.deepEqual(pngSize(icon('128x128.png')), { width: 128, height: 128 });
  assert.deepEqual(pngSize(icon('128x128@2x.png')), { width: 256, height: 256 });
  for (const { size, png } of icoEntries(icon('icon.ico'))) {
    assert.deepEqual(pngSize(png), { width: size, height: size });
  }
  assert.deepEqual(icoEntries(icon('icon.ico')).map((e) => e.size), [16, 32, 48, 256]);
  const pixelSizes = { icp4: 16, icp5: 32, icp6: 64, ic07: 128, ic08: 256, ic09: 512, ic11: 32, ic12: 64, ic13: 256, ic14: 512 };
  const elements = icnsElements(icon('icon.icns'));
  assert.deepEqual(elements.map((e) => e.type), Object.keys(pixelSizes));
  for (const { type, png } of elements) {
    assert.deepEqual(pngSize(png), { width: pixelSizes[type], height: pixelSizes[type] }, type);
  }
});

test('the artwork is up to date with its SVG', () => {
  const svg = join(ROOT, 'web/artwork/velmora.svg');
  const render = (...args) => decodeRgbaPng(execFileSync('rsvg-convert', [...args, svg]));
  assert.ok(render('-w', '581', '-h', '130').pixels.equals(decodeRgbaPng(readFileSync(join(ROOT, 'web/velmora-ui-logo.png'))).pixels), 'logo');
  assert.ok(render('-i', 'icon', '-w', '16', '-h', '16').pixels.equals(icon('icon-16x16.rgba')), 'window icon');
});

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('the window icon holds the 16 px icon as straight RGBA rows', async () => {
  const rgba = icon('icon-16x16.rgba');
  assert.equal(rgba.length, 1024);
  const png16 = icoEntries(icon('icon.ico')).find((e) => e.size === 16).png;
  const page = await browser.newPage();
  try {
    const decoded = await page.evaluate(async (base64) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }), { premultiplyAlpha: 'none' });
      const canvas = new OffscreenCanvas(16, 16);
      const context = canvas.getContext('2d');
      context.drawImage(bitmap, 0, 0);
      return Array.from(context.getImageData(0, 0, 16, 16).data);
    }, png16.toString('base64'));
    // The canvas keeps premultiplied colour, so faint pixels may differ a little in colour.
    let worst = 0;
    for (let i = 0; i < 1024; i++) {
      const alpha = rgba[i - (i % 4) + 3];
      const tolerance = i % 4 === 3 ? 0 : Math.ceil(255 / Math.max(alpha, 1));
      worst = Math.max(worst, Math.abs(decoded[i] - rgba[i]) - tolerance);
    }
    assert.ok(worst <= 0, `pixels differ beyond rounding by ${worst}`);
  } finally {
    await page.close();
  }
});
