// The overlay on air at 1920×1080 with every part switched on, in a live race of each game:
// no part covers another, the columns of a table keep apart, and a name longer than its
// column is cut there with an ellipsis (the LMU race has the longest team names).
'use strict';

const {describe, it, before, after} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');

const missing = h.haveBinaries().concat(fs.existsSync(h.FAKE_LMU_BIN) ? [] : [h.FAKE_LMU_BIN]);
const skip = missing.length ? 'missing: ' + missing.join(', ') : false;

// Every part of the overlay the director can switch on (the splash, which takes the screen,
// apart), with a long title.
const ALL_ON = [['tower', true], ['card', true], ['battle', true], ['toasts', true], ['info', true],
                ['sponsor', true], ['qtiles', true], ['trackmap', true],
                ['incidents', true], ['logos', true], ['classColors', true],
                ['title', 'Финал сезона KORVELTA Endurance Cup — этап 8, шесть часов Монцы, гонка выносливости'],
                ['sponsorUrl', 'korvelta.example/partners/season-2026/endurance-cup-official-sponsors']];

const cmd = h.cmd;

// The boxes of the parts on screen (shown, with a size) and, for each table, the boxes of the
// cells of every row with what they hold: a cell whose text does not fit says whether it is
// cut with an ellipsis.
async function layout(page) {
  return page.evaluate(() => {
    const shown = (n) => {
      if (!n || n.closest('.is-hidden')) return false;
      for (let p = n; p; p = p.parentElement) {
        const cs = getComputedStyle(p);
        if (cs.display === 'none' || cs.visibility === 'hidden') return false;
      }
      const r = n.getBoundingClientRect();
      return r.width >= 1 && r.height >= 1;
    };
    const box = (n) => {
      const r = n.getBoundingClientRect();
      return {left: r.left, top: r.top, right: r.right, bottom: r.bottom};
    };
    const parts = [];
    for (const id of ['title', 'flag', 'replay', 'qtiles', 'tower', 'info', 'map', 'incidents',
                      'battle', 'card', 'sponsor', 'results', 'intro']) {
      const n = document.getElementById(id);
      if (shown(n)) parts.push(Object.assign({id}, box(n)));
    }
    document.querySelectorAll('#toasts > *').forEach((n, i) => {
      if (shown(n)) parts.push(Object.assign({id: 'toast' + i}, box(n)));
    });
    const tables = {};
    for (const [name, sel] of [['results', '#results .res-row'], ['tower', '#tower .trow'],
                               ['battle', '#battle .battle-rows > *'],
                               ['incidents', '#incidents .inc-list > *']]) {
      tables[name] = Array.from(document.querySelectorAll(sel)).filter(shown).map((row) =>
        Array.from(row.children).filter(shown).map((c) => {
          const cs = getComputedStyle(c);
          return Object.assign({
            cls: c.className,
            text: c.textContent,
            over: c.scrollWidth > c.clientWidth + 1,
            cut: cs.textOverflow === 'ellipsis' && cs.overflowX === 'hidden' && cs.whiteSpace === 'nowrap',
          }, box(c));
        }));
    }
    // The lines of a part stay inside it; one longer than the part is cut.
    const lines = [];
    for (const sel of ['#card .card-body > *', '#info > *', '#title', '#sponsor > *',
                       '#intro > *', '#tower .tower-head > *', '#battle .battle-head > *']) {
      for (const n of document.querySelectorAll(sel)) {
        if (!shown(n)) continue;
        const part = n.closest('.panel');
        const cs = getComputedStyle(n);
        lines.push(Object.assign({
          part: part.id,
          within: box(part),
          text: n.textContent,
          over: n.scrollWidth > n.clientWidth + 1,
          cut: (cs.textOverflow === 'ellipsis' || cs.webkitLineClamp !== 'none') && cs.overflowX === 'hidden',
        }, box(n)));
      }
    }
    const texts = Array.from(document.querySelectorAll('#stage *')).filter(
        (n) => n.children.length === 0 && shown(n)).map((n) => n.textContent);
    return {parts, tables, lines, texts};
  });
}

// What is wrong with a layout: parts that overlap or leave the screen, cells of a row that
// overlap or touch (less than `gap` px apart), text that runs over its cell uncut, words that
// say a value was missing.
function faults(l, gap = 4) {
  const out = [];
  const inter = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 &&
                          Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
  for (let i = 0; i < l.parts.length; i++) {
    const a = l.parts[i];
    if (a.left < -0.5 || a.top < -0.5 || a.right > 1920.5 || a.bottom > 1080.5) out.push(a.id + ' leaves the screen ' + JSON.stringify(a));
    for (let j = i + 1; j < l.parts.length; j++) {
      const b = l.parts[j];
      if (inter(a, b)) out.push(a.id + ' overlaps ' + b.id + ' ' + JSON.stringify([a, b]));
    }
  }
  for (const [name, rows] of Object.entries(l.tables)) {
    rows.forEach((cells, r) => {
      const order = cells.slice().sort((x, y) => x.left - y.left);
      for (let i = 0; i + 1 < order.length; i++) {
        const a = order[i];
        const b = order[i + 1];
        if (b.left - a.right < gap - 0.5 && a.text.trim() && b.text.trim()) {
          out.push(name + ' row ' + r + ': "' + a.text + '" and "' + b.text + '" ' +
                   (b.left < a.right ? 'overlap' : 'touch') + ' (' + a.right + ' > ' + (b.left - gap) + ')');
        }
      }
      for (const c of cells) {
        if (c.over && !c.cut) out.push(name + ' row ' + r + ': "' + c.text + '" runs over its column uncut');
      }
    });
  }
  for (const n of l.lines) {
    const w = n.within;
    if (n.left < w.left - 0.5 || n.right > w.right + 0.5 || n.top < w.top - 0.5 || n.bottom > w.bottom + 0.5) {
      out.push('"' + n.text + '" leaves ' + n.part);
    }
    if (n.over && !n.cut) out.push('"' + n.text + '" runs over ' + n.part + ' uncut');
  }
  for (const t of l.texts) {
    if (/NaN|undefined|null|\[object/.test(t)) out.push('a text says: ' + t);
  }
  return out;
}

// The splash's title as laid out: its text and its lines as shown (the boxes of its text,
// one per line, within the title's own box), with the screen's centre.
async function introTitle(page) {
  return page.evaluate(() => {
    const n = document.querySelector('#intro .intro-title');
    const box = n.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(n);
    const lines = [];
    for (const r of range.getClientRects()) {
      if (r.width <= 0 || r.bottom > box.bottom + 0.5) continue;
      const l = lines.find((x) => Math.abs(x.top - r.top) < 1);
      if (l) {
        l.left = Math.min(l.left, r.left);
        l.right = Math.max(l.right, r.right);
      } else {
        lines.push({left: r.left, right: r.right, top: r.top, bottom: r.bottom});
      }
    }
    return {text: n.textContent, lines, box: {left: box.left, right: box.right},
            centre: window.innerWidth / 2};
  });
}

// The columns where a line of the splash's title is painted, from a screenshot of the line
// across the splash: the leftmost and rightmost columns with a light pixel (the text is
// light on the dark panel), an ellipsis that the browser paints included.
async function inkSpan(page, box, line) {
  const clip = {x: box.left + 2, y: line.top, width: box.right - box.left - 4, height: line.bottom - line.top};
  const png = await page.screenshot({clip});
  const cols = await page.evaluate(async (b64) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + b64;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const px = g.getImageData(0, 0, c.width, c.height).data;
    let left = -1;
    let right = -1;
    for (let x = 0; x < c.width; x++) {
      for (let y = 0; y < c.height; y++) {
        const i = (y * c.width + x) * 4;
        if (px[i] + px[i + 1] + px[i + 2] > 3 * 170) {
          if (left < 0) left = x;
          right = x + 1;
          break;
        }
      }
    }
    return {left, right, width: c.width};
  }, png.toString('base64'));
  assert.ok(cols.left >= 0, 'the line is painted: ' + JSON.stringify(cols));
  return {left: clip.x + cols.left * clip.width / cols.width, right: clip.x + cols.right * clip.width / cols.width};
}

async function allOn(server) {
  for (const [key, value] of ALL_ON) await cmd(server, {cmd: 'ui', key, value});
}

for (const game of ['acc', 'lmu']) {
  describe('the overlay on air in ' + game.toUpperCase() + ', every part on', {skip}, () => {
    let peer;
    let server;
    let browser;
    let overlay;
    let home;

    before(async () => {
      home = h.tempDir('onair-' + game);
      if (game === 'acc') {
        peer = await h.startFakeAcc(['--race', '--cars', '20', '--speedup', '3', '--track-m', '2400']);
        server = await h.startServer({home, accPort: peer.port});
      } else {
        peer = await h.startFakeLmu();
        server = await h.startServer({home, accPort: await h.freePort(),
                                      env: {KV_GAME: 'lmu', KV_LMU_PORT: String(peer.port)}});
      }
      browser = await h.launchBrowser();
      overlay = await browser.ctx.newPage();
      await overlay.goto(server.base + '/overlay');
      await h.waitFor('a live race in /api/state', async () => {
        const d = await h.getJson(server.base + '/api/state');
        return d.connected && Array.isArray(d.cars) && d.cars.length >= 4;
      }, 45000);
      await allOn(server);
    });

    after(async () => {
      if (browser) await browser.close();
      await h.stopServer(server);
      if (peer) await peer.stop();
      if (home) fs.rmSync(home, {recursive: true, force: true});
    });

    it('no part covers another', async () => {
      // The LMU race's gaps (1.5 s) make no battle.
      const want = ['tower', 'info', 'map', 'card', 'title', 'sponsor'].concat(game === 'acc' ? ['battle'] : []);
      let ids = [];
      await h.waitFor(want.join(', '), async () => {
        ids = (await layout(overlay)).parts.map((p) => p.id);
        return want.every((id) => ids.includes(id));
      }, 30000).catch((e) => {
        throw new Error(e.message + ': on screen ' + ids.join(', '));
      });
      await h.sleep(1500);  // the parts' entry transitions
      await h.screenshot(overlay, 'onair-' + game + '.png');
      const l = await layout(overlay);
      assert.deepEqual(faults(l), [], JSON.stringify(l.parts));
    });

    if (game === 'lmu') {
      it('the card of the car with the longest team name keeps it inside', async () => {
        const d = await h.getJson(server.base + '/api/state');
        const car = d.cars.find((r) => /World Endurance/.test(r.team));
        assert.ok(car, 'the car with the longest team: ' + JSON.stringify(d.cars.map((r) => r.team)));
        await cmd(server, {cmd: 'focus', car: car.idx});
        await h.waitFor('its card', async () =>
          (await overlay.$eval('#card .card-sub', (n) => n.textContent)).includes('Toyota Gazoo'), 20000);
        await h.screenshot(overlay, 'onair-lmu-card.png');
        const l = await layout(overlay);
        assert.deepEqual(faults(l), []);
        assert.ok(l.lines.some((n) => n.part === 'card' && /World Endurance/.test(n.text)), 'the team on the card');
      });
    }

    it('the splash takes the screen, leaving the title and the sponsor', async () => {
      await cmd(server, {cmd: 'ui', key: 'intro', value: true});
      await h.waitFor('the splash alone with the title and the sponsor', async () =>
        (await layout(overlay)).parts.map((p) => p.id).filter((id) => id !== 'flag').sort().join() ===
            'intro,sponsor,title', 15000);
      await h.sleep(1000);
      await h.screenshot(overlay, 'onair-' + game + '-splash.png');
      const l = await layout(overlay);
      assert.deepEqual(faults(l), [], JSON.stringify(l.parts));
      // The long title takes three lines, the last one cut with an ellipsis, and every line,
      // the cut one with its ellipsis, sits in the middle of the screen: by its box, within
      // 2 px, and as painted, within 6 px (the glyphs' own margins and the letter spacing
      // after the last letter lie inside the box but are not painted).
      const t = await introTitle(overlay);
      assert.equal(t.lines.length, 3, JSON.stringify(t));
      t.lines.forEach((line, i) => {
        const mid = (line.left + line.right) / 2;
        assert.ok(Math.abs(mid - t.centre) <= 2, 'line ' + (i + 1) + ' centred by its box: ' + JSON.stringify(line));
      });
      const ink = await inkSpan(overlay, t.box, t.lines[2]);
      assert.ok(Math.abs((ink.left + ink.right) / 2 - t.centre) <= 6,
                'the cut line centred as painted: ' + JSON.stringify(ink));
      // The ellipsis is the text's own, so the box above holds it.
      assert.ok(t.text.endsWith('…'), 'the title as shown ends with its ellipsis: ' + t.text);
      await cmd(server, {cmd: 'ui', key: 'intro', value: false});
      await h.waitFor('the parts back', async () =>
        (await layout(overlay)).parts.some((p) => p.id === 'tower'), 15000);
    });

    it('the results board keeps its columns apart and cuts long names there', async () => {
      await cmd(server, {cmd: 'results_show', kind: 'race'});
      await h.waitFor('the results board', async () =>
        (await layout(overlay)).tables.results.length >= 4, 20000);
      await h.sleep(1000);
      await h.screenshot(overlay, 'onair-' + game + '-results.png');
      const l = await layout(overlay);
      assert.deepEqual(faults(l), []);
      if (game === 'lmu') {
        const long = l.tables.results.flat().filter((c) => /Toyota Gazoo Racing World Endurance/.test(c.text));
        assert.equal(long.length, 1, 'the longest team name on the board');
        assert.ok(long[0].over && long[0].cut, 'cut with an ellipsis: ' + JSON.stringify(long[0]));
      }
      await cmd(server, {cmd: 'results_hide'});
      assert.deepEqual(browser.ctx.pageErrors, []);
    });
  });
}
