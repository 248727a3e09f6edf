// The time from opening /app/ with a saved token to the drawn conversation list, in Chromium, against the
// real agent serving one home. Prints figures; passes or fails nothing.
//   node bench/web/drawn-list.mjs BUILD_DIR (--demo | --home HOME) [--runs N] [--label TEXT]
// Cold: a fresh browser profile each time (no cache, no connection). Warm: reloads of one page, its files
// revalidated from the cache over the open connection. The first cold run is also the agent's first.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';

const args = process.argv.slice(2);
const build = resolve(args[0] || 'build');
const demo = args.includes('--demo');
const home = args.includes('--home') ? resolve(args[args.indexOf('--home') + 1]) : null;
const runs = args.includes('--runs') ? Number(args[args.indexOf('--runs') + 1]) : 7;
const label = args.includes('--label') ? args[args.indexOf('--label') + 1] : null;
if (demo === Boolean(home)) { console.error('usage: drawn-list.mjs BUILD_DIR (--demo | --home HOME) [--runs N]'); process.exit(64); }
const chromium = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find(existsSync);
if (!chromium) { console.error('bench/web needs Chromium (scripts/setup installs it)'); process.exit(1); }
const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const puppeteer = createRequire(join(root, 'tests/web/package.json'))('puppeteer-core');

const token = 'bench-web-token';
const port = await new Promise((ok) => { const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => ok(p)); }); });
const work = mkdtempSync(join(tmpdir(), 'quorvel-bench-web-'));
const support = join(work, 'support');
mkdirSync(support);
// The search index would be built in the background meanwhile; the list does not need it.
writeFileSync(join(support, 'config.json'), JSON.stringify({ port, token, serverId: 'BENCH', bindAllInterfaces: false,
  advertiseBonjour: false, pollIntervalMs: 1500, launchAtLogin: false, keptPreviousInstall: false, useSnapshot: false,
  allowSending: false, sendLimitPerWindow: 1000, sendWindowHours: 12, sendBurstPerMinute: 20, searchIndex: false }));
let served = home;
if (demo) { served = join(work, 'home'); mkdirSync(served); }
const agent = spawn(join(build, 'quorvel-agent'), demo ? ['--demo'] : [], {
  env: { ...process.env, HOME: served, QUORVEL_SUPPORT_DIR: support, AVAHI_COMPAT_NOWARN: '1', VIPS_WARNING: '0' },
  stdio: ['ignore', 'ignore', 'pipe'] });
let log = '';
agent.stderr.on('data', (d) => { log += d; });

const base = `https://127.0.0.1:${port}`;
const median = (list) => { const s = [...list].sort((a, b) => a - b); return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2; };
const show = (list) => `median ${median(list).toFixed(0)} ms (${list.map((t) => t.toFixed(0)).join(', ')})`;

// The time, from the start of the navigation, of the first frame after the list is in the page.
function instrument(page) {
  return page.evaluateOnNewDocument((t) => {
    localStorage.setItem('quorvel.token', t);
    new MutationObserver((_, observer) => {
      if (!document.querySelector('.chat')) return;
      observer.disconnect();
      requestAnimationFrame(() => { window.benchDrawn = performance.now(); });
    }).observe(document, { childList: true, subtree: true });
  }, token);
}
async function open(page) {
  await page.goto(`${base}/app/`);
  await page.waitForFunction(() => window.benchDrawn !== undefined, { timeout: 60000 });
  return page.evaluate(() => [window.benchDrawn, document.querySelectorAll('.chat').length]);
}

let browser;
try {
  const deadline = Date.now() + 30000;
  while (!log.includes('Listening on port')) {
    if (Date.now() > deadline || agent.exitCode !== null) throw new Error(`the agent did not start: ${log}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--ignore-certificate-errors', `--user-data-dir=${join(work, 'chromium')}`];
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: chromium, args: flags, acceptInsecureCerts: true, protocolTimeout: 120000 });
  const cold = [];
  let chats = 0;
  for (let i = 0; i < runs; i++) {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    await instrument(page);
    const [time, count] = await open(page);
    cold.push(time);
    chats = count;
    await context.close();
  }
  const page = await browser.newPage();
  await instrument(page);
  await open(page);
  const warm = [];
  for (let i = 0; i < runs; i++) warm.push((await open(page))[0]);
  const what = label || (demo ? 'demo home' : home);
  console.log(`[bench-web] ${what}: ${chats} conversations drawn`);
  console.log(`[bench-web]   cold, fresh profile: ${show(cold.slice(1))}; the agent's first: ${cold[0].toFixed(0)} ms`);
  console.log(`[bench-web]   warm, reload:        ${show(warm)}`);
} finally {
  await browser?.close().catch(() => {});
  agent.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
}
