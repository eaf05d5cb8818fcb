// Broadcast overlay: renders each snapshot of /events onto the 1920x1080 stage. Every panel
// follows its page setting in `ui`; all game, site and setting texts go in as text.
'use strict';

(function () {
  const KV = window.KV;
  const $ = (sel, root) => (root || document).querySelector(sel);

  // Page defaults for settings the server has not sent (older ui.json, or a first frame).
  const UI_DEFAULTS = {
    tower: true,
    towerMode: 'auto',
    card: true,
    battle: false,
    toasts: true,
    info: true,
    classColors: true,
    title: '',
    accent: '#e8202a',
    sponsor: true,
    intro: false,
    qtiles: false,
    logos: false,
    trackmap: true,
    incidents: false,
    mapFlip: false,
    layout: {},
    uiScale: 1,
    gameOverlay: 'always',
    sponsorUrl: '',
    siteUrl: '',
  };

  const ROW_H = 32;
  const SEP_H = 14;             // gap before the focused car shown out of its place
  const GAP_H = 8;              // gap where the page leaves out cars right after the leaders
  const TOWER_LEADERS = 10;     // rows that stay while the rest of a long field pages
  const TOWER_PAGE_MS = 7000;   // how long one page of the rest of the field stays
  const TOWER_FOOT = 150;       // px kept free below the tower for the lower third
  const TOAST_MS = 7000;
  const TOAST_MAX = 3;
  const OFFLINE_MS = 15000;

  // Extra scale from the page address (?scale=1.5 for a larger browser source).
  const URL_SCALE = (function () {
    const v = parseFloat(new URLSearchParams(location.search).get('scale'));
    return isFinite(v) && v >= 0.25 && v <= 4 ? v : 1;
  })();

  const stage = $('#stage');
  if (new URLSearchParams(location.search).has('preview')) document.body.classList.add('preview');
  const groups = {
    top: $('#g-top'),
    left: $('#g-left'),
    right: $('#g-right'),
    lower: $('#g-lower'),
    corner: $('#g-corner'),
    center: $('#g-center'),
  };

  let last = null;           // the last snapshot
  let ui = Object.assign({}, UI_DEFAULTS);
  let firstFrame = true;
  let lastTransition = null; // transition id seen last
  let lastEventId = null;    // newest event id seen
  let lastFrameAt = 0;

  function setting(key) {
    return Object.prototype.hasOwnProperty.call(ui, key) ? ui[key] : UI_DEFAULTS[key];
  }
  function on(key) {
    return !!setting(key);
  }

  // ---- look: accent colour, scale and layout offsets --------------------------------------

  let appliedAccent = '';
  let appliedTransform = '';
  let appliedLayout = '';

  function inkFor(hex) {
    let h = hex.slice(1);
    if (h.length === 3) h = h.split('').map((c) => c + c).join('');
    const r = parseInt(h.slice(0, 2), 16);
    const g = parseInt(h.slice(2, 4), 16);
    const b = parseInt(h.slice(4, 6), 16);
    return 0.299 * r + 0.587 * g + 0.114 * b > 170 ? '#0b0d12' : '#ffffff';
  }

  function applyLook() {
    const accent = KV.color(setting('accent'), UI_DEFAULTS.accent);
    if (accent !== appliedAccent) {
      appliedAccent = accent;
      document.documentElement.style.setProperty('--accent', accent);
      document.documentElement.style.setProperty('--accent-ink', inkFor(accent));
    }
    let s = KV.num(setting('uiScale'));
    if (s === null) s = 1;
    s = Math.min(1.6, Math.max(0.8, s)) * URL_SCALE;
    const key = String(s);
    if (key !== appliedTransform) {
      appliedTransform = key;
      groups.left.style.transform = 'scale(' + s + ')';
      groups.right.style.transform = 'scale(' + s + ')';
      groups.corner.style.transform = 'scale(' + s + ')';
      groups.top.style.transform = 'translateX(-50%) scale(' + s + ')';
      groups.lower.style.transform = 'translateX(-50%) scale(' + s + ')';
      groups.center.style.transform = 'translate(-50%, -50%) scale(' + s + ')';
    }
    // layout: panel id -> [x, y] offset in pixels, set from the control page.
    const layout = KV.obj(setting('layout'));
    const lkey = JSON.stringify(layout);
    if (lkey !== appliedLayout) {
      appliedLayout = lkey;
      for (const id of ['tower', 'info', 'map', 'incidents', 'card', 'battle', 'sponsor', 'title',
                        'flag', 'qtiles', 'toasts', 'results', 'intro']) {
        const n = document.getElementById(id);
        if (!n) continue;
        const p = layout[id];
        const ok = Array.isArray(p) && p.length === 2 && isFinite(p[0]) && isFinite(p[1]);
        n.style.left = ok ? Number(p[0]) + 'px' : '';
        n.style.top = ok ? Number(p[1]) + 'px' : '';
      }
    }
  }

  // ---- standings tower ---------------------------------------------------------------------

  const tower = {
    root: $('#tower'),
    brand: $('#tower .tower-brand'),
    lap: $('#tower .tower-lap'),
    rows: $('#tower .tower-rows'),
    byIdx: new Map(),
    more: null,
    sep: null,
    gap: null,
    page: 0,
    pageAt: 0,
  };

  function has(row, key) {
    return Object.prototype.hasOwnProperty.call(row, key);
  }

  // The gap column of one row: {text, cls}.
  function towerGap(d, row, i, mode) {
    const started = KV.raceStarted(d);
    const racing = KV.racing(d);
    if (row.dnf) return {text: KV.str(row.dnf).toUpperCase(), cls: 'out'};
    if (mode === 'best') {
      return {text: KV.lap(row.best) || '—', cls: i === 0 && row.best ? 'best' : ''};
    }
    if (mode === 'pits') return {text: String(KV.num(row.pits) || 0) + ' ПИТ', cls: ''};
    if (mode === 'gained') {
      const g = KV.num(row.gained);
      if (g === null) return {text: '', cls: ''};
      return g > 0 ? {text: '▲' + g, cls: 'up'} : g < 0 ? {text: '▼' + -g, cls: 'down'}
                   : {text: '=', cls: ''};
    }
    if (!racing) {
      // practice and qualifying: lap time of the fastest, the others' deficit
      if (!row.best) return {text: '—', cls: 'laps'};
      const gb = KV.num(row.gapBest);
      if (i === 0 || gb === 0) return {text: KV.lap(row.best), cls: 'best'};
      if (gb !== null) return {text: KV.gap(gb, 3), cls: ''};
      return {text: KV.lap(row.best), cls: ''};
    }
    if (!started) return {text: '', cls: ''};
    if (KV.isPitLoc(row.loc)) return {text: 'БОКС', cls: 'pit'};
    if (mode === 'class') {
      if (!has(row, 'gapClass') && !has(row, 'lapsClass')) return {text: 'ЛИДЕР', cls: 'lead'};
      if (row.lapsClass >= 1) return {text: KV.laps(row.lapsClass), cls: 'laps'};
      return {text: KV.gap(row.gapClass), cls: ''};
    }
    if (mode === 'gap') {
      if (!has(row, 'gapLeader')) return {text: 'ЛИДЕР', cls: 'lead'};
      if (row.lapsDown >= 1) return {text: KV.laps(row.lapsDown), cls: 'laps'};
      return {text: KV.gap(row.gapLeader), cls: ''};
    }
    // interval (also "auto" in a race)
    if (!has(row, 'interval')) return {text: 'ЛИДЕР', cls: 'lead'};
    if (row.intervalLaps >= 1) return {text: KV.laps(row.intervalLaps), cls: 'laps'};
    return {text: KV.gap(row.interval), cls: ''};
  }

  function towerRow(idx) {
    let r = tower.byIdx.get(idx);
    if (r) return r;
    const n = KV.el('div', 'trow');
    n.dataset.idx = String(idx);
    r = {
      node: n,
      pos: n.appendChild(KV.el('div', 't-pos')),
      cls: n.appendChild(KV.el('div', 't-cls')),
      num: n.appendChild(KV.el('div', 't-num')),
      logo: n.appendChild(KV.el('div', 't-logo is-hidden')),
      name: n.appendChild(KV.el('div', 't-name')),
      tags: n.appendChild(KV.el('div', 't-tags')),
      gap: n.appendChild(KV.el('div', 't-gap')),
      tagKey: '',
    };
    tower.rows.appendChild(n);
    tower.byIdx.set(idx, r);
    return r;
  }

  function setTags(holder, key, list) {
    if (holder.tagKey === key) return;
    holder.tagKey = key;
    KV.clear(holder.tags);
    for (const t of list) holder.tags.appendChild(KV.el('span', 'tag ' + t.cls, t.text));
  }

  function rowTags(row, withPit) {
    const out = [];
    for (const p of KV.list(row.pens)) out.push({text: KV.str(p), cls: 'tag-pen'});
    if (withPit && row.pits > 0) out.push({text: 'П' + row.pits, cls: 'tag-pit'});
    if (row.finished) out.push({text: '', cls: 'tag-fin'});
    return out;
  }

  // Rows that fit on the stage at this scale below the tower's head, with room kept for the
  // lower third.
  function towerCapacity(scale) {
    return Math.max(6, Math.floor((1080 / scale - 36 - 44 - TOWER_FOOT) / ROW_H));
  }

  // What the tower shows: every car when all fit. Otherwise the leaders, one page of the rest
  // of the field (the pages move on by themselves), a "+N" row counting the cars not on the
  // tower at the moment, and the focused car after a separator when no row holds it. No car
  // is dropped silently: each one comes round on some page.
  function towerPlan(rows, focused, cap, now) {
    const plan = {items: [], more: null, sep: null, gap: null, height: 0};
    if (rows.length <= cap) {
      rows.forEach((row, i) => plan.items.push({row: row, y: i * ROW_H}));
      plan.height = rows.length * ROW_H;
      tower.page = 0;
      tower.pageAt = 0;
      return plan;
    }
    const lead = Math.max(1, Math.min(TOWER_LEADERS, cap - 4));
    const rest = rows.slice(lead);
    const fi = rest.findIndex((r) => r.idx === focused);
    if (!tower.pageAt) tower.pageAt = now;
    const pageOf = (size) => {
      const pages = Math.max(1, Math.ceil(rest.length / size));
      const page = tower.page % pages;
      const start = Math.min(page * size, rest.length - size);
      return {pages: pages, page: page, start: start, size: size};
    };
    let win = pageOf(cap - lead - 1);
    if (now - tower.pageAt >= TOWER_PAGE_MS) {
      tower.page = (win.page + 1) % win.pages;
      tower.pageAt = now;
      win = pageOf(win.size);
    }
    let extra = fi >= 0 && (fi < win.start || fi >= win.start + win.size);
    if (extra) {
      // one row less for the page, kept for the focused car
      win = pageOf(cap - lead - 2);
      extra = fi < win.start || fi >= win.start + win.size;
    }
    const shown = rows.slice(0, lead).concat(rest.slice(win.start, win.start + win.size));
    // the cars between the leaders and this page are visibly left out
    if (win.start > 0) plan.gap = lead * ROW_H;
    shown.forEach((row, i) => {
      plan.items.push({row: row, y: i * ROW_H + (plan.gap !== null && i >= lead ? GAP_H : 0)});
    });
    let y = shown.length * ROW_H + (plan.gap !== null ? GAP_H : 0);
    plan.more = {y: y, n: rows.length - shown.length - (extra ? 1 : 0), page: win.page + 1,
                 pages: win.pages};
    y += ROW_H;
    if (extra) {
      plan.sep = y;
      y += SEP_H;
      plan.items.push({row: rest[fi], y: y, apart: true});
      y += ROW_H;
    }
    plan.height = y;
    return plan;
  }

  function towerMore(plan) {
    if (!plan.more) {
      if (tower.more) tower.more.node.remove();
      tower.more = null;
      return;
    }
    if (!tower.more) {
      const n = KV.el('div', 'tower-more');
      tower.more = {node: n, n: n.appendChild(KV.el('span', 'more-n')),
                    label: n.appendChild(KV.el('span', 'more-label'))};
      tower.rows.appendChild(n);
    }
    const m = plan.more;
    KV.text(tower.more.n, '+' + m.n);
    KV.text(tower.more.label, 'ещё ' + carsWord(m.n) + ' · стр. ' + m.page + '/' + m.pages);
    const at = 'translateY(' + m.y + 'px)';
    if (tower.more.node.style.transform !== at) tower.more.node.style.transform = at;
  }

  function carsWord(n) {
    const t = n % 100, u = n % 10;
    if (t >= 11 && t <= 14) return 'машин';
    return u === 1 ? 'машина' : u >= 2 && u <= 4 ? 'машины' : 'машин';
  }

  // A line on the tower at y (px), or none: `which` is 'sep' (before the focused car shown
  // apart) or 'gap' (after the leaders, when the page leaves cars out there).
  function towerLine(which, y) {
    if (y === null) {
      if (tower[which]) tower[which].remove();
      tower[which] = null;
      return;
    }
    if (!tower[which]) tower[which] = tower.rows.appendChild(KV.el('div', 'tower-' + which));
    const at = 'translateY(' + y + 'px)';
    if (tower[which].style.transform !== at) tower[which].style.transform = at;
  }

  function renderTower(d) {
    const rows = KV.list(d.cars);
    // off air, or no cars yet: no empty tower on screen
    const show = on('tower') && !!d.connected && rows.length > 0;
    KV.show(tower.root, show);
    if (!show) return;
    const s = KV.obj(d.session);
    const mode = KV.str(setting('towerMode')) || 'auto';
    const classes = on('classColors');
    const logos = on('logos');

    KV.text(tower.brand, KV.sessionName(s.type) || 'KORVELTA');
    KV.text(tower.lap, lapText(d));

    let scale = KV.num(setting('uiScale')) || 1;
    scale = Math.min(1.6, Math.max(0.8, scale)) * URL_SCALE;
    const focused = s.focused;
    const plan = towerPlan(rows, focused, towerCapacity(scale), Date.now());
    const seen = new Set();
    for (const item of plan.items) {
      const row = item.row;
      const r = towerRow(row.idx);
      seen.add(row.idx);
      const place = rows.indexOf(row);
      const at = 'translateY(' + item.y + 'px)';
      if (r.node.dataset.place !== String(place)) r.node.dataset.place = String(place);
      if (r.node.style.transform !== at) r.node.style.transform = at;
      const isOut = !!row.dnf;
      KV.text(r.pos, row.pos === null || row.pos === undefined ? '—' : row.pos);
      KV.text(r.num, row.number);
      KV.fit(r.name, KV.nameForms(row).slice(-2));
      const color = classes ? KV.classColor(row.cls) : 'transparent';
      if (r.cls.style.background !== color) r.cls.style.background = color;
      KV.show(r.logo, logos && !!row.brand);
      if (logos) KV.text(r.logo, KV.str(row.brand).slice(0, 3).toUpperCase());
      const g = towerGap(d, row, place, mode);
      const boxed = g.cls === 'pit';
      const hasBox = !!r.gap.firstElementChild;
      if (boxed !== hasBox) {
        KV.clear(r.gap);
        if (boxed) r.gap.appendChild(KV.el('span'));
      }
      KV.text(boxed ? r.gap.firstElementChild : r.gap, g.text);
      r.gap.className = 't-gap' + (g.cls ? ' ' + g.cls : '');
      const tags = rowTags(row, false);
      setTags(r, tags.map((t) => t.cls + ':' + t.text).join('|'), tags);
      KV.toggleClass(r.node, 'focused', row.idx === focused);
      KV.toggleClass(r.node, 'apart', !!item.apart);
      KV.toggleClass(r.node, 'stale', !!row.stale);
      KV.toggleClass(r.node, 'out', isOut);
    }
    for (const [idx, r] of tower.byIdx) {
      if (!seen.has(idx)) {
        r.node.remove();
        tower.byIdx.delete(idx);
      }
    }
    towerMore(plan);
    towerLine('sep', plan.sep);
    towerLine('gap', plan.gap);
    const h = plan.height + 'px';
    if (tower.rows.style.height !== h) tower.rows.style.height = h;
  }

  function leaderLaps(d) {
    const rows = KV.list(d.cars);
    return rows.length ? KV.num(rows[0].laps) || 0 : 0;
  }

  // "КРУГ 5/20" in a race, the session clock otherwise.
  function lapText(d) {
    const s = KV.obj(d.session);
    if (s.typeId === 10) {
      const rows = KV.list(d.cars);
      if (rows.length && rows[0].finished) return 'ФИНИШ';
      if (typeof s.phaseId === 'number' && s.phaseId >= 6) return 'ФИНИШ';
      if (typeof s.phaseId === 'number' && s.phaseId < 5) return 'СТАРТ';
      const total = KV.num(s.lapsTotal);
      const lap = leaderLaps(d) + 1;
      if (total) return 'КРУГ ' + Math.min(lap, total) + '/' + total;
      return 'КРУГ ' + lap;
    }
    const left = KV.num(s.leftMs);
    return left !== null ? KV.clock(left) : '';
  }

  // ---- session info and weather ------------------------------------------------------------

  const info = {
    root: $('#info'),
    session: $('#info .info-session'),
    phase: $('#info .info-phase'),
    left: $('#info .info-left'),
    leftLabel: $('#info .info-left-label'),
    track: $('#info .info-track'),
    wx: $('#info .info-wx'),
    wxKey: '',
  };

  const RAIN = ['сухо', 'морось', 'слабый дождь', 'дождь', 'сильный дождь', 'ливень'];
  const GRIP = ['зелёная', 'быстрая', 'оптимальная', 'скользкая', 'влажная', 'мокрая', 'лужи'];

  function weatherItems(d) {
    const s = KV.obj(d.session);
    const out = [];
    const air = KV.num(s.ambient);
    const road = KV.num(s.trackTemp);
    if (air !== null) out.push(['Воздух', Math.round(air) + '°']);
    if (road !== null) out.push(['Трасса', Math.round(road) + '°']);
    const wx = s.wx && typeof s.wx === 'object' ? s.wx : null;
    if (wx) {
      const rain = KV.list(wx.rain);
      const now = KV.num(rain[0]);
      if (now !== null) out.push(['Погода', RAIN[Math.max(0, Math.min(5, Math.round(now)))]]);
      const soon = KV.num(rain[1]);
      if (soon !== null && soon !== now) {
        out.push(['Через 10 мин', RAIN[Math.max(0, Math.min(5, Math.round(soon)))]]);
      }
      const grip = KV.num(wx.grip);
      if (grip !== null) out.push(['Покрытие', GRIP[Math.max(0, Math.min(6, Math.round(grip)))]]);
    } else {
      const rain = KV.num(s.rain);
      const wet = KV.num(s.wetness);
      const clouds = KV.num(s.clouds);
      if (s.wxLive || (rain !== null && rain > 0)) {
        if (rain !== null) out.push(['Дождь', Math.round(rain * 100) + '%']);
        if (wet !== null) out.push(['Влажность', Math.round(wet * 100) + '%']);
        if (clouds !== null) out.push(['Облачность', Math.round(clouds * 100) + '%']);
      }
    }
    return out;
  }

  function renderInfo(d) {
    const show = on('info') && !!d.connected;
    KV.show(info.root, show);
    if (!show) return;
    const s = KV.obj(d.session);
    KV.text(info.session, KV.sessionName(s.type) || 'Сессия');
    KV.text(info.phase, KV.phaseName(s.phase));
    const total = KV.num(s.lapsTotal);
    const left = KV.num(s.leftMs);
    if (s.typeId === 10 && total) {
      const lapsLeft = Math.max(0, total - leaderLaps(d));
      KV.text(info.left, String(lapsLeft));
      KV.text(info.leftLabel, lapsLeft === 1 ? 'последний круг' : 'кругов до финиша');
    } else if (left !== null) {
      KV.text(info.left, KV.clock(left));
      KV.text(info.leftLabel, 'до конца');
    } else {
      KV.text(info.left, KV.clock(KV.num(s.timeMs) || 0));
      KV.text(info.leftLabel, 'время сессии');
    }
    const tr = KV.obj(d.track);
    const name = KV.trackName(tr.name);
    const km = KV.num(tr.meters) ? ' · ' + (tr.meters / 1000).toFixed(3) + ' км' : '';
    KV.text(info.track, name ? name + km : '');
    const items = weatherItems(d);
    const key = JSON.stringify(items);
    if (key !== info.wxKey) {
      info.wxKey = key;
      KV.clear(info.wx);
      for (const [label, value] of items) {
        const n = KV.el('span', 'wx-item');
        n.appendChild(KV.el('span', '', label));
        n.appendChild(KV.el('b', '', value));
        info.wx.appendChild(n);
      }
    }
  }

  // ---- race-direction flag ---------------------------------------------------------------

  const flag = {
    root: $('#flag'),
    code: $('#flag .flag-code'),
    name: $('#flag .flag-name'),
    test: $('#flag .flag-test'),
    next: $('#flag .flag-next'),
    limit: $('#flag .flag-limit'),
  };

  const FLAG_NAMES = {
    fcy: ['FCY', 'жёлтый флаг на всей трассе'],
    vsc: ['VSC', 'виртуальный автомобиль безопасности'],
    sc: ['SC', 'автомобиль безопасности'],
    red: ['КРАСНЫЙ ФЛАГ', 'гонка остановлена'],
  };
  const QUIET_FLAGS = new Set(['', 'green', 'none', 'clear', 'off']);

  function flagCode(f) {
    return FLAG_NAMES[f] ? FLAG_NAMES[f][0] : KV.str(f).toUpperCase();
  }

  function countdown(atMs) {
    const left = Math.ceil((atMs - Date.now()) / 1000);
    if (left <= 0) return 'сейчас';
    const m = Math.floor(left / 60);
    return 'через ' + m + ':' + KV.pad(left % 60, 2);
  }

  function renderFlag(d) {
    const f = KV.str(d.flag).toLowerCase();
    const nx = d.flagNext && typeof d.flagNext === 'object' ? d.flagNext : null;
    const active = !QUIET_FLAGS.has(f);
    const show = on('info') && !!d.connected && (active || !!nx);
    KV.show(flag.root, show);
    if (!show) return;
    let cls = 'flag-bar panel ';
    if (active) {
      cls += FLAG_NAMES[f] ? 'flag-' + f : 'flag-other';
      KV.text(flag.code, flagCode(f));
      KV.text(flag.name, FLAG_NAMES[f] ? FLAG_NAMES[f][1] : '');
    } else {
      cls += 'flag-next-only';
      KV.text(flag.code, flagCode(nx.flag));
      KV.text(flag.name, nx.on === false ? 'завершение' : 'объявлен');
    }
    if (flag.root.className !== cls) flag.root.className = cls;
    KV.show(flag.test, d.flagSrc === 'test');
    if (nx && KV.num(nx.at) !== null) {
      const what = nx.on === false ? 'Конец ' + flagCode(nx.flag) : flagCode(nx.flag);
      KV.text(flag.next, what + ' ' + countdown(nx.at));
    } else {
      KV.text(flag.next, '');
    }
    const lim = KV.num(d.flagLimit) !== null ? d.flagLimit
                                             : nx && KV.num(nx.limit) !== null ? nx.limit : null;
    KV.text(flag.limit, lim !== null ? 'Лимит ' + lim + ' км/ч' : '');
  }

  // ---- title, replay badge, qualifying tiles ------------------------------------------------

  const titleBar = $('#title');
  const titleText = $('#title .title-text');
  const replayBadge = $('#replay');
  const qtiles = {root: $('#qtiles'), key: ''};

  function renderTitle(d) {
    const t = KV.str(setting('title')).trim();
    KV.show(titleBar, !!t);
    KV.text(titleText, t);
    KV.show(replayBadge, !!d.connected && !!KV.obj(d.session).replay);
  }

  function renderQtiles(d) {
    const show = on('qtiles') && !!d.connected && !KV.racing(d);
    const rows = KV.list(d.cars).filter((r) => r.best).slice();
    rows.sort((a, b) => a.best - b.best);
    const top = rows.slice(0, 3);
    KV.show(qtiles.root, show && top.length > 0);
    if (!show) return;
    const key = JSON.stringify(top.map((r) => [r.idx, r.best, KV.shortName(r)]));
    if (key === qtiles.key) return;
    qtiles.key = key;
    KV.clear(qtiles.root);
    const names = [];
    top.forEach((r, i) => {
      const tile = KV.el('div', 'qtile');
      const head = tile.appendChild(KV.el('div', 'qtile-top'));
      head.appendChild(KV.el('span', 'qtile-pos', 'P' + (i + 1)));
      const qn = head.appendChild(KV.el('span', 'qtile-name'));
      names.push([qn, r]);
      head.appendChild(KV.el('span', '', '#' + KV.str(r.number)));
      const time = tile.appendChild(KV.el('div', 'qtile-time' + (i === 0 ? ' pole' : ''),
                                          KV.lap(r.best)));
      if (i > 0) time.appendChild(KV.el('span', 'qtile-gap', KV.gap((r.best - top[0].best) / 1000, 3)));
      qtiles.root.appendChild(tile);
    });
    for (const [node, r] of names) KV.fit(node, KV.nameForms(r).slice(-2));
  }

  // ---- focused driver's card ---------------------------------------------------------------

  const card = {
    root: $('#card'),
    pos: $('#card .card-pos'),
    top: $('#card .card-top'),
    num: $('#card .card-num'),
    first: $('#card .card-first'),
    last: $('#card .card-last'),
    tags: $('#card .card-tags'),
    sub: $('#card .card-sub'),
    stats: $('#card .card-stats'),
    sectors: $('#card .card-sectors'),
    avatar: $('#card .card-avatar'),
    tagKey: '',
    subKey: '',
    statKey: '',
    secKey: '',
  };

  function focusedRow(d) {
    const f = KV.obj(d.session).focused;
    if (f === null || f === undefined) return null;
    return KV.list(d.cars).find((r) => r.idx === f) || null;
  }

  // The whole first name when the line has room, else its initial, else the surname alone.
  function fitCardName(first, lastName) {
    const forms = first ? [first, Array.from(first)[0] + '.', ''] : [''];
    const key = JSON.stringify([forms, lastName, card.top.clientWidth, card.tagKey]);
    if (card.nameKey === key) return;
    card.nameKey = key;
    KV.text(card.last, lastName);
    for (let i = 0; i < forms.length; i++) {
      KV.text(card.first, forms[i]);
      KV.show(card.first, !!forms[i]);
      if (i === forms.length - 1 || card.top.scrollWidth <= card.top.clientWidth + 0.5) break;
    }
  }

  function sectorClass(ms, i, row, d) {
    if (!ms) return '';
    const sb = KV.list(KV.obj(d.session).bestSplits)[i];
    const pb = KV.list(row.bestSplits)[i];
    if (sb && ms <= sb) return 's-best';
    if (pb && ms <= pb) return 's-pb';
    return 's-slow';
  }

  function renderCard(d) {
    const row = on('card') && d.connected ? focusedRow(d) : null;
    KV.show(card.root, !!row);
    if (!row) return;
    const started = KV.raceStarted(d);
    KV.text(card.pos, row.pos === null || row.pos === undefined ? '—' : row.pos);
    KV.text(card.num, '#' + KV.str(row.number));
    const dr = KV.obj(row.driver);
    const kv = KV.obj(row.kv);
    const first = (KV.str(dr.first) || KV.str(kv.first)).trim();
    const lastName = (KV.str(dr.last) || KV.str(kv.last) || KV.str(dr.short)).trim();

    const tags = rowTags(row, false);
    if (row.dnf) tags.unshift({text: KV.str(row.dnf).toUpperCase(), cls: 'tag-pen'});
    setTags(card, tags.map((t) => t.cls + ':' + t.text).join('|'), tags);
    fitCardName(first, lastName.toUpperCase());

    // team, car, class
    const subParts = [KV.str(row.team), KV.str(row.car), KV.str(row.cup)].filter(Boolean);
    const pit = KV.isPitLoc(row.loc);
    let pitText = '';
    if (pit) {
      const lane = KV.num(row.pitLaneMs);
      const stop = KV.num(row.pitStopMs);
      pitText = row.loc === 'pitentry' ? 'въезд в боксы' : row.loc === 'pitexit' ? 'выезд из боксов'
                                                                               : 'в боксах';
      if (lane !== null) pitText += ' · пит-лейн ' + (lane / 1000).toFixed(1) + ' с';
      if (stop !== null && stop > 0) pitText += ' · стоянка ' + (stop / 1000).toFixed(1) + ' с';
    }
    const subKey = JSON.stringify([row.cls, on('classColors'), subParts, pitText]);
    if (subKey !== card.subKey) {
      card.subKey = subKey;
      KV.clear(card.sub);
      if (row.cls) {
        const chip = card.sub.appendChild(KV.el('span', 'cls-chip', row.cls));
        chip.style.background = on('classColors') ? KV.classColor(row.cls) : '#d0d4dc';
      }
      card.sub.appendChild(document.createTextNode(subParts.join(' · ')));
      if (pitText) card.sub.appendChild(KV.el('span', 'card-pit', pitText));
    }

    // numbers
    const stats = [];
    const sessBest = KV.obj(KV.obj(d.session).best).ms;
    stats.push(['Лучший', KV.lap(row.best) || '—', row.best && row.best === sessBest ? 'best' : '']);
    stats.push(['Последний', KV.lap(row.last) || '—', row.lastInvalid ? 'invalid' : '']);
    if (started) {
      if (has(row, 'interval')) {
        const t = row.intervalLaps >= 1 ? KV.laps(row.intervalLaps) : KV.gap(row.interval) || '—';
        stats.push(['Интервал', t, '']);
      }
      if (has(row, 'gapLeader')) {
        const t = row.lapsDown >= 1 ? KV.laps(row.lapsDown) : KV.gap(row.gapLeader) || '—';
        stats.push(['До лидера', t, '']);
      }
      const g = KV.num(row.gained);
      if (g !== null) {
        stats.push(['Позиции', g > 0 ? '▲' + g : g < 0 ? '▼' + -g : '=',
                    g > 0 ? 'up' : g < 0 ? 'down' : '']);
      }
      stats.push(['Пит-стопы', String(KV.num(row.pits) || 0), '']);
    } else {
      if (KV.num(row.gapBest) !== null && row.gapBest > 0) {
        stats.push(['Отставание', KV.gap(row.gapBest, 3), '']);
      }
      if (row.curType === 'lap' && KV.num(row.cur)) {
        stats.push(['Текущий', KV.lap(row.cur), row.curInvalid ? 'invalid' : '']);
      }
    }
    if (KV.num(row.vmax)) stats.push(['Макс. скорость', row.vmax + ' км/ч', '']);
    if (row.kv && KV.num(kv.elo) !== null) stats.push(['Рейтинг', String(Math.round(kv.elo)), '']);
    const statKey = JSON.stringify(stats);
    if (statKey !== card.statKey) {
      card.statKey = statKey;
      KV.clear(card.stats);
      for (const [label, value, cls] of stats) {
        const st = card.stats.appendChild(KV.el('div', 'stat'));
        st.appendChild(KV.el('span', 'stat-label', label));
        st.appendChild(KV.el('span', 'stat-value' + (cls ? ' ' + cls : ''), value));
      }
    }

    // sectors of the lap being driven, else of the last lap
    const cur = KV.list(row.curSplits);
    const splits = cur.some((v) => v) ? cur : KV.list(row.lastSplits);
    const sec = [0, 1, 2].map((i) => {
      const v = KV.num(splits[i]);
      return [v ? (v / 1000).toFixed(3) : 'S' + (i + 1), v ? sectorClass(v, i, row, d) : ''];
    });
    const secKey = JSON.stringify(sec);
    if (secKey !== card.secKey) {
      card.secKey = secKey;
      KV.clear(card.sectors);
      for (const [t, c] of sec) card.sectors.appendChild(KV.el('div', 'sector ' + c, t));
    }

    const av = row.kv ? KV.imageUrl(KV.str(kv.avatar)) : '';
    if (av) {
      if (card.avatar.getAttribute('src') !== av) {
        card.avatar.onerror = () => KV.show(card.avatar, false);
        card.avatar.setAttribute('src', av);
      }
      KV.show(card.avatar, true);
    } else {
      KV.show(card.avatar, false);
    }
  }

  // ---- battle box ----------------------------------------------------------------------------

  const battle = {
    root: $('#battle'),
    title: $('#battle .battle-title'),
    gap: $('#battle .battle-gap'),
    rows: $('#battle .battle-rows'),
    key: '',
  };
  function renderBattle(d) {
    const pair = on('battle') && d.connected && KV.raceStarted(d) ? KV.findBattle(d) : null;
    KV.show(battle.root, !!pair);
    if (!pair) return;
    KV.text(battle.title, 'Борьба за P' + pair[0].pos);
    KV.text(battle.gap, KV.gap(pair[1].interval));
    const key = JSON.stringify(pair.map((r) => [r.idx, r.pos, KV.shortName(r), r.cls]));
    if (key === battle.key) return;
    battle.key = key;
    KV.clear(battle.rows);
    for (const r of pair) {
      const n = battle.rows.appendChild(KV.el('div', 'brow'));
      const c = n.appendChild(KV.el('span', 'b-cls'));
      c.style.background = on('classColors') ? KV.classColor(r.cls) : 'transparent';
      n.appendChild(KV.el('span', 'b-pos', 'P' + r.pos));
      n.appendChild(KV.el('span', 't-num', r.number));
      KV.fit(n.appendChild(KV.el('span', 'b-name')), KV.nameForms(r).slice(-2));
    }
  }

  // ---- track map -------------------------------------------------------------------------------

  const map = {
    root: $('#map'),
    svg: $('#map .map-svg'),
    ver: null,
    loading: false,
    lastFetch: 0,
    pts: [],
    track: '',
    lineKey: '',
    dots: new Map(),
    gLine: null,
    gDots: null,
    box: null,
  };

  function fetchMap(ver) {
    map.loading = true;
    map.lastFetch = Date.now();
    fetch('/api/map', {cache: 'no-store'})
        .then((r) => (r.ok ? r.json() : null))
        .then((m) => {
          if (m && typeof m === 'object') {
            map.pts = KV.list(m.pts).filter((p) => Array.isArray(p) && isFinite(p[0]) && isFinite(p[1]));
            map.track = KV.str(m.track);
            map.ver = ver;
            map.lineKey = '';
          }
        })
        .catch(() => {})
        .finally(() => {
          map.loading = false;
        });
  }

  function renderMap(d) {
    const show = on('trackmap');
    const ver = KV.num(d.mapVer);
    if (show && ver !== null && ver !== map.ver && !map.loading && Date.now() - map.lastFetch > 2000) {
      fetchMap(ver);
    }
    const rows = KV.list(d.cars).filter((r) => KV.num(r.x) !== null && KV.num(r.y) !== null &&
                                               (r.x !== 0 || r.y !== 0));
    const ok = show && !!d.connected && (map.pts.length >= 10 || rows.length > 0);
    KV.show(map.root, ok);
    if (!ok) return;
    const flip = on('mapFlip');

    if (!map.gLine) {
      map.gLine = map.svg.appendChild(KV.svg('g'));
      map.gDots = map.svg.appendChild(KV.svg('g'));
    }
    // bounds from the outline, or from the cars while no outline exists
    const lineKey = JSON.stringify([map.ver, flip, map.pts.length]);
    if (lineKey !== map.lineKey || !map.box) {
      const src = map.pts.length >= 10 ? map.pts : rows.map((r) => [r.x, r.y]);
      let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
      for (const p of src) {
        x0 = Math.min(x0, p[0]); x1 = Math.max(x1, p[0]);
        y0 = Math.min(y0, p[1]); y1 = Math.max(y1, p[1]);
      }
      if (!isFinite(x0)) return;
      const w = Math.max(10, x1 - x0), h = Math.max(10, y1 - y0);
      const pad = Math.max(w, h) * 0.08;
      map.box = {x0: x0 - pad, y0: y0 - pad, w: w + 2 * pad, h: h + 2 * pad};
      map.svg.setAttribute('viewBox', '0 0 ' + map.box.w.toFixed(1) + ' ' + map.box.h.toFixed(1));
      map.lineKey = lineKey;
      KV.clear(map.gLine);
      if (map.pts.length >= 10) {
        const dpath = map.pts.map((p, i) => {
          const q = project(p[0], p[1], flip);
          return (i ? 'L' : 'M') + q[0].toFixed(1) + ' ' + q[1].toFixed(1);
        }).join(' ') + ' Z';
        map.gLine.appendChild(KV.svg('path', {d: dpath, class: 'map-line-under', 'vector-effect': 'non-scaling-stroke'}));
        map.gLine.appendChild(KV.svg('path', {d: dpath, class: 'map-line', 'vector-effect': 'non-scaling-stroke'}));
        const s = project(map.pts[0][0], map.pts[0][1], flip);
        map.gLine.appendChild(KV.svg('circle', {cx: s[0].toFixed(1), cy: s[1].toFixed(1),
                                                r: (Math.max(map.box.w, map.box.h) * 0.012).toFixed(1),
                                                class: 'map-start'}));
      }
    }
    const r0 = Math.max(map.box.w, map.box.h) * 0.018;
    const focused = KV.obj(d.session).focused;
    const seen = new Set();
    for (const row of rows) {
      seen.add(row.idx);
      let dot = map.dots.get(row.idx);
      if (!dot) {
        dot = {c: KV.svg('circle', {class: 'map-dot'}), t: KV.svg('text', {class: 'map-label'})};
        map.gDots.appendChild(dot.c);
        map.gDots.appendChild(dot.t);
        map.dots.set(row.idx, dot);
      }
      const q = project(row.x, row.y, flip);
      const isF = row.idx === focused;
      dot.c.setAttribute('cx', q[0].toFixed(1));
      dot.c.setAttribute('cy', q[1].toFixed(1));
      dot.c.setAttribute('r', (isF ? r0 * 1.5 : r0).toFixed(1));
      dot.c.setAttribute('fill', on('classColors') ? KV.classColor(row.cls) : '#ffffff');
      dot.c.setAttribute('class', 'map-dot' + (isF ? ' focused' : '') + (KV.isPitLoc(row.loc) ? ' pit' : ''));
      // the focused car carries its number; its dot goes on top
      if (isF) {
        dot.t.textContent = KV.str(row.number);
        dot.t.setAttribute('x', (q[0] + r0 * 1.9).toFixed(1));
        dot.t.setAttribute('y', (q[1] + r0 * 0.6).toFixed(1));
        dot.t.setAttribute('font-size', (r0 * 2.6).toFixed(1));
        dot.t.setAttribute('stroke-width', (r0 * 0.5).toFixed(1));
        map.gDots.appendChild(dot.c);
        map.gDots.appendChild(dot.t);
      } else if (dot.t.textContent) {
        dot.t.textContent = '';
      }
    }
    for (const [idx, dot] of map.dots) {
      if (!seen.has(idx)) {
        dot.c.remove();
        dot.t.remove();
        map.dots.delete(idx);
      }
    }
  }

  // World metres to the map's box; the second world axis grows downwards on screen, and
  // mapFlip mirrors the map left to right.
  function project(x, y, flip) {
    const b = map.box;
    const px = flip ? b.x0 + b.w - x : x - b.x0;
    return [px, y - b.y0];
  }

  // ---- incidents ---------------------------------------------------------------------------

  const incidents = {root: $('#incidents'), list: $('#incidents .inc-list'), key: ''};

  function renderIncidents(d) {
    const many = (KV.num(setting('uiScale')) || 1) * URL_SCALE > 1.2 ? 3 : 5;
    const list = KV.list(d.incidents).slice(-many).reverse();
    const show = on('incidents') && !!d.connected && list.length > 0;
    KV.show(incidents.root, show);
    if (!show) return;
    const key = JSON.stringify(list.map((i) => i.id));
    if (key === incidents.key) return;
    incidents.key = key;
    KV.clear(incidents.list);
    for (const inc of list) {
      const n = incidents.list.appendChild(KV.el('div', 'inc-row'));
      const pen = inc.type === 'penalty';
      n.appendChild(KV.el('span', 'inc-type' + (pen ? ' penalty' : ''), pen ? 'ШТРАФ' : 'АВАРИЯ'));
      if (inc.number !== null && inc.number !== undefined) n.appendChild(KV.el('span', 'inc-num', '#' + inc.number));
      const nm = KV.str(inc.name);
      if (nm) n.appendChild(KV.el('span', 'inc-name', nm.toUpperCase()));
      n.appendChild(KV.el('span', 'inc-msg', KV.str(inc.msg)));
      n.appendChild(KV.el('span', 'inc-time', KV.timeOfDay(inc.at)));
    }
  }

  // ---- toasts ------------------------------------------------------------------------------

  const toastBox = $('#toasts');
  const TOAST_TITLES = {
    penalty: 'Штраф',
    accident: 'Инцидент',
    pit: 'Пит-стоп',
    speed: 'Максимальная скорость',
    best_session: 'Лучший круг сессии',
    dnf: 'Сход',
    green: 'Старт',
    over: 'Финиш',
  };

  function renderToasts(d) {
    const events = KV.list(d.events);
    let maxId = null;
    for (const e of events) if (KV.num(e.id) !== null && (maxId === null || e.id > maxId)) maxId = e.id;
    if (lastEventId === null || maxId === null || maxId < lastEventId) {
      // first frame, or the server started again: what is already there is old news
      lastEventId = maxId === null ? 0 : maxId;
      return;
    }
    const fresh = events.filter((e) => KV.num(e.id) !== null && e.id > lastEventId);
    lastEventId = maxId;
    if (!on('toasts') || !d.connected) return;
    const rows = KV.list(d.cars);
    for (const e of fresh) {
      if (!TOAST_TITLES[e.type]) continue;
      addToast(e, rows.find((r) => r.idx === e.car) || null);
    }
  }

  // A penalty toast names the penalty and its reason rather than the game's raw text.
  const PEN_DONE = {cleared: 'Снят: ', served: 'Отбыт: '};

  function penaltyText(e) {
    const p = KV.obj(e.penalty);
    const text = [KV.str(p.label), KV.str(p.reason)].filter(Boolean).join(' · ');
    if (!text) return KV.str(e.msg);
    return (PEN_DONE[p.action] || '') + text;
  }

  function addToast(e, row) {
    const t = KV.el('div', 'toast k-' + e.type);
    t.appendChild(KV.el('div', 'toast-kind'));
    const body = t.appendChild(KV.el('div', 'toast-body'));
    body.appendChild(KV.el('div', 'toast-title', TOAST_TITLES[e.type]));
    let name = null;
    if (row || (e.number !== null && e.number !== undefined)) {
      const line = body.appendChild(KV.el('div', 'toast-line'));
      const num = e.number !== null && e.number !== undefined ? e.number : row ? row.number : '';
      if (num !== '') line.appendChild(KV.el('span', 'toast-num', '#' + num));
      if (row) name = line.appendChild(KV.el('span', 'toast-name'));
    }
    const msg = e.type === 'penalty' ? penaltyText(e) : KV.str(e.msg);
    if (msg) body.appendChild(KV.el('div', 'toast-msg', msg));
    toastBox.appendChild(t);
    if (name) KV.fit(name, KV.nameForms(row));
    while (toastBox.children.length > TOAST_MAX) toastBox.firstChild.remove();
    setTimeout(() => {
      t.classList.add('leaving');
      setTimeout(() => t.remove(), 450);
    }, TOAST_MS);
  }

  // ---- sponsor ------------------------------------------------------------------------------

  const sponsor = {
    root: $('#sponsor'),
    img: $('#sponsor .sponsor-img'),
    text: $('#sponsor .sponsor-text'),
    url: null,
    failed: false,
  };

  function renderSponsor() {
    const raw = KV.str(setting('sponsorUrl')).trim();
    const show = on('sponsor') && !!raw;
    KV.show(sponsor.root, show);
    if (!show) return;
    if (raw !== sponsor.url) {
      sponsor.url = raw;
      sponsor.failed = false;
      const src = KV.imageUrl(raw);
      if (src) {
        sponsor.img.onerror = () => {
          sponsor.failed = true;
          KV.show(sponsor.img, false);
          KV.text(sponsor.text, plainSite(raw));
        };
        sponsor.img.onload = () => KV.show(sponsor.img, true);
        sponsor.img.setAttribute('src', src);
        KV.show(sponsor.img, false);
        KV.text(sponsor.text, '');
      } else {
        sponsor.img.removeAttribute('src');
        KV.show(sponsor.img, false);
        KV.text(sponsor.text, plainSite(raw));
      }
    }
  }

  // A link written for people: without its scheme and trailing slash.
  function plainSite(s) {
    return KV.str(s).replace(/^https?:\/\//i, '').replace(/\/+$/, '');
  }

  // ---- intro --------------------------------------------------------------------------------

  const intro = {
    root: $('#intro'),
    title: $('#intro .intro-title'),
    event: $('#intro .intro-event'),
    track: $('#intro .intro-track'),
    site: $('#intro .intro-site'),
  };

  function briefingTitle(d) {
    const b = KV.obj(d.briefing);
    const ev = b.event;
    if (ev && typeof ev === 'object' && typeof ev.title === 'string') return ev.title;
    return typeof b.title === 'string' ? b.title : '';
  }

  const INTRO_TITLE_LINES = 3;

  function renderIntro(d) {
    const show = on('intro') && !KV.resultsOnScreen(d);
    KV.show(intro.root, show);
    if (!show) return;
    const title = KV.str(setting('title')).trim();
    const ev = briefingTitle(d);
    KV.clampLines(intro.title, title || ev || 'KORVELTA', INTRO_TITLE_LINES);
    KV.text(intro.event, title && ev && ev !== title ? ev : '');
    // off air the intro names no stale track or session
    const parts = d.connected ? [KV.trackName(KV.obj(d.track).name),
                                 KV.sessionName(KV.obj(d.session).type)].filter(Boolean) : [];
    KV.text(intro.track, parts.join(' · '));
    KV.text(intro.site, plainSite(setting('siteUrl')));
  }

  // ---- results board ----------------------------------------------------------------------------

  const results = {
    root: $('#results'),
    title: $('#results .res-title'),
    sub: $('#results .res-sub'),
    table: $('#results .res-table'),
    foot: $('#results .res-foot'),
    key: '',
    page: 0,
    pageAt: 0,
  };
  const RES_PAGE = 14;
  const RES_PAGE_MS = 10000;

  function renderResults(d) {
    // a board without rows is never put on air
    const r = KV.resultsOnScreen(d);
    KV.show(results.root, !!r);
    if (!r) {
      results.key = '';
      return;
    }
    const rows = KV.list(r.rows);
    const race = r.kind === 'race';
    const pages = Math.max(1, Math.ceil(rows.length / RES_PAGE));
    const now = Date.now();
    if (!results.pageAt) results.pageAt = now;
    if (now - results.pageAt > RES_PAGE_MS) {
      results.page = (results.page + 1) % pages;
      results.pageAt = now;
    }
    if (results.page >= pages) results.page = 0;
    const key = JSON.stringify([r.at, r.kind, rows.length, results.page]);
    if (key === results.key) return;
    if (!results.key.startsWith(JSON.stringify([r.at, r.kind]).slice(0, -1))) {
      // a new table starts on its first page
      results.page = 0;
      results.pageAt = now;
    }
    results.key = JSON.stringify([r.at, r.kind, rows.length, results.page]);
    KV.text(results.title, race ? 'Итоги гонки' : 'Итоги квалификации');
    KV.text(results.sub, [KV.str(r.event), KV.trackName(r.track), KV.sessionName(r.session)]
                             .filter(Boolean).join(' · '));
    KV.clear(results.table);
    const hdr = results.table.appendChild(KV.el('div', 'res-row res-hdr'));
    for (const h of ['Место', '№', 'Пилот', 'Машина', race ? 'Круги' : '', 'Лучший', race ? 'Отрыв' : 'Отставание', race ? 'Пит' : '']) {
      hdr.appendChild(KV.el('div', '', h));
    }
    const start = results.page * RES_PAGE;
    for (const row of rows.slice(start, start + RES_PAGE)) {
      const place = KV.num(row.place);
      const n = results.table.appendChild(KV.el('div', 'res-row' + (place && place <= 3 ? ' p' + place : '')));
      n.appendChild(KV.el('div', 'res-place', place !== null ? place : ''));
      n.appendChild(KV.el('div', 'res-num', '#' + KV.str(row.number)));
      const drv = n.appendChild(KV.el('div', 'res-driver', KV.fullName(row)));
      if (row.team) drv.appendChild(KV.el('small', '', row.team));
      n.appendChild(KV.el('div', 'res-car', [KV.str(row.car), KV.str(row.cls)].filter(Boolean).join(' · ')));
      n.appendChild(KV.el('div', 'res-laps', race ? KV.str(row.laps) : ''));
      n.appendChild(KV.el('div', 'res-best', KV.lap(row.best) || '—'));
      const gap = KV.str(row.gap);
      const gcls = gap === 'WINNER' || gap === 'POLE' ? ' win'
                   : gap === 'DNF' || gap === 'DSQ' || gap === 'NO TIME' ? ' out' : '';
      n.appendChild(KV.el('div', 'res-gap' + gcls, gap));
      n.appendChild(KV.el('div', 'res-pits', race ? KV.str(row.pits) : ''));
    }
    KV.text(results.foot, pages > 1 ? 'Страница ' + (results.page + 1) + ' из ' + pages : '');
  }

  // ---- shutter ---------------------------------------------------------------------------------

  const shutter = {root: $('#shutter'), label: $('#shutter .sh-label'), timer: null, plays: 0};

  function renderTransition(d) {
    const tr = KV.obj(d.transition);
    const id = KV.num(tr.id);
    if (id === null) return;
    if (firstFrame || lastTransition === null || id < lastTransition) {
      lastTransition = id;  // a transition that began before this page loaded is not played
      return;
    }
    if (id === lastTransition) return;
    lastTransition = id;
    playShutter(KV.str(tr.kind));
  }

  function playShutter(kind) {
    const title = KV.str(setting('title')).trim();
    KV.text(shutter.label, kind === 'replay' ? 'ПОВТОР' : title || 'KORVELTA');
    shutter.root.classList.remove('playing');
    void shutter.root.offsetWidth;  // restart the animation
    shutter.root.classList.add('playing');
    shutter.plays += 1;
    shutter.root.dataset.plays = String(shutter.plays);
    clearTimeout(shutter.timer);
    shutter.timer = setTimeout(() => shutter.root.classList.remove('playing'), 1800);
  }

  // ---- frame ------------------------------------------------------------------------------------

  const PARTS = [
    ['tower', renderTower], ['info', renderInfo], ['flag', renderFlag], ['title', renderTitle],
    ['qtiles', renderQtiles], ['card', renderCard], ['battle', renderBattle], ['map', renderMap],
    ['incidents', renderIncidents], ['toasts', renderToasts], ['sponsor', renderSponsor],
    ['intro', renderIntro], ['results', renderResults], ['transition', renderTransition],
  ];

  function render(d) {
    last = d;
    ui = Object.assign({}, UI_DEFAULTS, KV.obj(d.ui));
    applyLook();
    const mode = KV.str(setting('gameOverlay'));
    KV.toggleClass(stage, 'nogame', mode === 'connected' && !d.connected);
    KV.toggleClass(stage, 'with-results', !!KV.resultsOnScreen(d));
    KV.toggleClass(stage, 'with-intro', on('intro') && !KV.resultsOnScreen(d));
    for (const [name, fn] of PARTS) {
      try {
        fn(d);
      } catch (e) {
        // one broken panel must not take the others down
        if (window.console) console.error('overlay ' + name + ':', e);
      }
    }
    firstFrame = false;
  }

  KV.stream({
    hz: 10,
    onSnap: function (d) {
      lastFrameAt = Date.now();
      KV.toggleClass(stage, 'offline', false);
      render(d);
    },
    onLink: function () {},
  });

  // Countdowns and the results pages move on between frames too; a lost stream fades the
  // live panels instead of freezing stale data on air.
  setInterval(() => {
    if (last) {
      try {
        renderFlag(last);
        renderTower(last);
        renderResults(last);
      } catch (e) {
        /* drawn again on the next frame */
      }
    }
    KV.toggleClass(stage, 'offline', !lastFrameAt || Date.now() - lastFrameAt > OFFLINE_MS);
  }, 500);

  // For the browser tests and for checking a scene by hand.
  window.KVOverlay = {
    last: () => last,
    shutterPlays: () => shutter.plays,
    transition: () => lastTransition,
  };
})();
