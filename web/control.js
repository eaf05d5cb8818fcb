// Director's control page: shows the live state from /events and sends every action as a
// command to /api/cmd. Every failure the server answers is shown to the person.
'use strict';

(function () {
  const KV = window.KV;
  const $ = (sel, root) => (root || document).querySelector(sel);
  const $$ = (sel, root) => Array.from((root || document).querySelectorAll(sel));

  // Defaults of the page settings, for keys the server has not sent.
  const UI_DEFAULTS = {
    tower: true, towerMode: 'auto', card: true, battle: false, toasts: true, info: true,
    classColors: true, director: false, dirInterval: 12, dirSets: ['set1', 'set2'],
    dirAccidents: true, title: '', accent: '#e8202a', sitePush: true, camDock: false,
    sponsor: true, intro: false, qtiles: false, transDriver: false, transReplay: true,
    logos: false, trackmap: true, incidents: false, mapFlip: false, layout: {},
    autoResults: true, gameOverlay: 'always', sponsorUrl: '', siteUrl: '', uiScale: 1,
  };

  let d = null;         // the last snapshot
  let ui = Object.assign({}, UI_DEFAULTS);
  // settings key -> {value, at} of the person's change until a snapshot carries it (or a few
  // seconds pass), so that a frame taken before the change does not flip the control back
  const pending = {};

  function setting(key) {
    return Object.prototype.hasOwnProperty.call(ui, key) ? ui[key] : UI_DEFAULTS[key];
  }

  // ---- messages to the person ------------------------------------------------------------

  const errors = $('#errors');
  const MAX_NOTES = 6;

  function note(what, text, ok) {
    const n = KV.el('div', 'err' + (ok ? ' ok-note' : ''));
    n.setAttribute('role', ok ? 'status' : 'alert');
    const body = n.appendChild(KV.el('div', 'err-body'));
    body.appendChild(KV.el('div', 'err-what', KV.timeOfDay(Date.now() / 1000) + (what ? ' · ' + what : '')));
    body.appendChild(KV.el('div', 'err-text', text));
    const x = n.appendChild(KV.el('button', 'err-close', '×'));
    x.type = 'button';
    x.title = 'Закрыть';
    x.addEventListener('click', () => n.remove());
    errors.appendChild(n);
    while (errors.children.length > MAX_NOTES) errors.firstChild.remove();
    // confirmations go away by themselves; failures stay until the person closes them
    if (ok) setTimeout(() => n.remove(), 4000);
    return n;
  }

  function flash(btn, ok) {
    if (!btn || !btn.classList) return;
    btn.classList.remove('flash-ok', 'flash-bad');
    btn.classList.add(ok ? 'flash-ok' : 'flash-bad');
    setTimeout(() => btn.classList.remove('flash-ok', 'flash-bad'), 900);
  }

  // Sends a command; shows its failure. Resolves with the reply, or null on failure.
  async function run(body, what, btn) {
    if (btn) btn.classList.add('busy');
    try {
      const reply = await KV.cmd(body);
      flash(btn, true);
      return reply;
    } catch (e) {
      flash(btn, false);
      note(what || body.cmd, e.message, false);
      return null;
    } finally {
      if (btn) btn.classList.remove('busy');
    }
  }

  // A page setting changed by the person.
  async function setUi(key, value, what, control) {
    const p = {value: value, at: Date.now()};
    pending[key] = p;
    ui[key] = value;
    const r = await run({cmd: 'ui', key: key, value: value}, what || key, control);
    if (pending[key] === p) {
      if (r) {
        p.at = Date.now();
      } else {
        delete pending[key];
        if (d) {
          // the failed value goes back to what the server holds
          ui[key] = Object.prototype.hasOwnProperty.call(KV.obj(d.ui), key) ? d.ui[key] : UI_DEFAULTS[key];
          refresh();
        }
      }
    }
    return r;
  }

  function isPending(key) {
    return !!pending[key] && Date.now() - pending[key].at < 4000;
  }

  function settle(snapUi) {
    for (const k of Object.keys(pending)) {
      const same = JSON.stringify(snapUi[k]) === JSON.stringify(pending[k].value);
      if (same || !isPending(k)) delete pending[k];
    }
  }

  // ---- header: connections and game mode ---------------------------------------------------

  const stLink = $('#st-link');
  const stGame = $('#st-game');
  const stSession = $('#st-session');
  const gameError = $('#game-error');

  function pill(node, text, kind) {
    KV.text(node, text);
    node.className = 'pill' + (kind ? ' pill-' + kind : '');
  }

  function renderHeader() {
    const game = KV.str(d.game).toUpperCase() || 'ИГРА';
    if (d.connected) {
      pill(stGame, game + ' на связи' + (d.readonly ? ' (только чтение)' : ''), d.readonly ? 'warn' : 'good');
    } else {
      pill(stGame, 'нет связи с игрой', 'bad');
    }
    const err = KV.str(d.error);
    KV.show(gameError, !!err);
    KV.text(gameError, err);
    gameError.className = 'banner ' + (d.connected ? 'banner-warn' : 'banner-bad') + (err ? '' : ' is-hidden');

    const s = KV.obj(d.session);
    const parts = [KV.sessionName(s.type), KV.phaseName(s.phase)].filter(Boolean);
    const left = KV.num(s.leftMs);
    if (left !== null) parts.push('осталось ' + KV.clock(left));
    if (s.replay) parts.push('ПОВТОР');
    const tn = KV.trackName(KV.obj(d.track).name);
    if (tn) parts.unshift(tn);
    pill(stSession, parts.join(' · '), 'dim');

    const mode = KV.str(d.gameMode);
    for (const b of $$('.game-mode .seg')) KV.toggleClass(b, 'active', b.dataset.game === mode);
  }

  for (const b of $$('.game-mode .seg')) {
    b.addEventListener('click', async () => {
      const r = await run({cmd: 'game', value: b.dataset.game}, 'игра: ' + b.textContent, b);
      if (r) note('игра', 'Режим игры: ' + b.textContent, true);
    });
  }

  // ---- cars ----------------------------------------------------------------------------------

  const carsBox = $('#cars');
  const carsEmpty = $('#cars-empty');
  const carNodes = new Map();
  let carOrder = '';

  function has(row, key) {
    return Object.prototype.hasOwnProperty.call(row, key);
  }

  function carGap(row, i) {
    if (row.dnf) return KV.str(row.dnf).toUpperCase();
    if (KV.racing(d)) {
      if (!KV.raceStarted(d)) return '';
      if (!has(row, 'interval')) return 'лидер';
      if (row.intervalLaps >= 1) return KV.laps(row.intervalLaps);
      return KV.gap(row.interval);
    }
    if (!row.best) return '—';
    if (i === 0 || row.gapBest === 0) return KV.lap(row.best);
    return KV.num(row.gapBest) !== null ? KV.gap(row.gapBest, 3) : KV.lap(row.best);
  }

  function carNode(idx) {
    let c = carNodes.get(idx);
    if (c) return c;
    const n = KV.el('button', 'car');
    n.type = 'button';
    n.dataset.idx = String(idx);
    c = {
      node: n,
      pos: n.appendChild(KV.el('span', 'car-pos')),
      num: n.appendChild(KV.el('span', 'car-num')),
      nameBox: n.appendChild(KV.el('span', 'car-name')),
      gap: n.appendChild(KV.el('span', 'car-gap')),
      metaKey: '',
    };
    c.name = c.nameBox.appendChild(KV.el('b'));
    c.meta = c.nameBox.appendChild(KV.el('span', 'car-meta'));
    n.addEventListener('click', () => focusCar(idx, n));
    carNodes.set(idx, c);
    return c;
  }

  async function focusCar(idx, btn) {
    const row = d ? KV.list(d.cars).find((r) => r.idx === idx) : null;
    const label = row ? '#' + KV.str(row.number) + ' ' + KV.fullName(row) : 'машина ' + idx;
    await run({cmd: 'focus', car: idx}, 'камера на ' + label, btn);
  }

  const PEN_SRC = {acc: 'ACC', shm: 'ACC (своя машина)', rc: 'Race Control', site: 'стюарды', doc: 'решение стюардов'};

  function renderCars() {
    const rows = KV.list(d.cars);
    KV.show(carsEmpty, rows.length === 0);
    const focused = KV.obj(d.session).focused;
    const order = rows.map((r) => r.idx).join(',');
    const seen = new Set();
    rows.forEach((row, i) => {
      const c = carNode(row.idx);
      seen.add(row.idx);
      KV.text(c.pos, row.pos === null || row.pos === undefined ? '—' : row.pos);
      KV.text(c.num, row.number);
      c.num.style.borderLeftColor = setting('classColors') ? KV.classColor(row.cls) : 'transparent';
      KV.text(c.name, KV.fullName(row));
      KV.text(c.gap, carGap(row, i));
      const meta = [];
      if (row.cls) meta.push(['mini mini-cls', row.cls]);
      // Every open penalty by itself, its reason and source on hover; LMU only has counters.
      const open = KV.list(row.penList);
      if (open.length) {
        for (const p of open) {
          const why = [KV.str(p.reason), PEN_SRC[p.src] || ''].filter(Boolean).join(' · ');
          meta.push(['mini mini-pen', KV.str(p.label), why]);
        }
      } else {
        for (const p of KV.list(row.pens)) meta.push(['mini mini-pen', KV.str(p)]);
      }
      if (KV.isPitLoc(row.loc)) meta.push(['mini mini-pit', 'БОКС']);
      if (row.dnf) meta.push(['mini mini-out', KV.str(row.dnf)]);
      meta.push(['', KV.str(row.car)]);
      const key = JSON.stringify([meta, setting('classColors')]);
      if (key !== c.metaKey) {
        c.metaKey = key;
        KV.clear(c.meta);
        for (const [cls, t, title] of meta) {
          const m = c.meta.appendChild(KV.el('span', cls, t));
          if (title) m.title = title;
          if (cls === 'mini mini-cls') m.style.background = KV.classColor(row.cls);
        }
      }
      KV.toggleClass(c.node, 'focused', row.idx === focused);
      KV.toggleClass(c.node, 'out', !!row.dnf);
    });
    for (const [idx, c] of carNodes) {
      if (!seen.has(idx)) {
        c.node.remove();
        carNodes.delete(idx);
      }
    }
    if (order !== carOrder) {
      carOrder = order;
      for (const row of rows) carsBox.appendChild(carNodes.get(row.idx).node);
    }
  }

  $('#step-prev').addEventListener('click', (e) => run({cmd: 'step', dir: -1}, 'предыдущая машина', e.currentTarget));
  $('#step-next').addEventListener('click', (e) => run({cmd: 'step', dir: 1}, 'следующая машина', e.currentTarget));

  // ---- cameras and HUD -------------------------------------------------------------------------

  const camsBox = $('#cams');
  const camDock = $('#cam-dock');
  let camKey = '';

  function buildCams(box) {
    KV.clear(box);
    const sets = KV.obj(KV.obj(d.track).cameras);
    const s = KV.obj(d.session);
    Object.keys(sets).forEach((name, i) => {
      const row = box.appendChild(KV.el('div', 'camset'));
      const head = row.appendChild(KV.el('button', 'btn camset-name' + (s.camSet === name ? ' active' : ''), name));
      head.type = 'button';
      head.title = 'Следующая камера набора';
      head.addEventListener('click', () => run({cmd: 'camset', n: i + 1}, 'набор камер ' + name, head));
      for (const cam of KV.list(sets[name])) {
        const camName = KV.str(cam);
        const b = row.appendChild(KV.el('button', 'btn btn-small' + (s.camSet === name && s.cam === camName ? ' active' : ''), camName));
        b.type = 'button';
        b.addEventListener('click', () => run({cmd: 'camera', set: name, cam: camName}, 'камера ' + name + ' · ' + camName, b));
      }
    });
  }

  function renderCams() {
    const s = KV.obj(d.session);
    const sets = KV.obj(KV.obj(d.track).cameras);
    const key = JSON.stringify([sets, s.camSet, s.cam, !!setting('camDock')]);
    KV.text($('#cam-now'), s.camSet ? KV.str(s.camSet) + ' · ' + KV.str(s.cam) : '');
    KV.show($('#cams-empty'), Object.keys(sets).length === 0);
    const dock = !!setting('camDock') && Object.keys(sets).length > 0;
    KV.show(camDock, dock);
    KV.toggleClass(document.body, 'with-dock', dock);
    if (key === camKey) return;
    camKey = key;
    buildCams(camsBox);
    if (setting('camDock')) buildCams(camDock);
  }

  const hudBox = $('#huds');
  let hudKey = '';

  function renderHud() {
    const pages = KV.list(KV.obj(d.track).hud);
    const cur = KV.str(KV.obj(d.session).hud);
    KV.text($('#hud-now'), cur);
    KV.show($('#huds-empty'), pages.length === 0);
    const key = JSON.stringify([pages, cur]);
    if (key === hudKey) return;
    hudKey = key;
    KV.clear(hudBox);
    for (const p of pages) {
      const page = KV.str(p);
      const b = hudBox.appendChild(KV.el('button', 'btn btn-small' + (page === cur ? ' active' : ''), page));
      b.type = 'button';
      b.addEventListener('click', () => run({cmd: 'hud', page: page}, 'HUD ' + page, b));
    }
  }

  // ---- settings: switches, selects, texts ----------------------------------------------------

  for (const box of $$('input[type="checkbox"][data-ui]')) {
    box.addEventListener('change', () => {
      const label = box.closest('label') ? box.closest('label').textContent.trim() : box.dataset.ui;
      setUi(box.dataset.ui, box.checked, label || box.dataset.ui, null);
    });
  }
  for (const sel of $$('select[data-ui-select]')) {
    sel.addEventListener('change', () => setUi(sel.dataset.uiSelect, sel.value, sel.dataset.uiSelect, sel));
  }
  for (const inp of $$('input[data-ui-text]')) {
    const send = () => {
      const key = inp.dataset.uiText;
      if (inp.value === KV.str(setting(key))) return;
      setUi(key, inp.value, key, inp);
    };
    inp.addEventListener('change', send);
    inp.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') inp.blur();
      if (e.key === 'Escape') {
        inp.value = KV.str(setting(inp.dataset.uiText));
        inp.blur();
      }
    });
  }
  const accent = $('#accent');
  accent.addEventListener('change', () => setUi('accent', accent.value.toLowerCase(), 'цвет', accent));

  const dirInterval = $('#dir-interval');
  dirInterval.addEventListener('change', () => {
    const v = Math.round(Number(dirInterval.value));
    if (!isFinite(v) || v < 5 || v > 120) {
      note('интервал режиссёра', 'интервал — целое число от 5 до 120 секунд', false);
      dirInterval.value = String(setting('dirInterval'));
      return;
    }
    setUi('dirInterval', v, 'интервал режиссёра', dirInterval);
  });

  $('#scale-down').addEventListener('click', (e) => run({cmd: 'scale', dir: -1}, 'масштаб', e.currentTarget));
  $('#scale-up').addEventListener('click', (e) => run({cmd: 'scale', dir: 1}, 'масштаб', e.currentTarget));

  function renderSettings() {
    for (const box of $$('input[type="checkbox"][data-ui]')) {
      if (isPending(box.dataset.ui)) continue;
      const v = !!setting(box.dataset.ui);
      if (box.checked !== v) box.checked = v;
    }
    for (const sel of $$('select[data-ui-select]')) {
      const key = sel.dataset.uiSelect;
      if (isPending(key) || document.activeElement === sel) continue;
      const v = KV.str(setting(key));
      // a value set elsewhere that this page has no name for still shows as itself
      if (v && !$$('option', sel).some((o) => o.value === v)) sel.appendChild(KV.el('option', '', v)).value = v;
      if (sel.value !== v) sel.value = v;
    }
    for (const inp of $$('input[data-ui-text]')) {
      const key = inp.dataset.uiText;
      if (isPending(key) || document.activeElement === inp) continue;
      const v = KV.str(setting(key));
      if (inp.value !== v) inp.value = v;
    }
    const ac = KV.color(setting('accent'), UI_DEFAULTS.accent);
    if (!isPending('accent') && document.activeElement !== accent && accent.value !== full(ac)) {
      accent.value = full(ac);
    }
    document.documentElement.style.setProperty('--accent', ac);
    if (!isPending('dirInterval') && document.activeElement !== dirInterval) {
      const v = String(KV.num(setting('dirInterval')) !== null ? setting('dirInterval') : 12);
      if (dirInterval.value !== v) dirInterval.value = v;
    }
    const sc = KV.num(setting('uiScale'));
    KV.text($('#scale-now'), (sc === null ? 1 : sc).toFixed(1));
  }

  function full(hex) {
    if (hex.length === 4) return '#' + hex.slice(1).split('').map((c) => c + c).join('').toLowerCase();
    return hex.toLowerCase();
  }

  // What the battle box shows, so that a switched-on box that the overlay leaves out is not a
  // surprise on air.
  function renderBattle() {
    const line = $('#battle-now');
    let text = '';
    let cls = '';
    if (setting('battle')) {
      const pair = d.connected && KV.raceStarted(d) ? KV.findBattle(d) : null;
      if (!d.connected) {
        text = 'Борьба: нет игры — на оверлее её нет';
      } else if (!KV.raceStarted(d)) {
        text = 'Борьба: появится, когда начнётся гонка';
      } else if (pair) {
        text = 'Борьба на экране: P' + pair[0].pos + ' #' + KV.str(pair[0].number) + ' ' + KV.shortName(pair[0]) +
               ' — #' + KV.str(pair[1].number) + ' ' + KV.shortName(pair[1]) + ', ' + KV.gap(pair[1].interval);
        cls = ' good';
      } else {
        text = 'Борьба включена, но ни одна пара не идёт ближе ' + KV.BATTLE_S.toFixed(1) +
               ' с — на оверлее её нет';
        cls = ' warn';
      }
    }
    KV.text(line, text);
    line.className = 'status-line' + cls;
  }

  // ---- director ------------------------------------------------------------------------------

  const dirSetsBox = $('#dir-sets');
  let dirKey = '';

  function renderDirector() {
    const chosen = KV.list(setting('dirSets')).map(KV.str);
    const sets = Object.keys(KV.obj(KV.obj(d.track).cameras));
    const all = sets.concat(chosen.filter((s) => sets.indexOf(s) < 0));
    const key = JSON.stringify([all, chosen]);
    const reason = KV.str(d.director);
    KV.text($('#dir-reason'), setting('director') ? (reason ? 'Режиссёр: ' + reason : 'Режиссёр работает') : '');
    if (key === dirKey || isPending('dirSets')) return;
    dirKey = key;
    KV.clear(dirSetsBox);
    if (!all.length) dirSetsBox.appendChild(KV.el('span', 'muted', 'нет наборов камер'));
    for (const name of all) {
      const on = chosen.indexOf(name) >= 0;
      const b = dirSetsBox.appendChild(KV.el('button', 'btn btn-small' + (on ? ' active' : ''), name));
      b.type = 'button';
      b.addEventListener('click', () => {
        const now = KV.list(setting('dirSets')).map(KV.str);
        const next = now.indexOf(name) >= 0 ? now.filter((s) => s !== name) : now.concat([name]);
        dirKey = '';
        setUi('dirSets', next, 'наборы камер режиссёра', b).then(() => { dirKey = ''; });
      });
    }
  }

  // ---- replays and incidents -------------------------------------------------------------------

  for (const b of $$('[data-replay]')) {
    b.addEventListener('click', () => replay(Number(b.dataset.replay), b));
  }
  $('#replay-go').addEventListener('click', (e) => {
    const v = Number($('#replay-secs').value);
    if (!isFinite(v) || v <= 0) {
      note('повтор', 'укажи длину повтора в секундах (от 3 до 120)', false);
      return;
    }
    replay(v, e.currentTarget);
  });

  async function replay(seconds, btn) {
    const r = await run({cmd: 'replay', seconds: seconds}, 'повтор ' + seconds + ' с', btn);
    if (r && typeof r.error === 'string' && r.error) note('повтор', r.error, false);
  }

  const incBox = $('#incidents');
  let incKey = '';

  function renderReplay() {
    const rs = KV.obj(d.replayStatus);
    const line = $('#replay-status');
    const text = KV.str(rs.text);
    KV.text(line, text ? KV.timeOfDay(rs.at) + ' · ' + text : '');
    line.className = 'status-line' + (text ? (rs.ok === false ? ' bad' : ' good') : '');

    const list = KV.list(d.incidents).slice().reverse();
    KV.show($('#incidents-empty'), list.length === 0);
    const key = JSON.stringify(list.map((i) => [i.id, i.msg, i.name]));
    if (key === incKey) return;
    incKey = key;
    KV.clear(incBox);
    for (const inc of list) {
      const n = incBox.appendChild(KV.el('div', 'incident'));
      const pen = inc.type === 'penalty';
      n.appendChild(KV.el('span', 'inc-kind' + (pen ? ' penalty' : ''), pen ? 'штраф' : 'авария'));
      n.appendChild(KV.el('b', '', inc.number !== null && inc.number !== undefined ? '#' + inc.number : ''));
      const t = n.appendChild(KV.el('div', 'inc-text'));
      t.appendChild(KV.el('b', '', [KV.str(inc.first), KV.str(inc.name)].filter(Boolean).join(' ') || '—'));
      t.appendChild(KV.el('span', '', KV.timeOfDay(inc.at) + ' · ' + KV.str(inc.msg)));
      const b = n.appendChild(KV.el('button', 'btn btn-small', 'Повтор'));
      b.type = 'button';
      const id = inc.id;
      b.addEventListener('click', () => run({cmd: 'incident_replay', id: id}, 'повтор инцидента #' + id, b));
    }
  }

  $('#inc-clear').addEventListener('click', (e) => run({cmd: 'incident_clear'}, 'очистка инцидентов', e.currentTarget));

  // ---- results ---------------------------------------------------------------------------------

  for (const b of $$('[data-results]')) {
    b.addEventListener('click', () => {
      const what = b.dataset.results;
      const kind = b.dataset.kind || (KV.racing(d || {}) ? 'race' : 'qualy');
      if (what === 'hide') return run({cmd: 'results_hide'}, 'скрыть итоги', b);
      if (what === 'toggle') return run({cmd: 'results_toggle', kind: kind}, 'итоги', b);
      return run({cmd: 'results_show', kind: kind}, 'показать итоги', b);
    });
  }

  function renderResults() {
    // "on screen" only when the overlay really shows a board, which needs rows
    const r = KV.resultsOnScreen(d);
    const asked = d.results && typeof d.results === 'object';
    KV.text($('#results-now'), r ? 'на экране: ' + (r.kind === 'race' ? 'итоги гонки' : 'итоги квалификации')
                                 : asked ? 'не показаны: в итогах нет ни одной строки' : 'не показаны');
    const rs = KV.obj(d.resultsSaved);
    const line = $('#results-saved');
    const text = KV.str(rs.text);
    KV.text(line, text ? KV.timeOfDay(rs.at) + ' · ' + text : '');
    line.className = 'status-line' + (text ? (rs.ok === false ? ' bad' : ' good') : '');
  }

  // ---- presets ---------------------------------------------------------------------------------

  const presetBox = $('#presets');
  let presetKey = '';
  let editing = null;  // {id, what: 'name' | 'key'} of the open editor

  // Hotkey capture in the grammar the server accepts: Control+Shift+Alt+ one key.
  const KEY_NAMES = {
    ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right', Home: 'Home',
    End: 'End', PageUp: 'PageUp', PageDown: 'PageDown', Insert: 'Insert', Delete: 'Delete',
  };
  function keyName(e) {
    const c = e.code || '';
    let m;
    if ((m = /^Key([A-Z])$/.exec(c))) return m[1];
    if ((m = /^Digit([0-9])$/.exec(c))) return m[1];
    if ((m = /^Numpad([0-9])$/.exec(c))) return 'num' + m[1];
    if ((m = /^F([0-9]{1,2})$/.exec(c)) && +m[1] >= 1 && +m[1] <= 24) return 'F' + m[1];
    return KEY_NAMES[c] || KEY_NAMES[e.key] || '';
  }
  function captureHotkey(inp) {
    inp.addEventListener('keydown', (e) => {
      if (e.key === 'Tab') return;
      e.preventDefault();
      if ((e.key === 'Backspace' || e.key === 'Escape') && !e.ctrlKey && !e.altKey && !e.shiftKey) {
        inp.value = '';
        return;
      }
      const mods = [];
      if (e.ctrlKey) mods.push('Control');
      if (e.shiftKey) mods.push('Shift');
      if (e.altKey) mods.push('Alt');
      const k = keyName(e);
      if (!k) {
        if (!['Control', 'Shift', 'Alt', 'Meta'].includes(e.key)) {
          note('клавиша', 'эту клавишу назначить нельзя: подойдут буквы, цифры, F1–F24, цифры блока num, стрелки, Home, End, PageUp, PageDown, Insert, Delete', false);
        }
        return;
      }
      inp.value = mods.concat([k]).join('+');
    });
  }
  captureHotkey($('#preset-key'));

  // The names of a preset's settings as the page shows them: the text of the setting's own
  // switch or field where it has one, else the name of its card.
  const PART_NAMES = {
    director: 'автоматический режиссёр', dirInterval: 'интервал режиссёра',
    dirSets: 'наборы камер режиссёра', towerMode: 'вид таблицы', uiScale: 'масштаб',
    layout: 'расположение окон оверлея',
  };
  function partName(key) {
    if (PART_NAMES[key]) return PART_NAMES[key];
    const input = document.querySelector('[data-ui="' + CSS.escape(key) + '"], [data-ui-text="' + CSS.escape(key) + '"]');
    const label = input && input.closest('label');
    const text = label ? label.textContent.replace(/\s+/g, ' ').trim() : '';
    return text || 'другая настройка';
  }

  function presetMeta(p) {
    const parts = [];
    const keys = KV.list(p.parts);
    if (keys.length) parts.push('настройки: ' + [...new Set(keys.map((k) => '«' + partName(KV.str(k)) + '»'))].join(', '));
    const cam = p.camera && typeof p.camera === 'object' ? p.camera : null;
    if (cam) parts.push('камера: ' + KV.str(cam.set) + (cam.cam ? ' · ' + KV.str(cam.cam) : ''));
    if (p.hud) parts.push('HUD: ' + KV.str(p.hud));
    return parts.join(' · ') || 'пустой';
  }

  function tool(parent, text, title, fn, cls) {
    const b = parent.appendChild(KV.el('button', 'btn btn-small' + (cls ? ' ' + cls : ''), text));
    b.type = 'button';
    if (title) b.title = title;
    b.addEventListener('click', () => fn(b));
    return b;
  }

  // A button that asks once more before it acts.
  function confirmTool(parent, text, ask, fn, cls) {
    let armed = 0;
    const b = tool(parent, text, '', (btn) => {
      if (Date.now() - armed < 3000) {
        armed = 0;
        btn.textContent = text;
        fn(btn);
        return;
      }
      armed = Date.now();
      btn.textContent = ask;
      setTimeout(() => {
        if (armed && Date.now() - armed >= 3000) {
          armed = 0;
          btn.textContent = text;
        }
      }, 3100);
    }, cls);
    return b;
  }

  function renderPresets() {
    // A pilot server's snapshot carries no presets (they are the broadcast pages'): the card
    // says so and offers nothing to manage, rather than saying that there are none.
    const pilot = d.pilot === true;
    KV.show($('#presets-pilot'), pilot);
    for (const n of document.querySelectorAll('.preset-manage')) KV.show(n, !pilot);
    KV.show($('#keys-preset-rule'), !pilot);
    const list = KV.list(d.presets);
    KV.show($('#presets-empty'), !pilot && list.length === 0);
    if (pilot) return;
    if (editing && !list.some((p) => p.id === editing.id)) editing = null;
    if (editing) return;  // keep the open editor; the list is drawn again when it closes
    const key = JSON.stringify([list, d.preset]);
    if (key === presetKey) return;
    presetKey = key;
    KV.clear(presetBox);
    list.forEach((p, i) => {
      const id = KV.str(p.id);
      const name = KV.str(p.name);
      const n = presetBox.appendChild(KV.el('div', 'preset' + (id === d.preset ? ' active' : '')));
      n.dataset.id = id;
      const top = n.appendChild(KV.el('div', 'preset-top'));
      top.appendChild(KV.el('span', 'preset-name', name));
      if (p.key) {
        const k = top.appendChild(KV.el('span', 'preset-key' + (p.bad ? ' bad' : ''), p.key));
        if (p.bad) k.title = 'клавиша не зарегистрировалась в системе — выбери другую';
      }
      n.appendChild(KV.el('div', 'preset-meta', presetMeta(p)));
      const tools = n.appendChild(KV.el('div', 'preset-tools'));
      tool(tools, 'Применить', 'Применить конфиг', async (b) => {
        const r = await run({cmd: 'preset_apply', id: id}, 'конфиг «' + name + '»', b);
        if (r) note('конфиг', 'Применён «' + name + '»', true);
      }, 'btn-accent preset-apply');
      confirmTool(tools, 'Перезаписать', 'Точно перезаписать?', async (b) => {
        const r = await run({cmd: 'preset_overwrite', id: id}, 'перезапись «' + name + '»', b);
        if (r) note('конфиг', '«' + name + '» перезаписан текущим видом', true);
      });
      tool(tools, 'Имя', 'Переименовать', () => openEditor(n, p, 'name'));
      tool(tools, 'Клавиша', 'Назначить клавишу', () => openEditor(n, p, 'key'));
      const up = tool(tools, '▲', 'Выше', (b) => run({cmd: 'preset_move', id: id, dir: -1}, 'перемещение «' + name + '»', b));
      const down = tool(tools, '▼', 'Ниже', (b) => run({cmd: 'preset_move', id: id, dir: 1}, 'перемещение «' + name + '»', b));
      up.disabled = i === 0;
      down.disabled = i === list.length - 1;
      confirmTool(tools, 'Удалить', 'Точно удалить?', (b) => run({cmd: 'preset_delete', id: id}, 'удаление «' + name + '»', b), 'btn-danger');
    });
  }

  function openEditor(node, p, what) {
    editing = {id: KV.str(p.id), what: what};
    const box = node.appendChild(KV.el('div', 'preset-edit'));
    const inp = box.appendChild(KV.el('input'));
    inp.type = 'text';
    if (what === 'name') {
      inp.maxLength = 40;
      inp.value = KV.str(p.name);
      inp.placeholder = 'Название';
    } else {
      inp.readOnly = true;
      inp.className = 'hotkey';
      inp.value = KV.str(p.key);
      inp.placeholder = 'нажми сочетание; Backspace — без клавиши';
      captureHotkey(inp);
    }
    const close = () => {
      editing = null;
      presetKey = '';
      if (d) renderPresets();
    };
    const save = async (b) => {
      const body = what === 'name' ? {cmd: 'preset_rename', id: editing.id, name: inp.value}
                                   : {cmd: 'preset_key', id: editing.id, key: inp.value};
      const r = await run(body, what === 'name' ? 'имя конфига' : 'клавиша конфига', b);
      if (r) close();
    };
    tool(box, 'OK', '', save, 'btn-accent');
    tool(box, 'Отмена', '', close);
    if (what === 'name') {
      inp.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') save(null);
        if (e.key === 'Escape') close();
      });
    }
    inp.focus();
  }

  $('#preset-save').addEventListener('click', async (e) => {
    const name = $('#preset-name').value;
    const body = {
      cmd: 'preset_save',
      name: name,
      key: $('#preset-key').value,
      camera: $('#preset-cam').checked,
      hud: $('#preset-hud').checked,
    };
    const r = await run(body, 'сохранение конфига', e.currentTarget);
    if (r) {
      note('конфиг', 'Сохранён «' + (name.trim() || 'Конфиг') + '»', true);
      $('#preset-name').value = '';
      $('#preset-key').value = '';
    }
  });

  $('#preset-import').addEventListener('change', async (e) => {
    const inp = e.currentTarget;
    const file = inp.files && inp.files[0];
    inp.value = '';
    if (!file) return;
    if (file.size > 250000) {
      note('импорт', 'файл слишком большой для файла конфигов', false);
      return;
    }
    let data;
    try {
      data = JSON.parse(await file.text());
    } catch (err) {
      note('импорт', 'файл «' + file.name + '» — не JSON', false);
      return;
    }
    const r = await run({cmd: 'preset_import', data: data}, 'импорт «' + file.name + '»', null);
    if (r) note('импорт', 'Добавлено конфигов: ' + (KV.num(r.added) !== null ? r.added : 0), true);
  });

  // ---- keys of the page -------------------------------------------------------------------------
  // While the page has the keyboard focus (and no text field takes the keys), the presets'
  // hotkeys apply their presets, and fixed keys step through the cars and start replays. A
  // preset's own key wins over a fixed key.

  // A hotkey text as the presets store it ("Control+Alt+5", modifiers in any order) as one
  // comparable form; '' when it is none.
  function hotkeyForm(text) {
    const parts = KV.str(text).split('+').map((p) => p.trim()).filter(Boolean);
    if (!parts.length) return '';
    const key = parts.pop();
    const mods = ['Control', 'Shift', 'Alt'].filter((m) => parts.indexOf(m) >= 0);
    return mods.concat([key]).join('+');
  }

  function pressedForm(e) {
    const k = keyName(e);
    if (!k) return '';
    const mods = [];
    if (e.ctrlKey) mods.push('Control');
    if (e.shiftKey) mods.push('Shift');
    if (e.altKey) mods.push('Alt');
    return mods.concat([k]).join('+');
  }

  function typing(target) {
    if (!target || !target.tagName) return false;
    const tag = target.tagName.toLowerCase();
    if (tag === 'textarea' || tag === 'select' || target.isContentEditable) return true;
    return tag === 'input' && !['checkbox', 'radio', 'button', 'color', 'file'].includes(target.type);
  }

  function hit(btn) {
    if (!btn) return;
    btn.classList.add('key-hit');
    setTimeout(() => btn.classList.remove('key-hit'), 300);
  }

  const FIXED_KEYS = {
    'Up': () => { hit($('#step-prev')); return run({cmd: 'step', dir: -1}, 'предыдущая машина', $('#step-prev')); },
    'Down': () => { hit($('#step-next')); return run({cmd: 'step', dir: 1}, 'следующая машина', $('#step-next')); },
    'R': () => { hit($('#replay-go')); $('#replay-go').click(); },
  };
  for (const b of $$('[data-replay][data-key]')) {
    FIXED_KEYS[b.dataset.key] = () => {
      hit(b);
      return replay(Number(b.dataset.replay), b);
    };
  }

  document.addEventListener('keydown', (e) => {
    if (e.defaultPrevented || e.metaKey || typing(e.target) || !d) return;
    const form = pressedForm(e);
    if (!form) return;
    const preset = KV.list(d.presets).find((p) => p.key && hotkeyForm(p.key) === form);
    if (preset) {
      e.preventDefault();
      if (e.repeat) return;
      const name = KV.str(preset.name);
      run({cmd: 'preset_apply', id: KV.str(preset.id)}, 'конфиг «' + name + '»', null).then((r) => {
        if (r) note('конфиг', 'Применён «' + name + '» (клавиша ' + KV.str(preset.key) + ')', true);
      });
      return;
    }
    const fixed = FIXED_KEYS[form];
    if (fixed) {
      e.preventDefault();
      if (e.repeat && form !== 'Up' && form !== 'Down') return;
      fixed();
    }
  });

  const presetKeysBox = $('#keys-presets');
  let presetKeysKey = '';

  function renderPresetKeys() {
    const list = KV.list(d.presets).filter((p) => p.key);
    const key = JSON.stringify(list.map((p) => [p.key, p.name]));
    if (key === presetKeysKey) return;
    presetKeysKey = key;
    KV.clear(presetKeysBox);
    for (const p of list) {
      const li = presetKeysBox.appendChild(KV.el('li'));
      li.appendChild(KV.el('kbd', '', KV.str(p.key)));
      li.appendChild(document.createTextNode(' конфиг «' + KV.str(p.name) + '»'));
    }
  }

  // ---- flag and site -------------------------------------------------------------------------------

  $('#flag-test').addEventListener('click', (e) => run({cmd: 'flag_test'}, 'проверка флага', e.currentTarget));

  // The flags by the names the overlay gives them; where a flag comes from.
  const FLAG_WORDS = {fcy: 'FCY', vsc: 'VSC', sc: 'SC', red: 'красный флаг', green: 'зелёный флаг'};
  const FLAG_SOURCES = {test: 'проверка', site: 'с сайта', game: 'из игры'};
  const flagWord = (f) => FLAG_WORDS[f] || f.toUpperCase();

  function renderFlag() {
    const f = KV.str(d.flag);
    const parts = [];
    const src = FLAG_SOURCES[KV.str(d.flagSrc)];
    if (f) parts.push('сейчас: ' + flagWord(f) + (src ? ' (' + src + ')' : ''));
    const nx = d.flagNext && typeof d.flagNext === 'object' ? d.flagNext : null;
    if (nx && KV.num(nx.at) !== null) {
      const left = Math.max(0, Math.ceil((nx.at - Date.now()) / 1000));
      parts.push((nx.on === false ? 'конец: ' : '') + flagWord(KV.str(nx.flag)) + ' через ' + left + ' с');
    }
    if (KV.num(d.flagLimit) !== null) parts.push('лимит ' + d.flagLimit + ' км/ч');
    KV.text($('#flag-now'), parts.join(' · ') || 'флагов нет');
  }

  const eventInput = $('#event-id');
  $('#event-set').addEventListener('click', async (e) => {
    const v = eventInput.value.trim();
    if (v && !/^[0-9]+$/.test(v)) {
      note('событие сайта', 'номер события — только цифры (пусто — сбросить)', false);
      return;
    }
    const r = await run({cmd: 'korvelta', event: v}, 'событие сайта', e.currentTarget);
    if (r) note('сайт', v ? 'Событие ' + v + ': загружаю пилотов' : 'Событие сброшено', true);
  });

  function renderSite() {
    KV.text($('#site-now'), KV.str(d.site) ? 'трансляция: ' + KV.str(d.site) : '');
    const k = KV.obj(d.korvelta);
    const line = $('#roster-now');
    const parts = [];
    if (k.ok) parts.push('пилотов: ' + (KV.num(k.count) || 0));
    if (k.event !== null && k.event !== undefined && k.event !== '') parts.push('событие: ' + KV.str(k.event));
    if (k.error) parts.push(KV.str(k.error));
    KV.text(line, parts.join(' · ') || (k.ok ? '' : 'список пилотов ещё не загружен'));
    line.className = 'status-line' + (k.error ? ' bad' : k.ok ? ' good' : '');
    if (document.activeElement !== eventInput && !eventInput.value && k.event) {
      eventInput.value = KV.str(k.event);
    }
  }

  // ---- frame -----------------------------------------------------------------------------------

  const PARTS = [renderHeader, renderCars, renderCams, renderHud, renderSettings, renderBattle,
                 renderDirector, renderReplay, renderResults, renderPresets, renderPresetKeys,
                 renderFlag, renderSite];

  function refresh() {
    for (const fn of PARTS) {
      try {
        fn();
      } catch (e) {
        if (window.console) console.error(e);
      }
    }
  }

  KV.stream({
    hz: 5,
    onSnap: (snap) => {
      d = snap;
      const fresh = Object.assign({}, UI_DEFAULTS, KV.obj(snap.ui));
      settle(KV.obj(snap.ui));
      for (const k of Object.keys(pending)) fresh[k] = pending[k].value;
      ui = fresh;
      refresh();
    },
    onLink: (up) => {
      if (up) pill(stLink, 'сервер на связи', 'good');
      else pill(stLink, 'нет связи с сервером — переподключаюсь…', 'bad');
    },
  });

  window.KVControl = {last: () => d};
})();
