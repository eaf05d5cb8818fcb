// The overlay as a director uses it on air: a 30-car field on the tower, the overlay with no
// game connected, and the control page driven from the keyboard.
'use strict';

const {describe, it, before, after} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');

const missing = h.haveBinaries();
const skip = missing.length ? 'missing: ' + missing.join(', ') : false;

const cmd = h.cmd;

async function hidden(page, sel) {
  return page.$eval(sel, (n) => n.classList.contains('is-hidden') || getComputedStyle(n).display === 'none');
}

// The tower as the viewer sees it: car rows top to bottom, the "+N" row and the separator.
async function towerView(page) {
  return page.evaluate(() => {
    const y = (n) => n.getBoundingClientRect().top;
    const rows = Array.from(document.querySelectorAll('#tower .trow')).map((n) => ({
      idx: Number(n.dataset.idx),
      pos: n.querySelector('.t-pos').textContent,
      apart: n.classList.contains('apart'),
      y: y(n),
    })).sort((a, b) => a.y - b.y);
    const more = document.querySelector('#tower .tower-more');
    const sep = document.querySelector('#tower .tower-sep');
    const gap = document.querySelector('#tower .tower-gap');
    return {
      rows,
      more: more ? {n: more.querySelector('.more-n').textContent, y: y(more)} : null,
      sep: sep ? {y: y(sep)} : null,
      gap: gap ? {y: y(gap)} : null,
    };
  });
}

// Texts in the tower and the focused driver's card below 16 px, and names that run over.
async function legibility(page) {
  return page.evaluate(() => {
    const small = [];
    for (const sel of ['#tower', '#card']) {
      const root = document.querySelector(sel);
      if (!root || root.classList.contains('is-hidden')) continue;
      const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let t = walk.nextNode(); t; t = walk.nextNode()) {
        if (!t.textContent.trim()) continue;
        const cs = getComputedStyle(t.parentElement);
        if (parseFloat(cs.fontSize) < 16) small.push(t.parentElement.className + ' ' + cs.fontSize + ' ' + t.textContent);
      }
    }
    const over = Array.from(document.querySelectorAll('#tower .t-name, #card .card-top'))
        .filter((n) => n.scrollWidth > n.clientWidth + 1)
        .map((n) => n.className + ' ' + n.textContent + ' ' + n.scrollWidth + '>' + n.clientWidth);
    return {small, over};
  });
}

describe('overlay off air', {skip}, () => {
  let server;
  let browser;
  let overlay;
  let control;
  let home;

  before(async () => {
    home = h.tempDir('offair');
    server = await h.startServer({home, accPort: await h.freePort()});  // no game there
    browser = await h.launchBrowser();
    overlay = await browser.ctx.newPage();
    await overlay.goto(server.base + '/overlay');
    control = await browser.ctx.newPage();
    await control.goto(server.base + '/control');
    await h.waitFor('the first frame', async () => overlay.evaluate(() => !!window.KVOverlay.last()));
  });

  after(async () => {
    if (browser) await browser.close();
    await h.stopServer(server);
    if (home) fs.rmSync(home, {recursive: true, force: true});
  });

  it('shows only what needs no game', async () => {
    await cmd(server, {cmd: 'ui', key: 'title', value: 'Финал сезона'});
    await cmd(server, {cmd: 'ui', key: 'sponsorUrl', value: 'korvelta.example'});
    await cmd(server, {cmd: 'ui', key: 'battle', value: true});
    await cmd(server, {cmd: 'ui', key: 'incidents', value: true});
    await h.waitFor('the title and the sponsor', async () =>
      !(await hidden(overlay, '#title')) && !(await hidden(overlay, '#sponsor')));
    assert.equal(await overlay.$eval('#title .title-text', (n) => n.textContent), 'Финал сезона');
    for (const sel of ['#tower', '#info', '#flag', '#map', '#card', '#battle', '#incidents',
                       '#qtiles', '#replay', '#results', '#intro']) {
      assert.equal(await hidden(overlay, sel), true, sel + ' is on screen off air');
    }
    await h.screenshot(overlay, 'overlay-offair.png');

    await cmd(server, {cmd: 'ui', key: 'intro', value: true});
    await h.waitFor('the intro', async () => !(await hidden(overlay, '#intro')));
    assert.equal(await overlay.$eval('#intro .intro-title', (n) => n.textContent), 'Финал сезона');
    assert.equal(await overlay.$eval('#intro .intro-track', (n) => n.textContent), '');
    await cmd(server, {cmd: 'ui', key: 'intro', value: false});
  });

  it('a store without presets says so on the control page', async () => {
    await h.waitFor('the built-in presets on the control page', async () =>
      (await control.$$eval('.preset', (ns) => ns.length)) === 2);
    assert.equal(await hidden(control, '#presets-empty'), true);
    for (const id of ['qualy', 'race']) await cmd(server, {cmd: 'preset_delete', id});
    await h.waitFor('"Конфигов нет"', async () => !(await hidden(control, '#presets-empty')));
    assert.equal(await hidden(control, '#presets-pilot'), true);
    assert.equal(await control.$eval('#preset-save', (n) => !n.closest('.is-hidden')), true, 'the save form');
  });

  it('an empty results board is neither shown nor reported as on screen', async () => {
    await cmd(server, {cmd: 'results_show', kind: 'race'});
    await h.waitFor('the control page to say there is nothing to show', async () =>
      (await control.$eval('#results-now', (n) => n.textContent)).includes('нет ни одной строки'));
    assert.equal(await hidden(overlay, '#results'), true);
    assert.match(await control.$eval('#battle-now', (n) => n.textContent), /нет игры/);
    assert.deepEqual(browser.ctx.pageErrors, []);
  });
});

describe('a 30-car field', {skip}, () => {
  let acc;
  let server;
  let browser;
  let overlay;
  let control;
  let home;
  const CARS = 30;

  before(async () => {
    home = h.tempDir('field');
    acc = await h.startFakeAcc(['--race', '--cars', String(CARS), '--speedup', '3', '--track-m', '2400']);
    server = await h.startServer({home, accPort: acc.port});
    browser = await h.launchBrowser();
    overlay = await browser.ctx.newPage();
    await overlay.goto(server.base + '/overlay');
    control = await browser.ctx.newPage();
    await control.setViewportSize({width: 1600, height: 1000});
    await control.goto(server.base + '/control');
    await h.waitFor('the whole field in /api/state', async () => {
      const d = await h.getJson(server.base + '/api/state');
      return d.connected && Array.isArray(d.cars) && d.cars.length === CARS;
    }, 45000);
  });

  after(async () => {
    if (overlay) await h.screenshot(overlay, 'overlay-field.png').catch(() => {});
    if (control) await h.screenshot(control, 'control-field.png').catch(() => {});
    if (browser) await browser.close();
    await h.stopServer(server);
    if (acc) await acc.stop();
    if (home) fs.rmSync(home, {recursive: true, force: true});
  });

  it('the tower counts the cars it leaves out and pages through all of them', async () => {
    const seen = new Set();
    let last = null;
    await h.waitFor('every car on the tower at some time', async () => {
      const v = await towerView(overlay);
      last = v;
      assert.ok(v.more, 'a "+N" row with ' + v.rows.length + ' rows');
      assert.equal(v.rows.length + Number(v.more.n.slice(1)), CARS, JSON.stringify(v));
      assert.ok(v.rows.length < CARS);
      // the leaders stay on top, the "+N" row closes the rows in race order
      assert.deepEqual(v.rows.slice(0, 3).map((r) => r.pos), ['1', '2', '3']);
      assert.ok(v.rows.filter((r) => !r.apart).every((r) => r.y < v.more.y));
      // places left out after the leaders are marked by a line there
      const places = v.rows.filter((r) => !r.apart).map((r) => Number(r.pos));
      const skip = places.findIndex((p, i) => i > 0 && p !== places[i - 1] + 1);
      assert.equal(!!v.gap, skip > 0, JSON.stringify(v));
      if (v.gap) assert.ok(v.rows[skip - 1].y < v.gap.y && v.gap.y < v.rows[skip].y, JSON.stringify(v));
      for (const r of v.rows) seen.add(r.idx);
      return seen.size === CARS;
    }, 40000, 500).catch((e) => {
      throw new Error(e.message + '\nseen ' + seen.size + ': ' + JSON.stringify(last));
    });
    await h.screenshot(overlay, 'overlay-field-tower.png');
  });

  it('a focused car beyond the rows is shown after a separator', async () => {
    const d = await h.getJson(server.base + '/api/state');
    const target = d.cars[d.cars.length - 1];
    await cmd(server, {cmd: 'focus', car: target.idx});
    let last = null;
    await h.waitFor('car ' + target.idx + ' apart on the tower', async () => {
      const v = await towerView(overlay);
      last = v;
      const row = v.rows.find((r) => r.idx === target.idx);
      return row && row.apart && v.sep && v.more && row.y > v.sep.y && v.sep.y > v.more.y &&
             row === v.rows[v.rows.length - 1];
    }, 30000, 200).catch((e) => {
      throw new Error(e.message + '\n' + JSON.stringify(last));
    });
    const v = await towerView(overlay);
    assert.equal(v.rows.length + Number(v.more.n.slice(1)), CARS);
    await h.waitFor('the card of the focused car', async () => !(await hidden(overlay, '#card')));
    await h.screenshot(overlay, 'overlay-field-focused.png');
  });

  it('texts are legible at 1920x1080 and names fit their places', async () => {
    const l = await legibility(overlay);
    assert.deepEqual(l.small, []);
    assert.deepEqual(l.over, []);
    // the track by its name, not its id
    assert.match(await overlay.$eval('#info .info-track', (n) => n.textContent), /^Monza · 2\.400 км$/);
    assert.deepEqual(await overlay.evaluate(() => ['brands_hatch', 'nurburgring_24h', 'Circuit de Spa']
        .map(window.KV.trackName)), ['Brands Hatch', 'Nürburgring 24h', 'Circuit de Spa']);

    // a name too long for its place: the initial, then the surname alone
    const fitted = await overlay.evaluate(() => {
      const row = {driver: {first: 'Maximilian', last: 'Oberländer-Hohenstein'}, number: 7};
      const forms = window.KV.nameForms(row);
      const n = document.body.appendChild(document.createElement('div'));
      n.style.cssText = 'position:absolute;white-space:nowrap;overflow:hidden;font:700 18px sans-serif';
      const natural = forms.map((f) => {
        n.style.width = 'auto';
        n.textContent = f;
        return n.scrollWidth;
      });
      const out = [];
      for (const w of [natural[0], natural[0] - 1, natural[1] - 1, 20]) {
        n.style.width = w + 'px';
        window.KV.fit(n, forms);
        out.push(n.textContent);
      }
      n.remove();
      return out;
    });
    assert.deepEqual(fitted, ['Maximilian OBERLÄNDER-HOHENSTEIN', 'M. OBERLÄNDER-HOHENSTEIN',
                              'OBERLÄNDER-HOHENSTEIN', 'OBERLÄNDER-HOHENSTEIN']);
  });

  it('hotkeys on the control page apply presets, step through the cars and start replays', async () => {
    await cmd(server, {cmd: 'ui', key: 'title', value: 'Старт'});
    await cmd(server, {cmd: 'preset_save', name: 'Старт', key: 'Alt+Control+7', camera: false, hud: false});
    await cmd(server, {cmd: 'ui', key: 'title', value: 'Финиш'});
    await h.waitFor('the preset key listed on the page', async () =>
      (await control.$$eval('#keys-presets li', (ns) => ns.map((n) => n.textContent)))
          .some((t) => t.includes('Alt+Control+7') && t.includes('Старт')));

    await control.click('.brand');  // the keyboard focus on the page, in no field
    await control.keyboard.press('Control+Alt+Digit7');
    await h.waitFor('the preset applied', async () =>
      (await h.getJson(server.base + '/api/ui')).title === 'Старт');

    let seen = acc.received.length;
    await control.keyboard.press('ArrowDown');
    await h.waitFor('a focus change from the down key', async () =>
      acc.received.slice(seen).some((m) => m.type === 50), 15000);

    seen = acc.received.length;
    await control.keyboard.press('Digit1');
    await h.waitFor('an instant replay from the 1 key', async () =>
      acc.received.slice(seen).some((m) => m.type === 51), 15000);

    // typing into a field never fires a key
    seen = acc.received.length;
    await control.fill('#preset-name', '');
    await control.focus('#preset-name');
    await control.keyboard.type('1');
    await h.sleep(1000);
    assert.equal(acc.received.slice(seen).filter((m) => m.type === 51).length, 0);
    assert.equal(await control.inputValue('#preset-name'), '1');
  });

  it('the control page says when the battle box has no pair to show', async () => {
    await cmd(server, {cmd: 'ui', key: 'battle', value: true});
    await h.waitFor('the battle line to match the overlay', async () => {
      const onAir = !(await hidden(overlay, '#battle'));
      const text = await control.$eval('#battle-now', (n) => n.textContent);
      return onAir ? text.startsWith('Борьба на экране') : /ни одна пара|начнётся/.test(text);
    });
    assert.deepEqual(browser.ctx.pageErrors, []);
  });
});
