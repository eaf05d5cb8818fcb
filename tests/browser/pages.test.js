// The overlay and control pages in a real browser, against the real korvelta-server fed by
// fake-acc playing a short race.
'use strict';

const {describe, it, before, after} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');

// The text the standings tower shows in its gap column in a running race (towerMode "auto"):
// the interval to the car ahead in seconds with one decimal.
function towerGapText(row) {
  if (row.dnf) return String(row.dnf).toUpperCase();
  if (row.loc === 'pit' || row.loc === 'pitentry' || row.loc === 'pitexit') return 'БОКС';
  if (!Object.prototype.hasOwnProperty.call(row, 'interval')) return 'ЛИДЕР';
  if (row.intervalLaps >= 1) return '+' + row.intervalLaps + ' КР';
  if (typeof row.interval !== 'number') return '';
  const t = Math.round(Math.max(0, row.interval) * 10) / 10;
  if (t < 60) return '+' + t.toFixed(1);
  const m = Math.floor(t / 60);
  const s = t - m * 60;
  return '+' + m + ':' + (s < 10 ? '0' : '') + s.toFixed(1);
}

// fake-acc logs each datagram as {"type", "name", "hex", ...}. CHANGE_FOCUS (50) is: type
// byte, i32 connection id, u8 car flag, then with the flag set the u16 car index (little end).
function isFocusOn(msg, idx) {
  if (!msg || msg.type !== 50 || typeof msg.hex !== 'string') return false;
  const b = Buffer.from(msg.hex, 'hex');
  return b.length >= 8 && b[5] === 1 && b.readUInt16LE(6) === idx;
}

async function towerRows(page) {
  const rows = await page.$$eval('#tower:not(.is-hidden) .trow', (ns) => ns.map((n) => ({
    idx: Number(n.dataset.idx),
    place: Number(n.dataset.place),
    num: n.querySelector('.t-num').textContent,
    gap: n.querySelector('.t-gap').textContent,
  })));
  return rows.sort((a, b) => a.place - b.place);
}

async function hidden(page, sel) {
  return page.$eval(sel, (n) => n.classList.contains('is-hidden') || getComputedStyle(n).display === 'none');
}

async function noteTexts(page) {
  return page.$$eval('#errors .err:not(.ok-note) .err-text', (ns) => ns.map((n) => n.textContent));
}

const missing = h.haveBinaries();

describe('broadcast pages', {skip: missing.length ? 'missing: ' + missing.join(', ') : false}, () => {
  let acc;
  let server;
  let browser;
  let overlay;
  let control;
  let home;

  before(async () => {
    home = h.tempDir('home');
    acc = await h.startFakeAcc(['--race', '--cars', '5', '--speedup', '3', '--track-m', '2400']);
    server = await h.startServer({home, accPort: acc.port});
    browser = await h.launchBrowser();
    overlay = await browser.ctx.newPage();
    await overlay.goto(server.base + '/overlay');
    control = await browser.ctx.newPage();
    await control.setViewportSize({width: 1600, height: 1000});
    await control.goto(server.base + '/control');
    // the race is on: cars with gaps reach the pages
    await h.waitFor('a running race with intervals in /api/state', async () => {
      const d = await h.getJson(server.base + '/api/state');
      return d.connected && Array.isArray(d.cars) && d.cars.length >= 3 &&
             d.cars.some((r) => typeof r.interval === 'number');
    }, 45000);
  });

  after(async () => {
    if (overlay) await h.screenshot(overlay, 'overlay.png').catch(() => {});
    if (control) await h.screenshot(control, 'control.png').catch(() => {});
    if (browser) await browser.close();
    await h.stopServer(server);
    if (acc) await acc.stop();
    if (home) fs.rmSync(home, {recursive: true, force: true});
  });

  it('overlay shows the cars in race order with the gaps of the snapshot', async () => {
    let last = null;
    await h.waitFor('the tower to match /api/state', async () => {
      const before = await h.getJson(server.base + '/api/state');
      const rows = await towerRows(overlay);
      const after = await h.getJson(server.base + '/api/state');
      last = {rows, cars: after.cars.map((r) => [r.idx, r.number, towerGapText(r)])};
      // the page shows one of the two snapshots around its own reading
      return [before, after].some((d) => {
        if (rows.length !== d.cars.length) return false;
        return d.cars.every((r, i) => rows[i].idx === r.idx && rows[i].num === String(r.number) &&
                                      rows[i].gap === towerGapText(r));
      });
    }, 20000, 150).catch((e) => {
      throw new Error(e.message + '\n' + JSON.stringify(last) + '\n' + server.tail());
    });
    const rows = await towerRows(overlay);
    assert.ok(rows.length >= 3, 'cars on the tower');
    assert.equal(rows[0].gap, 'ЛИДЕР');
    assert.ok(rows.slice(1).some((r) => /^\+\d+\.\d$/.test(r.gap)), 'intervals on the tower: ' + JSON.stringify(rows));
  });

  it('hiding an element on the control page hides it on the overlay', async () => {
    assert.equal(await hidden(overlay, '#tower'), false);
    await control.uncheck('input[data-ui="tower"]');
    await h.waitFor('the tower to go from the overlay', async () => hidden(overlay, '#tower'));
    assert.equal((await h.getJson(server.base + '/api/ui')).tower, false);
    await control.check('input[data-ui="tower"]');
    await h.waitFor('the tower to come back', async () => !(await hidden(overlay, '#tower')));
    assert.deepEqual(await noteTexts(control), []);
  });

  it('setting texts reach the overlay as text, never as markup', async () => {
    const title = '<img src=x onerror="window.__kvHit=1">Финал <b>сезона</b>';
    await control.fill('input[data-ui-text="title"]', title);
    await control.press('input[data-ui-text="title"]', 'Enter');
    await h.waitFor('the title on the overlay', async () =>
      (await overlay.$eval('#title .title-text', (n) => n.textContent)) === title);
    assert.equal(await overlay.$$eval('#title img, #title b', (ns) => ns.length), 0);
    assert.equal(await overlay.evaluate(() => window.__kvHit), undefined);
    await control.fill('input[data-ui-text="title"]', '');
    await control.press('input[data-ui-text="title"]', 'Enter');
    await h.waitFor('the title to go', async () => hidden(overlay, '#title'));
  });

  it('clicking a car on the control page focuses it in the game', async () => {
    const d = await h.getJson(server.base + '/api/state');
    const target = d.cars.find((r) => r.idx !== d.session.focused);
    assert.ok(target, 'a car that is not focused');
    const seen = acc.received.length;
    await control.click('#cars .car[data-idx="' + target.idx + '"]');
    await h.waitFor('fake-acc to receive the focus on car ' + target.idx,
                    async () => acc.received.slice(seen).some((m) => isFocusOn(m, target.idx)), 15000)
        .catch((e) => {
          throw new Error(e.message + '\n' + acc.tail());
        });
    // the game reports the new focus, and the control page marks that car
    await control.waitForSelector('#cars .car.focused[data-idx="' + target.idx + '"]', {timeout: 15000});
    assert.deepEqual(await noteTexts(control), []);
  });

  it('the shutter plays on a transition', async () => {
    await control.check('input[data-ui="transDriver"]');
    await h.waitFor('transDriver on', async () => (await h.getJson(server.base + '/api/ui')).transDriver === true);
    const plays = await overlay.evaluate(() => window.KVOverlay.shutterPlays());
    const d = await h.getJson(server.base + '/api/state');
    const target = d.cars.find((r) => r.idx !== d.session.focused);
    const seen = acc.received.length;
    await control.click('#cars .car[data-idx="' + target.idx + '"]');
    await h.waitFor('the shutter to play', async () =>
      (await overlay.evaluate(() => window.KVOverlay.shutterPlays())) > plays, 10000, 50)
        .catch(async (e) => {
          const now = await h.getJson(server.base + '/api/state');
          const seenId = await overlay.evaluate(() => window.KVOverlay.transition());
          throw new Error(e.message + '; server transition ' + JSON.stringify(now.transition) +
                          ', overlay saw ' + seenId + ', focused ' + now.session.focused +
                          ' (was ' + d.session.focused + ', clicked ' + target.idx + ')');
        });
    await h.sleep(600);  // the shutter is closed from about 0.5 s to 1.25 s
    await h.screenshot(overlay, 'overlay-shutter.png');
    // the camera follows behind the shutter
    await h.waitFor('the focus after the shutter',
                    async () => acc.received.slice(seen).some((m) => isFocusOn(m, target.idx)), 15000);
    await control.uncheck('input[data-ui="transDriver"]');
  });

  it('results shown from the control page appear on the overlay', async () => {
    await control.click('button[data-results="show"][data-kind="race"]');
    await h.waitFor('the results in the snapshot', async () =>
      (await h.getJson(server.base + '/api/state')).results !== null);
    const d = await h.getJson(server.base + '/api/results/last');
    assert.equal(d.kind, 'race');
    assert.ok(d.rows.length >= 3, 'a row per car: ' + JSON.stringify(d.rows));
    assert.equal(d.rows[0].gap, 'WINNER');
    await h.waitFor('the results board', async () => !(await hidden(overlay, '#results')));
    await h.waitFor('the rows of the table', async () => {
      const shown = await overlay.$$eval('#results .res-row:not(.res-hdr)', (ns) => ns.map((n) => ({
        place: n.querySelector('.res-place').textContent,
        num: n.querySelector('.res-num').textContent,
        gap: n.querySelector('.res-gap').textContent,
      })));
      return shown.length === Math.min(14, d.rows.length) &&
             shown.every((r, i) => r.place === String(d.rows[i].place) &&
                                   r.num === '#' + d.rows[i].number && r.gap === d.rows[i].gap);
    });
    await h.screenshot(overlay, 'overlay-results.png');
    await control.click('button[data-results="hide"]');
    await h.waitFor('the results board to go', async () => hidden(overlay, '#results'));
  });

  it('preset cards name their settings as the page does, never by their keys', async () => {
    await control.waitForSelector('.preset .preset-meta', {timeout: 20000});
    const metas = await control.$$eval('.preset .preset-meta', (ns) => ns.map((n) => n.textContent));
    const race = metas.find((m) => m.includes('«борьба»'));
    assert.ok(race, metas.join(' | '));
    assert.match(race, /^настройки: «борьба», «карточка пилота», .*«сессия, погода, флаги», .*«таблица», «вид таблицы»$/);
    for (const m of metas) assert.doesNotMatch(m, /[A-Za-z]{3,}/, m);
    await control.$eval('.preset', (n) => n.scrollIntoView());
    await h.screenshot(control, 'control-presets.png');
  });

  it('the flag test is said in words, not by its source key', async () => {
    await control.click('#flag-test');
    await h.waitFor('the flag under test', async () =>
      (await control.$eval('#flag-now', (n) => n.textContent)) === 'сейчас: FCY (проверка)');
  });

  it('a preset saved on the control page survives a restart; a control key is sent', async () => {
    // a refused hotkey: the server's reason reaches the person
    await control.fill('#preset-name', 'Прогрев');
    await control.focus('#preset-key');
    await control.keyboard.press('Control+Shift+KeyF');
    await control.click('#preset-save');
    await h.waitFor('the refusal on the page', async () =>
      (await noteTexts(control)).some((t) => t.includes('эту клавишу нельзя')));
    await control.$$eval('#errors .err-close', (ns) => ns.forEach((n) => n.click()));

    const name = 'Прогрев <i>1</i>';
    await control.fill('#preset-name', name);
    await control.focus('#preset-key');
    await control.keyboard.press('Control+Alt+Digit5');
    assert.equal(await control.inputValue('#preset-key'), 'Control+Alt+5');
    await control.click('#preset-save');
    await h.waitFor('the preset in the list', async () =>
      (await control.$$eval('.preset .preset-name', (ns) => ns.map((n) => n.textContent))).includes(name));
    assert.deepEqual(await noteTexts(control), []);

    await h.stopServer(server);
    server = await h.startServer({home, accPort: acc.port, env: {KV_CONTROL_KEY: 'k-3141'}});
    const stored = (await h.getJson(server.base + '/api/presets')).presets.find((p) => p.name === name);
    assert.ok(stored, 'the preset after the restart');
    assert.equal(stored.key, 'Control+Alt+5');

    // with the key in its address the page may apply it
    await control.goto(server.base + '/control?key=k-3141');
    const sel = '.preset[data-id="' + stored.id + '"] .preset-apply';
    await control.waitForSelector(sel, {timeout: 20000});
    await control.click(sel);
    await h.waitFor('the preset applied', async () =>
      (await h.getJson(server.base + '/api/state')).preset === stored.id);
    assert.deepEqual(await noteTexts(control), []);

    // without it the server refuses, and the page says so
    const keyless = await browser.ctx.newPage();
    await keyless.goto(server.base + '/control');
    await keyless.waitForSelector(sel, {timeout: 20000});
    await keyless.click(sel);
    await h.waitFor('the refusal without a key', async () =>
      (await noteTexts(keyless)).some((t) => t.includes('ключ управления')));
    await keyless.close();
    await overlay.goto(server.base + '/overlay');
  });

  it('the pages ran without script errors', async () => {
    assert.deepEqual(browser.ctx.pageErrors, []);
  });
});
