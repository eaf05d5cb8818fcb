// The telemetry and coach pages in a real browser, against the real korvelta-server --pilot
// reading ACC's shared-memory pages from tools/shm-writer driving laps round its closed track,
// with an ACC setups folder in the test's HOME.
'use strict';

const {describe, it, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {spawn} = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const h = require('./harness');

const SHM_WRITER_BIN = path.join(h.BUILD, 'tools', 'shm-writer');
const CAR = 'ferrari_296_gt3';
const TRACK = 'monza';

// A setup as ACC writes it: tabs, CRLF, each nested object's brace on a line of its own. ACC
// writes its fractions with 17 digits; a saved file holds the shortest form of the same value.
const FUEL_PER_LAP_ACC = '2.7999999523162842';
const FUEL_PER_LAP_SAVED = '2.799999952316284';
function accLayout(lines) {
  return lines.map(([tabs, text]) => '\t'.repeat(tabs) + text).join('\r\n') + '\r\n';
}
function setupLines(fl, wing, fuelPerLap) {
  return [
    [0, '{'],
    [1, '"carName": "ferrari_296_gt3",'],
    [1, '"basicSetup":'],
    [1, '{'],
    [2, '"tyres":'],
    [2, '{'],
    [3, '"tyreCompound": 0,'],
    [3, '"tyrePressure": [ ' + fl + ', 72, 65, 65 ]'],
    [2, '},'],
    [2, '"alignment":'],
    [2, '{'],
    [3, '"camber": [ 10, 10, 8, 8 ],'],
    [3, '"toe": [ 40, 40, 44, 44 ]'],
    [2, '},'],
    [2, '"strategy":'],
    [2, '{'],
    [3, '"fuel": 60,'],
    [3, '"fuelPerLap": ' + fuelPerLap],
    [2, '}'],
    [1, '},'],
    [1, '"advancedSetup":'],
    [1, '{'],
    [2, '"mechanicalBalance":'],
    [2, '{'],
    [3, '"brakeTorque": 20,'],
    [3, '"brakeBias": 48'],
    [2, '},'],
    [2, '"aeroBalance":'],
    [2, '{'],
    [3, '"rideHeight": [ 8, 30, 12, 40 ],'],
    [3, '"rearWing": ' + wing + ','],
    [3, '"splitter": 0'],
    [2, '}'],
    [1, '},'],
    [1, '"trackBaseName": "monza"'],
    [0, '}'],
  ];
}

function startWriter(prefix, args) {
  const proc = spawn(SHM_WRITER_BIN, ['--prefix', prefix].concat(args), {stdio: ['ignore', 'pipe', 'pipe']});
  const out = [];
  const exit = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  readline.createInterface({input: proc.stdout}).on('line', (l) => out.push(l));
  readline.createInterface({input: proc.stderr}).on('line', (l) => out.push('! ' + l));
  return {proc, out, exit, tail: () => 'shm-writer output:\n' + out.slice(-20).join('\n')};
}

async function bodyText(page) {
  return page.evaluate(() => document.body.innerText);
}

function assertHonest(text, what) {
  for (const bad of ['NaN', 'undefined', 'null', 'Infinity', '[object']) {
    assert.ok(!text.includes(bad), what + ' shows "' + bad + '":\n' + text);
  }
}

const missing = h.haveBinaries().concat(fs.existsSync(SHM_WRITER_BIN) ? [] : [SHM_WRITER_BIN]);

describe('driver pages', {skip: missing.length ? 'missing: ' + missing.join(', ') : false}, () => {
  let home;
  let server;
  let browser;
  let writer;
  let setupDir;
  let sessions;
  const consoleErrors = [];

  before(async () => {
    home = h.tempDir('pilot');
    setupDir = path.join(home, 'Documents', 'Assetto Corsa Competizione', 'Setups', CAR, TRACK);
    fs.mkdirSync(setupDir, {recursive: true});
    fs.writeFileSync(path.join(setupDir, 'race.json'), accLayout(setupLines(72, 6, FUEL_PER_LAP_ACC)));
    const prefix = 'kvb' + crypto.randomBytes(4).toString('hex') + '_';
    const env = {KV_SHM_PREFIX: prefix, KV_ACC_PORT: String(await h.freePort()), XDG_CONFIG_HOME: path.join(home, '.config')};
    delete process.env.USERPROFILE;
    server = await h.startServer({home, accPort: env.KV_ACC_PORT, env, args: ['--pilot']});
    // Laps 1-3 clean (the first may be lost while the server attaches to the pages), lap 4
    // ends in the pit lane and lap 5 leaves it; twelve other cars weave across the 12 m road.
    writer = startWriter(prefix, ['--drive', '--laps', '5', '--lap-ms', '16000,15000,15600,17000,18000',
                                  '--pit', '4', '--cars', '12', '--spread', '5', '--width', '12', '--length', '1400',
                                  '--car', CAR, '--track', TRACK, '--speed', '4', '--exit']);
    const code = await Promise.race([writer.exit, h.sleep(90000).then(() => 'timeout')]);
    assert.equal(code, 0, writer.tail());
    sessions = await h.waitFor('the recorded laps in /api/telemetry', async () => {
      const d = await h.getJson(server.base + '/api/telemetry');
      const s = d.sessions && d.sessions[0];
      // the writer has ended; its last lap (5) may still be on its way to the file
      return s && s.laps.some((l) => l.n === 5) && s.laps.filter((l) => l.valid && !l.pit && l.ms).length >= 2 ? d.sessions : null;
    }, 20000).catch((e) => {
      throw new Error(e.message + '\n' + server.tail() + '\n' + writer.tail());
    });
    browser = await h.launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (writer && writer.proc.exitCode === null) writer.proc.kill('SIGTERM');
    await h.stopServer(server);
    if (home) fs.rmSync(home, {recursive: true, force: true});
  });

  async function open(route, size) {
    const page = await browser.ctx.newPage();
    page.on('console', (m) => {
      if (m.type() === 'error') consoleErrors.push(route + ': ' + m.text());
    });
    await page.setViewportSize(size || {width: 1920, height: 1080});
    await page.goto(server.base + route);
    return page;
  }

  const refOf = () => h.getJson(server.base + '/api/ref?car=' + CAR + '&track=' + TRACK);
  const cleanLaps = () => sessions[0].laps.filter((l) => l.valid && !l.pit && l.ms);

  it('the telemetry page lists the session and draws a lap over the reference', async () => {
    const ref = await refOf();
    assert.equal(ref && ref.source, 'best', 'the fastest clean lap became the reference: ' + JSON.stringify(ref));
    const best = Math.min(...cleanLaps().map((l) => l.ms));
    assert.equal(ref.ms, best);

    const page = await open('/telemetry');
    await page.waitForSelector('.session.open .laps tr.is-a', {timeout: 15000});
    const title = await page.$eval('.session.open .s-title', (n) => n.textContent);
    assert.equal(title, 'Monza · Ferrari 296 GT3');
    const rows = await page.$$eval('.session.open .laps tr', (ns) => ns.map((n) => ({
      n: Number(n.dataset.n), time: n.querySelector('.l-time').textContent, a: n.classList.contains('is-a'),
      flags: n.querySelector('.l-flags').textContent,
    })));
    assert.deepEqual(rows.map((r) => r.n), sessions[0].laps.map((l) => l.n));
    // the lap drawn first is the best one, over the reference: delta, speed, pedals, gear, steering
    const drawn = rows.find((r) => r.a);
    assert.equal(sessions[0].laps.find((l) => l.n === drawn.n).ms, best);
    assert.ok(rows.some((r) => r.flags.includes('пит')), 'the pit laps are marked: ' + JSON.stringify(rows));
    await page.waitForFunction(() => document.querySelectorAll('#charts .uplot').length === 5 &&
                                     document.getElementById('charts').dataset.series === '2', null, {timeout: 15000});
    assert.match(await page.$eval('#chipB', (n) => n.textContent), /^эталон \d+\.\d{3} · Мой лучший$/);

    // the readout at the middle of the speed chart shows both laps
    const box = await page.$eval('#charts .chart:nth-child(2) .u-over', (n) => {
      const r = n.getBoundingClientRect();
      return {x: r.x + r.width / 2, y: r.y + r.height / 2};
    });
    await page.mouse.move(box.x, box.y);
    const read = await page.$eval('#readout', (n) => n.textContent);
    const m = /скорость (\d+) \/ (\d+) км\/ч/.exec(read);
    assert.ok(m, 'speeds of both laps in the readout: ' + read);
    for (const v of [Number(m[1]), Number(m[2])]) assert.ok(v > 30 && v < 400, read);
    assert.match(read, /разница [+−]?\d+\.\d{3} с/);
    assert.match(read, /^\d+ м/, 'distance along the lap in metres (the track length is known)');

    // lap B in place of the reference
    const other = rows.find((r) => !r.a && r.time !== 'без времени');
    await page.click('.session.open .laps tr[data-n="' + other.n + '"] button[data-act="compare"]');
    await page.waitForFunction((n) => document.getElementById('chipB').textContent.startsWith('круг ' + n + ' · '),
                               other.n, {timeout: 10000});
    await page.click('#cmpSeg button[data-cmp="none"]');
    await page.waitForFunction(() => document.querySelectorAll('#charts .uplot').length === 4 &&
                                     document.getElementById('charts').dataset.series === '1');
    await page.click('#cmpSeg button[data-cmp="ref"]');
    await page.waitForFunction(() => document.querySelectorAll('#charts .uplot').length === 5);
    await page.mouse.move(10, 10);
    await h.screenshot(page, 'telemetry-1920.png');
    await page.setViewportSize({width: 1280, height: 720});
    await page.waitForFunction(() => document.querySelector('#charts .uplot').getBoundingClientRect().width < 1000);
    await h.screenshot(page, 'telemetry-1280.png');
    assertHonest(await bodyText(page), 'the telemetry page');
    await page.close();
  });

  it('"make reference", delete and import change /api/ref', async () => {
    const page = await open('/telemetry');
    await page.waitForSelector('.session.open .laps tr.is-a', {timeout: 15000});
    const slow = cleanLaps().reduce((a, b) => (b.ms > a.ms ? b : a));
    assert.notEqual(slow.ms, (await refOf()).ms, 'a lap slower than the reference');
    await page.click('.session.open .laps tr[data-n="' + slow.n + '"] button[data-act="make-ref"]');
    const made = await h.waitFor('the manual reference', async () => {
      const r = await refOf();
      return r && r.source === 'manual' ? r : null;
    });
    assert.equal(made.ms, slow.ms);
    assert.match(made.name, new RegExp('^Круг ' + slow.n + ' · \\d\\d\\.\\d\\d \\d\\d:\\d\\d$'));
    await page.waitForFunction((t) => document.querySelector('#refBody .ref-time') &&
                                      document.querySelector('#refBody .ref-time').textContent === t,
                               (slow.ms / 1000).toFixed(3), {timeout: 10000});
    assert.match(await page.$eval('#refNote', (n) => n.textContent), /^Эталон теперь: Круг /);

    // delete asks once more, then the reference is gone
    await page.click('#refDelete');
    assert.equal((await refOf()).source, 'manual', 'the first click only arms the button');
    await page.click('#refDelete');
    await h.waitFor('the reference to go', async () => (await refOf()) === null);
    await page.waitForFunction(() => /эталона для этой машины и трассы нет/i.test(document.getElementById('refBody').textContent));

    // a downloaded lap imported back becomes the reference, under the given name
    const best = cleanLaps().reduce((a, b) => (b.ms < a.ms ? b : a));
    const href = await page.$eval('.session.open .laps tr[data-n="' + best.n + '"] a[data-act="download"]', (n) => n.href);
    const res = await fetch(href);
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-disposition') || '', /filename="monza_ferrari-296-gt3_0-\d\d-\d{3}\.json"/);
    const file = path.join(home, 'lap.json');
    fs.writeFileSync(file, Buffer.from(await res.arrayBuffer()));
    await page.fill('#importName', 'Круг соседа');
    await page.setInputFiles('#importFile', file);
    const imported = await h.waitFor('the imported reference', async () => {
      const r = await refOf();
      return r && r.source === 'import' ? r : null;
    });
    assert.equal(imported.name, 'Круг соседа');
    assert.equal(imported.ms, best.ms);
    await page.waitForFunction(() => document.querySelector('#refBody .ref-name') &&
                                     document.querySelector('#refBody .ref-name').textContent === 'Круг соседа');

    // a file that is no lap: the server's own refusal text, as it comes
    const junk = path.join(home, 'junk.json');
    fs.writeFileSync(junk, '{"car": "' + CAR + '", "track": "' + TRACK + '", "ms": 0}');
    await page.setInputFiles('#importFile', junk);
    await page.waitForFunction(() => document.getElementById('refNote').textContent === 'нет времени круга');
    assert.equal((await refOf()).source, 'import');
    assertHonest(await bodyText(page), 'the telemetry page');
    await page.close();
  });

  it('the coach page draws the track map from the recorded laps', async (t) => {
    const route = await fetch(server.base + '/api/trackmap?track=' + TRACK);
    if (route.status === 404) return t.skip('this server has no /api/trackmap');
    const map = await route.json();
    assert.ok(map && Array.isArray(map.ref) && map.ref.length > 100, 'a map of the writer\'s track');
    // the best lap is drawn on the map, every sample with a position (the writer's laps run
    // at four times game speed, so a lap has some 80 samples)
    const best = cleanLaps().reduce((a, b) => (b.ms < a.ms ? b : a));
    const lap = await h.getJson(server.base + '/api/telemetry/' + sessions[0].id + '/lap/' + best.n);
    const placed = lap.samples.filter((p) => typeof p.x === 'number' && typeof p.z === 'number').length;
    assert.ok(placed >= 20, 'samples with positions: ' + placed);
    const page = await open('/coach');
    await page.waitForFunction((want) => Number(document.getElementById('traj').dataset.points) >= want,
                               Math.floor(placed * 0.9), {timeout: 20000})
        .catch(async (e) => {
          await h.screenshot(page, 'coach-failed.png');
          throw new Error(e.message + '\n' + (await bodyText(page)) + '\nmap: ' + JSON.stringify(map).slice(0, 400));
        });
    const drawn = await page.evaluate(() => ({
      road: document.querySelectorAll('#road path').length,
      edges: document.querySelectorAll('#edges path').length,
      unsure: document.querySelectorAll('#edges path.edge-unsure').length,
      pit: document.querySelectorAll('#pit path').length,
      start: document.querySelectorAll('#line path.start-line').length,
      legend: document.getElementById('mapLegend').textContent,
      foot: document.getElementById('mapFoot').textContent,
    }));
    assert.ok(drawn.road >= 1 && drawn.edges >= 2 && drawn.start === 1, JSON.stringify(drawn));
    assert.equal(drawn.unsure > 0, map.s.includes('0'), 'not-sure stretches drawn apart: ' + JSON.stringify(drawn));
    assert.ok(drawn.pit >= 1, 'the pit lane from the pit laps: ' + JSON.stringify(drawn));
    assert.match(drawn.legend, /\d+ км\/ч.*\d+ км\/ч/);
    assert.match(drawn.foot, /проездов на точку: \d+\.\d/);
    await page.click('#colorSeg button[data-color="delta"]');
    await page.waitForFunction(() => /теряете/.test(document.getElementById('mapLegend').textContent));
    await h.screenshot(page, 'coach-1920.png');
    await page.setViewportSize({width: 1280, height: 720});
    await h.sleep(300);
    await h.screenshot(page, 'coach-1280.png');
    assertHonest(await bodyText(page), 'the coach page');
    await page.close();
  });

  it('a race lap\'s map shows the pit lane of the other sessions; a session without a track adds no track', async (t) => {
    const route = await fetch(server.base + '/api/trackmap?track=' + TRACK);
    if (route.status === 404) return t.skip('this server has no /api/trackmap');
    // A race on the same track with no stop of its own, and a session recorded without the
    // game's static page (no track, no car), both newer than the writer's session.
    const file = await h.getJson(server.base + '/api/telemetry/' + sessions[0].id);
    const best = cleanLaps().reduce((a, b) => (b.ms < a.ms ? b : a));
    const lap = file.laps.find((l) => l.n === best.n);
    const stamp = (d) => d.toISOString().slice(0, 19).replace(/[-:]/g, '').replace('T', '-');
    const started = (d) => d.toISOString().slice(0, 19);
    const later = new Date(Date.now() + 86400000), latest = new Date(Date.now() + 2 * 86400000);
    const raceId = stamp(later) + '_monza_ferrari-296-gt3_RACE.json';
    const blankId = stamp(latest) + '_x_x_x.json';
    const dir = path.join(home, 'telemetry');
    fs.writeFileSync(path.join(dir, raceId), JSON.stringify({track: TRACK, car: CAR, session: 'RACE', started: started(later),
                                                             len: file.len, driver: file.driver, laps: [Object.assign({}, lap, {n: 1})]}));
    fs.writeFileSync(path.join(dir, blankId), JSON.stringify({track: '', car: '', session: '', started: started(latest), len: 0,
                                                              driver: '', laps: [Object.assign({}, lap, {n: 1})]}));
    const listed = await h.getJson(server.base + '/api/telemetry');
    assert.deepEqual(listed.sessions.slice(0, 2).map((x) => x.id), [blankId, raceId]);

    const page = await open('/coach');
    await page.waitForFunction((v) => [...document.querySelectorAll('#lapSel option')].some((o) => o.value === v),
                               raceId + '#1', {timeout: 15000});
    const tracks = await page.$$eval('#trackSel option', (ns) => ns.map((n) => ({text: n.textContent, value: n.value, on: n.selected})));
    assert.deepEqual(tracks, [{text: 'Monza', value: TRACK, on: true}], 'one track, no blank option');
    await page.selectOption('#lapSel', raceId + '#1');
    await page.waitForFunction(() => Number(document.getElementById('traj').dataset.points) > 0 &&
                                     document.querySelectorAll('#pit path').length > 0, null, {timeout: 15000})
        .catch(async (e) => {
          await h.screenshot(page, 'coach-race-failed.png');
          throw new Error(e.message + ': the pit lane of the race lap\'s track is not drawn');
        });
    assert.equal(await page.$eval('#lgPit', (n) => n.classList.contains('is-hidden')), false, 'the legend names the pit lane');
    assert.equal(await page.$eval('#lapSel', (n) => n.value), raceId + '#1');

    // a setup of another year is dated with its year; the editor's values stand under their groups
    const old = path.join(setupDir, 'old-season.json');
    fs.writeFileSync(old, accLayout(setupLines(70, 5, FUEL_PER_LAP_ACC)));
    const when = new Date(2023, 10, 14, 22, 16, 30);
    fs.utimesSync(old, when, when);
    await page.reload();
    const row = '#setupRows tr[data-name="old-season"]';
    await page.waitForSelector(row, {timeout: 15000});
    assert.equal(await page.$eval(row + ' td:last-child', (n) => n.textContent), '14.11.2023 22:16');
    const fresh = await page.$eval('#setupRows tr[data-name="race"] td:last-child', (n) => n.textContent);
    assert.match(fresh, /^\d\d\.\d\d \d\d:\d\d$/, 'this year\'s date without the year');
    await page.click(row);
    await page.waitForSelector('#edForm:not(.is-hidden)');
    const groups = await page.$$eval('#edAll .g', (ns) => ns.map((n) => n.textContent));
    assert.deepEqual(groups, ['Шины', 'Геометрия подвески', 'Стратегия', 'Механический баланс', 'Аэродинамика']);
    const wing = await page.$eval('#edAll .k[title="advancedSetup.aeroBalance.rearWing"]', (n) => n.textContent);
    assert.equal(wing, 'заднее антикрыло');
    const wheels = await page.$$eval('#edAll input[data-path="basicSetup.alignment.camber[0]"]', (ns) => ns.map((n) => n.parentNode.textContent));
    assert.ok(wheels.includes('ПЛ'), 'the camber\'s values by wheel: ' + JSON.stringify(wheels));
    await page.setViewportSize({width: 1280, height: 720});
    await h.sleep(300);
    await h.screenshot(page, 'coach-race-1280.png');
    await page.setViewportSize({width: 1920, height: 1080});
    await h.sleep(300);
    await h.screenshot(page, 'coach-race-1920.png');
    assertHonest(await bodyText(page), 'the coach page');
    await page.close();

    // the telemetry page lists the session without a track as such, and shows no blue chip
    // when nothing is compared
    const tele = await open('/telemetry');
    await tele.waitForSelector('.session[data-id="' + blankId + '"]', {timeout: 15000});
    assert.equal(await tele.$eval('.session[data-id="' + blankId + '"] .s-title', (n) => n.textContent), 'без трассы и машины');
    await tele.waitForFunction(() => document.querySelectorAll('#charts .uplot').length > 0, null, {timeout: 15000});
    await tele.click('#cmpSeg button[data-cmp="none"]');
    await tele.waitForFunction(() => document.getElementById('charts').dataset.series === '1');
    assert.equal(await tele.$eval('#chipBWrap', (n) => n.classList.contains('is-hidden')), true, 'no empty chip B');
    await tele.setViewportSize({width: 1280, height: 720});
    await h.sleep(300);
    const cut = await tele.$eval('#importName', (n) => {
      const probe = document.createElement('span');
      probe.style.font = getComputedStyle(n).font;
      probe.style.whiteSpace = 'pre';
      probe.style.position = 'absolute';  // its own width, not the page's column
      probe.textContent = n.placeholder;
      document.body.appendChild(probe);
      const need = probe.getBoundingClientRect().width;
      probe.remove();
      const cs = getComputedStyle(n);
      return need - (n.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight));
    });
    await h.screenshot(tele, 'telemetry-none-1280.png');
    assert.ok(cut <= 0, 'the import name\'s placeholder fits at 1280 px (short by ' + cut.toFixed(1) + ' px)');
    await tele.close();
  });

  it('a setup is edited on the coach page and saved in ACC\'s layout, with a backup on overwrite', async () => {
    const page = await open('/coach');
    const row = '#setupRows tr[data-name="race"]';
    await page.waitForSelector(row, {timeout: 15000});
    const cells = await page.$$eval(row + ' td', (ns) => ns.map((n) => n.textContent));
    assert.deepEqual(cells.slice(0, 5), ['race', 'Monza', '27.5  27.5  26.8  26.8', '6', '48']);
    await page.click(row);
    await page.waitForSelector('#edForm:not(.is-hidden)');
    assert.equal(await page.inputValue('#pFL'), '27.5');

    // a value outside the bounds stops the save before it is sent
    await page.fill('#wing', '-3');
    assert.equal(await page.$eval('#saveBtn', (n) => n.disabled), true);
    assert.match(await page.$eval('#edNote', (n) => n.textContent), /вне границ/);
    await page.fill('#wing', '8');
    await page.fill('#pFL', '27.9');
    assert.equal(await page.$eval('#saveBtn', (n) => n.disabled), false);

    // the server's refusals, as they come
    const refusals = [
      {name: 'con', text: 'имя файла — до 80 знаков, без \\ / : * ? " < > |'},
      {name: 'a/b', text: 'имя файла — до 80 знаков, без \\ / : * ? " < > |'},
      {name: '   ', text: 'имя файла — до 80 знаков, без \\ / : * ? " < > |'},
    ];
    for (const c of refusals) {
      await page.fill('#saveName', c.name);
      await page.click('#saveBtn');
      await page.waitForFunction((t) => document.querySelector('#edNote .note-text') &&
                                        document.querySelector('#edNote .note-text').textContent === t, c.text, {timeout: 5000})
          .catch(async () => assert.fail(c.name + ': ' + (await page.$eval('#edNote', (n) => n.textContent))));
    }

    await page.fill('#saveName', 'korvelta-test');
    await page.click('#saveBtn');
    await page.waitForFunction(() => /^Сохранено в ACC: korvelta-test/.test(document.getElementById('edNote').textContent));
    assert.match(await page.$eval('#edNote', (n) => n.textContent), /Новый файл/);
    const saved = path.join(setupDir, 'korvelta-test.json');
    const want = accLayout(setupLines(76, 8, FUEL_PER_LAP_SAVED));
    assert.equal(fs.readFileSync(saved, 'latin1'), want);
    await page.waitForSelector('#setupRows tr[data-name="korvelta-test"]');
    const listed = await page.$$eval('#setupRows tr[data-name="korvelta-test"] td', (ns) => ns.map((n) => n.textContent));
    assert.deepEqual(listed.slice(2, 5), ['27.9  27.5  26.8  26.8', '8', '48']);

    // the same name again: refused as taken, then overwritten with the old bytes kept
    await page.fill('#wing', '9');
    await page.click('#saveBtn');
    await page.waitForSelector('#overwriteBtn');
    assert.equal(await page.$eval('#edNote .note-text', (n) => n.textContent), 'файл с таким именем уже есть');
    assert.equal(fs.readFileSync(saved, 'latin1'), want);
    await page.click('#overwriteBtn');
    await page.waitForFunction(() => /резервную копию/.test(document.getElementById('edNote').textContent));
    assert.equal(fs.readFileSync(saved, 'latin1'), accLayout(setupLines(76, 9, FUEL_PER_LAP_SAVED)));
    const backups = path.join(home, 'setup-backups', CAR, TRACK);
    const kept = fs.readdirSync(backups);
    assert.equal(kept.length, 1);
    assert.match(kept[0], /^korvelta-test-\d{8}-\d{6}\.json$/);
    assert.equal(fs.readFileSync(path.join(backups, kept[0]), 'latin1'), want);
    assert.ok((await page.$eval('#edNote', (n) => n.textContent)).includes(kept[0]), 'the note names the backup');
    assert.equal(await page.$eval('#edTitle', (n) => n.textContent), 'Ferrari 296 GT3 · Monza · korvelta-test');
    await h.screenshot(page, 'coach-setup-1920.png');

    // a setup file from the disk opens in the editor; a file that is no setup is refused
    const files = [
      {name: 'from-disk.json', text: accLayout(setupLines(60, 3, FUEL_PER_LAP_ACC)), title: /· from-disk \(с диска\)$/, fl: '26.3'},
      {name: 'notes.json', text: '{"basicSetup": 1}', note: 'это не сетап ACC: notes.json'},
    ];
    for (const c of files) {
      const file = path.join(home, c.name);
      fs.writeFileSync(file, c.text);
      await page.setInputFiles('#diskFile', file);
      if (c.note) {
        await page.waitForFunction((t) => document.getElementById('edNote').textContent === t, c.note);
      } else {
        await page.waitForFunction((re) => new RegExp(re).test(document.getElementById('edTitle').textContent), c.title.source);
        assert.equal(await page.inputValue('#pFL'), c.fl, c.name);
        assert.equal(await page.inputValue('#saveName'), c.name.replace(/\.json$/, ''), c.name);
      }
    }
    assertHonest(await bodyText(page), 'the coach page');
    await page.close();
  });

  it('with a control key set, a write from the page needs ?key=', async () => {
    const keyedHome = h.tempDir('keyed');
    const keyed = await h.startServer({home: keyedHome, accPort: await h.freePort(), args: ['--pilot'],
                                       env: {KV_CONTROL_KEY: 'k3y', KV_SHM_PREFIX: 'kvb-none-'}});
    try {
      const lap = path.join(home, 'lap.json');  // downloaded in the test of the reference
      assert.ok(fs.existsSync(lap));
      const cases = [
        {query: '', note: /^сервер отказал: нужен ключ управления/, ref: null},
        {query: '?key=wrong', note: /^сервер отказал: неверный ключ управления/, ref: null},
        {query: '?key=k3y', note: /^Импортирован эталон Ferrari 296 GT3 · Monza: /, ref: 'import'},
      ];
      for (const c of cases) {
        const page = await browser.ctx.newPage();
        await page.goto(keyed.base + '/telemetry' + c.query);
        await page.setInputFiles('#importFile', lap);
        await page.waitForFunction((re) => new RegExp(re).test(document.getElementById('refNote').textContent),
                                   c.note.source, {timeout: 10000})
            .catch(async (e) => assert.fail(c.query + ': ' + (await page.$eval('#refNote', (n) => n.textContent))));
        const r = await h.getJson(keyed.base + '/api/ref?car=' + CAR + '&track=' + TRACK);
        assert.equal(r ? r.source : null, c.ref, c.query);
        await page.close();
      }
    } finally {
      await h.stopServer(keyed);
      fs.rmSync(keyedHome, {recursive: true, force: true});
    }
  });

  it('no page error or console error on the driver pages', () => {
    assert.deepEqual(browser.ctx.pageErrors, []);
    // refusals the tests provoke (400, 403, 409) and the map route of a server without one (404)
    // are logged by the browser as failed loads; nothing else may be
    assert.deepEqual(consoleErrors.filter((e) => !/Failed to load resource: the server responded with a status of (400|403|404|409)/.test(e)), []);
  });
});

describe('coach without an ACC setups folder', {skip: missing.length ? 'missing: ' + missing.join(', ') : false}, () => {
  let home;
  let server;
  let browser;

  before(async () => {
    home = h.tempDir('pilot-nosetups');
    const env = {KV_SHM_PREFIX: 'kvn' + crypto.randomBytes(4).toString('hex') + '_',
                 KV_ACC_PORT: String(await h.freePort()), XDG_CONFIG_HOME: path.join(home, '.config')};
    server = await h.startServer({home, accPort: env.KV_ACC_PORT, env, args: ['--pilot']});
    browser = await h.launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    await h.stopServer(server);
    if (home) fs.rmSync(home, {recursive: true, force: true});
  });

  it('names the folder it looked in as a path of this machine', async () => {
    const page = await browser.ctx.newPage();
    await page.setViewportSize({width: 1280, height: 720});
    await page.goto(server.base + '/coach');
    const want = path.join(home, 'Documents', 'Assetto Corsa Competizione', 'Setups');
    const text = await h.waitFor('the missing setups folder', async () => {
      const t = await page.$eval('#setupsEmpty', (n) => n.textContent);
      return t.startsWith('Папка сетапов ACC не найдена') ? t : null;
    }, 15000);
    assert.ok(text.includes('(' + want) && !text.includes('\\'), text);
    await page.$eval('#setupsEmpty', (n) => n.scrollIntoView());
    await h.screenshot(page, 'coach-no-setups-1280.png');
  });
});
