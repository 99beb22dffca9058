#!/usr/bin/env node
// Makes the library's resource directory from the installed Debian package
// webext-ublock-origin-chromium, the one source of lists and resources on this machine:
//
//   filters/               the package's eight filter lists and index.json
//   ubo/src/web_accessible_resources/, ubo/src/js/redirect-resources.js   as shipped
//   ubo-scriptlets.json    the package's scriptlets as resource records
//   vordo-resources.json   this project's own resource records
//
//   node tools/sievra-update.mjs [DIR]      (default: build/sievra-resources)
//
// The scriptlet records come from the modules' registry and the functions' source texts
// (Function.prototype.toString); no scriptlet is ever called. Running it again gives the
// same directory: files whose bytes are already right are left alone, stray files in the
// copied folders are removed.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const PACKAGE = '/usr/share/chromium/extensions/ublock-origin';
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

// Bit 0 of a permission mask: the list may run scriptlets that need trust. The
// package's own lists are maintained with its scriptlets and use the trusted ones;
// third-party lists may not (README: "Resource directory").
const TRUSTED = 1;

const LISTS = [
  ['uBlock filters – Ads', 'assets/ublock/filters.min.txt', 'ublock-filters.txt', TRUSTED],
  ['uBlock filters – Badware risks', 'assets/ublock/badware.min.txt', 'ublock-badware.txt', TRUSTED],
  ['uBlock filters – Privacy', 'assets/ublock/privacy.min.txt', 'ublock-privacy.txt', TRUSTED],
  ['uBlock filters – Unbreak', 'assets/ublock/unbreak.min.txt', 'ublock-unbreak.txt', TRUSTED],
  ['uBlock filters – Quick fixes', 'assets/ublock/quick-fixes.min.txt', 'ublock-quick-fixes.txt', TRUSTED],
  ['EasyList', 'assets/thirdparties/easylist/easylist.txt', 'easylist.txt', 0],
  ['EasyPrivacy', 'assets/thirdparties/easylist/easyprivacy.txt', 'easyprivacy.txt', 0],
  ['Online Malicious URL Blocklist', 'assets/thirdparties/urlhaus-filter/urlhaus-filter-online.txt',
    'urlhaus-filter-online.txt', 0],
];

// The package's scriptlets read their private globals from `scriptletGlobals`, which
// their own host defines around them; ours gives them an empty one.
const GLOBALS_NAME = 'scriptlet-globals.fn';
const GLOBALS_TEXT = 'var scriptletGlobals = {};';

let written = 0;

function writeIfChanged(file, bytes) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  try {
    if (Buffer.compare(fs.readFileSync(file), bytes) === 0) return;
  } catch { /* not there yet */ }
  const tmp = `${file}.tmp-${process.pid}`;
  fs.writeFileSync(tmp, bytes);
  fs.renameSync(tmp, file);
  written++;
}

// Copies the folder's regular files (no subfolders are expected) and removes others.
function mirrorFolder(from, to) {
  fs.mkdirSync(to, { recursive: true });
  const names = new Set();
  for (const e of fs.readdirSync(from, { withFileTypes: true })) {
    if (!e.isFile()) continue;
    names.add(e.name);
    writeIfChanged(path.join(to, e.name), fs.readFileSync(path.join(from, e.name)));
  }
  for (const name of fs.readdirSync(to)) {
    if (!names.has(name)) {
      fs.rmSync(path.join(to, name), { recursive: true, force: true });
      written++;
    }
  }
}

const json = (value) => Buffer.from(JSON.stringify(value, null, 1) + '\n');
const base64 = (text) => Buffer.from(text, 'utf8').toString('base64');

async function scriptletRecords() {
  const url = pathToFileURL(path.join(PACKAGE, 'js/resources/scriptlets.js')).href;
  const { builtinScriptlets } = await import(url);
  return builtinScriptlets.map((s) => {
    const text = s.fn.toString();
    const dependencies = [...(s.dependencies ?? [])];
    if (text.includes('scriptletGlobals')) dependencies.unshift(GLOBALS_NAME);
    return {
      name: s.name,
      aliases: [...(s.aliases ?? [])],
      // Helpers (".fn") serve only as dependencies; the rest may be named by rules.
      kind: { mime: s.name.endsWith('.fn') ? 'fn/javascript' : 'application/javascript' },
      content: base64(text),
      dependencies,
      permission: s.requiresTrust ? TRUSTED : 0,
    };
  });
}

async function main() {
  const args = process.argv.slice(2);
  if (args.length > 1 || args.some((a) => a.startsWith('-'))) {
    process.stderr.write('usage: node tools/sievra-update.mjs [DIR]\n');
    process.exit(2);
  }
  const dir = path.resolve(args[0] ?? path.join(ROOT, 'build', 'sievra-resources'));
  if (!fs.existsSync(PACKAGE)) {
    process.stderr.write(`${PACKAGE}: missing (install webext-ublock-origin-chromium)\n`);
    process.exit(1);
  }

  const index = [];
  for (const [title, source, file, permission] of LISTS) {
    writeIfChanged(path.join(dir, 'filters', file), fs.readFileSync(path.join(PACKAGE, source)));
    index.push({ title, file, permission });
  }
  writeIfChanged(path.join(dir, 'filters', 'index.json'), json(index));

  mirrorFolder(path.join(PACKAGE, 'web_accessible_resources'),
    path.join(dir, 'ubo', 'src', 'web_accessible_resources'));
  writeIfChanged(path.join(dir, 'ubo', 'src', 'js', 'redirect-resources.js'),
    fs.readFileSync(path.join(PACKAGE, 'js', 'redirect-resources.js')));

  const scriptlets = await scriptletRecords();
  writeIfChanged(path.join(dir, 'ubo-scriptlets.json'), json(scriptlets));
  writeIfChanged(path.join(dir, 'vordo-resources.json'), json([
    { name: GLOBALS_NAME, kind: { mime: 'fn/javascript' }, content: base64(GLOBALS_TEXT) },
  ]));

  process.stdout.write(`${dir}: ${LISTS.length} lists, ${scriptlets.length} scriptlets, ` +
    `${written} file(s) written\n`);
}

await main();
