// The driver's HUD and its settings page in a real browser, against the real
// korvelta-server --pilot reading the lap-driving shm-writer (the own car) and fake-acc (the
// broadcast cars around it).
'use strict';

const {describe, it, before, after} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');

const PLAYER = 7;  // shm-writer's playerCarID, one of fake-acc's car indexes 1..10
const PRESSURES = [26.3, 27.0, 27.6, 27.4];  // against the dry window 26.5..27.5
const WANT_PSI = ['low', 'ok', 'high', 'ok'];

// Game time of the writer's script, played twice as fast: laps of about 20 s. The penalty
// test starts the writer again with `penalty` set: a drive-through 4 s into the game that ACC
// clears at 12 s.
const SPEED = 2;
function script({penalty = false} = {}) {
  const lines = [
    {t: 0, laps: {laps: 12, lap_ms: [20000, 19000, 21000, 19500], player_id: PLAYER}},
    {t: 0, page: 'graphics', set: {fuelXLap: 2.6, TC: 3, ABS: 2, EngineMap: 1, trackGripStatus: 2}},
    {t: 0, page: 'physics', set: {wheelsPressure: PRESSURES, tyreCoreTemperature: [80, 82, 78, 79],
                                  brakeTemp: [300, 310, 280, 290], airTemp: 22.4, roadTemp: 30.1}},
  ];
  if (penalty) {
    lines.push({t: 4, page: 'graphics', set: {penalty: 1}}, {t: 12, page: 'graphics', set: {penalty: 0}});
  }
  return lines.map((l) => JSON.stringify(l)).join('\n') + '\n';
}

async function me(server) {
  return (await h.getJson(server.base + '/api/state')).me || {};
}

async function text(page, sel) {
  return page.$eval(sel, (n) => n.textContent);
}

async function visible(page, sel) {
  return page.$eval(sel, (n) => !n.closest('.is-hidden') && getComputedStyle(n).display !== 'none');
}

// Everything a person can read on the page, hidden nodes included.
async function allText(page) {
  return page.evaluate(() => document.body.textContent + ' ' +
    [...document.querySelectorAll('[style]')].map((n) => n.getAttribute('style')).join(' '));
}

function numberOf(s) {
  return Number(String(s).replace('\u2212', '-'));
}

const missing = h.haveBinaries().concat(fs.existsSync(h.SHM_WRITER_BIN) ? [] : [h.SHM_WRITER_BIN]);

describe('pilot HUD', {skip: missing.length ? 'missing: ' + missing.join(', ') : false}, () => {
  let acc;
  let server;
  let writer;
  let browser;
  let hud;
  let settings;
  let settingsBrowser;
  const consoleErrors = [];
  const prefix = 'kvhud' + process.pid + '_';

  before(async () => {
    const home = h.tempDir('pilot');
    acc = await h.startFakeAcc(['--race', '--cars', '10', '--track-m', '1500']);
    server = await h.startServer({home, accPort: acc.port, args: ['--pilot'],
                                  env: {KV_SHM_PREFIX: prefix}});
    browser = await h.launchBrowser();
    hud = await browser.ctx.newPage();
    hud.on('console', (m) => {
      // a server without track maps answers /api/trackmap with 404, which Chromium notes
      const mapGone = /\/api\/trackmap/.test(m.location().url || '') && /404/.test(m.text());
      if (m.type() === 'error' && !mapGone) consoleErrors.push(m.text() + ' ' + (m.location().url || ''));
    });
    await hud.goto(server.base + '/pilot?bg');  // ?bg: a dark backdrop for the screenshots
  });

  after(async () => {
    if (writer) await writer.stop();
    if (settingsBrowser) await settingsBrowser.close();
    if (browser) await browser.close();
    await h.stopServer(server);
    if (acc) await acc.stop();
  });

  it('shows one calm off state while ACC is not running', async () => {
    await h.waitFor('the off card', () => visible(hud, '#offcard'));
    assert.equal(await text(hud, '.off-title'), 'ACC не запущена');
    const shown = await hud.$$eval('.panel', (ns) => ns.filter((n) => !n.closest('.is-hidden')).length);
    assert.equal(shown, 0, 'pHideOff hides every panel');
    assert.doesNotMatch(await allText(hud), /NaN|undefined|Infinity/);
    await h.screenshot(hud, 'pilot-off-1920.png');
  });

  it('shows the writer\'s fuel and tyre values with the record\'s rounding', async () => {
    writer = await h.startShmWriter({prefix, script: script(), speed: SPEED});
    await h.waitFor('the HUD live', async () => !(await visible(hud, '#offcard')));
    // fuel: tank 2 decimals, per lap 2, laps in the tank 1 (read at one moment of the record)
    await h.waitFor('fuel as the record holds it', async () => {
      const m = await me(server);
      if (typeof m.fuel !== 'number' || typeof m.fuelPerLap !== 'number') return false;
      const got = [await text(hud, '.fu-tank'), await text(hud, '.fu-per'), await text(hud, '.fu-laps')];
      const want = [m.fuel.toFixed(2), m.fuelPerLap.toFixed(2), m.lapsInTank.toFixed(1)];
      return JSON.stringify(got) === JSON.stringify(want) || {got, want};
    });
    // a race with a lap time known: laps to go (2 decimals), fuel to the end and to add (1)
    await h.waitFor('laps to go and fuel to the end', async () => {
      const m = await me(server);
      if (typeof m.lapsToGo !== 'number') return false;
      const got = [await text(hud, '.fu-togo'), await text(hud, '.fu-end'), await text(hud, '.fu-add')];
      const want = [m.lapsToGo.toFixed(2), m.fuelToEnd.toFixed(1), m.fuelAdd.toFixed(1)];
      return JSON.stringify(got) === JSON.stringify(want) || {got, want};
    });
    const wheels = await hud.$$eval('#p-tyres .ty', (ns) => ns.map((n) => ({
      psi: n.querySelector('.ty-psi').textContent, state: n.dataset.s})));
    assert.deepEqual(wheels.map((w) => w.psi), PRESSURES.map((p) => p.toFixed(1)));
    assert.deepEqual(wheels.map((w) => w.state), WANT_PSI, 'pressures against the window 26.5..27.5');
    assert.equal(await text(hud, '.ty-window'), 'окно 26.5–27.5');
    // inputs: TC, ABS, and the engine map counted from 1
    assert.deepEqual([await text(hud, '.in-tc'), await text(hud, '.in-abs'), await text(hud, '.in-map')],
                     ['3', '2', '2']);
    await h.waitFor('a speed figure', async () => /^\d+$/.test(await text(hud, '.in-kmh')));
  });

  it('lists the cars ahead and behind with their gaps', async () => {
    const rows = await h.waitFor('relative rows like the pilot snapshot', async () => {
      const rel = (await me(server)).rel || {};
      // ten cars in a close field: the four nearest ahead, and behind what there is
      if (!rel.me || !rel.ahead || rel.ahead.length < 4 || rel.behind.length < 2) return false;
      const dom = await hud.$$eval('#p-rel .rrow:not(.is-hidden)', (ns) => ns.map((n) => ({
        num: n.querySelector('.r-num').textContent,
        gap: n.querySelector('.r-gap').textContent,
        s: n.dataset.s || '',
      })));
      const want = rel.ahead.slice().reverse().concat([{number: rel.me.number, me: true}], rel.behind);
      if (dom.length !== want.length) return {dom, want};
      for (let i = 0; i < want.length; i++) {
        if (dom[i].num !== String(want[i].number)) return {dom, want};
        if (want[i].me) {
          if (dom[i].s !== 'me' || dom[i].gap !== '') return {dom, want};
        } else if (Math.abs(numberOf(dom[i].gap) - want[i].gap) > 0.3) {
          return {dom, want};
        }
      }
      return dom;
    }, 30000);
    const mine = rows.findIndex((r) => r.s === 'me');
    assert.equal(mine, 4, 'four cars ahead above the driver');
    rows.slice(0, mine).forEach((r) => assert.ok(numberOf(r.gap) > 0, 'ahead: ' + r.gap));
    rows.slice(mine + 1).forEach((r) => assert.ok(numberOf(r.gap) <= 0, 'behind: ' + r.gap));
    assert.equal(await text(hud, '#p-sess .sess-pos'),
                 'P' + (await me(server)).position + ' / ' + (await h.getJson(server.base + '/api/state')).cars.length);
  });

  it('says the weather in words of its own, not ACC\'s names', async () => {
    await h.waitFor('the grip on the session panel', async () =>
      (await text(hud, '#p-sess .sess-wx')).includes('покрытие оптимальная'), 20000);
    const wx = await text(hud, '#p-sess .sess-wx');
    assert.match(wx, /^воздух 22\.4° · трасса 30\.1° · покрытие оптимальная$/);
    const panel = await text(hud, '#p-sess');
    assert.doesNotMatch(panel, /[A-Z]{3,}/, panel);
  });

  it('moves the delta to the reference lap', async () => {
    const seen = new Set();
    await h.waitFor('three different delta figures', async () => {
      const t = await text(hud, '.delta-fig');
      if (/^[+\u2212]?\d+\.\d\d$/.test(t)) seen.add(t);
      return seen.size >= 3;
    }, 60000, 150);
    const bar = await hud.$eval('.delta-fill', (n) => ({t: n.style.transform, s: n.dataset.s || ''}));
    assert.match(bar.t, /^scaleX\(-?[\d.]+\)$/);
    assert.match(await text(hud, '.delta-ref'), /эталон \d+\.\d{3}/);
    await h.screenshot(hud, 'pilot-live-1920.png');
  });

  it('shows a penalty toast and badge and clears them when ACC does', async () => {
    await writer.stop();
    writer = await h.startShmWriter({prefix, script: script({penalty: true}), speed: SPEED});
    await h.waitFor('the drive-through toast and badge', async () =>
      (await visible(hud, '#p-pens .toast')) && (await text(hud, '.toast-title')) === 'DRIVE-THROUGH' &&
      (await hud.$$('#p-pens .badge')).length === 1, 90000);
    assert.match(await text(hud, '.toast-reason'), /срезка/);
    assert.equal(await text(hud, '#p-pens .badge'), 'DT');
    await h.screenshot(hud, 'pilot-penalty-1920.png');
    await h.waitFor('the served toast, no badge', async () =>
      (await text(hud, '.toast-title')) === 'ШТРАФ ОТБЫТ' && (await hud.$$('#p-pens .badge')).length === 0,
    30000);
    assert.equal(await text(hud, '.toast-reason'), 'отбыт или снят ACC');
    assert.equal(await text(hud, '.toast-label'), 'DT');
    await h.waitFor('the toast gone after its time', async () => !(await visible(hud, '#p-pens')), 15000);
  });

  it('draws the track map from /api/trackmap and hides it when there is none', async () => {
    // an oval of 300 points 2 m apart with edges 6 m to each side, the last 60 points not sure
    const n = 300;
    const R = (n * 2) / (2 * Math.PI);
    const at = (i, off) => {
      const a = (2 * Math.PI * i) / n;
      return [Number(((R + off) * Math.cos(a)).toFixed(2)), Number(((R + off) * Math.sin(a)).toFixed(2))];
    };
    const ids = [...Array(n).keys()];
    const edges = {track: 'monza', ver: 3, step: 2.0, passes: 12.5, sure: 0.8, w: 12.0,
                   ref: ids.map((i) => at(i, 0)), l: ids.map((i) => at(i, -6)), r: ids.map((i) => at(i, 6)),
                   s: '1'.repeat(n - 60) + '0'.repeat(60)};
    const cases = [
      {name: '404', status: 404, body: 'not found', drawn: false},
      {name: 'null', status: 200, body: 'null', drawn: false},
      {name: 'too few points', status: 200, body: JSON.stringify(Object.assign({}, edges, {ref: [[0, 0]]})), drawn: false},
      {name: 'edges', status: 200, body: JSON.stringify(edges), drawn: true},
    ];
    for (const c of cases) {
      const page = await browser.ctx.newPage();
      const asked = [];
      await page.route('**/api/trackmap*', (route) => {
        asked.push(new URL(route.request().url()).searchParams.get('track'));
        route.fulfill({status: c.status, contentType: 'application/json', body: c.body});
      });
      await page.goto(server.base + '/pilot');
      await h.waitFor(c.name + ': the HUD live and the map asked for', async () =>
        asked.length > 0 && (await visible(page, '#p-delta')), 15000);
      assert.equal(asked[0], 'monza', c.name);
      if (c.drawn) {
        await h.waitFor(c.name + ': the map shown', () => visible(page, '#p-map'), 5000);
        const svg = await page.$eval('#p-map', (n) => ({
          road: n.querySelector('.map-road').getAttribute('d').length,
          unsure: (n.querySelector('.map-unsure').getAttribute('d').match(/M/g) || []).length,
          me: [Number(n.querySelector('.map-me').getAttribute('cx')), Number(n.querySelector('.map-me').getAttribute('cy'))],
          cars: n.querySelectorAll('.map-car').length,
        }));
        assert.ok(svg.road > 1000, 'the road between the edges');
        assert.equal(svg.unsure, 60, 'one mark per stretch not sure');
        assert.ok(Math.abs(Math.hypot(svg.me[0], svg.me[1]) - R) < 1, 'the own car on the line: ' + svg.me);
        assert.ok(svg.cars >= 5, 'the other cars: ' + svg.cars);
        await h.screenshot(page, 'pilot-map-1920.png');
      } else {
        await h.sleep(800);
        assert.equal(await visible(page, '#p-map'), false, c.name + ': no map panel');
      }
      await page.close();
    }
  });

  it('follows layout, panels and uiScale', async () => {
    await hud.setViewportSize({width: 1920, height: 1080});
    const box = (sel) => hud.$eval(sel, (n) => {
      const r = n.getBoundingClientRect();
      return {x: r.x + r.width / 2, y: r.y + r.height / 2, w: r.width, o: getComputedStyle(n).opacity};
    });
    const before = await box('#p-fuel');
    const cmd = (key, value) => fetch(server.base + '/api/cmd', {
      method: 'POST', body: JSON.stringify({cmd: 'ui', key, value})}).then((r) => r.json());
    assert.deepEqual(await cmd('layout', {fuel: {x: 50, y: 50}}), {ok: true});
    assert.deepEqual(await cmd('panels', {fuel: {z: 1.5, a: 0.5}}), {ok: true});
    const moved = await h.waitFor('the fuel panel in the middle', async () => {
      const b = await box('#p-fuel');
      return Math.abs(b.x - 960) < 4 && Math.abs(b.y - 540) < 4 && b;
    }, 5000);
    assert.ok(Math.abs(moved.w / before.w - 1.5) < 0.05, 'zoom 1.5: ' + moved.w + ' vs ' + before.w);
    assert.equal(moved.o, '0.5');
    const delta = (await box('#p-delta')).w;
    assert.deepEqual(await cmd('uiScale', 1.3), {ok: true});
    await h.waitFor('the delta panel 1.3 times as wide',
                    async () => Math.abs((await box('#p-delta')).w / delta - 1.3) < 0.03, 5000);
    for (const [k, v] of [['layout', {}], ['panels', {}], ['uiScale', 1]]) await cmd(k, v);
    await h.waitFor('the fuel panel back in its corner', async () => (await box('#p-fuel')).x > 1500, 5000);
  });

  it('hides a panel switched off in the settings within a second', async (t) => {
    // the settings in a browser of their own (as on a laptop beside the rig), so that the HUD
    // stays the front page of its browser, as an OBS source or a second screen is
    settingsBrowser = await h.launchBrowser();
    settings = await settingsBrowser.ctx.newPage();
    await settings.setViewportSize({width: 1600, height: 1000});
    await settings.goto(server.base + '/pilot-settings');
    await h.waitFor('the settings linked', async () => (await text(settings, '#st-link')) === 'сервер на связи');
    // every page setting of pilot mode has its control
    const keys = await settings.$$eval('[data-key]', (ns) => ns.map((n) => n.dataset.key));
    for (const k of ['pRel', 'pStand', 'pDelta', 'pFuel', 'pTyres', 'pSess', 'pInputs', 'pSound',
                     'pFlags', 'uiScale', 'relCars', 'standRows', 'autoResults', 'pGpu', 'pMap',
                     'pDamage', 'pTrace', 'pElo', 'pHideOff', 'pPens']) {
      assert.ok(keys.includes(k), 'control for ' + k);
    }
    assert.equal((await settings.$$('select.place')).length, 12, 'a place for every panel (layout)');
    assert.equal((await settings.$$('input[data-look]')).length, 36, 'size, opacity, background (panels)');
    for (const [w, hh] of [[1920, 1080], [1280, 720]]) {
      await settings.setViewportSize({width: w, height: hh});
      await h.screenshot(settings, 'pilot-settings-' + w + '.png');
    }
    await settings.setViewportSize({width: 1600, height: 1000});
    for (const [key, sel] of [['pFuel', '#p-fuel'], ['pTyres', '#p-tyres'], ['pRel', '#p-rel']]) {
      assert.ok(await visible(hud, sel), sel + ' shown first');
      // the time from the switch's change in the settings page to the panel's hiding on the
      // HUD, each noted by the page itself (the clock of the machine is shared)
      await hud.evaluate((q) => {
        window.hidAt = 0;
        const n = document.querySelector(q);
        new MutationObserver((_, obs) => {
          if (n.classList.contains('is-hidden')) {
            window.hidAt = Date.now();
            obs.disconnect();
          }
        }).observe(n, {attributes: true, attributeFilter: ['class']});
      }, sel);
      const box = 'input[type=checkbox][data-key="' + key + '"]';
      await settings.$eval(box, (n) => n.addEventListener('change', () => (window.changedAt = Date.now()), {once: true}));
      await settings.click(box);
      const hidAt = await h.waitFor(sel + ' hidden', () => hud.evaluate(() => window.hidAt), 5000, 50);
      const took = hidAt - (await settings.evaluate(() => window.changedAt));
      assert.ok(took <= 1000, sel + ' hid ' + took + ' ms after the switch');
      t.diagnostic(sel + ' hid ' + took + ' ms after the switch');
      assert.equal((await h.getJson(server.base + '/api/ui'))[key], false);
      await settings.click('input[type=checkbox][data-key="' + key + '"]');
      await h.waitFor(sel + ' shown again', () => visible(hud, sel), 2000, 50);
    }
  });

  it('looks right on a 1280x720 second screen', async () => {
    await hud.setViewportSize({width: 1280, height: 720});
    await h.sleep(300);
    const overflow = await hud.$$eval('.panel', (ns) => ns.filter((n) => !n.closest('.is-hidden')).filter((n) => {
      const r = n.getBoundingClientRect();
      return r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight;
    }).map((n) => n.id));
    assert.deepEqual(overflow, [], 'every panel inside the screen');
    await h.screenshot(hud, 'pilot-live-1280.png');
    await hud.setViewportSize({width: 1920, height: 1080});
  });

  it('goes back to the off state when ACC stops, with no error and no NaN', async () => {
    await writer.stop();
    writer = null;
    await h.waitFor('the off card again', () => visible(hud, '#offcard'), 5000);
    const shown = await hud.$$eval('.panel', (ns) => ns.filter((n) => !n.closest('.is-hidden')).map((n) => n.id));
    assert.deepEqual(shown, []);
    assert.doesNotMatch(await allText(hud), /NaN|undefined|Infinity/);
    assert.deepEqual(browser.ctx.pageErrors, []);
    assert.deepEqual(consoleErrors, []);
  });
});

// The control page as a pilot server serves it: that server's snapshot carries no presets
// (they are the broadcast pages'), while its store and /api/presets still hold them.
describe('the control page of a pilot server', {skip: missing.length ? 'missing: ' + missing.join(', ') : false}, () => {
  let server;
  let browser;
  let control;
  let home;

  before(async () => {
    home = h.tempDir('pilot-control');
    server = await h.startServer({home, accPort: await h.freePort(), args: ['--pilot']});
    browser = await h.launchBrowser();
    control = await browser.ctx.newPage();
    await control.setViewportSize({width: 1600, height: 1000});
  });

  after(async () => {
    if (browser) await browser.close();
    await h.stopServer(server);
    if (home) fs.rmSync(home, {recursive: true, force: true});
  });

  it('says where the presets are kept, never that there are none', async () => {
    await h.cmd(server, {cmd: 'preset_save', name: 'Круг пилота'});
    const names = (await h.getJson(server.base + '/api/presets')).presets.map((p) => p.name);
    assert.ok(names.includes('Круг пилота'), 'the preset in the store: ' + names.join(', '));

    await control.goto(server.base + '/control');
    await h.waitFor('the first frame on the control page', () =>
      control.evaluate(() => !!window.KVControl.last() && window.KVControl.last().pilot === true));
    assert.equal(await visible(control, '#presets-empty'), false, '"Конфигов нет" on screen');
    assert.equal(await visible(control, '#presets-pilot'), true, 'the note on the presets card');
    assert.match(await text(control, '#presets-pilot'), /сервера трансляции/);
    for (const sel of ['#presets', '#preset-save', '#preset-name', '#preset-export', '#preset-import',
                       '#keys-preset-rule']) {
      assert.equal(await visible(control, sel), false, sel + ' offered on a pilot server');
    }
    await control.$eval('#presets-pilot', (n) => n.scrollIntoView({block: 'center'}));
    await h.screenshot(control, 'control-pilot-presets.png');
    assert.doesNotMatch(await control.evaluate(() => document.body.innerText), /NaN|undefined|\[object/);
    assert.deepEqual(browser.ctx.pageErrors, []);
  });
});
