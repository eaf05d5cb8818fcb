// Runs the livery program's peers for the browser tests of ui/: tools/fake-site playing the
// community site, and korvelta-livery-sync --serve over a temporary home with an ACC folder
// of its own. The page is opened the way a host opens it: the service's root page with the
// access key in the address fragment.
'use strict';

const {spawn} = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const h = require('./harness');

// The program lies beside the others in the build folder, or in its own subfolder there.
const LIVERY_BIN = process.env.KV_LIVERY_BIN ||
  [path.join(h.BUILD, 'korvelta-livery-sync'), path.join(h.BUILD, 'livery_sync', 'korvelta-livery-sync')]
    .find((p) => fs.existsSync(p)) || path.join(h.BUILD, 'livery_sync', 'korvelta-livery-sync');
const FAKE_SITE_BIN = path.join(h.BUILD, 'tools', 'fake-site');

function haveLiveryBinaries() {
  return [LIVERY_BIN, FAKE_SITE_BIN, process.env.KV_CHROMIUM || '/usr/bin/chromium']
    .filter((p) => !fs.existsSync(p));
}

// One child process with its output kept for the failure messages.
function child(name, bin, args, env) {
  const c = {name, out: [], exited: null};
  c.proc = spawn(bin, args, {env, stdio: ['ignore', 'pipe', 'pipe']});
  c.exit = new Promise((resolve) => c.proc.on('exit', (code, signal) => {
    c.exited = {code, signal};
    resolve(c.exited);
  }));
  c.proc.on('error', (e) => c.out.push('spawn error: ' + e.message));
  c.lines = readline.createInterface({input: c.proc.stdout});
  readline.createInterface({input: c.proc.stderr}).on('line', (l) => c.out.push('! ' + l));
  c.tail = () => name + ' output:\n' + c.out.slice(-40).join('\n');
  c.stop = async () => {
    if (c.exited) return;
    c.proc.kill('SIGTERM');
    const t = setTimeout(() => { if (!c.exited) c.proc.kill('SIGKILL'); }, 5000);
    await c.exit;
    clearTimeout(t);
  };
  return c;
}

// Resolves with the first stdout line matching re (its match), or rejects when the program
// ends first or the time runs out.
function firstLine(c, re, what, timeoutMs = 20000) {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(what + ' did not start\n' + c.tail())), timeoutMs);
    c.lines.on('line', (line) => {
      c.out.push(line);
      const m = re.exec(line);
      if (m) { clearTimeout(t); resolve(m); }
    });
    c.exit.then((x) => {
      clearTimeout(t);
      reject(new Error(what + ' ended at start: ' + JSON.stringify(x) + '\n' + c.tail()));
    });
  });
}

// A livery folder for the fake site's catalogue: its name and an artwork file of random
// bytes (random, so the archive does not shrink and the download takes several pieces).
function makeSiteLivery(root, folder, bytes) {
  const dir = path.join(root, folder);
  fs.mkdirSync(dir, {recursive: true});
  const art = crypto.randomBytes(bytes);
  fs.writeFileSync(path.join(dir, 'decals.png'), art);
  return {folder, dir, art};
}

async function startFakeSite(args) {
  const c = child('fake-site', FAKE_SITE_BIN, ['--port', '0'].concat(args), process.env);
  const m = await firstLine(c, /fake-site listening on (http:\/\/127\.0\.0\.1:\d+)/, 'fake-site');
  c.base = m[1];
  return c;
}

// The ACC folder under the home's Documents (the program's automatic choice), with own
// liveries: each {carFile, skin, model, number} becomes a car file and an artwork folder.
function makeAcc(home, own) {
  const root = path.join(home, 'Documents', 'Assetto Corsa Competizione');
  const cars = path.join(root, 'Customs', 'Cars');
  const liveries = path.join(root, 'Customs', 'Liveries');
  fs.mkdirSync(cars, {recursive: true});
  fs.mkdirSync(liveries, {recursive: true});
  for (const o of own) {
    fs.writeFileSync(path.join(cars, o.carFile), JSON.stringify({
      carModelType: o.model, customSkinName: o.skin, raceNumber: o.number,
      teamName: o.team || '', displayName: o.display || '',
    }, null, 2));
    fs.mkdirSync(path.join(liveries, o.skin), {recursive: true});
    fs.writeFileSync(path.join(liveries, o.skin, 'decals.png'), crypto.randomBytes(4096));
  }
  return {root, cars, liveries};
}

// korvelta-livery-sync --serve with a data folder whose settings point at the site; a stub
// xdg-open on PATH records the links the program hands to the desktop instead of opening them.
async function startLivery({home, site, settings = {}}) {
  const data = path.join(home, 'appdata');
  fs.mkdirSync(data, {recursive: true});
  fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify(Object.assign({
    site_url: site, lang: 'ru', sync_on_start: false, auto_sync: false,
  }, settings), null, 2));
  const stubs = path.join(home, 'bin');
  const opened = path.join(home, 'opened.txt');
  fs.mkdirSync(stubs, {recursive: true});
  fs.writeFileSync(path.join(stubs, 'xdg-open'), '#!/bin/sh\nprintf "%s\\n" "$1" >> "' + opened + '"\n',
    {mode: 0o755});
  const key = crypto.randomBytes(16).toString('hex');
  const env = Object.assign({}, process.env, {
    HOME: home,
    KV_LIVERY_SYNC_HOME: data,
    KV_LIVERY_KEY: key,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    PATH: stubs + ':' + process.env.PATH,
  });
  delete env.DISPLAY;
  const c = child('korvelta-livery-sync', LIVERY_BIN, ['--serve', '--port', '0'], env);
  const m = await firstLine(c, /^\{"port": (\d+)\}$/, 'korvelta-livery-sync --serve');
  c.port = Number(m[1]);
  c.base = 'http://127.0.0.1:' + c.port;
  c.key = key;
  c.data = data;
  c.pageUrl = c.base + '/#k=' + key;
  c.opened = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
  // An operation called the way the shim calls it, for comparing what the page shows.
  c.call = async (name, ...args) => {
    const r = await fetch(c.base + '/api/' + name, {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-KV-Key': key},
      body: JSON.stringify(args),
    });
    return r.json();
  };
  return c;
}

module.exports = {
  LIVERY_BIN, FAKE_SITE_BIN, haveLiveryBinaries, makeSiteLivery, startFakeSite, makeAcc,
  startLivery,
};
