#!/usr/bin/env node
// Makes every picture of the application from web/artwork/velmora.svg:
//   web/velmora-ui-logo.png                 the sidebar logo, 581 x 130
//   updater/icons/icon-16x16.rgba           the window icon, raw 8-bit RGBA (1024 bytes)
//   updater/icons/{32x32,128x128,128x128@2x}.png, icon.icns, icon.ico   the packaging icons
// Needs rsvg-convert (librsvg2-bin). The outputs are committed, so a build needs neither.

import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';

const rootDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const source = join(rootDir, 'web/artwork/velmora.svg');
const iconsDir = join(rootDir, 'updater/icons');

function render(args) {
  return execFileSync('rsvg-convert', [...args, source], { maxBuffer: 64 << 20 });
}

const renderLogo = () => render(['-w', '581', '-h', '130']);
const renderIcon = (size) => render(['-i', 'icon', '-w', String(size), '-h', String(size)]);

// --- PNG decoding, enough for what rsvg-convert writes: 8-bit RGBA, not interlaced ------------

function pngChunks(png) {
  const chunks = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    chunks.push({ type: png.toString('latin1', at + 4, at + 8), data: png.subarray(at + 8, at + 8 + length) });
    at += 12 + length;
  }
  return chunks;
}

function paeth(left, up, upLeft) {
  const p = left + up - upLeft;
  const pa = Math.abs(p - left);
  const pb = Math.abs(p - up);
  const pc = Math.abs(p - upLeft);
  if (pa <= pb && pa <= pc) return left;
  return pb <= pc ? up : upLeft;
}

export function decodeRgbaPng(png) {
  const chunks = pngChunks(png);
  const header = chunks.find((chunk) => chunk.type === 'IHDR').data;
  const width = header.readUInt32BE(0);
  const height = header.readUInt32BE(4);
  if (header[8] !== 8 || header[9] !== 6 || header[12] !== 0) {
    throw new Error('expected an 8-bit RGBA PNG without interlacing');
  }
  const packed = inflateSync(Buffer.concat(chunks.filter((c) => c.type === 'IDAT').map((c) => c.data)));
  const stride = width * 4;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = packed[y * (stride + 1)];
    const line = packed.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const left = x >= 4 ? pixels[y * stride + x - 4] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const upLeft = x >= 4 && y > 0 ? pixels[(y - 1) * stride + x - 4] : 0;
      const predictor = [0, left, up, (left + up) >> 1, paeth(left, up, upLeft)][filter];
      pixels[y * stride + x] = (line[x] + predictor) & 0xff;
    }
  }
  return { width, height, pixels };
}

// --- containers ---------------------------------------------------------------------------------

// ICO entries may hold PNG data as they are; 256 is written as 0 in the directory.
export function packIco(images) {
  const header = Buffer.alloc(6);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = 6 + 16 * images.length;
  const entries = images.map(({ size, png }) => {
    const entry = Buffer.alloc(16);
    entry[0] = size >= 256 ? 0 : size;
    entry[1] = size >= 256 ? 0 : size;
    entry.writeUInt16LE(1, 4);
    entry.writeUInt16LE(32, 6);
    entry.writeUInt32LE(png.length, 8);
    entry.writeUInt32LE(offset, 12);
    offset += png.length;
    return entry;
  });
  return Buffer.concat([header, ...entries, ...images.map((image) => image.png)]);
}

export function packIcns(images) {
  const elements = images.map(({ type, png }) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, 'latin1');
    head.writeUInt32BE(8 + png.length, 4);
    return Buffer.concat([head, png]);
  });
  const head = Buffer.alloc(8);
  head.write('icns', 0, 'latin1');
  head.writeUInt32BE(8 + elements.reduce((sum, element) => sum + element.length, 0), 4);
  return Buffer.concat([head, ...elements]);
}

// Element types by pixel size; the @2x types repeat a size for the doubled point size.
const ICNS_TYPES = [
  ['icp4', 16], ['icp5', 32], ['icp6', 64], ['ic07', 128], ['ic08', 256], ['ic09', 512],
  ['ic11', 32], ['ic12', 64], ['ic13', 256], ['ic14', 512],
];

function main() {
  const icon = new Map([16, 32, 48, 64, 128, 256, 512].map((size) => [size, renderIcon(size)]));
  mkdirSync(iconsDir, { recursive: true });
  writeFileSync(join(rootDir, 'web/velmora-ui-logo.png'), renderLogo());
  writeFileSync(join(iconsDir, 'icon-16x16.rgba'), decodeRgbaPng(icon.get(16)).pixels);
  writeFileSync(join(iconsDir, '32x32.png'), icon.get(32));
  writeFileSync(join(iconsDir, '128x128.png'), icon.get(128));
  writeFileSync(join(iconsDir, '128x128@2x.png'), icon.get(256));
  writeFileSync(
    join(iconsDir, 'icon.ico'),
    packIco([16, 32, 48, 256].map((size) => ({ size, png: icon.get(size) }))),
  );
  writeFileSync(
    join(iconsDir, 'icon.icns'),
    packIcns(ICNS_TYPES.map(([type, size]) => ({ type, png: icon.get(size) }))),
  );
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main();
}
