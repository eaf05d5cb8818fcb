// The driver's HUD: the pilot view from /events (about ten frames a second) and the fast
// packet from /fast (up to sixty a second). Every panel follows its page setting; fast values
// are drawn once per animation frame and only into the nodes whose text or state changed.
// Game, site and setting texts always go in as text.
'use strict';

(function () {
  const $ = (sel, root) => (root || document).querySelector(sel);
  const num = KV.num;

  // Page defaults for settings the server has not sent (the server's own defaults).
  const UI_DEFAULTS = {
    pRel: true, pStand: true, pDelta: true, pFuel: true, pTyres: true, pSess: true,
    pInputs: true, pSound: true, pFlags: true, uiScale: 1, layout: {}, relCars: 4,
    standRows: 9, autoResults: false, pGpu: false, pMap: true, pDamage: true, pTrace: true,
    pElo: true, pHideOff: true, pPens: true, panels: {},
  };

  // Panels by name (the names `layout` and `panels` are keyed by) with their switch.
  const PANELS = {
    sess: 'pSess', stand: 'pStand', delta: 'pDelta', flags: 'pFlags', pens: 'pPens',
    map: 'pMap', rel: 'pRel', damage: 'pDamage', tyres: 'pTyres', trace: 'pTrace',
    inputs: 'pInputs', fuel: 'pFuel',
  };

  let ui = Object.assign({}, UI_DEFAULTS);
  const setting = (k) => (Object.prototype.hasOwnProperty.call(ui, k) ? ui[k] : UI_DEFAULTS[k]);
  const on = (k) => setting(k) !== false;

  // ---- cheap DOM writes --------------------------------------------------------------------

  // A text cell that remembers what it last wrote, so an unchanged value costs nothing.
  function cell(node) {
    return {n: node, v: null};
  }
  function put(c, s) {
    if (c.v !== s) {
      c.v = s;
      c.n.textContent = s;
    }
  }
  // A state kept in data-s (styled by the sheet), written only on change.
  function mark(c, s) {
    if (c.s !== s) {
      c.s = s;
      if (s) c.n.dataset.s = s;
      else delete c.n.dataset.s;
    }
  }
  function showNode(c, yes) {
    const h = !yes;
    if (c.h !== h) {
      c.h = h;
      c.n.classList.toggle('is-hidden', h);
    }
  }
  // A fill drawn by transform only (no layout): scale along x or y in 0..1, or -1..1.
  function fill(c, v, axis) {
    const q = Math.round(v * 500) / 500;
    if (c.f !== q) {
      c.f = q;
      c.n.style.transform = (axis === 'y' ? 'scaleY(' : 'scaleX(') + q + ')';
    }
  }

  // ---- formats -----------------------------------------------------------------------------

  function fix(v, d) {
    const x = num(v);
    return x === null ? '' : x.toFixed(d);
  }
  const MINUS = '\u2212';
  function signed(v, d) {
    const x = num(v);
    if (x === null) return '';
    const s = Math.abs(x).toFixed(d);
    if (Number(s) === 0) return s;
    return (x < 0 ? MINUS : '+') + s;
  }
  // The lap in progress to the tenth ("1:23.4"): the figure changes ten times a second, not
  // at every frame.
  function runningLap(ms) {
    const v = num(ms);
    if (v === null || v <= 0) return '';
    const t = Math.floor(v / 100);
    const m = Math.floor(t / 600);
    const sec = Math.floor((t % 600) / 10);
    return (m > 0 ? m + ':' + KV.pad(sec, 2) : String(sec)) + '.' + (t % 10);
  }

  function gearText(g) {
    const x = num(g);
    if (x === null) return '';
    return x < 0 ? 'R' : x === 0 ? 'N' : String(x);
  }

  // ---- state -------------------------------------------------------------------------------

  const hud = $('#hud');
  if (new URLSearchParams(location.search).has('bg')) document.body.classList.add('bg');
  let linkUp = false;
  let everUp = false;
  let status = 'off';  // status of the HUD record: "off", "live", "pause", "replay", ""
  let me = {status: 'off'};  // the last pilot snapshot of /events
  let view = {};  // the last pilot view
  let fastAt = 0;  // performance.now() of the last fast packet
  let fastRaw = null;  // the text of the newest fast packet, drawn at the next frame
  let slowDirty = false;
  let raf = 0;

  // Drawing is held to 30 frames a second (a packet that arrives meanwhile replaces the one
  // waiting); with pGpu the HUD draws at the display's rate.
  const LIGHT_GAP_MS = 1000 / 30 - 4;
  let lastDraw = -1e9;
  let timer = 0;

  function schedule() {
    if (document.visibilityState === 'hidden') {
      // no frames for a page out of sight (a window behind another, a hidden OBS source): a
      // change of the game's status seen on the fast stream is drawn at once
      if (slowDirty) {
        slowDirty = false;
        renderSlow();
      }
      return;
    }
    if (raf || timer) return;
    const wait = setting('pGpu') === true ? 0 : LIGHT_GAP_MS - (performance.now() - lastDraw);
    if (wait > 0) {
      timer = setTimeout(() => {
        timer = 0;
        raf = requestAnimationFrame(frame);
      }, wait);
    } else {
      raf = requestAnimationFrame(frame);
    }
  }

  // A snapshot is drawn with the next fast frame, or on its own 50 ms later at the latest
  // (no fast packets, or animation frames throttled for a page behind another window).
  const SLOW_LATEST_MS = 50;
  function slowSoon() {
    slowDirty = true;
    schedule();
    setTimeout(() => {
      if (!slowDirty) return;
      slowDirty = false;
      renderSlow();
    }, SLOW_LATEST_MS);
  }

  function frame(now) {
    raf = 0;
    lastDraw = now;
    const f = takeFast();
    if (slowDirty) {
      slowDirty = false;
      renderSlow();
    }
    if (f) renderFast(f);
  }

  // The newest fast packet, read only when it is drawn (packets replaced before their frame
  // are never parsed); null when there is none or the game is off.
  function takeFast() {
    const raw = fastRaw;
    fastRaw = null;
    if (raw === null) return null;
    let f;
    try {
      f = JSON.parse(raw);
    } catch (e) {
      return null;
    }
    if (!f || typeof f !== 'object') return null;
    const was = gameOn();
    status = f.status === undefined || f.status === null ? 'off' : f.status;
    if (gameOn() !== was) slowDirty = true;
    return gameOn() ? f : null;
  }

  function gameOn() {
    return linkUp && status !== 'off' && status !== undefined;
  }

  // ---- panels, places, scale ---------------------------------------------------------------

  const panels = {};
  for (const name of Object.keys(PANELS)) {
    const n = document.getElementById('p-' + name);
    panels[name] = {n: n, dock: n.parentNode, order: [...n.parentNode.children].indexOf(n), h: null};
    n.style.order = String(panels[name].order);
  }
  let placeKey = '';

  function clampNum(v, lo, hi, dflt) {
    const x = num(v);
    return x === null ? dflt : Math.min(hi, Math.max(lo, x));
  }

  // uiScale, layout ({name: {x, y}} in per cent of the screen) and panels ({name: {z, a, bg}}).
  function applyPlaces() {
    const layout = KV.obj(setting('layout'));
    const looks = KV.obj(setting('panels'));
    const scale = clampNum(setting('uiScale'), 0.5, 2, 1);
    const key = JSON.stringify([layout, looks, scale, on('pGpu')]);
    if (key === placeKey) return;
    placeKey = key;
    hud.style.setProperty('--ui', String(scale));
    hud.classList.toggle('fx', setting('pGpu') === true);
    for (const name of Object.keys(panels)) {
      const p = panels[name];
      const at = KV.obj(layout[name]);
      const x = num(at.x);
      const y = num(at.y);
      if (x !== null && y !== null) {
        const cx = Math.min(100, Math.max(0, x));
        const cy = Math.min(100, Math.max(0, y));
        if (p.n.parentNode !== hud) hud.appendChild(p.n);
        p.n.classList.add('free');
        p.n.style.left = cx + '%';
        p.n.style.top = cy + '%';
        p.n.style.translate = -cx + '% ' + -cy + '%';
      } else {
        if (p.n.parentNode !== p.dock) p.dock.appendChild(p.n);
        p.n.classList.remove('free');
        p.n.style.left = p.n.style.top = p.n.style.translate = '';
      }
      const look = KV.obj(looks[name]);
      p.n.style.zoom = String(clampNum(look.z, 0.6, 1.6, 1));
      p.n.style.opacity = String(clampNum(look.a, 0.3, 1, 1));
      const bg = num(look.bg);
      if (bg === null) p.n.style.removeProperty('--bg');
      else p.n.style.setProperty('--bg', String(Math.min(1, Math.max(0, bg))));
    }
  }

  // A panel shows when its switch is on, the game is on (or pHideOff is off) and it has
  // something to show.
  function showPanel(name, has) {
    const p = panels[name];
    const yes = on(PANELS[name]) && (gameOn() || (linkUp && !on('pHideOff'))) && has;
    const h = !yes;
    if (p.h !== h) {
      p.h = h;
      p.n.classList.toggle('is-hidden', h);
    }
  }

  // ---- off card ----------------------------------------------------------------------------

  const off = {
    root: cell($('#offcard')),
    title: cell($('#offcard .off-title')),
    sub: cell($('#offcard .off-sub')),
  };

  function renderOff() {
    const isOff = !gameOn();
    KV.toggleClass(hud, 'off', isOff);
    showNode(off.root, isOff);
    if (!isOff) return;
    if (!linkUp && !everUp) {
      put(off.title, 'Подключаюсь к серверу пилота');
      put(off.sub, '');
    } else if (!linkUp) {
      put(off.title, 'Нет связи с сервером пилота');
      put(off.sub, 'HUD подключится сам, как только сервер ответит');
    } else {
      put(off.title, 'ACC не запущена');
      put(off.sub, 'HUD появится, когда начнётся сессия');
    }
  }

  // ---- delta -------------------------------------------------------------------------------

  const delta = {
    root: cell($('#p-delta')),
    fillN: cell($('#p-delta .delta-fill')),
    fig: cell($('#p-delta .delta-fig')),
    cur: cell($('#p-delta .delta-cur')),
    est: cell($('#p-delta .delta-est')),
    ref: cell($('#p-delta .delta-ref')),
  };
  const DELTA_FULL_MS = 2000;  // the bar is full at two seconds

  function renderDelta(f) {
    let d = num(f.refDelta);
    let src = 'ref';
    if (d === null && num(f.delta) !== null) {
      d = f.delta;
      src = 'acc';
    }
    put(delta.fig, d === null ? '' : signed(d / 1000, 2));
    mark(delta.fig, d === null ? '' : d < 0 ? 'gain' : d > 0 ? 'loss' : '');
    const q = d === null ? 0 : Math.max(-1, Math.min(1, d / DELTA_FULL_MS));
    fill(delta.fillN, q);
    mark(delta.fillN, q < 0 ? 'gain' : q > 0 ? 'loss' : '');
    put(delta.cur, runningLap(f.cur));
    const est = KV.lap(f.estimated);
    put(delta.est, est ? 'прогноз ' + est : '');
    mark(delta.root, f.validLap === false ? 'invalid' : f.inPitLane ? 'pit' : '');
    const refMs = num(f.refMs);
    const r = KV.obj(me.ref);
    let text;
    if (src === 'acc') text = 'к лучшему кругу (ACC)';
    else if (refMs !== null) text = 'эталон ' + KV.lap(refMs) + (KV.str(r.name) ? ' · ' + KV.str(r.name) : '');
    else text = 'эталона нет — проедь чистый круг';
    if (f.validLap === false) text = 'круг не засчитан · ' + text;
    put(delta.ref, gameOn() ? text : '');
  }

  // ---- inputs and trace --------------------------------------------------------------------

  const inputs = {
    gas: cell($('#p-inputs .in-gas .in-fill')),
    brake: cell($('#p-inputs .in-brake .in-fill')),
    rpm: cell($('#p-inputs .in-rpm-fill')),
    gear: cell($('#p-inputs .in-gear')),
    kmh: cell($('#p-inputs .in-kmh')),
    lim: cell($('#p-inputs .aid-lim')),
    tc: cell($('#p-inputs .in-tc')),
    abs: cell($('#p-inputs .in-abs')),
    map: cell($('#p-inputs .in-map')),
  };

  function renderInputs(f) {
    fill(inputs.gas, clampNum(f.gas, 0, 1, 0), 'y');
    fill(inputs.brake, clampNum(f.brakeIn, 0, 1, 0), 'y');
    const maxRpm = num(me.maxRpm);
    const rpm = num(f.rpm);
    const r = maxRpm && rpm !== null ? Math.max(0, Math.min(1, rpm / maxRpm)) : 0;
    fill(inputs.rpm, r);
    mark(inputs.rpm, r > 0.97 ? 'shift' : r > 0.9 ? 'near' : '');
    put(inputs.gear, gearText(f.gear));
    const kmh = num(f.kmh);
    put(inputs.kmh, kmh === null ? '' : String(Math.round(kmh)));
    mark(inputs.lim, f.limiter === true ? 'on' : '');
    put(inputs.tc, num(f.tc) === null ? '' : String(f.tc));
    put(inputs.abs, num(f.abs) === null ? '' : String(f.abs));
    put(inputs.map, num(f.map) === null ? '' : String(f.map));
  }

  const trace = {
    cv: $('#p-trace .trace-cv'),
    gas: new Float32Array(240),
    brake: new Float32Array(240),
    at: 0,
    count: 0,
    dirty: false,
    drawnAt: -1e9,
  };
  trace.ctx = trace.cv.getContext('2d', {alpha: true});

  function pushTrace(f) {
    const i = trace.at;
    trace.gas[i] = clampNum(f.gas, 0, 1, 0);
    trace.brake[i] = clampNum(f.brakeIn, 0, 1, 0);
    trace.at = (i + 1) % trace.gas.length;
    trace.count = Math.min(trace.count + 1, trace.gas.length);
    trace.dirty = true;
  }

  // The trace is sampled at every drawn frame and redrawn fifteen times a second.
  const TRACE_GAP_MS = 1000 / 15 - 4;
  function drawTrace() {
    if (!trace.dirty || panels.trace.h) return;
    const now = performance.now();
    if (now - trace.drawnAt < TRACE_GAP_MS) return;
    trace.drawnAt = now;
    trace.dirty = false;
    const c = trace.ctx;
    const w = trace.cv.width;
    const h = trace.cv.height;
    const n = trace.gas.length;
    c.clearRect(0, 0, w, h);
    c.lineWidth = 3;
    for (const [arr, colour] of [[trace.gas, '#2bd46d'], [trace.brake, '#ff3b3b']]) {
      c.strokeStyle = colour;
      c.beginPath();
      for (let k = 0; k < trace.count; k++) {
        const i = (trace.at - trace.count + k + n) % n;
        const x = w - ((trace.count - 1 - k) * w) / (n - 1);
        const y = h - 3 - arr[i] * (h - 6);
        if (k === 0) c.moveTo(x, y);
        else c.lineTo(x, y);
      }
      c.stroke();
    }
  }

  // ---- session -----------------------------------------------------------------------------

  const sess = {
    name: cell($('#p-sess .sess-name')),
    track: cell($('#p-sess .sess-track')),
    pos: cell($('#p-sess .sess-pos')),
    lap: cell($('#p-sess .sess-lap')),
    left: cell($('#p-sess .sess-left')),
    leftBox: cell($('#p-sess .sess-left').parentNode),
    best: cell($('#p-sess .sess-best')),
    last: cell($('#p-sess .sess-last')),
    stint: cell($('#p-sess .sess-stint')),
    stintBox: cell($('#p-sess .sess-stint-box')),
    wx: cell($('#p-sess .sess-wx')),
  };

  function renderSessFast(f) {
    const left = num(f.timeLeft);
    put(sess.left, left ? KV.clock(left) : '');
    showNode(sess.leftBox, !!left);
    put(sess.lap, num(f.lapNo) !== null ? String(f.lapNo) : '');
    put(sess.best, KV.lap(f.best));
    put(sess.last, KV.lap(f.last));
  }

  // ACC's names of the track's grip and of the rain, in the words of the overlay.
  const GRIP = {GREEN: 'зелёная', FAST: 'быстрая', OPTIMUM: 'оптимальная', GREASY: 'скользкая',
    DAMP: 'влажная', WET: 'мокрая', FLOODED: 'лужи'};
  const RAIN = {'NO RAIN': 'сухо', DRIZZLE: 'морось', 'LIGHT RAIN': 'слабый дождь',
    'MEDIUM RAIN': 'дождь', 'HEAVY RAIN': 'сильный дождь', THUNDERSTORM: 'ливень'};

  function renderSess() {
    put(sess.name, KV.sessionName(me.session));
    put(sess.track, KV.trackName(me.track || KV.obj(view.track).name));
    const pos = num(me.position);
    const n = KV.list(view.cars).length;
    put(sess.pos, pos ? 'P' + pos + (n >= pos ? ' / ' + n : '') : '');
    const stint = num(me.stintLeft);
    put(sess.stint, stint ? KV.clock(stint) : '');
    showNode(sess.stintBox, !!stint);
    const wx = [];
    if (num(me.air) !== null) wx.push('воздух ' + fix(me.air, 1) + '°');
    if (num(me.road) !== null) wx.push('трасса ' + fix(me.road, 1) + '°');
    const grip = GRIP[KV.str(me.grip)];
    if (grip) wx.push('покрытие ' + grip);
    const rain = RAIN[KV.str(KV.list(me.rain)[0])];
    if (rain && KV.list(me.rainLevel)[0] > 0) wx.push(rain);
    put(sess.wx, wx.join(' · '));
    showPanel('sess', true);
  }

  // ---- fuel --------------------------------------------------------------------------------

  const fuel = {
    tank: cell($('#p-fuel .fu-tank')),
    laps: cell($('#p-fuel .fu-laps')),
    per: cell($('#p-fuel .fu-per')),
    perBox: cell($('#p-fuel .fu-per-box')),
    togo: cell($('#p-fuel .fu-togo')),
    togoBox: cell($('#p-fuel .fu-togo-box')),
    end: cell($('#p-fuel .fu-end')),
    endBox: cell($('#p-fuel .fu-end-box')),
    add: cell($('#p-fuel .fu-add')),
    addBox: cell($('#p-fuel .fu-add-box')),
    src: cell($('#p-fuel .fu-src')),
    note: cell($('#p-fuel .fu-note')),
  };
  const FUEL_SOURCES = {session: 'замер сессии', history: 'по истории', acc: 'оценка ACC'};

  function renderFuel() {
    put(fuel.tank, fix(me.fuel, 2));
    put(fuel.laps, fix(me.lapsInTank, 1));
    mark(fuel.laps, num(me.lapsInTank) !== null && me.lapsInTank < 2 ? 'low' : '');
    const rows = [
      [fuel.per, fuel.perBox, fix(me.fuelPerLap, 2)],
      [fuel.togo, fuel.togoBox, fix(me.lapsToGo, 2)],
      [fuel.end, fuel.endBox, fix(me.fuelToEnd, 1)],
      [fuel.add, fuel.addBox, fix(me.fuelAdd, 1)],
    ];
    for (const [c, box, text] of rows) {
      put(c, text);
      showNode(box, text !== '');
    }
    mark(fuel.add, num(me.fuelAdd) ? 'need' : '');
    put(fuel.src, FUEL_SOURCES[me.fuelSource] || '');
    let note = '';
    if (num(me.fuelPerLap) === null) note = 'расход появится после первого чистого круга';
    else if (num(me.lapsToGo) === null && me.session === 'RACE') note = 'до финиша — когда известно время круга';
    put(fuel.note, note);
    showNode(fuel.note, note !== '');
    showPanel('fuel', num(me.fuel) !== null);
  }

  // ---- tyres -------------------------------------------------------------------------------

  const tyres = {
    compound: cell($('#p-tyres .ty-compound')),
    window: cell($('#p-tyres .ty-window')),
    wheels: [...document.querySelectorAll('#p-tyres .ty')].map((n) => ({
      root: cell(n),
      psi: cell($('.ty-psi', n)),
      core: cell($('.ty-core', n)),
      brake: cell($('.ty-brake', n)),
    })),
  };

  function coreState(t) {
    return t === null ? '' : t < 65 ? 'cold' : t > 100 ? 'hot' : 'ok';
  }

  function renderTyres() {
    const t = KV.obj(me.tyres);
    const psi = KV.list(t.psi);
    const core = KV.list(t.core);
    const brake = KV.list(t.brake);
    const target = KV.list(t.target);
    const lo = num(target[0]);
    const hi = num(target[1]);
    put(tyres.window, lo !== null && hi !== null ? 'окно ' + fix(lo, 1) + '–' + fix(hi, 1) : '');
    const comp = KV.str(t.compound);
    put(tyres.compound, t.wet ? 'дождевые' : comp === 'dry_compound' ? 'сухие' : comp);
    let any = false;
    tyres.wheels.forEach((w, i) => {
      const p = num(psi[i]);
      if (p !== null) any = true;
      put(w.psi, fix(p, 1));
      mark(w.root, p === null || lo === null || hi === null ? '' : p < lo ? 'low' : p > hi ? 'high' : 'ok');
      const c = num(core[i]);
      put(w.core, c === null ? '' : Math.round(c) + '°');
      mark(w.core, coreState(c));
      const b = num(brake[i]);
      put(w.brake, b === null ? '' : 'торм ' + Math.round(b) + '°');
    });
    showPanel('tyres', any);
  }

  // ---- damage ------------------------------------------------------------------------------

  const damage = {body: cell($('#p-damage .dmg-body'))};
  const BODY = ['перед', 'зад', 'лево', 'право', 'центр'];
  const WHEELS = ['ПЛ', 'ПП', 'ЗЛ', 'ЗП'];

  function renderDamage() {
    const d = KV.obj(me.damage);
    const parts = [];
    KV.list(d.body).forEach((v, i) => {
      if (num(v) && BODY[i]) parts.push(BODY[i] + ' ' + fix(v, 1));
    });
    KV.list(d.susp).forEach((v, i) => {
      if (num(v) && WHEELS[i]) parts.push('подвеска ' + WHEELS[i] + ' ' + fix(v, 3));
    });
    put(damage.body, parts.join(' · '));
    mark(damage.body, parts.length ? 'hit' : '');
    // an undamaged car has nothing to tell the driver
    showPanel('damage', parts.length > 0);
  }

  // ---- flags -------------------------------------------------------------------------------

  const flags = {
    game: cell($('#p-flags .flag-game')),
    rd: cell($('#p-flags .flag-rd')),
    code: cell($('#p-flags .flag-code')),
    next: cell($('#p-flags .flag-next')),
    limit: cell($('#p-flags .flag-limit')),
    sectors: cell($('#p-flags .flag-sectors')),
    sec: [...document.querySelectorAll('#p-flags .flag-sectors i')].map(cell),
  };
  const GAME_FLAGS = {
    blue: 'Синий флаг — пропусти', yellow: 'Жёлтый флаг', black: 'Чёрный флаг',
    white: 'Белый флаг — медленная машина', checkered: 'Финиш', penalty: 'Штрафной флаг',
    green: 'Зелёный флаг', orange: 'Чёрно-оранжевый флаг — неисправность',
  };
  const RD_FLAGS = {fcy: 'FCY', vsc: 'VSC', sc: 'SC', red: 'КРАСНЫЙ ФЛАГ'};

  function countdown(atMs) {
    const left = Math.ceil((atMs - Date.now()) / 1000);
    if (left <= 0) return 'сейчас';
    return 'через ' + Math.floor(left / 60) + ':' + KV.pad(left % 60, 2);
  }

  let lastRdFlag = '';

  function renderFlags() {
    const gf = KV.str(me.flag);
    put(flags.game, GAME_FLAGS[gf] || '');
    mark(flags.game, GAME_FLAGS[gf] ? gf : '');
    showNode(flags.game, !!GAME_FLAGS[gf]);
    const f = KV.str(view.flag).toLowerCase();
    const nx = view.flagNext && typeof view.flagNext === 'object' ? view.flagNext : null;
    const rdOn = !!RD_FLAGS[f];
    if (rdOn && f !== lastRdFlag) beep(660, 0.25);
    lastRdFlag = rdOn ? f : '';
    put(flags.code, rdOn ? RD_FLAGS[f] : nx ? (RD_FLAGS[nx.flag] || KV.str(nx.flag).toUpperCase()) : '');
    mark(flags.rd, rdOn ? f : nx ? 'next' : '');
    if (nx && num(nx.at) !== null) {
      const what = nx.on === false ? 'конец ' + (RD_FLAGS[nx.flag] || '') : rdOn ? RD_FLAGS[nx.flag] || '' : 'начало';
      put(flags.next, (what + ' ' + countdown(nx.at)).trim());
    } else {
      put(flags.next, '');
    }
    const lim = num(view.flagLimit) !== null ? view.flagLimit : nx && num(nx.limit) !== null ? nx.limit : null;
    put(flags.limit, lim !== null ? 'лимит ' + lim + ' км/ч' : '');
    showNode(flags.rd, rdOn || !!nx);
    const gy = KV.list(me.globalYellow);
    showNode(flags.sectors, gy.length === 3 && gy.some(Boolean));
    flags.sec.forEach((c, i) => mark(c, gy[i] ? 'on' : ''));
    showPanel('flags', !!GAME_FLAGS[gf] || rdOn || !!nx || (gy.length === 3 && gy.some(Boolean)));
  }

  // ---- penalties ---------------------------------------------------------------------------

  const pens = {root: $('#p-pens'), badges: $('#p-pens .badges'), badgeKey: null, toastKey: null};
  const toastNode = $('#p-pens .toast');
  pens.toast = {
    root: cell(toastNode),
    title: cell($('.toast-title', toastNode)),
    label: cell($('.toast-label', toastNode)),
    reason: cell($('.toast-reason', toastNode)),
  };
  const TOAST_TITLES = {
    dt: 'DRIVE-THROUGH', sg: 'STOP & GO', dsq: 'ДИСКВАЛИФИКАЦИЯ', served: 'ШТРАФ ОТБЫТ',
    cleared: 'ШТРАФ СНЯТ', decision: 'РЕШЕНИЕ ДИРЕКЦИИ', unknown: 'ШТРАФ',
  };
  let lastToastId = null;

  function renderPens() {
    const p = KV.obj(me.pen);
    // the race direction's notice goes before the game's own
    const site = p.stoast && typeof p.stoast === 'object' ? p.stoast : null;
    const own = p.toast && typeof p.toast === 'object' ? p.toast : null;
    const t = site || own;
    showNode(pens.toast.root, !!t);
    if (t) {
      const kind = KV.str(t.kind);
      const sec = num(t.sec);
      let title = TOAST_TITLES[kind] || 'ШТРАФ';
      if (kind === 'time') title = sec ? 'ШТРАФ +' + sec + ' с' : 'ШТРАФ КО ВРЕМЕНИ';
      if (kind === 'sg' && sec) title += ' ' + sec + ' с';
      if (site) title = 'ДИРЕКЦИЯ · ' + title;
      put(pens.toast.title, title);
      // the short label ("DT", "SG10", "+5s") says again what the title says, except on a
      // notice that a penalty was served or lifted
      const says = kind === 'served' || kind === 'cleared' || !TOAST_TITLES[kind] || kind === 'unknown';
      put(pens.toast.label, says ? KV.str(t.label) : '');
      put(pens.toast.reason, KV.str(t.reason));
      mark(pens.toast.root, kind === 'served' || kind === 'cleared' ? 'good' : kind === 'dsq' ? 'dsq' : 'bad');
      const id = (site ? 's' : 'g') + KV.str(t.id);
      if (id !== lastToastId) {
        lastToastId = id;
        beep(kind === 'served' || kind === 'cleared' ? 880 : 440, 0.35);
      }
    }
    const list = [];
    for (const b of KV.list(p.badges).concat(KV.list(p.site))) {
      const s = KV.str(b).trim();
      if (s && !list.includes(s)) list.push(s);
    }
    if ((p.dsq || p.sdsq) && !list.includes('DSQ')) list.unshift('DSQ');
    const key = list.join('\u0001');
    if (key !== pens.badgeKey) {
      pens.badgeKey = key;
      KV.clear(pens.badges);
      for (const s of list.slice(0, 6)) pens.badges.appendChild(KV.el('span', 'badge', s));
    }
    showPanel('pens', !!t || list.length > 0);
  }

  // ---- relative view -----------------------------------------------------------------------

  const rel = {rows: $('#p-rel .rel-rows'), pool: [], note: null};

  function relRow() {
    const n = KV.el('div', 'rrow');
    const r = {
      root: cell(n),
      pos: cell(n.appendChild(KV.el('span', 'r-pos'))),
      num: cell(n.appendChild(KV.el('span', 'r-num'))),
      name: cell(n.appendChild(KV.el('span', 'r-name'))),
      cls: cell(n.appendChild(KV.el('span', 'r-cls'))),
      elo: cell(n.appendChild(KV.el('span', 'r-elo'))),
      lap: cell(n.appendChild(KV.el('span', 'r-lap'))),
      gap: cell(n.appendChild(KV.el('span', 'r-gap'))),
    };
    rel.rows.appendChild(n);
    return r;
  }

  function carByIdx(idx) {
    for (const c of KV.list(view.cars)) if (c && c.idx === idx) return c;
    return null;
  }

  function nameOf(row) {
    const last = KV.str(row.last) || KV.str(KV.obj(row.driver).last) || KV.str(KV.obj(row.kv).last);
    if (last) return last.toUpperCase();
    const first = KV.str(row.first);
    if (first) return first.toUpperCase();
    return KV.str(row.short) || (num(row.number) !== null ? '#' + row.number : '');
  }

  function fillRel(r, row, kind) {
    put(r.pos, num(row.pos) ? String(row.pos) : '');
    put(r.num, num(row.number) !== null ? String(row.number) : '');
    put(r.name, kind === 'me' ? (nameOf(row) || 'ВЫ') : nameOf(row));
    const cls = KV.str(row.cls);
    put(r.cls, cls);
    if (r.clsColor !== cls) {
      r.clsColor = cls;
      r.cls.n.style.setProperty('--c', KV.classColor(cls));
    }
    const elo = on('pElo') ? num(row.elo) : null;
    put(r.elo, elo !== null ? String(Math.round(elo)) : '');
    const lap = row.lap === 'up' ? '+1 КР' : row.lap === 'down' ? MINUS + '1 КР' : '';
    put(r.lap, row.pit ? 'БОКС' : lap);
    put(r.gap, kind === 'me' ? '' : signed(row.gap, 2));
    mark(r.root, kind === 'me' ? 'me' : row.pit ? 'pit' : row.lap === 'up' ? 'up' : row.lap === 'down' ? 'down' : kind);
  }

  function renderRel() {
    const v = KV.obj(me.rel);
    const n = Math.max(0, Math.min(4, Math.round(clampNum(setting('relCars'), 0, 4, 4))));
    const ahead = KV.list(v.ahead).slice(0, n).reverse();
    const behind = KV.list(v.behind).slice(0, n);
    const mine = v.me && typeof v.me === 'object' ? Object.assign({}, v.me) : null;
    const items = [];
    for (const a of ahead) items.push([a, 'ahead']);
    if (mine) {
      const car = carByIdx(mine.idx);
      if (car) mine.driver = car.driver;
      items.push([mine, 'me']);
    }
    for (const b of behind) items.push([b, 'behind']);
    while (rel.pool.length < items.length) rel.pool.push(relRow());
    rel.pool.forEach((r, i) => {
      showNode(r.root, i < items.length);
      if (i < items.length) fillRel(r, items[i][0], items[i][1]);
    });
    if (!rel.note) {
      rel.note = cell(KV.el('div', 'rel-note'));
      rel.rows.parentNode.appendChild(rel.note.n);
    }
    const note = mine ? '' : view.connected ? 'своя машина не найдена в трансляции ACC' : 'ждём трансляцию ACC';
    put(rel.note, note);
    showNode(rel.note, note !== '');
    showPanel('rel', n > 0);
  }

  // ---- short standings ---------------------------------------------------------------------

  const stand = {rows: $('#p-stand .stand-rows'), pool: []};

  function standRow() {
    const n = KV.el('div', 'srow');
    const r = {
      root: cell(n),
      pos: cell(n.appendChild(KV.el('span', 's-pos'))),
      cls: cell(n.appendChild(KV.el('span', 's-cls'))),
      num: cell(n.appendChild(KV.el('span', 's-num'))),
      name: cell(n.appendChild(KV.el('span', 's-name'))),
      elo: cell(n.appendChild(KV.el('span', 's-elo'))),
      gap: cell(n.appendChild(KV.el('span', 's-gap'))),
    };
    stand.rows.appendChild(n);
    return r;
  }

  function standGap(c, first) {
    if (c.dnf) return KV.str(c.dnf).toUpperCase();
    if (KV.isPitLoc(c.loc)) return 'БОКС';
    if (first) return KV.lap(KV.obj(c.best).ms);
    if (num(c.intervalLaps) >= 1) return KV.laps(c.intervalLaps);
    return KV.gap(c.interval, 1);
  }

  function renderStand() {
    const cars = KV.list(view.cars).filter((c) => c && typeof c === 'object');
    const rowsWanted = Math.max(0, Math.min(30, Math.round(clampNum(setting('standRows'), 0, 30, 9))));
    const mineIdx = me.rel && me.rel.me ? me.rel.me.idx : me.carId;
    const at = cars.findIndex((c) => c.idx === mineIdx);
    let pick = cars.slice(0, rowsWanted);
    if (at >= rowsWanted && rowsWanted >= 4) {
      // the leaders, then the driver with the car ahead and the car behind
      pick = cars.slice(0, rowsWanted - 3).concat(cars.slice(at - 1, at + 2));
    }
    while (stand.pool.length < pick.length) stand.pool.push(standRow());
    stand.pool.forEach((r, i) => {
      showNode(r.root, i < pick.length);
      if (i >= pick.length) return;
      const c = pick[i];
      put(r.pos, num(c.pos) ? String(c.pos) : '');
      const cls = KV.str(c.cls);
      if (r.clsColor !== cls) {
        r.clsColor = cls;
        r.cls.n.style.setProperty('--c', KV.classColor(cls));
      }
      put(r.num, num(c.number) !== null ? String(c.number) : '');
      put(r.name, nameOf(c));
      const elo = on('pElo') ? num(KV.obj(c.kv).elo) : null;
      put(r.elo, elo !== null ? String(Math.round(elo)) : '');
      put(r.gap, standGap(c, cars[0] === c));
      const gapAfterCut = i > 0 && pick[i - 1] !== cars[cars.indexOf(c) - 1];
      mark(r.root, (c.idx === mineIdx ? 'me' : '') + (gapAfterCut ? ' cut' : ''));
    });
    showPanel('stand', pick.length > 0);
  }

  // ---- track map ---------------------------------------------------------------------------

  const map = {
    svg: $('#p-map .map-svg'),
    road: $('#p-map .map-road'),
    unsure: $('#p-map .map-unsure'),
    line: $('#p-map .map-line'),
    cars: $('#p-map .map-cars'),
    me: cell($('#p-map .map-me')),
    track: null,  // track asked for
    ref: null,  // [[x, z], ...] of the drawn map
    nextTry: 0,
    busy: false,
    gone: false,
    dots: [],
  };
  const MAP_RETRY_MS = 20000;
  const MAP_REFRESH_MS = 60000;

  function pathOf(pts, close) {
    let s = '';
    for (let i = 0; i < pts.length; i++) {
      const p = pts[i];
      s += (i ? 'L' : 'M') + p[0].toFixed(1) + ' ' + p[1].toFixed(1);
    }
    return close ? s + 'Z' : s;
  }

  function goodPts(list) {
    return KV.list(list).filter((p) => Array.isArray(p) && num(p[0]) !== null && num(p[1]) !== null);
  }

  // Draws the edges object of /api/trackmap; false when it cannot be drawn.
  function drawMap(m) {
    if (!m || typeof m !== 'object') return false;
    const ref = goodPts(m.ref);
    const l = goodPts(m.l);
    const r = goodPts(m.r);
    if (ref.length < 10) return false;
    let x0 = Infinity, z0 = Infinity, x1 = -Infinity, z1 = -Infinity;
    for (const p of ref.concat(l, r)) {
      x0 = Math.min(x0, p[0]); x1 = Math.max(x1, p[0]);
      z0 = Math.min(z0, p[1]); z1 = Math.max(z1, p[1]);
    }
    const pad = Math.max(x1 - x0, z1 - z0) * 0.06 + 5;
    map.svg.setAttribute('viewBox', [x0 - pad, z0 - pad, x1 - x0 + 2 * pad, z1 - z0 + 2 * pad].map((v) => v.toFixed(1)).join(' '));
    const size = Math.max(x1 - x0, z1 - z0) + 2 * pad;
    map.svg.style.setProperty('--u', String(size / 100));
    if (l.length === ref.length && r.length === ref.length) {
      map.road.setAttribute('d', pathOf(l, true) + pathOf(r, true));
    } else {
      map.road.setAttribute('d', '');
    }
    map.line.setAttribute('d', pathOf(ref, true));
    const s = KV.str(m.s);
    let unsure = '';
    if (s.length === ref.length) {
      for (let i = 0; i < ref.length; i++) {
        if (s[i] === '0') {
          const a = ref[i];
          const b = ref[(i + 1) % ref.length];
          unsure += 'M' + a[0].toFixed(1) + ' ' + a[1].toFixed(1) + 'L' + b[0].toFixed(1) + ' ' + b[1].toFixed(1);
        }
      }
    }
    map.unsure.setAttribute('d', unsure);
    map.me.n.setAttribute('r', (size * 0.028).toFixed(1));
    map.dotR = (size * 0.02).toFixed(1);
    map.ref = ref;
    return true;
  }

  function askMap(track) {
    if (map.busy) return;
    map.busy = true;
    map.track = track;
    fetch('/api/trackmap?track=' + encodeURIComponent(track), {cache: 'no-store'})
      .then((res) => {
        if (res.status === 404) map.gone = true;  // a server without track maps
        return res.status === 200 ? res.json() : null;
      })
      .then((m) => {
        if (map.track !== track) return;
        if (drawMap(m)) {
          // a young map gets better with every lap: ask again now and then
          map.nextTry = num(m.sure) !== null && m.sure < 0.95 ? performance.now() + MAP_REFRESH_MS : Infinity;
        } else if (!map.ref) {
          map.nextTry = performance.now() + MAP_RETRY_MS;
        }
      })
      .catch(() => {
        map.nextTry = performance.now() + MAP_RETRY_MS;
      })
      .finally(() => {
        map.busy = false;
      });
  }

  function placeDot(c, spline) {
    const s = num(spline);
    const ref = map.ref;
    if (s === null || !ref) return false;
    const p = ref[Math.min(ref.length - 1, Math.max(0, Math.floor(s * ref.length)))];
    const x = p[0].toFixed(1);
    const y = p[1].toFixed(1);
    if (c.x !== x) { c.x = x; c.n.setAttribute('cx', x); }
    if (c.y !== y) { c.y = y; c.n.setAttribute('cy', y); }
    return true;
  }

  function renderMap() {
    const track = KV.str(me.track);
    if (on('pMap') && gameOn() && track && !map.gone) {
      if (track !== map.track) {
        map.ref = null;
        map.nextTry = 0;
      }
      if (track !== map.track || performance.now() >= map.nextTry) askMap(track);
    }
    const drawn = !!map.ref && track === map.track;
    if (drawn) {
      placeDot(map.me, me.spline);
      const others = KV.list(view.cars).filter((c) => c && c.idx !== me.carId && num(c.spline) !== null && !KV.isPitLoc(c.loc));
      while (map.dots.length < others.length) {
        const n = KV.svg('circle', {class: 'map-car', r: map.dotR || 1});
        map.cars.appendChild(n);
        map.dots.push(cell(n));
      }
      map.dots.forEach((d, i) => {
        const shown = i < others.length && placeDot(d, others[i].spline);
        if (d.r !== map.dotR) { d.r = map.dotR; d.n.setAttribute('r', map.dotR); }
        if (d.h !== !shown) { d.h = !shown; d.n.style.display = shown ? '' : 'none'; }
      });
    }
    showPanel('map', drawn);
  }

  // ---- sound -------------------------------------------------------------------------------

  let audio = null;
  function beep(freq, seconds) {
    if (!on('pSound') || !gameOn()) return;
    try {
      if (!audio) {
        // OBS plays at once; a browser waits for the first click on the page
        audio = new AudioContext();
        const wake = () => audio && audio.resume().catch(() => {});
        document.addEventListener('pointerdown', wake, {once: true});
      }
      if (audio.state !== 'running') return;
      const o = audio.createOscillator();
      const g = audio.createGain();
      o.frequency.value = freq;
      g.gain.setValueAtTime(0.12, audio.currentTime);
      g.gain.exponentialRampToValueAtTime(0.001, audio.currentTime + seconds);
      o.connect(g).connect(audio.destination);
      o.start();
      o.stop(audio.currentTime + seconds);
    } catch (e) {
      audio = null;  // no sound on this machine; the HUD goes on silently
    }
  }

  // ---- the two renderers -------------------------------------------------------------------

  // Fast values, also taken from the pilot snapshot while the fast stream is silent.
  const FAST_KEYS = ['cur', 'delta', 'estimated', 'validLap', 'inPitLane', 'gear', 'rpm', 'kmh',
                     'gas', 'brakeIn', 'limiter', 'tc', 'abs', 'map', 'timeLeft', 'lapNo', 'last',
                     'best', 'status', 'steer', 'lock', 'inPit', 'refDelta', 'refMs', 'setupMenu'];

  function renderFast(f) {
    if (!panels.delta.h) renderDelta(f);
    if (!panels.inputs.h) renderInputs(f);
    if (!panels.sess.h) renderSessFast(f);
    if (on('pTrace') && gameOn()) {
      pushTrace(f);
      drawTrace();
    }
  }

  function renderSlow() {
    applyPlaces();
    renderOff();
    showPanel('delta', true);
    showPanel('inputs', true);
    showPanel('trace', true);
    renderSess();
    renderFuel();
    renderTyres();
    renderDamage();
    renderFlags();
    renderPens();
    renderRel();
    renderStand();
    renderMap();
    if (!gameOn()) {
      renderFast({});  // no figures of a game that has gone (shown only with pHideOff off)
      return;
    }
    // the fast stream is silent (a paused game, or no /fast): draw its keys from the snapshot
    if (performance.now() - fastAt > 1000) {
      const f = {};
      for (const k of FAST_KEYS) f[k] = me[k];
      renderFast(f);
    }
  }

  // ---- streams -----------------------------------------------------------------------------

  KV.stream({
    hz: 10,
    onSnap: function (d) {
      view = d;
      if (d.ui && typeof d.ui === 'object') ui = Object.assign({}, UI_DEFAULTS, d.ui);
      me = d.me && typeof d.me === 'object' ? d.me : {status: 'off'};
      status = me.status === undefined ? 'off' : me.status;
      slowSoon();
    },
    onLink: function (up) {
      linkUp = up;
      if (up) everUp = true;
      slowSoon();
    },
  });

  function openFast() {
    const es = new EventSource('/fast');
    es.onmessage = function (ev) {
      fastAt = performance.now();
      fastRaw = ev.data;
      if (document.visibilityState === 'hidden') {
        takeFast();  // only its status matters while nothing is drawn
        if (!slowDirty) return;
      }
      schedule();
    };
    es.onerror = function () {
      if (es.readyState === EventSource.CLOSED) setTimeout(openFast, 5000);
    };
  }
  openFast();

  // first paint: the calm off card until the first frame arrives
  renderSlow();
})();
