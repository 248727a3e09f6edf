// The web client in Chromium against what goes wrong: a sender's HTML page and SVG picture, opened in a new
// tab, run no script in the agent's origin and reach no token; and the client's own pictures and stream
// carry no token in their addresses.
//   node tests/web/safety.mjs BUILD_DIR
// Exits 77 (skipped) when Chromium or puppeteer-core is not installed.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync, existsSync, mkdirSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import https from 'node:https';
import net from 'node:net';

const say = (text) => console.log(`[web-safety] ${text}`);
const build = resolve(process.argv[2] || 'build');
const chromium = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find(existsSync);
if (!chromium) { say('skipped: Chromium is not installed (scripts/setup installs it)'); process.exit(77); }
let puppeteer;
try { puppeteer = (await import('puppeteer-core')).default; } catch {
  say('skipped: puppeteer-core is not installed (npm ci in tests/web)'); process.exit(77);
}

const token = 'web-safety-token';
const freePort = () => new Promise((ok) => { const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => ok(p)); }); });
const port = await freePort();
const base = `https://127.0.0.1:${port}`;
const root = mkdtempSync(join(tmpdir(), 'quorvel-web-safety-'));
const support = join(root, 'support');
const downloads = join(root, 'downloads');
for (const folder of [support, downloads, join(root, 'home')]) mkdirSync(folder);
writeFileSync(join(support, 'config.json'), JSON.stringify({ port, token, serverId: 'WEB-SAFETY', bindAllInterfaces: false,
  advertiseBonjour: false, pollIntervalMs: 300, launchAtLogin: false, keptPreviousInstall: false, useSnapshot: false,
  allowSending: true, sendLimitPerWindow: 1000, sendWindowHours: 12, sendBurstPerMinute: 20 }));
const simulator = join(build, 'messages-sim');
const env = { ...process.env, HOME: join(root, 'home'), QUORVEL_SUPPORT_DIR: support, AVAHI_COMPAT_NOWARN: '1', VIPS_WARNING: '0' };

// What a hostile sender's script would do: say that it ran, and send the token and the messages away.
const RAN = 'sender-script-ran';
const steal = `console.log('${RAN}');` +
  `fetch('/leak?token=' + encodeURIComponent(localStorage.getItem('quorvel.token') + ' ' + document.cookie));`;
const files = {
  'invoice.html': `<!doctype html><title>Invoice</title><p>Invoice</p><script>${steal}</script><img src="nothing" onerror="${steal.replaceAll('"', '&quot;')}">`,
  'logo.svg': `<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40" onload="${steal.replaceAll('"', '&quot;')}"><script>${steal}</script><rect width="40" height="40"/></svg>`,
};

function api(path) {
  return new Promise((ok, fail) => {
    https.get(`${base}/api/v1/${path}`, { headers: { Authorization: `Bearer ${token}` }, rejectUnauthorized: false }, (response) => {
      let text = '';
      response.on('data', (d) => { text += d; });
      response.on('end', () => (response.statusCode === 200 ? ok(JSON.parse(text)) : fail(new Error(`${path}: ${response.statusCode} ${text}`))));
    }).on('error', fail);
  });
}

const results = [];
let failed = false;
function check(name, ok, detail = '') {
  results.push(`${ok ? 'ok  ' : 'FAIL'} ${name}${detail ? ` — ${detail}` : ''}`);
  if (!ok) failed = true;
}

let agent;
let browser;
let agentLog = '';
try {
  agent = spawn(join(build, 'quorvel-agent'), ['--demo', '--messages-sim', simulator], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  agent.stderr.on('data', (d) => { agentLog += d; });
  const deadline = Date.now() + 20000;
  while (!agentLog.includes('Listening on port')) {
    if (Date.now() > deadline || agent.exitCode !== null) throw new Error(`the agent did not start: ${agentLog}`);
    await new Promise((r) => setTimeout(r, 50));
  }

  // The sender's files arrive in the first conversation.
  const chat = (await api('chats')).items[0].guid;
  for (const [name, content] of Object.entries(files)) {
    writeFileSync(join(root, name), content);
    execFileSync(simulator, ['receive', chat, '', '--file', join(root, name)], { env: { ...env, HOME: join(support, 'demo-home') } });
  }

  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--ignore-certificate-errors', `--user-data-dir=${join(root, 'chromium')}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: chromium, args, acceptInsecureCerts: true, protocolTimeout: 30000 });
  const session = await browser.target().createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });

  // Everything any tab of this browser asks of the agent, and everything its pages say.
  const asked = [];
  const said = [];
  const watch = (page) => {
    page.on('request', (r) => asked.push(r.url()));
    page.on('console', (m) => said.push(m.text()));
    return page;
  };

  const app = watch(await browser.newPage());
  app.setDefaultTimeout(15000);
  await app.goto(`${base}/app/`);
  await app.waitForSelector('#pairing:not([hidden])');
  await app.type('#pairing-input', token);
  await app.keyboard.press('Enter');
  await app.waitForSelector('#chats li, #chats [role="option"], #chats a', { timeout: 15000 });
  await app.goto(`${base}/app/#/chat/${encodeURIComponent(chat)}`);
  // The page is a file link; the picture opens full size, whose download link is the file itself.
  const links = {};
  links['invoice.html'] = await (await app.waitForSelector('a.file-card[download="invoice.html"]')).evaluate((a) => a.href);
  await (await app.waitForSelector('button.picture-button[aria-label="Open logo.svg full size"]')).click();
  await app.waitForFunction(() => /attachments\/\d+$/.test(document.getElementById('viewer-download')?.href || ''));
  links['logo.svg'] = await app.$eval('#viewer-download', (a) => a.href);
  await app.keyboard.press('Escape');
  // A photo of the demo's, to show that pictures still show in a tab of their own.
  const photo = (await api('messages?limit=500')).items.flatMap((m) => m.attachments || [])
    .find((a) => a.mime_type === 'image/jpeg');
  await app.waitForFunction(() => document.getElementById('live')?.textContent === 'Live');
  check('the client\'s pictures, files and stream carry no token in their addresses',
    !asked.some((url) => url.includes(token) || /[?&]token=/.test(url)) && asked.some((url) => url.includes('/api/v1/events')),
    `${asked.length} requests`);

  // Opens an address in a new tab of the same browser (its cookie and its storage), as a middle click does;
  // `rewrite` changes the answer's headers on the way, as a browser that ignored them would.
  async function openInNewTab(url, rewrite) {
    const tab = watch(await browser.newPage());
    if (rewrite) {
      const cdp = await tab.createCDPSession();
      await cdp.send('Fetch.enable', { patterns: [{ urlPattern: '*/api/v1/attachments/*', requestStage: 'Response' }] });
      // The agent's own answer, fulfilled anew with the changed headers: the browser parses them afresh.
      cdp.on('Fetch.requestPaused', async (event) => {
        try {
          if (!event.responseHeaders) return void await cdp.send('Fetch.continueRequest', { requestId: event.requestId });
          const { body, base64Encoded } = await cdp.send('Fetch.getResponseBody', { requestId: event.requestId });
          await cdp.send('Fetch.fulfillRequest', { requestId: event.requestId, responseCode: event.responseStatusCode,
            responseHeaders: rewrite(event.responseHeaders), body: base64Encoded ? body : Buffer.from(body).toString('base64') });
        } catch { /* the tab went away */ }
      });
    }
    const before = asked.length;
    const navigation = await tab.goto(url).then(() => 'shown', (error) => (String(error).includes('ERR_ABORTED') ? 'downloaded' : String(error)));
    await new Promise((r) => setTimeout(r, 700));
    const reach = await tab.evaluate(() => {
      const tryRead = (read) => { try { return String(read()); } catch (error) { return error.name; } };
      return { storage: tryRead(() => localStorage.getItem('quorvel.token')), cookie: tryRead(() => document.cookie) };
    }).catch(() => ({ storage: 'no document', cookie: 'no document' }));
    const leaked = asked.slice(before).some((u) => u.includes('/leak'));
    await tab.close();
    return { navigation, reach, leaked };
  }
  const ran = () => said.filter((t) => t === RAN).length;
  const without = (...names) => (headers) => headers.filter((h) => !names.includes(h.name.toLowerCase()));

  const picture = watch(await browser.newPage());
  await picture.goto(`${base}/api/v1/attachments/${photo.id}`);
  const width = await picture.evaluate(() => document.images[0]?.naturalWidth || 0);
  await picture.close();
  check('a photo opened in a tab of its own still shows under the policy', width > 0, `${width} px wide`);

  for (const name of Object.keys(files)) {
    const before = ran();
    const opened = await openInNewTab(links[name]);
    check(`${name} opened in a new tab is downloaded, and nothing in it runs`,
      opened.navigation === 'downloaded' && !opened.leaked && ran() === before &&
        readdirSync(downloads).some((f) => f.startsWith(name.split('.')[0])),
      opened.navigation);

    const shown = await openInNewTab(links[name], without('content-disposition'));
    check(`${name} shown in place anyway runs nothing and reaches neither the token nor the cookie`,
      shown.navigation === 'shown' && !shown.leaked && ran() === before &&
        shown.reach.storage === 'SecurityError' && shown.reach.cookie === 'SecurityError',
      `localStorage: ${shown.reach.storage}, cookie: ${shown.reach.cookie}`);

    // The same file without the agent's policy runs and finds the token: the fixture is a real attack.
    const unguarded = await openInNewTab(links[name], without('content-disposition', 'content-security-policy'));
    check(`${name} without the agent's headers would have run and reached the token`,
      unguarded.leaked && ran() > before && unguarded.reach.storage === token, `${ran() - before} runs`);
  }

} catch (error) {
  failed = true;
  results.push(`FAIL ${error.message.split('\n')[0]}`);
} finally {
  await browser?.close().catch(() => {});
  if (agent && agent.exitCode === null) await new Promise((ok) => { agent.once('exit', ok); agent.kill('SIGTERM'); });
  rmSync(root, { recursive: true, force: true });
}
for (const line of results) say(line);
if (failed) { say(`agent log:\n${agentLog}`); process.exit(1); }
