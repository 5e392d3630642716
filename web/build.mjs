// Builds the page into dist/: the document, the script module, the style sheet with the
// bundled fonts' @font-face rules in front, the logo and the font files.
//
//   node web/build.mjs [--out <dir>] [--version <x.y.z>]   (default: dist/ at the repository root)
//   node web/build.mjs --list            prints the output files, relative to the folder
//
// The version shown in the sidebar is the build's (CMake passes its project version); run by
// hand, it is read from the project() line of CMakeLists.txt. The step list is written from the
// page's list of stages (stages.js).
//
// The output names are the paths the document references and the host's content table uses
// as keys, so they are fixed here rather than derived from content hashes.
//
// The page's script is written as ES modules under web/ (the entry is updater.js) and served as
// the one module the document loads: joinScript() puts them one after another, each after the
// modules it imports, with the import lines dropped and the export keywords removed. That only
// means what the modules mean in the plain forms it accepts, so it refuses everything else.

import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { STAGES } from './stages.js';

const webDir = dirname(fileURLToPath(import.meta.url));
const rootDir = resolve(webDir, '..');

const SCRIPT_ENTRY = 'updater.js';

export const OUTPUT = {
  document: 'index.html',
  script: 'assets/index-rwys9SRU.js',
  styleSheet: 'assets/index-DZtCPhUA.css',
  logo: 'velmora-ui-logo.png',
  fonts: 'assets/fonts',
};

// Latin subset only: the page shows English text and device names.
export const FONTS = [
  { family: 'Space Grotesk', pkg: '@fontsource/space-grotesk', stem: 'space-grotesk', weight: 400 },
  { family: 'Space Grotesk', pkg: '@fontsource/space-grotesk', stem: 'space-grotesk', weight: 500 },
  { family: 'Space Grotesk', pkg: '@fontsource/space-grotesk', stem: 'space-grotesk', weight: 600 },
  { family: 'Space Grotesk', pkg: '@fontsource/space-grotesk', stem: 'space-grotesk', weight: 700 },
  { family: 'IBM Plex Mono', pkg: '@fontsource/ibm-plex-mono', stem: 'ibm-plex-mono', weight: 400 },
  { family: 'IBM Plex Mono', pkg: '@fontsource/ibm-plex-mono', stem: 'ibm-plex-mono', weight: 500 },
];

function fontFileName(font) {
  return `${font.stem}-latin-${font.weight}-normal.woff2`;
}

function packageDir(pkg) {
  const require = createRequire(join(rootDir, 'package.json'));
  try {
    return dirname(require.resolve(`${pkg}/package.json`));
  } catch {
    throw new Error(`${pkg} is not installed: run "npm ci" in ${rootDir} first.`);
  }
}

function fontSourcePath(font) {
  return join(packageDir(font.pkg), 'files', fontFileName(font));
}

// The font licence asks that its notice and text travel with the fonts.
function fontLicenceComment() {
  const texts = [...new Set(FONTS.map((font) => font.pkg))].map((pkg) =>
    readFileSync(join(packageDir(pkg), 'LICENSE'), 'utf8').replaceAll('*/', '* /').trim(),
  );
  return `/*\n${texts.join('\n\n----\n\n')}\n*/\n`;
}

function fontFaceRules() {
  return FONTS.map(
    (font) => `@font-face {
  font-family: "${font.family}";
  font-style: normal;
  font-weight: ${font.weight};
  font-display: swap;
  src: url("/${OUTPUT.fonts}/${fontFileName(font)}") format("woff2");
}
`,
  ).join('');
}

const IMPORT_LINE = /^import \{([^}]*)\} from '\.\/([\w-]+\.js)';\n/gm;
const EXPORT_KEYWORD = /^export (?=(?:async\s+)?function\b|(?:const|let|var|class)\s)/gm;
// Top-level declarations start at the beginning of a line; the joined modules share one scope.
const DECLARATION = /^(export )?(?:(?:async\s+)?function\s*\*?\s*|(?:const|let|var|class)\s+)(\w+)/gm;

function readModule(dir, file) {
  const text = readFileSync(join(dir, file), 'utf8');
  const imports = [...text.matchAll(IMPORT_LINE)].map((m) => ({
    names: m[1].split(',').map((name) => name.trim()).filter(Boolean),
    from: m[2],
  }));
  const withoutImports = text.replace(IMPORT_LINE, '');
  const declarations = [...withoutImports.matchAll(DECLARATION)];
  const body = withoutImports.replace(EXPORT_KEYWORD, '');
  const stray = body.match(/^(?:import|export)\b.*$/m);
  if (stray) {
    throw new Error(`${file}: only "import { names } from './file.js';" and "export <declaration>" are supported: ${stray[0]}`);
  }
  return {
    file,
    imports,
    declared: declarations.map((m) => m[2]),
    exported: declarations.filter((m) => m[1]).map((m) => m[2]),
    body,
  };
}

// The modules in an order where each follows those it imports.
function moduleOrder(dir, entry) {
  const ordered = [];
  const visiting = new Set();
  const visit = (file) => {
    if (ordered.some((module) => module.file === file)) return;
    if (visiting.has(file)) throw new Error(`${file}: imports form a cycle`);
    visiting.add(file);
    const module = readModule(dir, file);
    for (const { from } of module.imports) visit(from);
    ordered.push(module);
  };
  visit(entry);
  return ordered;
}

export function joinScript(dir = webDir, entry = SCRIPT_ENTRY) {
  const modules = moduleOrder(dir, entry);
  const owner = new Map();
  for (const module of modules) {
    for (const name of module.declared) {
      if (owner.has(name)) throw new Error(`${module.file}: ${name} is also declared in ${owner.get(name)}`);
      owner.set(name, module.file);
    }
  }
  for (const module of modules) {
    for (const { names, from } of module.imports) {
      const source = modules.find((m) => m.file === from);
      const missing = names.filter((name) => !/^\w+$/.test(name) || !source.exported.includes(name));
      if (missing.length) throw new Error(`${module.file}: cannot import ${missing.join(', ')} from ${from}`);
    }
  }
  return modules.map((module) => `// ${module.file}\n${module.body}`).join('\n');
}

function write(outDir, name, content) {
  const target = join(outDir, name);
  mkdirSync(dirname(target), { recursive: true });
  writeFileSync(target, content);
}

function copy(outDir, from, name) {
  const target = join(outDir, name);
  mkdirSync(dirname(target), { recursive: true });
  copyFileSync(from, target);
}

export function outputFiles() {
  return [
    OUTPUT.document,
    OUTPUT.script,
    OUTPUT.styleSheet,
    OUTPUT.logo,
    ...FONTS.map((font) => `${OUTPUT.fonts}/${fontFileName(font)}`),
  ];
}

export function projectVersion() {
  const cmake = readFileSync(join(rootDir, 'CMakeLists.txt'), 'utf8');
  const found = /project\([^)]*\bVERSION\s+([0-9][0-9A-Za-z.+-]*)/.exec(cmake);
  if (!found) throw new Error('no project version in CMakeLists.txt');
  return found[1];
}

function escapeHtml(text) {
  return text.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}

// The step list of the document, from the page's one list of stages.
function stepItems() {
  return STAGES.map(({ key, label }) => `<li data-stage="${escapeHtml(key)}">${escapeHtml(label)}</li>`).join('\n            ');
}

function fill(page, values) {
  return Object.entries(values).reduce((text, [name, value]) => {
    if (!text.includes(`{{${name}}}`)) throw new Error(`index.html has no {{${name}}} to fill in`);
    return text.replaceAll(`{{${name}}}`, value);
  }, page);
}

export function buildPage(outDir, version = projectVersion()) {
  // Nothing stale may end up in the content table; only our own outputs are removed.
  rmSync(join(outDir, 'assets'), { recursive: true, force: true });
  for (const name of [OUTPUT.document, OUTPUT.logo]) rmSync(join(outDir, name), { force: true });
  const source = (name) => readFileSync(join(webDir, name));
  const page = source('index.html').toString('utf8');
  write(outDir, OUTPUT.document, fill(page, { version, steps: stepItems() }));
  write(outDir, OUTPUT.script, joinScript());
  write(outDir, OUTPUT.styleSheet, `${fontLicenceComment()}${fontFaceRules()}\n${source('style.css')}`);
  copy(outDir, join(webDir, OUTPUT.logo), OUTPUT.logo);
  for (const font of FONTS) {
    copy(outDir, fontSourcePath(font), join(OUTPUT.fonts, fontFileName(font)));
  }
}

function versionFromArgs(argv) {
  const at = argv.indexOf('--version');
  if (at === -1) return projectVersion();
  if (!/^[0-9][0-9A-Za-z.+-]*$/.test(argv[at + 1] ?? '')) throw new Error('--version needs a version number');
  return argv[at + 1];
}

function outDirFromArgs(argv) {
  const at = argv.indexOf('--out');
  if (at === -1) return join(rootDir, 'dist');
  if (!argv[at + 1]) throw new Error('--out needs a folder');
  return resolve(argv[at + 1]);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    const args = process.argv.slice(2);
    if (args.includes('--list')) console.log(outputFiles().join('\n'));
    else buildPage(outDirFromArgs(args), versionFromArgs(args));
  } catch (err) {
    console.error(`build.mjs: ${err.message}`);
    process.exit(1);
  }
}
