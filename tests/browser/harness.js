// Runs the real programs for the browser tests: tools/fake-acc playing a scripted race,
// korvelta-server reading it, and a headless Chromium driven through playwright-core.
'use strict';

const {spawn} = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const {chromium} = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = path.resolve(ROOT, process.env.KV_BUILD_DIR || 'build');
const SERVER_BIN = path.join(BUILD, 'korvelta-server');
const FAKE_ACC_BIN = path.join(BUILD, 'tools', 'fake-acc');
const FAKE_LMU_BIN = path.join(BUILD, 'tools', 'fake-lmu');
const SHM_WRITER_BIN = path.join(BUILD, 'tools', 'shm-writer');
const CHROMIUM = process.env.KV_CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = path.join(ROOT, 'test-artifacts');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` until it returns a truthy value (returned) or the deadline passes (throws with
// the last value or error seen, so a failure says what the page showed).
async function waitFor(what, fn, timeoutMs = 20000, stepMs = 200) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
      last = v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) {
      const seen = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error('timed out waiting for ' + what + ' (last: ' + seen + ')');
    }
    await sleep(stepMs);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
  });
}

function tempDir(tag) {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'kv-browser-' + tag + '-'));
}

// One child process with its output kept for the failure messages.
class Child {
  constructor(name, bin, args, env) {
    this.name = name;
    this.out = [];
    this.exited = null;
    this.proc = spawn(bin, args, {env: env, stdio: ['ignore', 'pipe', 'pipe']});
    this.exit = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        this.exited = {code, signal};
        resolve(this.exited);
      });
    });
    this.proc.on('error', (e) => this.out.push('spawn error: ' + e.message));
    this.lines = readline.createInterface({input: this.proc.stdout});
    readline.createInterface({input: this.proc.stderr}).on('line', (l) => this.keep('! ' + l));
  }

  keep(line) {
    this.out.push(line);
    if (this.out.length > 400) this.out.shift();
  }

  tail(n = 40) {
    return this.name + ' output:\n' + this.out.slice(-n).join('\n');
  }

  async stop() {
    if (this.exited) return;
    this.proc.kill('SIGTERM');
    const t = setTimeout(() => {
      if (!this.exited) this.proc.kill('SIGKILL');
    }, 5000);
    await this.exit;
    clearTimeout(t);
  }
}

// fake-acc on a port of its own, logging every datagram it receives as a JSON line.
async function startFakeAcc(extraArgs = []) {
  const args = ['--port', '0', '--log-received'].concat(extraArgs);
  const c = new Child('fake-acc', FAKE_ACC_BIN, args, process.env);
  c.received = [];
  const port = await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('fake-acc did not start\n' + c.tail())), 15000);
    c.lines.on('line', (line) => {
      c.keep(line);
      const m = /fake-acc listening on 127\.0\.0\.1:(\d+)/.exec(line);
      if (m) {
        clearTimeout(t);
        resolve(Number(m[1]));
        return;
      }
      const s = line.trim();
      if (s.startsWith('{')) {
        try {
          c.received.push(JSON.parse(s));
        } catch (e) {
          /* not a datagram line */
        }
      }
    });
    c.exit.then((x) => {
      clearTimeout(t);
      reject(new Error('fake-acc ended at start: ' + JSON.stringify(x) + '\n' + c.tail()));
    });
  });
  c.port = port;
  return c;
}

// fake-lmu playing its demo race (four cars of three classes, the longest team names) on a
// port of its own.
async function startFakeLmu(extraArgs = ['--demo']) {
  const c = new Child('fake-lmu', FAKE_LMU_BIN, ['--port', '0'].concat(extraArgs), process.env);
  c.port = await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('fake-lmu did not start\n' + c.tail())), 15000);
    c.lines.on('line', (line) => {
      c.keep(line);
      const m = /fake-lmu listening on 127\.0\.0\.1:(\d+)/.exec(line);
      if (m) {
        clearTimeout(t);
        resolve(Number(m[1]));
      }
    });
    c.exit.then((x) => {
      clearTimeout(t);
      reject(new Error('fake-lmu ended at start: ' + JSON.stringify(x) + '\n' + c.tail()));
    });
  });
  return c;
}

// korvelta-server with its own data folder and HOME, on a free port, reading fake-acc;
// `args` go before --no-browser (["--pilot"] for pilot mode).
async function startServer({home, accPort, port, env = {}, args = []}) {
  const httpPort = port || (await freePort());
  const deadSite = await freePort();  // nothing listens there: site requests fail at once
  const e = Object.assign({}, process.env, {
    KV_HOME: home,
    HOME: home,
    KV_HTTP_PORT: String(httpPort),
    KV_ACC_HOST: '127.0.0.1',
    KV_ACC_PORT: String(accPort),
    KV_GAME: 'acc',
    KV_KORVELTA_URL: 'http://127.0.0.1:' + deadSite,
  }, env);
  const c = new Child('korvelta-server', SERVER_BIN, args.concat(['--no-browser']), e);
  c.lines.on('line', (l) => c.keep(l));
  c.port = httpPort;
  c.base = 'http://127.0.0.1:' + httpPort;
  await waitFor('korvelta-server to answer on ' + c.base, async () => {
    if (c.exited) throw new Error('korvelta-server ended: ' + JSON.stringify(c.exited) + '\n' + c.tail());
    const r = await fetch(c.base + '/api/state').catch(() => null);
    return r && r.status === 200;
  }, 30000);
  return c;
}

// tools/shm-writer playing `script` (JSON-lines text) on pages named with `prefix`; resolves
// once the pages exist. stop() ends it the way the game ends: status off, then no pages.
async function startShmWriter({prefix, script, speed = 1}) {
  const file = path.join(tempDir('shm'), 'script.jsonl');
  fs.writeFileSync(file, script);
  const args = ['--prefix', prefix, '--script', file, '--speed', String(speed)];
  const c = new Child('shm-writer', SHM_WRITER_BIN, args, process.env);
  await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('shm-writer did not start\n' + c.tail())), 15000);
    c.lines.on('line', (line) => {
      c.keep(line);
      if (line.startsWith('shm-writer pages ')) {
        clearTimeout(t);
        resolve();
      }
    });
    c.exit.then((x) => {
      clearTimeout(t);
      reject(new Error('shm-writer ended at start: ' + JSON.stringify(x) + '\n' + c.tail()));
    });
  });
  return c;
}

// Asks the server to stop the way a desktop host does, and waits for the process to end.
async function stopServer(c) {
  if (!c || c.exited) return;
  await fetch(c.base + '/api/quit', {method: 'POST'}).catch(() => null);
  const t = setTimeout(() => c.stop(), 8000);
  await c.exit;
  clearTimeout(t);
}

// A command to the server's /api/cmd; a refusal, or an answer with "ok" false, throws.
async function cmd(server, body) {
  const r = await fetch(server.base + '/api/cmd', {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(body),
  });
  const reply = await r.json().catch(() => null);
  if (r.status !== 200 || !reply || reply.ok === false) {
    throw new Error(JSON.stringify(body) + ' answered ' + r.status + ' ' + JSON.stringify(reply));
  }
  return reply;
}

async function getJson(url) {
  const r = await fetch(url, {cache: 'no-store'});
  if (r.status !== 200) throw new Error(url + ' answered ' + r.status);
  return r.json();
}

// Headless Chromium from Debian with a fresh profile of its own.
async function launchBrowser() {
  const profile = tempDir('chromium');
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--no-first-run'],
    viewport: {width: 1920, height: 1080},
  });
  ctx.pageErrors = [];
  ctx.on('page', (p) => watchPage(ctx, p));
  for (const p of ctx.pages()) watchPage(ctx, p);
  return {
    ctx,
    async close() {
      await ctx.close().catch(() => {});
      fs.rmSync(profile, {recursive: true, force: true});
    },
  };
}

function watchPage(ctx, page) {
  page.on('pageerror', (e) => ctx.pageErrors.push(page.url() + ': ' + e.message));
}

async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, {recursive: true});
  await page.screenshot({path: path.join(ARTIFACTS, name)});
}

function haveBinaries() {
  const missing = [SERVER_BIN, FAKE_ACC_BIN, CHROMIUM].filter((p) => !fs.existsSync(p));
  return missing;
}

module.exports = {
  ROOT, BUILD, SERVER_BIN, FAKE_ACC_BIN, FAKE_LMU_BIN, SHM_WRITER_BIN, ARTIFACTS,
  sleep, waitFor, freePort, tempDir, startFakeAcc, startFakeLmu, startServer, startShmWriter, stopServer, getJson, cmd,
  launchBrowser, screenshot, haveBinaries,
};
