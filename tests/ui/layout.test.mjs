// Layout behaviour that a person notices: what the first view of the default window holds, the
// narrow layout, hidden fields, the log's box, the stage grid and reduced motion.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { usePage } from './harness.mjs';

const openPage = usePage();

function readLayout() {
  const style = (selector) => getComputedStyle(document.querySelector(selector));
  return {
    shellColumns: style('.shell').gridTemplateColumns.split(' ').length,
    sidebarDirection: style('.sidebar').flexDirection,
    footerShown: document.querySelector('.sidebar-footer').getBoundingClientRect().height > 0,
    headerDirection: style('.page-header').flexDirection,
    rowDirection: style('.row').flexDirection,
    panelPadding: style('.panel').paddingTop,
    logoWidth: document.querySelector('.logo').getBoundingClientRect().width,
  };
}

const widths = [
  {
    width: 781,
    layout: {
      shellColumns: 2, sidebarDirection: 'column', footerShown: true, headerDirection: 'row',
      rowDirection: 'row', panelPadding: '20px', logoWidth: 160,
    },
  },
  {
    width: 780,
    layout: {
      shellColumns: 1, sidebarDirection: 'row', footerShown: false, headerDirection: 'row',
      rowDirection: 'row', panelPadding: '18px', logoWidth: 160,
    },
  },
];

for (const c of widths) {
  test(`the layout at ${c.width} px`, async (t) => {
    const app = await openPage(t, { viewport: { width: c.width, height: 680 } });
    await app.started();
    assert.deepEqual(await app.page.evaluate(readLayout), c.layout);
    // Nothing sticks out sideways.
    const overflow = await app.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.equal(overflow, 0);
  });
}

test('the hidden model field takes no space until a model is detected', async (t) => {
  const app = await openPage(t, {
    rules: { inspect_firmware_bundle: { value: { productId: 'vm-200', displayName: 'Velmora One' } } },
  });
  await app.started();
  const height = () => app.page.$eval('#product-field', (el) => el.getBoundingClientRect().height);
  assert.equal(await height(), 0);
  await app.dragDrop({ type: 'drop', paths: ['/fw/one.zip'] });
  await app.eventually((v) => assert.equal(v.model.hidden, false));
  assert.ok((await height()) > 24);
});

// The window opens at 980 by 680: what a person needs to flash is in its first view, without
// scrolling, and nothing covers it.
const DAMAGED = { code: 'bundle_invalid', message: 'Firmware bundle is invalid.', help: 'Could not find central directory end' };
const firstViews = [
  { name: 'first start, no board found', ports: [], bundle: null, banner: 'No board found. Connect it with a USB cable.' },
  {
    name: 'a board and a bundle that erases everything',
    ports: [{ name: '/dev/ttyUSB0', description: 'CP2102N USB to UART', portType: 'usb', vid: 0x10c4, pid: 0xea60 }],
    bundle: { value: { productId: 'vm-200', displayName: 'Velmora One', eraseFirst: true } },
    banner: 'Ready to flash.',
    // Factory restore would add nothing: the box is not offered.
    also: ['#erase-warning', '#product-display', '#read-board'],
    restoreOffered: false,
  },
  {
    name: 'a board and a bundle that keeps the settings',
    ports: [{ name: '/dev/ttyUSB0', description: 'CP2102N USB to UART', portType: 'usb', vid: 0x10c4, pid: 0xea60 }],
    bundle: { value: { productId: 'vm-200', displayName: 'Velmora One', eraseFirst: false } },
    banner: 'Ready to flash.',
    also: ['#product-display', '#read-board'],
  },
  {
    name: 'a board an earlier flash left unfinished',
    ports: [{ name: '/dev/ttyUSB0', description: 'CP2102N USB to UART', portType: 'usb', vid: 0x10c4, pid: 0xea60 }],
    bundle: { value: { productId: 'vm-200', displayName: 'Velmora One', eraseFirst: false } },
    unfinished: [{ port: '/dev/ttyUSB1', productId: 'vm-200' }],
    banner: 'Ready to flash.',
    also: ['#unfinished-notice', '#read-board-note'],
  },
  {
    name: 'a damaged bundle',
    ports: [{ name: '/dev/ttyUSB0', description: 'CP2102N USB to UART', portType: 'usb', vid: 0x10c4, pid: 0xea60 }],
    bundle: { error: DAMAGED },
    banner: 'This file is damaged or incomplete. Download it again.',
    also: ['#firmware-help'],
  },
];

function uncovered(selectors) {
  return selectors.map((selector) => {
    const element = document.querySelector(selector);
    const box = element.getBoundingClientRect();
    const inside = box.width > 0 && box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth;
    // What a person sees at the element's centre is the element itself.
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return { selector, inside, seen: hit !== null && (hit === element || element.contains(hit)) };
  });
}

for (const c of firstViews) {
  test(`the first view at 980 by 680 holds the port, the bundle, Flash Device and its banner: ${c.name}`, async (t) => {
    const rules = { list_serial_devices: { value: c.ports } };
    if (c.bundle) rules.inspect_firmware_bundle = c.bundle;
    if (c.unfinished) rules.list_unfinished_flashes = { value: c.unfinished };
    const app = await openPage(t, { viewport: { width: 980, height: 680 }, rules });
    await app.started();
    if (c.bundle) {
      await app.dragDrop({ type: 'drop', paths: ['/home/me/Downloads/velmora-one-2.4.1.zip'] });
      await app.eventually((v) => assert.equal(v.banner.text, c.banner));
    }
    await app.page.evaluate(() => document.fonts.ready);
    const view = await app.view();
    assert.equal(view.banner.text, c.banner);
    const restoreOffered = c.restoreOffered ?? true;
    assert.equal(await app.page.isVisible('#factory-restore'), restoreOffered);
    const selectors = [
      '#port-select', '#firmware-path', '#browse-firmware', ...(restoreOffered ? ['#factory-restore'] : []), '#flash-btn',
      '#result-banner', '#status-pill', '#flash-help', ...(c.also ?? []),
    ];
    const found = await app.page.evaluate(uncovered, selectors);
    assert.deepEqual(found, selectors.map((selector) => ({ selector, inside: true, seen: true })));
    assert.equal(await app.page.evaluate(() => scrollY), 0);
  });
}

test('at 760 wide Browse and Clear share the bundle field\'s line, and the other port\'s buttons theirs', async (t) => {
  const app = await openPage(t, { viewport: { width: 760, height: 680 } });
  await app.started();
  await app.page.selectOption('#port-select', { label: 'Other port…' });
  const tops = await app.page.evaluate(() =>
    ['#firmware-path', '#browse-firmware', '#clear-firmware', '#other-port-input', '#use-other-port', '#cancel-other-port'].map(
      (selector) => {
        const box = document.querySelector(selector).getBoundingClientRect();
        return Math.round(box.top + box.height / 2);
      },
    ),
  );
  assert.equal(new Set(tops.slice(0, 3)).size, 1, JSON.stringify(tops));
  assert.equal(new Set(tops.slice(3)).size, 1, JSON.stringify(tops));
});

test('a long log line wraps inside the log instead of running off to the right', async (t) => {
  const app = await openPage(t);
  await app.started();
  await app.page.click('summary');
  const long = `Reset the board by hand to start the new firmware: ${'the link cannot reach its reset line '.repeat(6)}`;
  await app.flashEvent({ level: 'info', message: long, stage: '', progress: null });
  await app.eventually((v) => assert.equal(v.log.at(-1), long));
  // The log's blocks clip what runs past them, so the text's own boxes tell where it ends.
  const log = await app.page.evaluate(() => {
    const element = document.getElementById('log-output');
    const range = document.createRange();
    range.selectNodeContents(element.lastElementChild);
    const lines = Array.from(range.getClientRects());
    return {
      textRight: Math.max(...lines.map((box) => box.right)),
      boxRight: element.getBoundingClientRect().right,
      lines: new Set(lines.map((box) => Math.round(box.top))).size,
    };
  });
  assert.ok(log.textRight <= log.boxRight, JSON.stringify(log));
  assert.ok(log.lines > 1, JSON.stringify(log));
});

test('a long log scrolls inside its box and follows the newest line', async (t) => {
  const app = await openPage(t);
  await app.started();
  await app.page.click('summary');
  // After the next frame, which paints the waiting lines.
  const measure = () =>
    app.page.evaluate(async () => {
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const log = document.getElementById('log-output');
      return {
        box: log.getBoundingClientRect().height,
        atEnd: Math.abs(log.scrollTop + log.clientHeight - log.scrollHeight) <= 1,
        overflowing: log.scrollHeight > log.clientHeight,
        page: document.documentElement.scrollHeight,
      };
    });
  const emitLines = (from, to) =>
    app.page.evaluate(([first, last]) => {
      for (let i = first; i < last; i++) {
        window.__VELMORA_IPC__.dispatch('flash:event', { level: 'info', message: `line ${i}`, stage: '', progress: null });
      }
    }, [from, to]);
  await emitLines(0, 20);
  const short = await measure();
  await emitLines(20, 400);
  const long = await measure();
  assert.equal((await app.view()).log.length, 20 + 400 - 20 + 4);
  assert.equal(long.box, 240);
  assert.equal(long.overflowing, true);
  assert.equal(long.atEnd, true);
  assert.equal(long.page, short.page);
});

// Eight steps: one row on a wide screen, three at the window's own width.
test('the stage list wraps into as many 160 px columns as fit', async (t) => {
  const rowsAt = async (width) => {
    const app = await openPage(t, { viewport: { width, height: 680 } });
    await app.started();
    return app.page.evaluate(() => {
      const boxes = Array.from(document.querySelectorAll('#step-list li'), (li) => li.getBoundingClientRect());
      return { rows: new Set(boxes.map((b) => Math.round(b.top))).size, narrowest: Math.min(...boxes.map((b) => b.width)) };
    });
  };
  const wide = await rowsAt(1920);
  const normal = await rowsAt(980);
  assert.equal(wide.rows, 1);
  assert.equal(normal.rows, 3);
  assert.ok(wide.narrowest >= 160 && normal.narrowest >= 160);
});

for (const reducedMotion of ['no-preference', 'reduce']) {
  test(`animations with reduced motion ${reducedMotion}`, async (t) => {
    const app = await openPage(t, { reducedMotion });
    await app.started();
    const durations = await app.page.evaluate(() =>
      ['#progress-bar', '#flash-btn'].map((s) => getComputedStyle(document.querySelector(s)).transitionDuration),
    );
    assert.deepEqual(durations, reducedMotion === 'reduce' ? ['0s', '0s'] : ['0.25s', '0.15s, 0.2s']);
  });
}
