// The event stream as a standard EventSource client (the npm "eventsource" package) sees it: it resumes
// from what it has seen when the agent goes away and comes back, losing nothing and repeating nothing.
//   node tests/web/eventsource.mjs BUILD_DIR
// Skips (exit 0 with a message) when the package is not installed.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import net from 'node:net';

// The agent's certificate is its own; this client trusts it as a paired PC would.
process.env.NODE_TLS_REJECT_UNAUTHORIZED = '0';
let EventSource;
try { ({ EventSource } = await import('eventsource')); } catch {
  console.log('[eventsource] skipped: the eventsource package is not installed (npm ci in tests/web)'); process.exit(0);
}

const build = resolve(process.argv[2] || 'build');
const WAIT = 15000;
const token = 'eventsource-token';
const freePort = () => new Promise((ok) => { const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => ok(p)); }); });
const port = await freePort();
const root = mkdtempSync(join(tmpdir(), 'quorvel-es-'));
const support = join(root, 'support');
mkdirSync(support); mkdirSync(join(root, 'home'));
writeFileSync(join(support, 'config.json'), JSON.stringify({ port, token, serverId: 'ID', bindAllInterfaces: false,
  advertiseBonjour: false, pollIntervalMs: 300, launchAtLogin: false, keptPreviousInstall: false, useSnapshot: false,
  allowSending: true, sendLimitPerWindow: 1000, sendWindowHours: 12, sendBurstPerMinute: 20 }));
const simulator = join(build, 'messages-sim');
const agentEnv = { ...process.env, HOME: join(root, 'home'), QUORVEL_SUPPORT_DIR: support, AVAHI_COMPAT_NOWARN: '1', VIPS_WARNING: '0' };
const base = `https://127.0.0.1:${port}`;

let agent;
async function startAgent() {
  let log = '';
  agent = spawn(join(build, 'quorvel-agent'), ['--demo', '--messages-sim', simulator], { env: agentEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  agent.stderr.on('data', (d) => { log += d; });
  const deadline = Date.now() + WAIT;
  while (!log.includes('Listening on port')) {
    if (Date.now() > deadline || agent.exitCode !== null) throw new Error(`the agent did not start: ${log}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
async function stopAgent() {
  const running = agent;
  if (running.exitCode !== null || running.signalCode !== null) return;
  await new Promise((ok) => { running.once('exit', ok); running.kill('SIGTERM'); });
}
const receive = (chatGuid, text) =>
  Number(execFileSync(simulator, ['receive', chatGuid, text], { env: { ...agentEnv, HOME: join(support, 'demo-home') }, encoding: 'utf8' }).trim());
const until = async (what, condition) => {
  const deadline = Date.now() + WAIT;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

// A client on `query` that records the ids of the messages it gets and the ids its events carried.
function listen(query) {
  const seen = { hellos: 0, messages: [], lastEventId: '' };
  const source = new EventSource(`${base}/api/v1/events?token=${token}${query}`);
  source.addEventListener('hello', (e) => { seen.hellos += 1; seen.lastEventId = e.lastEventId; });
  source.addEventListener('message', (e) => { seen.messages.push(JSON.parse(e.data).id); seen.lastEventId = e.lastEventId; });
  seen.source = source;
  return seen;
}
// Stops the agent, lets `meanwhile` commit while it is away, starts it again, and waits for the client's
// reconnect (its next hello).
async function dropWhile(seen, meanwhile) {
  const hellos = seen.hellos;
  await stopAgent();
  const ids = meanwhile();
  await startAgent();
  await until('the reconnect', () => seen.hellos > hellos);
  return ids;
}

const results = [];
let failed = false;
try {
  await startAgent();
  const chats = await (await fetch(`${base}/api/v1/chats?token=${token}`)).json();
  const guid = chats.items[0].guid;

  // Seen only the hello: the reconnect resumes from the hello's id, so what came meanwhile arrives.
  {
    const seen = listen('');
    await until('the hello', () => seen.hellos === 1);
    if (!seen.lastEventId) throw new Error('the hello carried no id');
    const missed = await dropWhile(seen, () => [receive(guid, 'while away 1'), receive(guid, 'while away 2')]);
    await until(`messages ${missed}`, () => missed.every((id) => seen.messages.includes(id)));
    seen.source.close();
    results.push(`ok   resumed after the hello alone: ${missed.length} of ${missed.length} messages`);
  }

  // Opened with after_id: the replay is not sent again on every reconnect, as the client's id is newer.
  {
    const first = receive(guid, 'before the stream');
    const second = receive(guid, 'also before');
    const seen = listen(`&after_id=${first - 1}`);
    await until('the replay', () => seen.messages.includes(second));
    const later = await dropWhile(seen, () => [receive(guid, 'during the drop')]);
    await until(`message ${later}`, () => seen.messages.includes(later[0]));
    const repeated = seen.messages.filter((id, i) => seen.messages.indexOf(id) !== i);
    seen.source.close();
    if (repeated.length) throw new Error(`messages ${repeated} arrived twice`);
    results.push(`ok   after_id then Last-Event-ID: ${seen.messages.length} messages, none twice`);
  }
} catch (error) {
  failed = true;
  results.push(`FAIL ${error.message}`);
} finally {
  await stopAgent().catch(() => {});
  rmSync(root, { recursive: true, force: true });
}
for (const line of results) console.log(`[eventsource] ${line}`);
process.exit(failed ? 1 : 0);
