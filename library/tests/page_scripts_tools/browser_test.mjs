// The page scripts in a real browser, as the application gets them from the library.
//
//   SIEVRA_RESOURCES=DIR node browser_test.mjs HOST_PROGRAM RULES
//
// A resource directory is made from DIR (a complete one, from tools/sievra-update.mjs)
// with RULES as its only list. HOST_PROGRAM, given that directory and the hosts, loads it
// through the library's exports and prints the scripts as JSON:
// {"generic": TEXT, "hosts": {HOST: TEXT}}. Headless Chromium then loads one page whose
// frames come from those hosts (every name resolves to 127.0.0.1, so location.hostname
// is the host); each frame runs the generic script and one host's script at document
// start, and reports the computed display of its probe elements, the page constant a
// scriptlet sets, the number of adopted sheets and any script error.
// Exit 0 when every frame shows what its case wants, 77 (skipped) when Chromium cannot
// start, 1 otherwise.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const SKIP = 77;
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';

// frame: the page host, the host whose script it runs, the probes it must hide, the
// page constant and the count of adopted sheets it must end with.
const cases = [
  // Generic selectors hidden; the host script is empty.
  { frame: 'plain', page: 'plain.test', script: 'plain.test', hidden: ['div', 'a'], sheets: 1 },
  // The host's own selectors in a second sheet, on its subdomains too.
  { frame: 'own', page: 'example.com', script: 'example.com', hidden: ['div', 'a', 'own'], sheets: 2 },
  { frame: 'sub', page: 'www.example.com', script: 'www.example.com', hidden: ['div', 'a', 'own'], sheets: 2 },
  // An excepted generic selector is visible again: one sheet replaces the generic one.
  { frame: 'except', page: 'except.test', script: 'except.test', hidden: ['a', 'mine'], sheets: 1 },
  // Generic hiding off: only the page's own rules.
  { frame: 'ghide', page: 'ghide.test', script: 'ghide.test', hidden: ['mine'], sheets: 1 },
  // A scriptlet's effect.
  { frame: 'script', page: 'script.test', script: 'script.test', hidden: ['div', 'a'], constant: 42, sheets: 1 },
  { frame: 'both', page: 'both.test', script: 'both.test', hidden: ['div', 'a', 'own'], constant: 7, sheets: 2 },
  // Another host's script does nothing, and neither does a script made for the host in
  // upper case (location.hostname is lower case).
  { frame: 'other', page: 'other.test', script: 'both.test', hidden: ['div', 'a'], sheets: 1 },
  { frame: 'upper', page: 'example.com', script: 'EXAMPLE.COM', hidden: ['div', 'a'], sheets: 1 },
];
const probes = ['div', 'a', 'own', 'mine', 'plain'];

function skip(why) {
  console.log(`SKIPPED: chromium cannot start (${why})`);
  process.exit(SKIP);
}

function chromiumArgs(userDataDir) {
  return ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-dev-shm-usage', `--user-data-dir=${userDataDir}`,
    '--host-resolver-rules=MAP * 127.0.0.1'];
}

// Runs chromium with --dump-dom on URL; resolves to { code, stdout, stderr }.
function dumpDom(url, extra = []) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'page-scripts-chromium-'));
  return new Promise((resolve) => {
    const child = spawn(chromium, [...chromiumArgs(userDataDir), ...extra, '--dump-dom', url],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 120000);
    const done = (code) => {
      clearTimeout(timer);
      fs.rmSync(userDataDir, { recursive: true, force: true });
      resolve({ code, stdout, stderr });
    };
    child.on('error', (e) => { stderr += String(e); done(-1); });
    child.on('close', done);
  });
}

function escapeHtml(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function topPage(port) {
  const frames = cases.map((c) => {
    const src = `http://${c.page}:${port}/page?frame=${c.frame}&script=${encodeURIComponent(c.script)}`;
    return `<iframe src="${escapeHtml(src)}"></iframe>`;
  }).join('\n');
  return `<!doctype html><html><head><script>
const got = {};
addEventListener('message', (e) => {
  got[e.data.frame] = e.data;
  document.getElementById('results').textContent = JSON.stringify(got);
});
</script></head><body><pre id="results">{}</pre>
${frames}
</body></html>`;
}

function framePage(frame, script) {
  const src = `/host.js?h=${encodeURIComponent(script)}`;
  return `<!doctype html><html><head><script>
const errors = [];
addEventListener('error', (e) => errors.push(String(e.message)));
</script>
<script src="/generic.js"></script>
<script src="${escapeHtml(src)}"></script>
</head><body>
<div class="ad" id="div" data-probe>generic</div>
<a href="/ads/1" id="a" data-probe>generic link</a>
<div class="own" id="own" data-probe>own</div>
<div class="mine" id="mine" data-probe>mine</div>
<div class="plain" id="plain" data-probe>plain</div>
<script>
const display = {};
for (const el of document.querySelectorAll('[data-probe]')) display[el.id] = getComputedStyle(el).display;
parent.postMessage({ frame: ${JSON.stringify(frame)}, host: location.hostname, display,
  constant: window.pageConstant ?? null, sheets: document.adoptedStyleSheets.length, errors }, '*');
</script>
</body></html>`;
}

function serve(scripts) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const send = (type, body) => {
      res.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' });
      res.end(body);
    };
    if (url.pathname === '/') return send('text/html', topPage(server.address().port));
    if (url.pathname === '/page') {
      return send('text/html', framePage(url.searchParams.get('frame'), url.searchParams.get('script')));
    }
    if (url.pathname === '/generic.js') return send('text/javascript', scripts.generic);
    if (url.pathname === '/host.js') {
      const text = scripts.hosts[url.searchParams.get('h')];
      if (text !== undefined) return send('text/javascript', text);
    }
    res.writeHead(404).end();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function decodeHtmlText(text) {
  return text.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&nbsp;/g, '\u00a0').replace(/&amp;/g, '&');
}

// A resource directory of the complete one's resources and the one list RULES.
function makeResourceDir(complete, rules) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'page-scripts-dir-'));
  for (const name of ['ubo', 'ubo-scriptlets.json', 'vordo-resources.json']) {
    fs.cpSync(path.join(complete, name), path.join(dir, name), { recursive: true });
  }
  fs.mkdirSync(path.join(dir, 'filters'));
  fs.copyFileSync(rules, path.join(dir, 'filters', 'rules.txt'));
  fs.writeFileSync(path.join(dir, 'filters', 'index.json'),
    JSON.stringify([{ title: 'page scripts', file: 'rules.txt', permission: 0 }]));
  return dir;
}

async function main() {
  const [hostProgram, rules] = process.argv.slice(2);
  const complete = process.env.SIEVRA_RESOURCES;
  if (!hostProgram || !rules || !complete) {
    console.error('usage: SIEVRA_RESOURCES=DIR node browser_test.mjs HOST_PROGRAM RULES');
    process.exit(2);
  }
  if (!fs.existsSync(chromium)) skip(`${chromium} not found`);
  const probe = await dumpDom('about:blank');
  if (probe.code !== 0 || !probe.stdout.includes('<html')) {
    skip(`exit ${probe.code}: ${probe.stderr.trim().split('\n').slice(-1)[0] ?? ''}`);
  }

  const dir = makeResourceDir(complete, rules);
  const hosts = [...new Set(cases.map((c) => c.script))];
  const made = spawnSync(hostProgram, [dir, ...hosts], { encoding: 'utf8' });
  fs.rmSync(dir, { recursive: true, force: true });
  if (made.status !== 0) {
    console.error(`${hostProgram} failed (${made.status}): ${made.stderr}`);
    process.exit(1);
  }
  const scripts = JSON.parse(made.stdout);
  const server = await serve(scripts);
  const port = server.address().port;
  // The budget lets the frames load and report before the DOM is written out.
  const run = await dumpDom(`http://top.test:${port}/`, ['--virtual-time-budget=20000']);
  server.close();
  const match = /<pre id="results">([^<]*)<\/pre>/.exec(run.stdout);
  if (run.code !== 0 || !match) {
    console.error(`chromium failed (exit ${run.code}):\n${run.stdout}\n${run.stderr}`);
    process.exit(1);
  }
  const got = JSON.parse(decodeHtmlText(match[1]));

  const failures = [];
  for (const c of cases) {
    const r = got[c.frame];
    if (!r) {
      failures.push(`${c.frame}: no report from ${c.page}`);
      continue;
    }
    const fail = (what) => failures.push(`${c.frame} (page ${c.page}, script of ${c.script}): ${what}`);
    if (r.host !== c.page) fail(`location.hostname is ${r.host}`);
    for (const p of probes) {
      const hidden = r.display[p] === 'none';
      if (hidden !== c.hidden.includes(p)) fail(`#${p} ${hidden ? 'hidden' : 'shown'} (display ${r.display[p]})`);
    }
    if (r.constant !== (c.constant ?? null)) fail(`pageConstant is ${JSON.stringify(r.constant)}`);
    if (r.sheets !== c.sheets) fail(`${r.sheets} adopted sheets, want ${c.sheets}`);
    if (r.errors.length) fail(`script errors: ${r.errors.join('; ')}`);
  }
  if (failures.length) {
    console.error(`FAILED:\n${failures.join('\n')}\nscripts: ${JSON.stringify(scripts, null, 1)}`);
    process.exit(1);
  }
  console.log("page scripts: every page hides and runs what its rules say");
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
