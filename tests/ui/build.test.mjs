// The page's script modules become the one module the document loads: what joining keeps and
// what it refuses.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { joinScript } from '../../web/build.mjs';

function withModules(t, files) {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-join-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), text);
  return dir;
}

test('modules are joined after what they import and run as one module', async (t) => {
  const dir = withModules(t, {
    'main.js': "import { twice } from './twice.js';\nimport { BASE } from './base.js';\nglobalThis.joined = twice() + BASE;\n",
    'twice.js': "import {\n  BASE,\n  offset,\n} from './base.js';\n\nexport function twice() {\n  return 2 * BASE + offset();\n}\n",
    'base.js': 'export const BASE = 20;\nconst hidden = 1;\nexport async function later() {}\nexport function offset() {\n  return hidden;\n}\n',
  });
  const joined = joinScript(dir, 'main.js');
  const order = [...joined.matchAll(/^\/\/ (\w+\.js)$/gm)].map((m) => m[1]);
  assert.deepEqual(order, ['base.js', 'twice.js', 'main.js']);
  assert.doesNotMatch(joined, /^(import|export)\b/m);
  await import(`data:text/javascript,${encodeURIComponent(joined)}`);
  assert.equal(globalThis.joined, 61);
});

const refused = [
  {
    name: 'a name declared in two modules',
    files: { 'main.js': "import { a } from './a.js';\nfunction helper() {}\n", 'a.js': 'export const a = 1;\nfunction helper() {}\n' },
    error: /main\.js: helper is also declared in a\.js/,
  },
  {
    name: 'an import of a name the module keeps to itself',
    files: { 'main.js': "import { hidden } from './a.js';\n", 'a.js': 'const hidden = 1;\n' },
    error: /main\.js: cannot import hidden from a\.js/,
  },
  {
    name: 'an import under another name',
    files: { 'main.js': "import { a as b } from './a.js';\n", 'a.js': 'export const a = 1;\n' },
    error: /cannot import a as b from a\.js/,
  },
  {
    name: 'a default import',
    files: { 'main.js': "import a from './a.js';\n", 'a.js': 'export const a = 1;\n' },
    error: /main\.js: only .* are supported: import a from/,
  },
  {
    name: 'an export list',
    files: { 'main.js': 'const a = 1;\nexport { a };\n' },
    error: /main\.js: only .* are supported: export \{ a \};/,
  },
  {
    name: 'a default export',
    files: { 'main.js': 'export default 1;\n' },
    error: /main\.js: only .* are supported: export default/,
  },
  {
    name: 'a cycle',
    files: { 'main.js': "import { a } from './a.js';\nexport const m = 1;\n", 'a.js': "import { m } from './main.js';\nexport const a = 1;\n" },
    error: /main\.js: imports form a cycle/,
  },
];

for (const c of refused) {
  test(`joining refuses ${c.name}`, (t) => {
    const dir = withModules(t, c.files);
    assert.throws(() => joinScript(dir, 'main.js'), c.error);
  });
}
