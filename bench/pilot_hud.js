// Main-thread cost of the driver's HUD in Chromium at a 60 Hz fast stream, and the size of the
// pilot view frame. Runs korvelta-server --pilot (pilot_hz 60) on shm-writer driving laps at 60
// frames a second and fake-acc with N broadcast cars, opens /pilot in headless Chromium and
// reads the renderer's task time from the DevTools Performance domain over a window.
//
//   node bench/pilot_hud.js [--seconds 20] [--cars 10]
//
// Needs the built programs (scripts/build) and tests/browser's node modules (npm ci there).
// Prints the figures; asserts nothing.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const h = require('../tests/browser/harness');

function arg(name, dflt) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 && i + 1 < process.argv.length ? Number(process.argv[i + 1]) : dflt;
}

// Counts the packets of /fast for `ms` milliseconds.
async function fastRate(base, ms) {
  const ctl = new AbortController();
  const res = await fetch(base + '/fast', {signal: ctl.signal});
  const reader = res.body.getReader();
  let n = 0;
  let tail = '';
  const end = Date.now() + ms;
  setTimeout(() => ctl.abort(), ms);
  try {
    for (;;) {
      const {value, done} = await reader.read();
      if (done) break;
      const s = tail + Buffer.from(value).toString('utf8');
      const parts = s.split('\n\n');
      tail = parts.pop();
      n += parts.filter((p) => p.startsWith('data: ')).length;
      if (Date.now() >= end) break;
    }
  } catch (e) {
    /* aborted at the end of the window */
  }
  return n / (ms / 1000);
}

// Main-thread CPU time of `page` per second over `seconds`, from a DevTools trace: the thread
// time of the renderer main thread's top-level tasks, with the share of script, style, layout,
// paint and commit, and the frames drawn.
async function mainThread(browser, page, seconds) {
  const cdp = await browser.ctx.newCDPSession(page);
  const chunks = [];
  cdp.on('Tracing.dataCollected', (e) => chunks.push(...e.value));
  const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', {traceConfig: {includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline']}, transferMode: 'ReportEvents'});
  await h.sleep(seconds * 1000);
  await cdp.send('Tracing.end');
  await done;
  await cdp.detach();
  const names = {};
  for (const e of chunks) if (e.name === 'thread_name') names[e.pid + ':' + e.tid] = e.args.name;
  const main = new Set(Object.keys(names).filter((k) => names[k] === 'CrRendererMain'));
  const out = {task: 0, script: 0, style: 0, layout: 0, paint: 0, commit: 0, frames: 0};
  const sum = {FunctionCall: 'script', EvaluateScript: 'script', UpdateLayoutTree: 'style', Layout: 'layout',
               Paint: 'paint', PrePaint: 'paint', Commit: 'commit', Layerize: 'commit'};
  const tasks = chunks.filter((e) => main.has(e.pid + ':' + e.tid) && e.ph === 'X' && e.name === 'RunTask' && e.tdur)
                      .sort((x, y) => x.ts - y.ts);
  let end = -1;
  for (const e of tasks) {
    if (e.ts < end) continue;  // a task run inside another
    end = e.ts + e.dur;
    out.task += e.tdur;
  }
  for (const e of chunks) {
    if (!main.has(e.pid + ':' + e.tid) || e.ph !== 'X' || !e.tdur) continue;
    if (sum[e.name]) out[sum[e.name]] += e.tdur;
    if (e.name === 'FireAnimationFrame') out.frames += 1000;  // divided by 1000 with the rest
  }
  for (const k of Object.keys(out)) out[k] = out[k] / 1000 / seconds;
  return out;
}

async function main() {
  const seconds = arg('seconds', 20);
  const cars = arg('cars', 10);
  const home = h.tempDir('bench-hud');
  fs.writeFileSync(path.join(home, 'config.json'), JSON.stringify({pilot_hz: 60}));
  const prefix = 'kvbench' + process.pid + '_';
  const acc = await h.startFakeAcc(['--race', '--cars', String(cars), '--track-m', '1500']);
  const server = await h.startServer({home, accPort: acc.port, args: ['--pilot'], env: {KV_SHM_PREFIX: prefix}});
  const drive = {t: 0, laps: {laps: 50, lap_ms: [20000, 19000, 21000], hz: 60, player_id: Math.min(7, cars)}};
  const writer = await h.startShmWriter({prefix, script: JSON.stringify(drive) + '\n'});
  const browser = await h.launchBrowser();
  try {
    const page = await browser.ctx.newPage();
    await page.goto(server.base + '/pilot');
    await h.waitFor('the HUD live', async () => page.$eval('#offcard', (n) => n.classList.contains('is-hidden')), 30000);
    await h.sleep(3000);
    const rateP = fastRate(server.base, seconds * 1000);
    const hudCost = await mainThread(browser, page, seconds);
    const rate = await rateP;
    // pGpu on: drawn at the display's rate with the smoother effects
    const ui = (key, value) => fetch(server.base + '/api/cmd', {method: 'POST', body: JSON.stringify({cmd: 'ui', key, value})});
    await ui('pGpu', true);
    await h.sleep(1000);
    const gpuCost = await mainThread(browser, page, seconds);
    await ui('pGpu', false);
    await page.close();  // one renderer at a time: the trace counts every renderer's main thread
    // the same browser drawing one changing number every frame: what any page costs here
    const base = await browser.ctx.newPage();
    await base.setContent('<b id="x">0</b><script>let n = 0; (function f() {' +
                          ' document.getElementById("x").textContent = String(n++);' +
                          ' requestAnimationFrame(f); })();</script>');
    await h.sleep(1000);
    const baseCost = await mainThread(browser, base, seconds / 2);
    await base.close();
    const state = await (await fetch(server.base + '/api/state')).arrayBuffer();
    const view = JSON.parse(Buffer.from(state).toString('utf8'));
    const line = (what, c) => console.log(what.padEnd(34) + (c.task).toFixed(1) + ' ms/s of main-thread CPU (' +
                                         (c.task / 10).toFixed(2) + ' % of a core); script ' + c.script.toFixed(1) +
                                         ', style ' + c.style.toFixed(1) + ', layout ' + c.layout.toFixed(1) +
                                         ', paint ' + c.paint.toFixed(1) + ', commit ' + c.commit.toFixed(1) +
                                         '; ' + c.frames.toFixed(1) + ' frames/s');
    console.log('pilot HUD in Chromium, window ' + seconds + ' s, ' + cars + ' broadcast cars');
    console.log('  /fast packets per second        ' + rate.toFixed(1));
    line('  HUD page', hudCost);
    line('  HUD page with pGpu', gpuCost);
    line('  one number per frame (baseline)', baseCost);
    console.log('  pilot view frame                ' + state.byteLength + ' bytes (' +
                (view.cars || []).length + ' cars, status ' + ((view.me || {}).status || '?') + ')');
  } finally {
    await browser.close();
    await writer.stop();
    await h.stopServer(server);
    await acc.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
