// The sidebar shows the build's version: the one number of CMakeLists.txt reaches dist/, and a
// build given another number shows that one.

import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { buildPage, projectVersion } from '../../web/build.mjs';
import { DIST, ROOT } from './harness.mjs';

const footer = (html) => /<div class="footer-sub">([^<]*)<\/div>/.exec(html)?.[1];

test('the built page shows the project version of CMakeLists.txt', () => {
  const cmake = readFileSync(join(ROOT, 'CMakeLists.txt'), 'utf8');
  const version = /project\(velmora_updater VERSION (\S+)/.exec(cmake)[1];
  assert.equal(projectVersion(), version);
  assert.equal(footer(readFileSync(join(DIST, 'index.html'), 'utf8')), `v${version}`);
});

test('the version is filled in at build time, not written in the page', () => {
  const out = mkdtempSync(join(tmpdir(), 'velmora-page-'));
  try {
    buildPage(out, '7.8.9-rc.1');
    const html = readFileSync(join(out, 'index.html'), 'utf8');
    assert.equal(footer(html), 'v7.8.9-rc.1');
    assert.ok(!html.includes('{{'), 'a placeholder was left in the page');
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});
