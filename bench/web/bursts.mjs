// The web client under traffic and on a long history, in Chromium, against the real agent serving a copy
// of one home: every conversation loaded into the list, one busy conversation open, then single messages
// and bursts committed to its database, and older pages scrolled into view. Prints figures; passes or
// fails nothing.
//   node bench/web/bursts.mjs BUILD_DIR --home HOME --chat GUID [--sim MESSAGES_SIM] [--label TEXT]
//        [--screenshots DIR]
// Main-thread time is Chromium's count of its tasks' time from the commit until the page is still again;
// long frames are those over 50 ms, as the page's Performance API reports them.
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, existsSync, copyFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import { mainThreadTime, describeTime } from '../../tests/web/main-thread.mjs';

const args = process.argv.slice(2);
const option = (name) => (args.includes(name) ? args[args.indexOf(name) + 1] : null);
const build = resolve(args[0] || 'build');
const sourceHome = option('--home') && resolve(option('--home'));
const chatGuid = option('--chat');
const simulator = resolve(option('--sim') || join(build, 'messages-sim'));
const label = option('--label') || build;
const shots = option('--screenshots') && resolve(option('--screenshots'));
if (!sourceHome || !chatGuid) { console.error('usage: bursts.mjs BUILD_DIR --home HOME --chat GUID [--sim PATH] [--label TEXT] [--screenshots DIR]'); process.exit(64); }
const chromium = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find(existsSync);
if (!chromium) { console.error('bench/web needs Chromium (scripts/setup installs it)'); process.exit(1); }
const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const puppeteer = createRequire(join(root, 'tests/web/package.json'))('puppeteer-core');

const token = 'bench-web-token';
const port = await new Promise((ok) => { const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => ok(p)); }); });
const work = mkdtempSync(join(tmpdir(), 'quorvel-bench-bursts-'));
const support = join(work, 'support');
const home = join(work, 'home');
mkdirSync(support);
mkdirSync(join(home, 'Library/Messages'), { recursive: true });
// Messages are committed to the database: the home's own stays as it is.
for (const suffix of ['', '-wal'])
  if (existsSync(join(sourceHome, 'Library/Messages/chat.db' + suffix)) && statSync(join(sourceHome, 'Library/Messages/chat.db' + suffix)).size)
    copyFileSync(join(sourceHome, 'Library/Messages/chat.db' + suffix), join(home, 'Library/Messages/chat.db' + suffix));
writeFileSync(join(support, 'config.json'), JSON.stringify({ port, token, serverId: 'BENCH', bindAllInterfaces: false,
  advertiseBonjour: false, pollIntervalMs: 500, launchAtLogin: false, keptPreviousInstall: false, useSnapshot: false,
  allowSending: false, sendLimitPerWindow: 1000, sendWindowHours: 12, sendBurstPerMinute: 20, searchIndex: false }));
const agent = spawn(join(build, 'quorvel-agent'), [], {
  env: { ...process.env, HOME: home, QUORVEL_SUPPORT_DIR: support, AVAHI_COMPAT_NOWARN: '1', VIPS_WARNING: '0' },
  stdio: ['ignore', 'ignore', 'pipe'] });
let log = '';
agent.stderr.on('data', (d) => { log += d; });
const receive = (text, extra = []) =>
  execFileSync(simulator, ['receive', chatGuid, text, ...extra], { env: { ...process.env, HOME: home }, encoding: 'utf8' }).trim().split('\n').map(Number);
const median = (list) => { const s = [...list].sort((a, b) => a - b); return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2; };
const say = (line) => console.log(`[bench-web] ${label}: ${line}`);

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
  browser = await puppeteer.launch({ executablePath: chromium, args: flags, acceptInsecureCerts: true, protocolTimeout: 300000 });
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  page.setDefaultTimeout(180000);
  await page.evaluateOnNewDocument((t) => localStorage.setItem('quorvel.token', t), token);
  const marks = [];
  page.on('request', (r) => { if (r.url().includes('/api/v1/read-marks') && r.method() === 'POST') marks.push(r.postData()); });
  const base = `https://127.0.0.1:${port}`;
  await page.goto(`${base}/app/`);
  await page.waitForSelector('.chat');

  const shown = (text, timeout) => page.waitForFunction((t) => [...document.querySelectorAll('.bubble-row .text')].some((n) => n.textContent === t),
    { polling: 100, timeout }, text);
  const openChat = async () => {
    await page.evaluate((g) => { location.hash = `#/chat/${encodeURIComponent(g)}`; }, chatGuid);
    await page.waitForSelector('.bubble-row');
    await new Promise((r) => setTimeout(r, 1500));
  };
  // Single messages and bursts into the open conversation, with what the list holds at the time.
  const traffic = async (what, sizes) => {
    const singles = [];
    for (let i = 0; i < 8; i++) {
      const text = `single ${Date.now()}`;
      singles.push(await mainThreadTime(page, async () => { receive(text); await shown(text, 120000); }));
    }
    say(`one message, ${what}: median ${median(singles.map((t) => t.mainThread)).toFixed(1)} ms of main-thread time ` +
      `(${singles.map((t) => t.mainThread.toFixed(0)).join(', ')}), median ${median(singles.map((t) => t.wall)).toFixed(0)} ms until shown`);
    for (const size of sizes) {
      const before = marks.length;
      const text = `burst ${size} ${Date.now()}`;
      const limit = 240000;
      const time = await mainThreadTime(page, async () => {
        receive(text, ['--count', String(size)]);
        return shown(`${text} ${size}`, limit).then(() => true, () => false);
      }, { settle: 1500 });
      say(`${size} messages in one commit, ${what}: ${describeTime(time)}, ` +
        `${time.result ? `shown after ${(time.wall / 1000).toFixed(1)} s` : `not shown within ${limit / 1000} s`}, ${marks.length - before} read marks sent`);
      if (!time.result) break;
    }
  };

  // As a person opening the client finds it: the first page of the list, one conversation open.
  await openChat();
  const firstPage = await page.evaluate(async () => (await import('/app/state.js')).state.chats.size);
  await traffic(`${firstPage} conversations loaded`, [100, 300, 1000]);

  // Every conversation into the list, page after page, as a person scrolling to its end would.
  await page.goto(`${base}/app/`);
  await page.waitForSelector('.chat');
  const listStarted = Date.now();
  let count = 0, still = 0;
  while (still < 3) {
    await page.$eval('#chats', (box) => { box.scrollTop = box.scrollHeight; });
    await new Promise((r) => setTimeout(r, 400));
    // What the page holds, drawn or not (a list may draw only the rows in view).
    const now = await page.evaluate(async () => (await import('/app/state.js')).state.chats.size);
    still = now === count ? still + 1 : 0;
    count = now;
  }
  say(`${count} conversations in the list after ${((Date.now() - listStarted) / 1000).toFixed(1)} s of scrolling`);
  const documentHeight = await page.evaluate(() => [document.scrollingElement.scrollHeight, window.innerHeight]);
  say(`document scroll height ${documentHeight[0]} px in a ${documentHeight[1]} px window`);
  if (shots) {
    mkdirSync(shots, { recursive: true });
    for (const [width, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]])
      for (const scheme of ['light', 'dark']) {
        await page.setViewport(viewport);
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
        await page.$eval('#chats', (box) => { box.scrollTop = box.scrollHeight; });
        await new Promise((r) => setTimeout(r, 400));
        await page.screenshot({ path: join(shots, `large-list-end-${width}-${scheme}.png`) });
      }
    await page.setViewport({ width: 1280, height: 800 });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  }
  await openChat();
  await traffic(`${count} conversations loaded`, [100]);

  // Older pages scrolled into view: how far each arrival moved the row the person was reading.
  await page.goto(`${base}/app/#/chat/${encodeURIComponent(chatGuid)}`);
  await page.waitForSelector('.bubble-row');
  await new Promise((r) => setTimeout(r, 1500));
  const moves = [];
  for (let i = 0; i < 20; i++) {
    const reference = await page.evaluate(() => {
      const pane = document.getElementById('messages');
      pane.scrollTop = 0;
      const top = pane.getBoundingClientRect().top;
      // A message's row: a day's separator goes to the top of its day as older messages of it arrive.
      const row = [...document.querySelectorAll('.bubble-row')].find((r) => r.getBoundingClientRect().bottom > top + 1);
      row.id = 'bench-reference';
      return { top: row.getBoundingClientRect().top, rows: document.querySelectorAll('.bubble-row').length };
    });
    const arrived = await page.waitForFunction((n) => document.querySelectorAll('.bubble-row').length > n, { polling: 50, timeout: 15000 }, reference.rows)
      .then(() => true, () => false);
    if (!arrived) break;
    await new Promise((r) => setTimeout(r, 300));
    const after = await page.evaluate(() => { const row = document.getElementById('bench-reference'); row.removeAttribute('id'); return row.getBoundingClientRect().top; });
    moves.push(Math.round(after - reference.top));
  }
  const moved = moves.filter((m) => Math.abs(m) > 2);
  say(`older pages: ${moved.length} of ${moves.length} arrivals moved the row in view` +
    (moved.length ? ` (by ${Math.min(...moved.map(Math.abs))}–${Math.max(...moved.map(Math.abs))} px)` : ''));
} finally {
  await browser?.close().catch(() => {});
  agent.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
}
