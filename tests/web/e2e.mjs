// End to end: the real agent on the demo home, driven through its web client in Chromium.
//   node tests/web/e2e.mjs BUILD_DIR [--screenshots DIR]
// Skips (exit 0 with a message) when Chromium is not installed.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync, existsSync, mkdirSync, copyFileSync, statSync, readdirSync } from 'node:fs';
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
const simulator = join(build, 'messages-sim');
const agentEnv = { ...process.env, HOME: join(root, 'home'), QUORVEL_SUPPORT_DIR: support, AVAHI_COMPAT_NOWARN: '1', VIPS_WARNING: '0' };
// The agent, started again on the same port and support folder (and so the same demo home) to drop the
// clients' connections for real.
let agent;
let agentLog = '';
async function startAgent() {
  const log = { text: '' };
  agent = spawn(join(build, 'quorvel-agent'), ['--demo', '--messages-sim', simulator], { env: agentEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  agent.stderr.on('data', (d) => { log.text += d; agentLog += d; });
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
const receive = (chatGuid, text) =>
  execFileSync(simulator, ['receive', chatGuid, text], { env: { ...agentEnv, HOME: demoHome }, encoding: 'utf8' }).trim();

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
    // The next one, typed while this one is on its way, is kept when this one is done.
    await page.type('#send-text', 'a draft');
    await page.waitForFunction((t) => [...document.querySelectorAll('.mine .text')].some((n) => n.textContent === t), { timeout: 15000 }, text);
    await page.waitForFunction((t) => [...document.querySelectorAll('.chat .last')].some((n) => n.textContent.includes(t)), {}, text);
    await page.waitForSelector('#send-button:not([disabled])');
    const draft = await page.$eval('#send-text', (e) => e.value);
    if (draft !== 'a draft') throw new Error(`the send box holds ${JSON.stringify(draft)}`);
    await page.$eval('#send-text', (e) => { e.value = ''; });
  });
  const openGuid = () => page.evaluate(() => decodeURIComponent(location.hash.replace(/^#\/chat\//, '')));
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
    await page.waitForFunction(() => document.getElementById('send-file-name').textContent === 'Attached: e2e-photo.jpg');
    await page.type('#send-text', caption);
    await page.click('#send-button');
    await appears(caption, true, 15000);
    // The agent keeps an upload under a name of its own, so the picture is the new one, whatever its name.
    await page.waitForFunction((n) => [...document.querySelectorAll('.mine img.picture')].slice(n).some((i) => i.complete && i.naturalWidth > 0), { timeout: 15000 }, before);
    await page.waitForSelector('#send-button:not([disabled])', { timeout: 15000 });
    const left = await page.evaluate(() => [document.getElementById('send-file').files.length, document.getElementById('send-file-name').textContent, document.getElementById('send-message').textContent]);
    if (left.some(Boolean)) throw new Error(`the send box still holds ${JSON.stringify(left)}`);
    const size = await page.$$eval('.mine img.picture', (l) => `${l.at(-1).naturalWidth}×${l.at(-1).naturalHeight}`);
    return `${statSync(photo).size} bytes, drawn ${size}`;
  });
  await step('a message committed to the database appears in the open conversation', async () => {
    const text = `arrived ${Date.now()}`;
    const id = receive(await openGuid(), text);
    await appears(text);
    if (await page.$('.chat[aria-current="true"] .unread')) throw new Error('the open conversation shows an unread count');
    return `message ${id}`;
  });
  await step('a message to a conversation not open moves it to the top, unread', async () => {
    const open = await openGuid();
    const [guid, unread] = await page.$$eval('.chat', (l, g) => {
      const last = l.filter((b) => b.dataset.guid !== g).pop();
      return [last.dataset.guid, Number(last.querySelector('.unread')?.textContent || 0)];
    }, open);
    receive(guid, `meanwhile elsewhere ${Date.now()}`);
    // Pinned conversations stay above it.
    await page.waitForFunction((g, n) => {
      const first = [...document.querySelectorAll('.chat')].find((b) => !b.querySelector('.pin'));
      return first?.dataset.guid === g && first.querySelector('.unread')?.textContent === String(n);
    }, {}, guid, unread + 1);
    if (await openGuid() !== open) throw new Error('the open conversation changed');
    return `${unread} → ${unread + 1} unread`;
  });
  await step('a message committed while the agent is down arrives once, after the client reconnects', async () => {
    const open = await openGuid();
    const bubbles = await page.$$eval('.bubble-row', (l) => l.length);
    await stopAgent();
    await page.waitForFunction(() => document.getElementById('live').textContent === 'Reconnecting…');
    const away = `while the agent was down ${Date.now()}`;
    receive(open, away);
    const down = Date.now();
    await startAgent();
    await appears(away, false, 20000);
    const back = Date.now() - down;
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
  await step('a send that Messages refuses keeps its text and says why', async () => {
    const simulate = (...a) => execFileSync(simulator, a, { env: { ...agentEnv, HOME: demoHome } });
    simulate('set', 'failure', '-1700', 'The buddy could not be reached.');
    try {
      await page.type('#send-text', 'refused');
      await page.click('#send-button');
      await page.waitForFunction(() => document.getElementById('send-message').textContent.includes('could not be reached'));
      const kept = await page.$eval('#send-text', (e) => e.value);
      if (kept !== 'refused') throw new Error(`the send box holds ${JSON.stringify(kept)}`);
      if (await shown('refused', true)) throw new Error('the refused message is shown');
    } finally {
      simulate('set', 'failure', 'none');
      await page.$eval('#send-text', (e) => { e.value = ''; });
    }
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
  results.push(`the agent's log:\n${agentLog.split('\n').slice(-30).join('\n')}`);
} finally {
  await browser?.close().catch(() => {});
  await stopAgent().catch(() => {});
  rmSync(root, { recursive: true, force: true });
}
for (const line of results) console.log(`[web-e2e] ${line}`);
process.exit(failed ? 1 : 0);
