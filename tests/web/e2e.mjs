// End to end: the real agent on the demo home, driven through its web client in Chromium.
//   node tests/web/e2e.mjs BUILD_DIR [--screenshots DIR]
// Skips (exit 0 with a message) when Chromium is not installed.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync, existsSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import net from 'node:net';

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
const token = 'web-e2e-token';
const freePort = () => new Promise((ok) => { const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => ok(p)); }); });
const port = await freePort();
const root = mkdtempSync(join(tmpdir(), 'quorvel-web-'));
const support = join(root, 'support');
mkdirSync(support); mkdirSync(join(root, 'home'));
writeFileSync(join(support, 'config.json'), JSON.stringify({ port, token, serverId: 'ID', bindAllInterfaces: false,
  advertiseBonjour: false, pollIntervalMs: 500, launchAtLogin: false, keptPreviousInstall: false, useSnapshot: false,
  allowSending: true, sendLimitPerWindow: 1000, sendWindowHours: 12, sendBurstPerMinute: 20 }));
const agent = spawn(join(build, 'quorvel-agent'), ['--demo', '--messages-sim', join(build, 'messages-sim')], {
  env: { ...process.env, HOME: join(root, 'home'), QUORVEL_SUPPORT_DIR: support, AVAHI_COMPAT_NOWARN: '1', VIPS_WARNING: '0' },
  stdio: ['ignore', 'ignore', 'pipe'] });
let agentLog = '';
agent.stderr.on('data', (d) => { agentLog += d; });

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
  const deadline = Date.now() + WAIT;
  while (!agentLog.includes('Listening on port')) {
    if (Date.now() > deadline) throw new Error(`the agent did not start: ${agentLog}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--ignore-certificate-errors', `--user-data-dir=${join(root, 'chromium')}`,
    '--window-size=1100,760'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: chromium, args, acceptInsecureCerts: true, protocolTimeout: 30000 });
  const page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 760 });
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
  const pairing = 'quorlink://' + Buffer.from(JSON.stringify({ host: '127.0.0.1', port, token, name: 'Demo Mac' })).toString('base64url');
  if (shots) {
    await page.$eval('#pairing-input', (e) => { e.value = ''; });
    await page.type('#pairing-input', pairing);
    await page.$eval('#pairing-message', (e) => { e.textContent = ''; });
    await page.screenshot({ path: join(shots, 'pairing.png') });
  }
  await step('pairing draws the conversation list', async () => {
    await page.$eval('#pairing-input', (e) => { e.value = ''; });
    await page.type('#pairing-input', pairing);
    await page.click('#pairing-form button');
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
  if (shots) await page.screenshot({ path: join(shots, 'conversations.png') });

  await step('a conversation shows its picture', async () => {
    const chat = await page.$$eval('.chat', (l) => l.findIndex((b) => b.textContent.includes('Photos from the weekend')));
    if (chat < 0) throw new Error('no conversation with the demo photos');
    await (await page.$$('.chat'))[chat].click();
    await page.waitForSelector('.bubble-row');
    await page.waitForFunction(() => [...document.querySelectorAll('img.picture')].some((i) => i.complete && i.naturalWidth > 0));
    return `${await page.$$eval('.bubble-row', (l) => l.length)} bubbles`;
  });
  if (shots) {
    await page.$eval('img.picture', (i) => i.scrollIntoView({ block: 'center' }));
    await page.screenshot({ path: join(shots, 'conversation.png') });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
    await page.setViewport({ width: 390, height: 760 });
    await page.screenshot({ path: join(shots, 'conversation-phone-dark.png') });
    await page.setViewport({ width: 1100, height: 760 });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  }
  await step('search across all conversations', async () => {
    await page.type('#search-input', 'weekend');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.result');
    const count = await page.$$eval('.result', (l) => l.length);
    await page.click('.result');
    await page.waitForSelector('#thread:not([hidden]) .bubble-row');
    return `${count} found`;
  });
  await step('a message sent through the Messages simulator appears', async () => {
    const text = `hello from the browser ${Date.now()}`;
    await page.type('#send-text', text);
    await page.click('#send-button');
    await page.waitForFunction((t) => [...document.querySelectorAll('.mine .text')].some((n) => n.textContent === t), { timeout: 15000 }, text);
    await page.waitForFunction((t) => [...document.querySelectorAll('.chat .last')].some((n) => n.textContent.includes(t)), {}, text);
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
  await step('forgetting the token returns to pairing', async () => {
    await page.click('#forget');
    await page.waitForSelector('#pairing:not([hidden])');
    if (await page.evaluate(() => localStorage.getItem('quorvel.token'))) throw new Error('the token is still stored');
  });
  if (pageErrors.length) throw new Error(`errors in the page: ${pageErrors.join('; ')}`);
} catch (error) {
  failed = true;
  if (!results.some((r) => r.startsWith('FAIL'))) results.push(`FAIL ${error.message}`);
} finally {
  await browser?.close().catch(() => {});
  agent.kill('SIGTERM');
  rmSync(root, { recursive: true, force: true });
}
for (const line of results) console.log(`[web-e2e] ${line}`);
process.exit(failed ? 1 : 0);
