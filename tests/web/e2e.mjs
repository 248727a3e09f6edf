// End to end: the real agent on the demo home, driven through its web client in Chromium.
//   node tests/web/e2e.mjs BUILD_DIR [--screenshots DIR]
// Skips (exit 0 with a message) when Chromium is not installed.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync, existsSync, mkdirSync, copyFileSync, statSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import net from 'node:net';
import { mainThreadTime, describeTime } from './main-thread.mjs';

// The agent's certificate is its own: Node's fetch, which asks it what a step needs to know, trusts it.
process.env.NODE_TLS_REJECT_UNAUTHORIZED = '0';

const build = resolve(process.argv[2] || 'build');
const shotsAt = process.argv.indexOf('--screenshots');
const shots = shotsAt > 0 ? resolve(process.argv[shotsAt + 1]) : null;
const chromium = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find(existsSync);
if (!chromium) { console.log('[web-e2e] skipped: Chromium is not installed (scripts/setup installs it)'); process.exit(0); }
let puppeteer;
try { puppeteer = (await import('puppeteer-core')).default; } catch {
  console.log('[web-e2e] skipped: puppeteer-core is not installed (npm ci in tests/web)'); process.exit(0);
}

const WAIT = 10000;
const DESKTOP = { width: 1280, height: 800 };
// Only the size: puppeteer reloads the page to change isMobile or hasTouch.
const PHONE = { width: 390, height: 844 };
const axeSource = (() => { try { return readFileSync(join(import.meta.dirname, 'node_modules/axe-core/axe.min.js'), 'utf8'); } catch { return null; } })();
const token = 'web-e2e-token';
const freePort = () => new Promise((ok) => { const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => ok(p)); }); });
const port = await freePort();
const root = mkdtempSync(join(tmpdir(), 'quorvel-web-'));
const support = join(root, 'support');
mkdirSync(support); mkdirSync(join(root, 'home'));
writeFileSync(join(support, 'config.json'), JSON.stringify({ port, token, serverId: 'ID', bindAllInterfaces: false,
  advertiseBonjour: false, pollIntervalMs: 500, launchAtLogin: false, keptPreviousInstall: false, useSnapshot: false,
  allowSending: true, sendLimitPerWindow: 1000, sendWindowHours: 12, sendBurstPerMinute: 20 }));
const simulator = join(build, 'messages-sim');
const agentEnv = { ...process.env, HOME: join(root, 'home'), QUORVEL_SUPPORT_DIR: support, AVAHI_COMPAT_NOWARN: '1', VIPS_WARNING: '0' };
// The agent, started again on the same port and support folder (and so the same demo home) to drop the
// clients' connections for real.
let agent;
let agentLog = '';
// The code the agent shows for pairing a browser (--pair-browser prints it at each start).
let shownCode = '';
async function startAgent() {
  const log = { text: '' };
  agent = spawn(join(build, 'quorvel-agent'), ['--demo', '--pair-browser', '--messages-sim', simulator], { env: agentEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  agent.stderr.on('data', (d) => { log.text += d; agentLog += d; });
  agent.stdout.on('data', (d) => { const shown = /Pairing code (\d{3}) (\d{3})/.exec(String(d)); if (shown) shownCode = shown[1] + shown[2]; });
  const deadline = Date.now() + WAIT;
  while (!log.text.includes('Listening on port')) {
    if (Date.now() > deadline || agent.exitCode !== null) throw new Error(`the agent did not start: ${log.text}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
async function stopAgent() {
  const running = agent;
  if (running.exitCode !== null || running.signalCode !== null) return;
  await new Promise((ok) => { running.once('exit', ok); running.kill('SIGTERM'); });
}
// A message from the conversation's other person, committed to the demo home's database as Messages would.
const demoHome = join(support, 'demo-home');
const receive = (chatGuid, text, ...options) =>
  execFileSync(simulator, ['receive', chatGuid, text, ...options], { env: { ...agentEnv, HOME: demoHome }, encoding: 'utf8' }).trim();
// The agent's own answer, for what a step needs to know of the demo home.
const api = async (path) => {
  const response = await fetch(`https://127.0.0.1:${port}/api/v1/${path}`, { headers: { Authorization: `Bearer ${token}` } });
  if (!response.ok) throw new Error(`${path}: ${response.status}`);
  return response.json();
};

// A JPEG of the demo home's, to send: a real photo, small.
function findPicture(folder) {
  const found = readdirSync(folder, { recursive: true }).map((f) => join(folder, f)).filter((f) => /\.jpe?g$/i.test(f)).sort((a, b) => statSync(a).size - statSync(b).size);
  if (!found.length) throw new Error(`no JPEG in ${folder}`);
  return found[0];
}

const results = [];
let browser;
const base = `https://127.0.0.1:${port}`;
async function step(name, body) {
  const started = Date.now();
  try {
    const note = await body();
    results.push(`ok   ${name} (${Date.now() - started} ms)${note ? ` — ${note}` : ''}`);
  } catch (error) {
    results.push(`FAIL ${name}: ${error.message.split('\n')[0]}`);
    throw error;
  }
}

let failed = false;
try {
  await startAgent();
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--ignore-certificate-errors', `--user-data-dir=${join(root, 'chromium')}`,
    '--window-size=1280,800'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: chromium, args, acceptInsecureCerts: true, protocolTimeout: 30000 });
  await browser.defaultBrowserContext().overridePermissions(base, ['notifications']);
  const page = await browser.newPage();
  await page.setViewport(DESKTOP);
  // Notifications are counted as the page makes them.
  await page.evaluateOnNewDocument(() => {
    window.shownNotifications = [];
    const Real = window.Notification;
    if (!Real) return;
    window.Notification = new Proxy(Real, { construct(target, args) {
      window.shownNotifications.push({ title: args[0], body: args[1]?.body });
      return Reflect.construct(target, args);
    } });
  });
  page.setDefaultTimeout(WAIT);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  // Failed loads are expected: the refused token, and endpoints this agent does not offer (404).
  page.on('console', (m) => { if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) pageErrors.push(m.text()); });
  page.on('dialog', (d) => d.accept());
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);

  await step('the landing page links to the client', async () => {
    await page.goto(`${base}/`);
    await page.click('a[href="/app/"]');
    await page.waitForSelector('#pairing:not([hidden])');
  });
  await step('a pairing string that does not decode is refused', async () => {
    await page.type('#pairing-input', 'quorlink://not*base64');
    await page.click('#pairing-form button');
    await page.waitForFunction(() => document.getElementById('pairing-message').textContent.includes('Base64'));
    await page.$eval('#pairing-input', (e) => { e.value = ''; });
    await page.type('#pairing-input', 'quorlink://' + Buffer.from('{"host":"x"}').toString('base64url'));
    await page.click('#pairing-form button');
    await page.waitForFunction(() => document.getElementById('pairing-message').textContent.includes('no token'));
  });
  await step('a wrong token is refused', async () => {
    await page.$eval('#pairing-input', (e) => { e.value = ''; });
    await page.type('#pairing-input', 'wrong-token-123');
    await page.click('#pairing-form button');
    await page.waitForFunction(() => document.getElementById('pairing-message').textContent.includes('does not accept'));
  });
  await step('a browser pairs with the code the Mac shows, once, after a wrong try', async () => {
    const context = await browser.createBrowserContext();
    const other = await context.newPage();
    try {
      other.setDefaultTimeout(WAIT);
      await other.setViewport(PHONE);
      await other.goto(`${base}/app/`);
      await other.waitForSelector('#pairing-code');
      // The fingerprint to compare with Settings is the certificate's.
      await other.waitForSelector('.pairing-fingerprint:not([hidden])');
      const shownPrint = await other.$eval('#pairing-fingerprint', (e) => e.textContent);
      const certificate = await other.evaluate(async (t) => (await (await fetch('/api/v1/certificate', { headers: { Authorization: `Bearer ${t}` } })).json()), token);
      if (!shownPrint || shownPrint !== certificate.fingerprint) throw new Error(`fingerprint ${shownPrint} against ${certificate.fingerprint}`);
      if (!(await other.$eval('.pairing-trust', (e) => e.textContent.includes('not private')))) throw new Error('no word on the certificate warning');
      await new Promise((r) => { const wait = () => (shownCode ? r() : setTimeout(wait, 50)); wait(); });
      const wrong = shownCode === '000000' ? '000001' : '000000';
      await other.type('#pairing-code', wrong);
      await other.keyboard.press('Enter');
      await other.waitForFunction(() => document.getElementById('pairing-code-message').textContent.includes('4 more tries'));
      if (shots)
        for (const [width, viewport] of [['desktop', DESKTOP], ['phone', PHONE]])
          for (const scheme of ['light', 'dark']) {
            await other.setViewport(viewport);
            await other.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
            await new Promise((r) => setTimeout(r, 250));
            await other.screenshot({ path: join(shots, `pairing-code-${width}-${scheme}.png`) });
          }
      await other.setViewport(DESKTOP);
      await other.$eval('#pairing-code', (e) => { e.value = ''; });
      await other.type('#pairing-code', `${shownCode.slice(0, 3)} ${shownCode.slice(3)}`);
      await other.click('#pairing-code-form button');
      await other.waitForSelector('.chat');
      if ((await other.evaluate(() => localStorage.getItem('quorvel.token'))) !== token) throw new Error('the code gave another token');
      // The code is spent: another browser cannot pair with it.
      const answer = await other.evaluate(async (code) => (await fetch('/api/v1/pairing/code', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code }) })).status, shownCode);
      if (answer !== 404) throw new Error(`the spent code answered ${answer}`);
    } finally {
      await context.close();
    }
  });
  await step('the pairing page, code field included, has no serious accessibility faults', async () => accessibility('pairing page'));
  const pairing = 'quorlink://' + Buffer.from(JSON.stringify({ host: '127.0.0.1', port, token, name: 'Demo Mac' })).toString('base64url');
  // The page at both widths in light and dark, for the closing notes and for a person to look at.
  async function shoot(name) {
    if (!shots) return;
    for (const [width, viewport] of [['desktop', DESKTOP], ['phone', PHONE]])
      for (const scheme of ['light', 'dark']) {
        await page.setViewport(viewport);
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
        await new Promise((r) => setTimeout(r, 250));
        await page.screenshot({ path: join(shots, `${name}-${width}-${scheme}.png`) });
      }
    await page.setViewport(DESKTOP);
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  }
  // axe-core on what is shown, light and dark: the serious and critical findings.
  async function accessibility(what) {
    if (!axeSource) return 'axe-core is not installed';
    const found = [];
    for (const scheme of ['light', 'dark']) {
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
      await page.evaluate(axeSource);
      const result = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations
        .filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`));
      found.push(...result.map((r) => `${scheme} ${r}`));
    }
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
    if (found.length) throw new Error(`${what}: ${found.join('; ')}`);
    return 'no serious or critical violations, light and dark';
  }
  const chatRow = (guid) => `.chat[data-guid="${guid}"]`;
  const openByGuid = async (guid) => {
    // A row is made anew when its conversation changes (a preview or a name arriving), and a click aimed
    // at the row as it is replaced finds it gone: aim again at the new one.
    for (let tries = 3; ; tries--) {
      try { await page.click(chatRow(guid)); break; } catch (e) { if (tries <= 1 || !/detached|not clickable/i.test(e.message)) throw e; }
    }
    await page.waitForFunction((g) => decodeURIComponent(location.hash).startsWith(`#/chat/${g}`) && document.querySelector('.bubble-row, #thread-empty:not([hidden])'), {}, guid);
  };
  const distanceFromBottom = () => page.$eval('#messages', (b) => b.scrollHeight - b.scrollTop - b.clientHeight);
  const openGuid = () => page.evaluate(() => decodeURIComponent(location.hash.replace(/^#\/chat\//, '').replace(/\/\d+$/, '')));
  // A new page at that address, never a move within the page that is there.
  const openFresh = async (hash = '') => { await page.goto('about:blank'); await page.goto(`${base}/app/${hash}`, { waitUntil: 'domcontentloaded' }); };
  const inView = (selector) => page.$eval(selector, (row) => {
    const box = document.getElementById('messages').getBoundingClientRect(), r = row.getBoundingClientRect();
    return r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
  });
  const SAM = 'iMessage;-;+15550100';
  const MIRA = 'iMessage;-;+15555550123';
  const PHOTOS = 'iMessage;-;ada@example.com';
  const FAMILY = 'iMessage;+;chat771203344';

  if (shots) {
    await page.$eval('#pairing-input', (e) => { e.value = ''; });
    await page.type('#pairing-input', pairing);
    await page.$eval('#pairing-message', (e) => { e.textContent = ''; });
    await page.screenshot({ path: join(shots, 'pairing.png') });
  }
  await step('Enter in the pairing box pairs and draws the conversation list', async () => {
    await page.$eval('#pairing-input', (e) => { e.value = ''; });
    await page.type('#pairing-input', pairing);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.chat');
    return `${await page.$$eval('.chat', (l) => l.length)} conversations`;
  });
  let drawn = 0;
  await step('opening /app/ with a saved token draws the list', async () => {
    const times = [];
    for (let i = 0; i < 5; i++) {
      const started = Date.now();
      await page.goto(`${base}/app/`);
      await page.waitForSelector('.chat');
      times.push(Date.now() - started);
    }
    times.sort((a, b) => a - b);
    drawn = times[2];
    return `median ${drawn} ms of ${times.join(', ')}`;
  });
  await shoot('list');
  await step('names from the address book where it formats numbers otherwise, with pictures, at first sight', async () => {
    const names = await page.$$eval('.chat', (l) => Object.fromEntries(l.map((b) => [b.dataset.guid, b.querySelector('.name').textContent])));
    if (names[SAM] !== 'Sam Okafor' || names[MIRA] !== 'Mira Chen') throw new Error(`names ${JSON.stringify(names)}`);
    if (!names[FAMILY].includes('Sam Okafor')) throw new Error(`the group reads ${names[FAMILY]}`);
    await page.waitForFunction((row) => document.querySelector(`${row} .avatar.pictured img`)?.naturalWidth > 0, {}, chatRow(SAM));
    await openByGuid(FAMILY);
    const senders = await page.$$eval('.sender', (l) => [...new Set(l.map((n) => n.textContent))]);
    if (!senders.includes('Sam Okafor') || senders.some((n) => /^\+\d+$/.test(n))) throw new Error(`senders ${senders}`);
    return `group senders ${senders.join(', ')}`;
  });
  await step('unread rows are bold and the title counts them', async () => {
    const bold = await page.$$eval('.chat.is-unread .name', (l) => l.map((n) => getComputedStyle(n).fontWeight));
    if (!bold.length || bold.some((w) => Number(w) < 700)) throw new Error(`weights ${bold}`);
    const title = await page.title();
    if (!/^\(\d+\) Quorvel$/.test(title)) throw new Error(`title ${title}`);
    return title;
  });
  await step('the list has no serious accessibility faults', () => accessibility('the list'));
  await step('a person\'s name finds their conversation', async () => {
    await page.type('#search-input', 'mira');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#result-chats .person');
    const found = await page.$$eval('#result-chats .person .snippet', (l) => l.map((b) => b.textContent));
    if (!found.includes('Mira Chen')) throw new Error(`found ${found}`);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#results', { hidden: true });
    await page.$eval('#search-input', (e) => { e.value = ''; });
  });
  await step('a conversation without messages says so; one with unread messages marks where they begin', async () => {
    await openByGuid('iMessage;-;grace@example.org');
    await page.waitForSelector('#thread-empty:not([hidden])');
    await openByGuid(SAM);
    // The empty conversation's notice can still be up for a moment: wait for this one's rows.
    await page.waitForSelector('.divider', { timeout: 5000 }).catch(() => {});
    const divider = await page.$eval('.divider', (d) => d.nextElementSibling?.matches('.bubble-row:not(.mine)')).catch(() => false);
    if (!divider) throw new Error('no unread divider before a received message');
  });
  await step('reactions name who reacted, and a reply\'s quote leads to its original', async () => {
    let reactions = null, jumped = null;
    for (const guid of await page.$$eval('.chat', (l) => l.map((b) => b.dataset.guid))) {
      if (reactions && jumped) break;
      await openByGuid(guid);
      if (!(await page.$('.bubble-row'))) continue;
      reactions ??= await page.$$eval('.reactions', (l) => l.map((n) => n.textContent).find((t) => t)).catch(() => null);
      if (!jumped && await page.$('.reply:not([disabled])')) {
        const quote = await page.$eval('.reply:not([disabled])', (b) => { b.scrollIntoView(); b.click(); return b.textContent; });
        jumped = await page.waitForSelector('.bubble-row.hit').then(() => page.$eval('.bubble-row.hit .text', (n) => n.textContent)).catch(() => null);
        if (!jumped || !quote.includes(jumped.slice(0, 20))) throw new Error(`the quote ${quote} led to ${jumped}`);
      }
    }
    if (!reactions || !/\p{L}/u.test(reactions)) throw new Error(`reactions read ${reactions}`);
    if (!jumped) throw new Error('no reply with its original shown');
    return `“${reactions}”`;
  });
  await step('a conversation with pictures opens at its newest message and stays there while they load', async () => {
    await openByGuid(PHOTOS);
    await page.waitForFunction(() => [...document.querySelectorAll('img.picture')].every((i) => i.complete));
    await new Promise((r) => setTimeout(r, 300));
    const away = await distanceFromBottom();
    if (away > 4) throw new Error(`${away} px above the bottom`);
    // None of the demo's own messages has a read time.
    if (await page.$$eval('.mine .status', (l) => l.some((s) => s.textContent.includes('Read')))) throw new Error('"Read" without a read time');
    await page.reload();
    await page.waitForSelector('.bubble-row');
    await page.waitForFunction(() => [...document.querySelectorAll('img.picture')].every((i) => i.complete));
    await new Promise((r) => setTimeout(r, 300));
    const again = await distanceFromBottom();
    if (again > 4) throw new Error(`after a reload ${again} px above the bottom`);
    return `${await page.$$eval('img.picture', (l) => l.length)} pictures, ${away} and ${again} px from the bottom`;
  });
  await step('a video the browser cannot play gets its converted form and poster, the original offered too', async () => {
    const player = await page.$eval('video[aria-label="climb.mov"]', (v) => ({ poster: v.poster, src: v.src })).catch(() => null);
    if (!player) throw new Error('no player for climb.mov');
    if (!player.poster.includes('format=poster')) throw new Error(`poster ${player.poster}`);
    if (!player.src.includes('format=video')) throw new Error(`the original was asked for: ${player.src}`);
    if (!(await page.$('a.media-original[download="climb.mov"]'))) throw new Error('no link to the original file');
    const poster = await page.evaluate(async (url) => (await fetch(url)).headers.get('content-type'), player.poster);
    if (poster !== 'image/jpeg') throw new Error(`the poster is ${poster}`);
  });
  await step('a voice message shows its length and plays', async () => {
    await page.waitForFunction(() => /^0:0[78]$/.test(document.querySelector('.voice .voice-time')?.textContent || ''), { timeout: WAIT });
    await page.$eval('.voice-play', (b) => b.scrollIntoView({ block: 'center' }));
    await page.click('.voice-play');
    await page.waitForFunction(() => document.querySelector('.voice audio').currentTime > 0.5, { timeout: WAIT });
    const src = await page.$eval('.voice audio', (a) => a.currentSrc);
    if (!src.includes('format=audio')) throw new Error(`the original CAF was played: ${src}`);
    await page.click('.voice-play');
    return await page.$eval('.voice .voice-time', (t) => t.textContent);
  });
  await shoot('conversation');
  await step('the conversation has no serious accessibility faults', () => accessibility('a conversation'));
  await step('a picture opens full size and Escape closes it', async () => {
    await page.$eval('.picture-button', (b) => b.scrollIntoView({ block: 'center' }));
    await page.click('.picture-button');
    await page.waitForFunction(() => document.getElementById('viewer').open && document.getElementById('viewer-image').complete && document.getElementById('viewer-image').naturalWidth > 0);
    const first = await page.$eval('#viewer-title', (n) => n.textContent);
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction((t) => document.getElementById('viewer-title').textContent !== t, {}, first);
    await page.waitForFunction(() => document.getElementById('viewer-image').complete);
    await shoot('full-size');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('viewer').open);
    const size = await page.$eval('#viewer-image', (i) => i.naturalWidth);
    return `${first}, then the next picture; ${size}`;
  });
  // The row in view, and how far each page that arrived above or below it moved it.
  const pageArrivals = async (load) => {
    const moves = [];
    const more = () => page.evaluate((direction) => (direction === 'older'
      ? !document.getElementById('older').textContent.startsWith('The beginning') : !document.getElementById('to-newest').hidden), load);
    for (let i = 0; i < 8 && await more(); i++) {
      const before = await page.evaluate((direction) => {
        const pane = document.getElementById('messages');
        pane.scrollTop = direction === 'older' ? 0 : pane.scrollHeight;
        const top = pane.getBoundingClientRect().top;
        const row = [...document.querySelectorAll('.bubble-row')].find((r) => r.getBoundingClientRect().bottom > top + 1);
        return { id: row.dataset.id, top: row.getBoundingClientRect().top, rows: document.querySelectorAll('.bubble-row').length };
      }, load);
      const arrived = await page.waitForFunction((n) => document.querySelectorAll('.bubble-row').length > n, { timeout: 3000 }, before.rows).then(() => true, () => false);
      if (!arrived) break;
      await page.waitForFunction(() => [...document.querySelectorAll('img.picture')].every((i) => i.complete));
      await new Promise((r) => setTimeout(r, 150));
      const top = await page.$eval(`.bubble-row[data-id="${before.id}"]`, (r) => r.getBoundingClientRect().top);
      moves.push(Math.round(top - before.top));
    }
    return moves;
  };
  // Pictures of the view while an older page is on its way and once it is in, light and dark.
  const shootOlderPage = async (width) => {
    const held = [];
    const hold = (request) => (/\/messages\?.*before_id=/.test(request.url()) ? held.push(request) : request.continue().catch(() => {}));
    await page.setRequestInterception(true);
    page.on('request', hold);
    try {
      const rows = await page.$$eval('.bubble-row', (l) => l.length);
      await page.$eval('#messages', (pane) => { pane.scrollTop = 120; });
      await page.waitForFunction(() => document.getElementById('older').textContent.startsWith('Loading'));
      for (const scheme of ['light', 'dark']) {
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
        await page.screenshot({ path: join(shots, `long-history-before-${width}-${scheme}.png`) });
      }
      page.off('request', hold);
      for (const request of held) await request.continue().catch(() => {});
      await page.waitForFunction((n) => document.querySelectorAll('.bubble-row').length > n, {}, rows);
      await new Promise((r) => setTimeout(r, 300));
      for (const scheme of ['light', 'dark']) {
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
        await page.screenshot({ path: join(shots, `long-history-after-${width}-${scheme}.png`) });
      }
    } finally {
      page.off('request', hold);
      await page.setRequestInterception(false);
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
    }
  };
  await step('pages that arrive above or below leave the row in view where it is, and the page itself never scrolls, at both widths', async () => {
    const notes = [];
    for (const [width, viewport] of [['desktop', DESKTOP], ['phone', PHONE]]) {
      await page.setViewport(viewport);
      await openFresh(`#/chat/${encodeURIComponent(MIRA)}`);
      await page.waitForSelector('.bubble-row');
      if (shots) await shootOlderPage(width);
      const older = await pageArrivals('older');
      if (!older.length || older.some((m) => Math.abs(m) > 1)) throw new Error(`${width}: older pages moved the view by ${older.join(', ')} px`);
      notes.push(`${width} ${older.length} older`);
      // Around an old message, newer pages arrive below as the person scrolls down.
      const [hit] = (await api(`messages?query=lighthouse&chat_guid=${encodeURIComponent(MIRA)}`)).items;
      await openFresh(`#/chat/${encodeURIComponent(MIRA)}/${hit.id}`);
      await page.waitForSelector('.bubble-row.hit');
      const newer = await pageArrivals('newer');
      if (!newer.length || newer.some((m) => Math.abs(m) > 1)) throw new Error(`${width}: newer pages moved the view by ${newer.join(', ')} px`);
      notes.push(`${newer.length} newer`);
      // Hundreds of conversations, each row with its visually hidden words, and the keys to their end.
      const stretched = await page.evaluate(async () => {
        const { state } = await import('/app/state.js');
        const list = await import('/app/list.js');
        for (let i = 0; i < 400; i++)
          state.chats.set(`fixture-${i}`, { guid: `fixture-${i}`, chat_identifier: `+1555000${i}`, participants: [`+1555000${i}`],
            last_message_id: 1, last_message_date: '2020-01-01T00:00:00Z', last_message_text: 'old', unread_count: 1 });
        list.changedAll();
        list.drawChats();
        const box = document.getElementById('chats');
        box.scrollTop = box.scrollHeight;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return [document.scrollingElement.scrollHeight, window.innerHeight];
      });
      if (stretched[0] !== stretched[1]) throw new Error(`${width}: the page is ${stretched[0]} px high in a ${stretched[1]} px window`);
      const app = await page.$('#app');
      const bar = await (await page.$('.bar')).boundingBox();
      await page.mouse.move(bar.x + 40, bar.y + 10);
      await page.mouse.wheel({ deltaY: 2000 });
      if (width === 'desktop') {
        await page.focus('#chat-list .chat');
        await page.keyboard.press('End');
        await page.waitForFunction(async () => document.activeElement?.closest('.chat')?.dataset.guid ===
          (await import('/app/list.js')).sortedChats().at(-1).guid);
      }
      await new Promise((r) => setTimeout(r, 200));
      const scrolled = await page.evaluate(() => [window.scrollY, document.scrollingElement.scrollTop]);
      if (scrolled.some(Boolean) || !app) throw new Error(`${width}: the page scrolled to ${scrolled}`);
    }
    await page.setViewport(DESKTOP);
    await openFresh();
    await page.waitForSelector('.chat');
    return notes.join(', ');
  });
  await step('a reply shows the text of an original far above and leads to it; Back returns to the reply, at both widths', async () => {
    const [original] = (await api(`messages?query=lighthouse&chat_guid=${encodeURIComponent(MIRA)}`)).items;
    const reply = `About that key ${Date.now()}`;
    const id = receive(MIRA, reply, '--reply-to', original.guid);
    let quote = '';
    for (const viewport of [DESKTOP, PHONE]) {
      await page.setViewport(viewport);
      await openFresh(`#/chat/${encodeURIComponent(MIRA)}`);
      await page.waitForFunction((i) => document.querySelector(`.bubble-row[data-id="${i}"] .reply:not([disabled])`), {}, id);
      quote = await page.$eval(`.bubble-row[data-id="${id}"] .reply`, (b) => b.textContent);
      if (!quote.includes('Found the old lighthouse key')) throw new Error(`the quote reads ${quote}`);
      await page.click(`.bubble-row[data-id="${id}"] .reply`);
      await page.waitForSelector(`.bubble-row.hit[data-id="${original.id}"]`);
      if (!(await inView(`.bubble-row[data-id="${original.id}"]`))) throw new Error('the original is not in view');
      if (viewport === DESKTOP) await shoot('far-reply');
      await page.goBack();
      await page.waitForFunction((i) => document.querySelector(`.bubble-row[data-id="${i}"]`), {}, id);
      await page.waitForFunction(() => !document.querySelector('.bubble-row.hit'));
      if (!(await inView(`.bubble-row[data-id="${id}"]`))) throw new Error('Back does not show the reply');
    }
    await page.setViewport(DESKTOP);
    return `“${quote.slice(0, 40)}…” led ${original.id} away`;
  });
  await step('a search hit on a reaction opens the message it reacts to, highlighted, at both widths', async () => {
    const reactions = (await api('messages?query=Loved&limit=100')).items.filter((m) => m.associated_message_guid);
    if (!reactions.length) throw new Error('the demo home has no reaction that "Loved" finds');
    const reaction = reactions[0];
    const target = await api(`messages/${encodeURIComponent(reaction.associated_message_guid.replace(/^p:\d+\//, ''))}`);
    for (const viewport of [DESKTOP, PHONE]) {
      await page.setViewport(viewport);
      await openFresh('#/search/Loved');
      await page.waitForSelector(`#result-list .result[data-id="${reaction.id}"]`);
      await page.click(`#result-list .result[data-id="${reaction.id}"]`);
      await page.waitForSelector(`.bubble-row.hit[data-id="${target.id}"]`);
      if (!(await inView(`.bubble-row[data-id="${target.id}"]`))) throw new Error('the message reacted to is not in view');
    }
    await page.setViewport(DESKTOP);
    return `“${reaction.text}” opened ${target.id}`;
  });
  await step('bubbles, day separators, previews and search results are in date order, at both widths', async () => {
    // Messages files a message late now and then: a newer id under an older date, here a little before
    // the conversation's fifth newest message.
    const late = `filed late ${Date.now()}`;
    const newest = (await api(`chats/${encodeURIComponent(SAM)}/messages?limit=10`)).items.filter((m) => !m.associated_message_guid);
    const id = receive(SAM, late, '--date', String(Math.floor(Date.parse(newest.at(-5).date) / 1000) - 60));
    for (const viewport of [DESKTOP, PHONE]) {
      await page.setViewport(viewport);
      await openFresh(`#/chat/${encodeURIComponent(SAM)}`);
      await page.waitForSelector(`.bubble-row[data-id="${id}"]`);
      const shownOrder = await page.evaluate(() => {
        const rows = [...document.querySelectorAll('#message-list > li')];
        const dates = rows.filter((r) => r.matches('.bubble-row')).map((r) => Date.parse(r.querySelector('.status time').getAttribute('datetime')));
        const days = rows.filter((r) => r.matches('.day')).map((r) => r.textContent);
        return { sorted: dates.every((d, i) => i === 0 || dates[i - 1] <= d), days, last: rows.filter((r) => r.matches('.bubble-row')).at(-1).dataset.id };
      });
      if (!shownOrder.sorted) throw new Error('the bubbles are not in date order');
      if (new Set(shownOrder.days).size !== shownOrder.days.length) throw new Error(`a day comes twice: ${shownOrder.days.join(' / ')}`);
      if (shownOrder.last === id) throw new Error('the late message is drawn as the newest');
      const preview = await page.$eval(`.chat[data-guid="${SAM}"] .last`, (n) => n.textContent);
      if (preview.includes(late)) throw new Error('the late message became the preview');
    }
    await page.setViewport(DESKTOP);
    await openFresh(`#/search/${encodeURIComponent('Who\'s driving')}`);
    await page.waitForSelector('#result-list .result');
    const times = await page.$$eval('#result-list .result time', (l) => l.map((t) => Date.parse(t.getAttribute('datetime'))));
    if (times.length < 2 || times.some((t, i) => i > 0 && times[i - 1] < t)) throw new Error('the search results are not newest first by date');
    await openFresh();
    await page.waitForSelector('.chat');
    return `${times.length} results newest first`;
  });
  await step('an old search hit opens the page around it, highlighted', async () => {
    await page.type('#search-input', 'lighthouse');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#result-list .result');
    await page.click('#result-list .result');
    await page.waitForSelector('.bubble-row.hit');
    const hit = await page.$eval('.bubble-row.hit', (row) => {
      const box = document.getElementById('messages').getBoundingClientRect(), r = row.getBoundingClientRect();
      return { text: row.textContent, inView: r.top >= box.top && r.bottom <= box.bottom, rows: document.querySelectorAll('.bubble-row').length };
    });
    if (!hit.text.includes('lighthouse') || !hit.inView) throw new Error(JSON.stringify(hit));
    const marked = await page.$$eval('.bubble-row.hit mark', (l) => l.map((m) => m.textContent.toLowerCase()));
    if (marked.join() !== 'lighthouse') throw new Error(`the hit marks ${JSON.stringify(marked)}`);
    await shoot('search-hit');
    // Newer pages follow on scroll, up to the newest message.
    await page.$eval('#messages', (b) => { b.scrollTop = b.scrollHeight; });
    await page.waitForFunction((n) => document.querySelectorAll('.bubble-row').length > n, {}, hit.rows);
    // The search within the conversation marks what it found and has a way back to the conversation.
    const within = await openGuid();
    await page.type('#thread-search-input', 'LIGHTHOUSE');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#result-list .result mark');
    if (!(await page.$eval('#results-back', (b) => b.getBoundingClientRect().width > 0))) throw new Error('no way back from the search at this width');
    await page.click('#results-back');
    await page.waitForFunction((g) => !document.getElementById('thread').hidden && decodeURIComponent(location.hash).startsWith(`#/chat/${g}`), {}, within);
    return `${hit.rows} rows around it`;
  });
  await step('drafts stay with their conversation and across a reload; an unreadable one is dropped', async () => {
    await page.evaluate((g) => localStorage.setItem(`quorvel.draft.${g}`, '<img src=x onerror="window.hacked=1">'), FAMILY);
    await openByGuid(SAM);
    await page.type('#send-text', 'for Sam');
    const photo = join(root, 'draft-photo.jpg');
    copyFileSync(findPicture(join(demoHome, 'Library/Messages/Attachments')), photo);
    await (await page.$('#send-file')).uploadFile(photo);
    await page.waitForSelector('#send-file-name:not([hidden]) canvas.thumb');
    await openByGuid(MIRA);
    const carried = await page.evaluate(() => [document.getElementById('send-text').value, document.getElementById('send-file-name').hidden]);
    if (carried[0] !== '' || !carried[1]) throw new Error(`the other conversation shows ${JSON.stringify(carried)}`);
    await page.type('#send-text', 'for Mira');
    await page.reload();
    await page.waitForFunction(() => document.getElementById('send-text').value === 'for Mira');
    await openByGuid(SAM);
    await page.waitForFunction(() => document.getElementById('send-text').value === 'for Sam' && document.getElementById('send-file-name').textContent.includes('draft-photo.jpg'));
    // The remove button takes the file away again.
    await page.click('#send-file-name .remove');
    await page.waitForSelector('#send-file-name', { hidden: true });
    await openByGuid(FAMILY);
    const dropped = await page.evaluate((g) => [document.getElementById('send-text').value, localStorage.getItem(`quorvel.draft.${g}`), window.hacked]);
    if (dropped[0] !== '' || dropped[1] !== null || dropped[2]) throw new Error(`the unreadable draft: ${JSON.stringify(dropped)}`);
    for (const g of [SAM, MIRA]) await page.evaluate((k) => localStorage.removeItem(`quorvel.draft.${k}`), g);
  });
  await step('a message sent through the Messages simulator appears', async () => {
    await openByGuid(PHOTOS);
    const text = `hello from the browser ${Date.now()}`;
    await page.type('#send-text', text);
    // What the conversation shows from the moment it is sent.
    await page.evaluate((t) => {
      window.sendingSeen = [];
      new MutationObserver(() => {
        for (const row of document.querySelectorAll('.bubble-row.mine')) if (row.querySelector('.text')?.textContent === t)
          window.sendingSeen.push(row.classList.contains('sending') ? row.querySelector('.status').textContent : 'sent');
      }).observe(document.getElementById('message-list'), { childList: true, subtree: true, characterData: true });
    }, text);
    await page.click('#send-button');
    const atOnce = await page.evaluate(() => window.sendingSeen[0]);
    // The next one, typed while this one is on its way, is kept when this one is done.
    await page.type('#send-text', 'a draft');
    await page.waitForFunction((t) => [...document.querySelectorAll('.mine:not(.sending) .text')].some((n) => n.textContent === t), { timeout: 15000 }, text);
    if (atOnce !== 'Sending…') throw new Error(`at once the bubble read ${JSON.stringify(atOnce)}`);
    await page.waitForFunction((t) => [...document.querySelectorAll('.chat .last')].some((n) => n.textContent.includes(t)), {}, text);
    await page.waitForSelector('#send-button:not([disabled])');
    const draft = await page.$eval('#send-text', (e) => e.value);
    if (draft !== 'a draft') throw new Error(`the send box holds ${JSON.stringify(draft)}`);
    await page.$eval('#send-text', (e) => { e.value = ''; e.dispatchEvent(new Event('input')); });
  });
  // How many bubbles of the open conversation show exactly this text.
  const shown = (text, mine) => page.$$eval(`.bubble-row${mine ? '.mine' : ':not(.mine)'} .text`, (l, t) => l.filter((n) => n.textContent === t).length, text);
  const appears = (text, mine = false, timeout = WAIT) => page.waitForFunction((t, m) =>
    [...document.querySelectorAll(`.bubble-row${m ? '.mine' : ':not(.mine)'} .text`)].some((n) => n.textContent === t), { timeout }, text, mine);
  await step('a picture chosen in the send box is uploaded, sent and shown', async () => {
    const photo = join(root, 'e2e-photo.jpg');
    copyFileSync(findPicture(join(demoHome, 'Library/Messages/Attachments')), photo);
    const caption = `a picture ${Date.now()}`;
    const before = await page.$$eval('.mine img.picture', (l) => l.length);
    await (await page.$('#send-file')).uploadFile(photo);
    await page.waitForFunction(() => document.getElementById('send-file-name').textContent.startsWith('Attached: e2e-photo.jpg'));
    await page.type('#send-text', caption);
    await page.click('#send-button');
    await appears(caption, true, 15000);
    // The agent keeps an upload under a name of its own, so the picture is the new one, whatever its name.
    await page.waitForFunction((n) => [...document.querySelectorAll('.mine img.picture')].slice(n).some((i) => i.complete && i.naturalWidth > 0), { timeout: 15000 }, before);
    await page.waitForFunction(() => !document.querySelector('.bubble-row.sending'), { timeout: 15000 });
    const left = await page.evaluate(() => [document.getElementById('send-file').files.length, document.getElementById('send-file-name').textContent,
      document.getElementById('send-message').textContent, document.getElementById('send-text').value]);
    if (left.some(Boolean)) throw new Error(`the send box still holds ${JSON.stringify(left)}`);
    const size = await page.$$eval('.mine img.picture', (l) => `${l.at(-1).naturalWidth}×${l.at(-1).naturalHeight}`);
    // The list names what the last message holds, as it arrives and after a reload.
    const previewOf = () => page.$eval(chatRow(PHOTOS), (b) => b.querySelector('.last').textContent);
    await page.waitForFunction((row) => document.querySelector(`${row} .last`)?.textContent === 'You: Photo', {}, chatRow(PHOTOS))
      .catch(async () => { throw new Error(`the preview reads ${await previewOf()}`); });
    await page.reload();
    await page.waitForFunction((row) => document.querySelector(`${row} .last`)?.textContent === 'You: Photo', {}, chatRow(PHOTOS))
      .catch(async () => { throw new Error(`after a reload the preview reads ${await previewOf()}`); });
    return `${statSync(photo).size} bytes, drawn ${size}`;
  });
  await step('a message committed to the database appears in the open conversation', async () => {
    const text = `arrived ${Date.now()}`;
    const id = receive(await openGuid(), text);
    await appears(text);
    if (await page.$('.chat[aria-current="true"] .unread')) throw new Error('the open conversation shows an unread count');
    // Under "Today" the bubble gives its time alone; the list gives the time of today's message.
    const when = await page.evaluate((i) => [[...document.querySelectorAll('#message-list > .day')].at(-1)?.textContent,
      document.querySelector(`.bubble-row[data-id="${i}"] .status time`).textContent, document.querySelector('.chat[aria-current="true"] time').textContent], id);
    const time = new Intl.DateTimeFormat(undefined, { timeStyle: 'short' }).format(new Date());
    if (when[0] !== 'Today' || when[1] !== time || when[2] !== time) throw new Error(`the times read ${JSON.stringify(when)}, not Today and ${time}`);
    return `message ${id}, “${when.join('”, “')}”`;
  });
  await step('a message elsewhere moves its conversation up, unread, notified, with the focus left in the composer', async () => {
    const open = await openGuid();
    const [guid, unread] = await page.$$eval('.chat', (l, g) => {
      const last = l.filter((b) => b.dataset.guid !== g).pop();
      return [last.dataset.guid, parseInt(last.querySelector('.unread')?.textContent || '0', 10)];
    }, open);
    const name = await page.$eval(chatRow(guid), (b) => b.querySelector('.name').textContent);
    await page.focus('#send-text');
    await page.type('#send-text', 'half typed');
    const text = `meanwhile elsewhere <b>${Date.now()}</b>`;
    receive(guid, text);
    // Pinned conversations stay above it.
    await page.waitForFunction((g, n) => {
      const first = [...document.querySelectorAll('.chat')].find((b) => !b.querySelector('.pin'));
      return first?.dataset.guid === g && first.querySelector('.unread')?.textContent === `${n} unread`;
    }, {}, guid, unread + 1).catch(async (e) => { throw new Error(`${e.message}: ${guid} ${await page.$$eval('.chat', (l) => l.map((b) => b.textContent).join(' / '))}`); });
    if (await openGuid() !== open) throw new Error('the open conversation changed');
    const focus = await page.evaluate(() => [document.activeElement?.id, document.getElementById('send-text').value]);
    if (focus.join() !== 'send-text,half typed') throw new Error(`focus ${JSON.stringify(focus)}`);
    const notes = await page.evaluate(() => window.shownNotifications);
    if (!notes.some((n) => n.title === name && n.body === text)) throw new Error(`notifications ${JSON.stringify(notes)} for ${name}`);
    await page.$eval('#send-text', (e) => { e.value = ''; e.dispatchEvent(new Event('input')); });
    return `${unread} → ${unread + 1} unread, notified as ${name}`;
  });
  await step('while the agent is down a banner says so; a message committed meanwhile arrives once, the banner gone', async () => {
    const open = await openGuid();
    const bubbles = await page.$$eval('.bubble-row', (l) => l.length);
    await stopAgent();
    await page.waitForSelector('#banner:not([hidden])');
    await shoot('offline');
    const away = `while the agent was down ${Date.now()}`;
    receive(open, away);
    const down = Date.now();
    await startAgent();
    await appears(away, false, 20000);
    const back = Date.now() - down;
    await page.waitForSelector('#banner', { hidden: true });
    // One more through the live stream: once it is shown, everything the catch-up sent before it is too.
    const live = `after the reconnect ${Date.now()}`;
    receive(open, live);
    await appears(live);
    const counts = [await shown(away), await shown(live), await page.$$eval('.bubble-row', (l) => l.length) - bubbles];
    if (counts.join() !== '1,1,2') throw new Error(`shown ${counts[0]} and ${counts[1]} times, ${counts[2]} bubbles more`);
    const ids = await page.$$eval('.bubble-row', (l) => l.map((r) => r.dataset.id));
    if (new Set(ids).size !== ids.length) throw new Error('a message is shown twice');
    return `back in ${back} ms`;
  });
  await step('a send that Messages refuses is marked not sent, keeps its text, says why, and goes when tried again', async () => {
    const simulate = (...a) => execFileSync(simulator, a, { env: { ...agentEnv, HOME: demoHome } });
    const text = `refused ${Date.now()}`;
    simulate('set', 'failure', '-1700', 'The buddy could not be reached.');
    try {
      await page.type('#send-text', text);
      await page.click('#send-button');
      await page.waitForFunction(() => document.getElementById('send-message').textContent.includes('could not be reached'));
      const failed = await page.$$eval('.bubble-row.sending.failed', (l, t) => l.filter((r) => r.querySelector('.text')?.textContent === t)
        .map((r) => r.querySelector('.status').textContent), text);
      if (failed.length !== 1 || !failed[0].startsWith('Not sent')) throw new Error(`the failed bubble reads ${JSON.stringify(failed)}`);
      const kept = await page.$eval('#send-text', (e) => e.value);
      if (kept !== text) throw new Error(`the send box holds ${JSON.stringify(kept)}`);
      if (await page.$$eval('.bubble-row.mine:not(.sending) .text', (l, t) => l.some((n) => n.textContent === t), text)) throw new Error('the refused message is shown as sent');
    } finally {
      simulate('set', 'failure', 'none');
    }
    await page.$$eval('.bubble-row.sending.failed button', (l) => l.find((b) => b.textContent === 'Try again').click());
    await page.waitForFunction((t) => !document.querySelector('.bubble-row.sending') &&
      [...document.querySelectorAll('.bubble-row.mine .text')].filter((n) => n.textContent === t).length === 1, { timeout: 15000 }, text);
    const left = await page.$eval('#send-text', (e) => e.value);
    if (left) throw new Error(`after the retry the send box holds ${JSON.stringify(left)}`);
  });
  await step('at phone width one pane at a time, with Back and Forward', async () => {
    await page.setViewport(PHONE);
    await page.goto(`${base}/app/`);
    await page.waitForSelector('.chat');
    const bar = await page.$eval('.bar', (b) => b.getBoundingClientRect().height);
    if (bar > 60) throw new Error(`the header is ${bar} px high`);
    await openByGuid(SAM);
    const visible = (id) => page.$eval(`#${id}`, (n) => n.getBoundingClientRect().width > 0 && getComputedStyle(n).display !== 'none');
    if (await visible('chats')) throw new Error('the list is shown beside the conversation');
    await page.goBack();
    await page.waitForFunction(() => !document.getElementById('app').classList.contains('open'));
    if (!(await visible('chats'))) throw new Error('Back does not show the list');
    await page.goForward();
    await page.waitForFunction(() => document.getElementById('app').classList.contains('open') && !document.getElementById('thread').hidden);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('app').classList.contains('open'));
    await page.setViewport(DESKTOP);
    return `a ${bar} px header`;
  });
  await step('text with markup stays text', async () => {
    const bad = '<img src=x onerror="window.hacked=1"><b>bold</b> \u202Eevil https://example.invalid/a javascript:alert(1)';
    const shown = await page.evaluate(async (bad) => {
      const render = await import('/app/render.js');
      const node = render.el('span', {}, render.linkedText(bad));
      document.body.append(node);
      const links = [...node.querySelectorAll('a')].map((a) => `${a.href}|${a.target}|${a.rel}`);
      const result = { text: node.textContent, images: node.querySelectorAll('img').length, links };
      node.remove();
      return result;
    }, bad);
    if (shown.text !== bad || shown.images !== 0) throw new Error('markup was interpreted');
    if (shown.links.length !== 1 || shown.links[0] !== 'https://example.invalid/a|_blank|noopener noreferrer') throw new Error(`links: ${shown.links}`);
  });
  await step('a replayed or late message replaces a preview only when it is newer, by date then id', async () => {
    const wrong = await page.evaluate(async () => {
      const { isNewer } = await import('/app/list.js');
      const chat = { last_message_id: 10, last_message_date: '2026-01-02T10:00:00Z' };
      const cases = [
        [{ id: 12, date: '2026-01-01T10:00:00Z' }, false], // replayed from the stream, dated earlier
        [{ id: 12, date: '2026-01-02T10:00:00Z' }, true],
        [{ id: 9, date: '2026-01-02T10:00:00Z' }, false],
        [{ id: 9, date: '2026-01-03T10:00:00Z' }, true],
      ];
      const fresh = isNewer({ id: 1, date: '2026-01-01T00:00:00Z' }, {});
      return [...cases.filter(([m, want]) => isNewer(m, chat) !== want).map(([m]) => m.id), ...(fresh ? [] : ['empty'])];
    });
    if (wrong.length) throw new Error(`wrong for ${wrong}`);
  });
  await step('the page shows grey rows while it waits, every control shows its focus, and a number has no initial', async () => {
    // A slow link: the conversations and a conversation's messages come late.
    await page.setRequestInterception(true);
    const slow = (request) => {
      if (/\/api\/v1\/chats(\?|\/[^/]+\/messages)/.test(request.url())) setTimeout(() => request.continue().catch(() => {}), 1500);
      else request.continue().catch(() => {});
    };
    page.on('request', slow);
    try {
      await openFresh(`#/chat/${encodeURIComponent(MIRA)}`);
      await page.waitForSelector('#chat-list .skeleton');
      await page.waitForSelector('#message-list .skeleton');
      await page.waitForSelector('.bubble-row', { timeout: 20000 });
      if (await page.$('.skeleton')) throw new Error('grey rows stay after the rows came');
    } finally {
      page.off('request', slow);
      await page.setRequestInterception(false);
    }
    // The attach button, reached with the keys, and a row of the list show their rings whole.
    await page.focus('#send-text');
    await page.keyboard.down('Shift');
    await page.keyboard.press('Tab');
    await page.keyboard.up('Shift');
    const attach = await page.evaluate(() => [document.activeElement.id, getComputedStyle(document.querySelector('.attach')).outlineStyle]);
    if (attach.join() !== 'send-file,solid') throw new Error(`the attach button's focus: ${attach}`);
    await page.focus(`${chatRow(MIRA)}`);
    await page.keyboard.press('ArrowDown');
    const ring = await page.evaluate(() => {
      const row = document.activeElement, style = getComputedStyle(row);
      return [row.matches('.chat'), style.outlineStyle, parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth) <= 0];
    });
    if (ring.join() !== 'true,solid,true') throw new Error(`a row's ring: ${ring}`);
    const initials = await page.evaluate(async () => {
      const { avatar } = await import('/app/render.js');
      return [avatar('+1 555 0100'), avatar('\u202a+44 20 7946 0958\u202c'), avatar('Ada Lindqvist')].map((a) => a.querySelector('.person') ? 'outline' : a.textContent);
    });
    if (initials.join() !== 'outline,outline,A') throw new Error(`initials ${initials}`);
  });
  await step('a link preview does not repeat its address, and files are cards, several at once', async () => {
    const [link] = (await api('messages?query=trails.example.com')).items;
    await openFresh(`#/chat/${encodeURIComponent(link.chat_guid)}/${link.id}`);
    await page.waitForSelector(`.bubble-row[data-id="${link.id}"] .preview`);
    if (await page.$(`.bubble-row[data-id="${link.id}"] .text`)) throw new Error('the link preview repeats its address');
    await openByGuid(PHOTOS);
    const notes = join(root, 'trip-notes.txt');
    writeFileSync(notes, 'Bring the map.\n');
    const photo = join(root, 'second-photo.jpg');
    copyFileSync(findPicture(join(demoHome, 'Library/Messages/Attachments')), photo);
    const cards = await page.$$eval('.file-card', (l) => l.length);
    const pictures = await page.$$eval('.mine img.picture', (l) => l.length);
    await (await page.$('#send-file')).uploadFile(photo, notes);
    await page.waitForFunction(() => document.querySelectorAll('#send-file-name .chosen').length === 2);
    await page.click('#send-button');
    await page.waitForFunction((c, p) => document.querySelectorAll('.bubble-row:not(.sending) .file-card').length > c &&
      document.querySelectorAll('.mine img.picture').length > p && !document.querySelector('.bubble-row.sending'), { timeout: 20000 }, cards, pictures);
    return `${await page.$$eval('.bubble-row:not(.sending) .file-card .file-name', (l) => l.at(-1).textContent)}`;
  });
  await step('a burst of 1,000 messages is drawn a frame at a time, with one read mark, at both widths', async () => {
    const notes = [];
    for (const [width, viewport, guid] of [['desktop', DESKTOP, SAM], ['phone', PHONE, FAMILY]]) {
      await page.setViewport(viewport);
      await openFresh(`#/chat/${encodeURIComponent(guid)}`);
      await page.waitForSelector('.bubble-row');
      await new Promise((r) => setTimeout(r, 500));
      const marks = [];
      const onRequest = (r) => { if (r.url().endsWith('/api/v1/read-marks') && r.method() === 'POST') marks.push(...JSON.parse(r.postData()).items); };
      page.on('request', onRequest);
      const text = `burst ${width} ${Date.now()}`;
      let ids = [];
      const time = await mainThreadTime(page, async () => {
        ids = receive(guid, text, '--count', '1000').split('\n').map(Number);
        await page.waitForFunction((t) => [...document.querySelectorAll('.bubble-row .text')].some((n) => n.textContent === t),
          { polling: 100, timeout: 60000 }, `${text} 1000`);
      }, { settle: 1500 });
      page.off('request', onRequest);
      // The newest of them, one after another, each once.
      const numbers = await page.$$eval('.bubble-row .text', (l, t) => l.map((n) => n.textContent).filter((x) => x.startsWith(`${t} `))
        .map((x) => Number(x.slice(t.length + 1))), text);
      if (numbers.at(-1) !== 1000 || numbers.some((n, i) => i > 0 && n !== numbers[i - 1] + 1)) throw new Error(`${width}: shown ${numbers.slice(0, 5)}…${numbers.slice(-5)}`);
      const mine = marks.filter((m) => m.chat_guid === guid);
      if (!mine.length || mine.length > 3 || mine.at(-1).read_to_id !== ids.at(-1)) throw new Error(`${width}: read marks ${JSON.stringify(mine)}`);
      notes.push(`${width}: ${describeTime(time)}, ${numbers.length} drawn, ${mine.length} read mark${mine.length > 1 ? 's' : ''}`);
    }
    await page.setViewport(DESKTOP);
    return notes.join('; ');
  });
  await step('a history put back from an older copy is reloaded: what it lost goes, what it brought comes', async () => {
    const db = join(demoHome, 'Library/Messages/chat.db');
    const copy = join(root, 'older-copy');
    const files = ['', '-wal', '-shm'];
    await openFresh(`#/chat/${encodeURIComponent(MIRA)}`);
    await page.waitForSelector('.bubble-row');
    await stopAgent();
    mkdirSync(copy);
    for (const f of files) if (existsSync(db + f)) copyFileSync(db + f, join(copy, `chat.db${f}`));
    await startAgent();
    await page.waitForSelector('#banner', { hidden: true, timeout: 20000 });
    const gone = [`GONE-1 ${Date.now()}`, `GONE-2 ${Date.now()}`];
    for (const text of gone) receive(MIRA, text);
    await appears(gone[1]);
    // The Mac's history is put back from the copy, and a message arrives in it under the ids it lost.
    await stopAgent();
    for (const f of files) rmSync(db + f, { force: true });
    for (const f of files) if (existsSync(join(copy, `chat.db${f}`))) copyFileSync(join(copy, `chat.db${f}`), db + f);
    const brought = `NEW-1 ${Date.now()}`;
    receive(MIRA, brought);
    await startAgent();
    await appears(brought, false, 30000);
    await page.waitForFunction((g) => ![...document.querySelectorAll('.bubble-row .text')].some((n) => g.includes(n.textContent)), { timeout: 10000 }, gone)
      .catch(() => { throw new Error('what the restore removed is still shown'); });
    const preview = await page.$eval(chatRow(MIRA), (b) => b.querySelector('.last').textContent);
    if (!preview.includes(brought)) throw new Error(`the list reads ${preview}`);
  });
  await step('forgetting the token returns to pairing', async () => {
    await page.click('#menu-button');
    await page.click('#forget');
    await page.waitForSelector('#pairing:not([hidden])');
    if (await page.evaluate(() => localStorage.getItem('quorvel.token'))) throw new Error('the token is still stored');
  });
  if (pageErrors.length) throw new Error(`errors in the page: ${pageErrors.join('; ')}`);
} catch (error) {
  failed = true;
  if (!results.some((r) => r.startsWith('FAIL'))) results.push(`FAIL ${error.message}`);
  results.push(`the agent's log:\n${agentLog.split('\n').slice(-30).join('\n')}`);
} finally {
  await browser?.close().catch(() => {});
  await stopAgent().catch(() => {});
  rmSync(root, { recursive: true, force: true });
}
for (const line of results) console.log(`[web-e2e] ${line}`);
process.exit(failed ? 1 : 0);
