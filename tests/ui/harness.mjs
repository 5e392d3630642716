// Drives the built page (dist/) in Debian's Chromium with a recording stand-in for the host.
//
// Every request goes through a route: files of dist/ are served from the app's origin, anything
// else is recorded and refused, and a test that caused such a request fails when it closes.
// The stand-in bridge records each call and answers it by the outcome the test gave for its
// name: { value } resolves, { error } rejects with that value, { errorObject: text } rejects
// with an Error, { hold: true } (the default) keeps it pending until the test answers it.

import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, extname, join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const DIST = join(ROOT, 'dist');
export const ORIGIN = 'http://velmora.test';

const VIEWPORT = { width: 980, height: 680 };

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

export async function launchBrowser() {
  if (!existsSync(join(DIST, 'index.html'))) {
    throw new Error(`${DIST} has no page: build it first (node web/build.mjs)`);
  }
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Runs in the page before any of its scripts.
function installFakeHost(rules) {
  const calls = [];
  const pending = [];
  const outcomes = new Map();
  const setRule = (name, outcome) => outcomes.set(name, Array.isArray(outcome) ? [...outcome] : [outcome]);
  for (const [name, outcome] of Object.entries(rules)) setRule(name, outcome);

  const nextOutcome = (name) => {
    const queue = outcomes.get(name);
    if (!queue || queue.length === 0) return { hold: true };
    return queue.length > 1 ? queue.shift() : queue[0];
  };
  const settle = (entry, outcome) => {
    if (outcome.hold) pending.push(entry);
    else if ('value' in outcome) entry.resolve(outcome.value);
    else if ('errorObject' in outcome) entry.reject(new Error(outcome.errorObject));
    else entry.reject(outcome.error);
  };

  window.__VELMORA_IPC__ = {
    call(name, args) {
      return new Promise((resolvePromise, rejectPromise) => {
        // Arguments must survive the trip through JSON, as they do with the real host.
        const entry = { name, args: JSON.parse(JSON.stringify(args)), resolve: resolvePromise, reject: rejectPromise };
        calls.push({ name, args: entry.args });
        settle(entry, nextOutcome(name));
      });
    },
    dispatch() {
      throw new Error('the page did not take over event delivery');
    },
  };
  window.__fakeHost = {
    calls,
    setRule,
    pendingNames: () => pending.map((entry) => entry.name),
    answer(name, outcome) {
      const at = pending.findIndex((entry) => entry.name === name);
      if (at === -1) throw new Error(`no pending call of ${name}`);
      settle(pending.splice(at, 1)[0], outcome);
    },
    // The most recent pending call of that name, for answers out of order.
    answerLast(name, outcome) {
      const at = pending.findLastIndex((entry) => entry.name === name);
      if (at === -1) throw new Error(`no pending call of ${name}`);
      settle(pending.splice(at, 1)[0], outcome);
    },
  };
}

// Everything a person can see or a screen reader can read, in one plain object.
function readView() {
  const byId = (id) => document.getElementById(id);
  const text = (id) => byId(id)?.textContent ?? null;
  const pill = byId('status-pill');
  const banner = byId('result-banner');
  const select = byId('port-select');
  const kindOf = (el) => ['error', 'success'].find((k) => el.classList.contains(k)) ?? 'idle';
  return {
    pill: pill && { text: pill.textContent, className: pill.className, background: pill.style.background, color: pill.style.color },
    banner: banner && { text: banner.textContent, kind: kindOf(banner) },
    // The list's entries but its last, "Other port…", which is read apart.
    ports: select
      ? Array.from(select.options, (o) => ({ value: o.value, text: o.textContent })).filter((o) => o.value !== '\u0000other')
      : null,
    otherPortEntry: select ? Array.from(select.options).findLast((o) => o.value === '\u0000other')?.textContent ?? null : null,
    port: select?.value ?? null,
    disabled: {
      ports: select?.disabled ?? null,
      refresh: byId('refresh-ports')?.disabled ?? null,
      flash: byId('flash-btn')?.disabled ?? null,
      browse: byId('browse-firmware')?.disabled ?? null,
      clear: byId('clear-firmware')?.disabled ?? null,
      factoryRestore: byId('factory-restore')?.disabled ?? null,
    },
    portHelp: text('port-help'),
    flashHelp: text('flash-help'),
    firmwarePath: byId('firmware-path')?.value ?? null,
    firmwareHelp: text('firmware-help'),
    model: {
      hidden: byId('product-field')?.hidden ?? null,
      display: text('product-display'),
      name: text('product-name'),
    },
    progress: {
      width: byId('progress-bar')?.style.width ?? null,
      text: text('progress-text'),
      ariaNow: document.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow') ?? null,
    },
    stage: text('stage-text'),
    activeSteps: Array.from(document.querySelectorAll('#step-list li.active'), (li) => li.dataset.stage),
    dropActive: byId('firmware-drop')?.classList.contains('active') ?? null,
    log: (text('log-output') ?? '').split('\n').slice(0, -1),
  };
}

export class PageUnderTest {
  constructor(context, page, ownsContext) {
    this.context = context;
    this.page = page;
    this.ownsContext = ownsContext;
    this.outsideRequests = [];
    this.unknownPaths = [];
    this.servedPaths = [];
    this.pageErrors = [];
  }

  // options: rules (name -> outcome or list of outcomes), viewport, reducedMotion, clock
  // (install the page clock), editHtml (changes the document on its way to the page),
  // context (a browser context to open the page in; the clock always gets a context of its own),
  // init ([function, argument] run in the page before its scripts).
  static async open(browser, options = {}) {
    const rules = {
      'plugin:event|listen': { value: null },
      list_serial_devices: { value: [] },
      find_portless_adapters: { value: [] },
      list_unfinished_flashes: { value: [] },
      'plugin:desktop|notify': { value: false }, // the window has the focus
      ...options.rules,
    };
    const ownsContext = !options.context || !!options.clock;
    const context = ownsContext ? await browser.newContext({ viewport: VIEWPORT }) : options.context;
    const page = await context.newPage();
    const app = new PageUnderTest(context, page, ownsContext);
    if (options.viewport) await page.setViewportSize(options.viewport);
    await page.emulateMedia({ reducedMotion: options.reducedMotion ?? 'no-preference' });
    page.on('pageerror', (err) => app.pageErrors.push(err.message));
    await page.route('**/*', (route) => app.serve(route, options.editHtml));
    await page.addInitScript(installFakeHost, rules);
    if (options.init) await page.addInitScript(...options.init);
    if (options.clock) {
      // Paused, so that only runFor() moves the page's time.
      const start = new Date('2026-01-05T09:00:00Z');
      await page.clock.install({ time: start });
      await page.clock.pauseAt(new Date(start.getTime() + 1000));
    }
    await page.goto(`${ORIGIN}/index.html`);
    return app;
  }

  serve(route, editHtml) {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      this.outsideRequests.push(url.href);
      return route.abort('blockedbyclient');
    }
    const file = join(DIST, url.pathname);
    if (!file.startsWith(DIST + '/') || !existsSync(file)) {
      this.unknownPaths.push(url.pathname);
      return route.fulfill({ status: 404, body: '' });
    }
    this.servedPaths.push(url.pathname);
    let body = readFileSync(file);
    if (editHtml && url.pathname === '/index.html') body = editHtml(body.toString('utf8'));
    return route.fulfill({ status: 200, contentType: CONTENT_TYPES[extname(file)], body });
  }

  view() {
    return this.page.evaluate(readView);
  }

  calls(name) {
    return this.page.evaluate((n) => window.__fakeHost.calls.filter((c) => !n || c.name === n), name);
  }

  answer(name, outcome) {
    return this.page.evaluate(([n, o]) => window.__fakeHost.answer(n, o), [name, outcome]);
  }

  answerLast(name, outcome) {
    return this.page.evaluate(([n, o]) => window.__fakeHost.answerLast(n, o), [name, outcome]);
  }

  setRule(name, outcome) {
    return this.page.evaluate(([n, o]) => window.__fakeHost.setRule(n, o), [name, outcome]);
  }

  pendingNames() {
    return this.page.evaluate(() => window.__fakeHost.pendingNames());
  }

  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__VELMORA_IPC__.dispatch(e, p), [event, payload]);
  }

  flashEvent(payload) {
    return this.emit('flash:event', payload);
  }

  dragDrop(payload) {
    return this.emit('velmora://drag-drop', payload);
  }

  // Retries the check until it passes; the controller's work is asynchronous.
  async eventually(check, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      try {
        return await check(await this.view());
      } catch (err) {
        if (Date.now() > deadline) throw err;
        await sleep(25);
      }
    }
  }

  // Start-up is over once the first port scan has been answered.
  async started() {
    await this.eventually((v) => assert.ok(v.log.some((l) => /^\[info\] (No serial devices|Detected \d+ serial)/.test(l))));
  }

  async close() {
    const { outsideRequests, unknownPaths, pageErrors } = this;
    await (this.ownsContext ? this.context.close() : this.page.close());
    assert.deepEqual(outsideRequests, [], 'requests left the machine');
    assert.deepEqual(unknownPaths, [], 'the page asked for files that dist/ does not have');
    assert.deepEqual(pageErrors, [], 'the page threw');
  }
}

// One browser per test file; one fresh context per test, closed (and checked) at its end.
// Pages share one context unless they need a clock.
export function usePage() {
  let browser;
  let context;
  before(async () => {
    browser = await launchBrowser();
    context = await browser.newContext({ viewport: VIEWPORT });
  });
  after(async () => {
    await browser?.close();
  });
  return async (t, options) => {
    const app = await PageUnderTest.open(browser, { context, ...options });
    t.after(() => app.close());
    return app;
  };
}

// A page opened with `openPage` (from usePage) with one port listed and `bundle` dropped and
// detected, ready for Flash Device; `rules` add to or replace the host's answers.
export async function openReadyToFlash(openPage, t, { port, bundle, rules = {}, ...options }) {
  const app = await openPage(t, {
    ...options,
    rules: { list_serial_devices: { value: [port] }, inspect_firmware_bundle: { value: bundle }, ...rules },
  });
  await app.started();
  await app.dragDrop({ type: 'drop', paths: ['/fw/vm-200.zip'] });
  await app.eventually((v) => assert.equal(v.model.name, bundle.displayName));
  return app;
}

export const FLASH_ERROR = (message, help) => ({ code: 'flash_failed', message, help });
