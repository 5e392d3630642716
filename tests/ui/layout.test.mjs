// Layout behaviour that a person notices: the narrow layout, hidden fields, the log's box,
// the stage grid and reduced motion.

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
      rowDirection: 'row', panelPadding: '32px', logoWidth: 160,
    },
  },
  {
    width: 780,
    layout: {
      shellColumns: 1, sidebarDirection: 'row', footerShown: false, headerDirection: 'column',
      rowDirection: 'column', panelPadding: '24px', logoWidth: 160,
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
  assert.ok((await height()) > 40);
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
