// Telemetry page: the recorded sessions (/api/telemetry), a lap's traces of speed, pedals,
// gear and steering along the lap, a second lap or the reference laid over it with the time
// difference, and the reference of the car and track (made from a lap, imported, deleted).
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const el = KV.el;

  const S = {
    sessions: [],       // entries of /api/telemetry, newest first
    listKey: '',        // the list as last drawn, to redraw only on change
    open: null,         // id of the session whose laps are shown
    a: null,            // {id, n}: the lap drawn
    b: null,            // {id, n}: the lap compared in mode "lap"
    cmp: 'ref',         // "ref", "lap" or "none"
    ref: null,          // metadata of the reference of the drawn lap's car and track
    refFull: null,      // that reference whole (samples)
    refKey: '',         // "car|track" the two above belong to
    charts: [],
    drawKey: '',
  };

  // ---- data ------------------------------------------------------------------------------

  function session(id) {
    return S.sessions.find((s) => s.id === id) || null;
  }

  function lapSummary(s, n) {
    return s ? KV.list(s.laps).find((l) => l && l.n === n) || null : null;
  }

  // Clean and timed: what a reference may be made from and what "best" means.
  function clean(l) {
    return l && l.valid === true && l.pit !== true && KV.num(l.ms) !== null && l.ms > 0;
  }

  function bestLap(s) {
    let best = null;
    for (const l of KV.list(s.laps)) if (clean(l) && (!best || l.ms < best.ms)) best = l;
    return best;
  }

  function lapOf(ref) {
    if (!ref) return Promise.resolve(null);
    const l = lapSummary(session(ref.id), ref.n);
    return Laps.lap(ref.id, ref.n, !!l && KV.num(l.ms) > 0);
  }

  async function loadRef(car, track, force) {
    const key = car + '|' + track;
    if (!force && key === S.refKey) return;
    S.refKey = key;
    if (!car || !track) {
      S.ref = S.refFull = null;
      return;
    }
    const q = Laps.query({car, track});
    const [meta, full] = await Promise.all([Laps.get('/api/ref?' + q), Laps.get('/api/ref/full?' + q)]);
    if (S.refKey !== key) return;
    S.ref = meta && typeof meta === 'object' ? meta : null;
    S.refFull = full && typeof full === 'object' ? full : null;
  }

  async function refreshList() {
    const d = await Laps.get('/api/telemetry');
    const list = d && Array.isArray(d.sessions) ? d.sessions.filter((s) => s && typeof s.id === 'string') : [];
    S.offline = !d;
    const key = (S.offline ? 'x' : '') + JSON.stringify(list);
    if (key === S.listKey) return false;
    S.listKey = key;
    S.sessions = list;
    if (!S.open && list.length) S.open = list[0].id;
    if (!S.a && list.length) {
      const s0 = list[0];
      const l = bestLap(s0) || KV.list(s0.laps).slice(-1)[0];
      if (l) S.a = {id: s0.id, n: l.n};
    }
    return true;
  }

  // ---- the session list ------------------------------------------------------------------

  function sessionTitle(s) {
    return [Laps.trackName(s.track), Laps.carName(s.car)].filter(Boolean).join(' · ') || 'без трассы и машины';
  }

  function lapCount(n) {
    const m10 = n % 10, m100 = n % 100;
    const w = m10 === 1 && m100 !== 11 ? 'круг' : m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14) ? 'круга' : 'кругов';
    return n + ' ' + w;
  }

  function drawList() {
    const box = $('sessions');
    KV.clear(box);
    KV.text($('sessionCount'), S.sessions.length ? String(S.sessions.length) : '');
    if (S.offline) {
      box.appendChild(el('div', 'empty', 'Сервер не отдаёт записанные круги: нет связи с ним, или он запущен ' +
                                         'не в режиме пилота (korvelta-server --pilot).'));
      return;
    }
    if (!S.sessions.length) {
      box.appendChild(el('div', 'empty', 'Записанных кругов пока нет. Круги пишутся сами, пока ACC в игре: ' +
                                         'проедьте круг от линии старта — он появится здесь.'));
      return;
    }
    for (const s of S.sessions) {
      const wrap = el('div', 'session' + (s.id === S.open ? ' open' : ''));
      wrap.dataset.id = s.id;
      const head = el('div', 's-head');
      const l1 = el('div', 's-line1');
      l1.appendChild(el('span', 's-when', Laps.when(s.started) || s.id));
      const type = KV.sessionName(s.session);
      if (type) l1.appendChild(el('span', 's-type', type));
      const best = bestLap(s);
      if (best) l1.appendChild(el('span', 's-best', Laps.lapTime(best.ms)));
      head.appendChild(l1);
      head.appendChild(el('div', 's-title', sessionTitle(s)));
      const sub = [KV.str(s.driver).trim(), lapCount(KV.list(s.laps).length),
                   KV.num(s.len) > 0 ? (s.len / 1000).toFixed(2) + ' км' : ''].filter(Boolean);
      head.appendChild(el('div', 's-sub', sub.join(' · ')));
      head.addEventListener('click', () => {
        S.open = S.open === s.id ? null : s.id;
        drawList();
      });
      wrap.appendChild(head);
      if (s.id === S.open) wrap.appendChild(lapTable(s, best));
      box.appendChild(wrap);
    }
  }

  function lapTable(s, best) {
    const t = el('table', 'laps');
    const laps = KV.list(s.laps).filter((l) => l && typeof l.n === 'number');
    if (!laps.length) {
      const tr = el('tr');
      const td = el('td', 'muted', 'в сессии нет кругов');
      td.colSpan = 4;
      tr.appendChild(td);
      t.appendChild(tr);
      return t;
    }
    for (const l of laps) {
      const tr = el('tr');
      tr.dataset.n = String(l.n);
      const isA = S.a && S.a.id === s.id && S.a.n === l.n;
      const isB = S.cmp === 'lap' && S.b && S.b.id === s.id && S.b.n === l.n;
      if (isA) tr.classList.add('is-a');
      if (isB) tr.classList.add('is-b');
      tr.appendChild(el('td', '', String(l.n)));
      tr.appendChild(el('td', 'l-time', KV.num(l.ms) > 0 ? Laps.lapTime(l.ms) : 'без времени'));
      const flags = el('td', 'l-flags');
      if (best && best.n === l.n) flags.appendChild(el('span', 'badge best', 'лучший'));
      if (l.valid !== true) flags.appendChild(el('span', 'badge bad', 'незачёт'));
      if (l.pit === true) flags.appendChild(el('span', 'badge pit', 'пит'));
      tr.appendChild(flags);
      const acts = el('td', 'l-acts');
      const cmp = el('button', 'small' + (isB ? ' on-b' : ''), 'B');
      cmp.type = 'button';
      cmp.title = 'сравнить с этим кругом';
      cmp.dataset.act = 'compare';
      cmp.addEventListener('click', (ev) => {
        ev.stopPropagation();
        S.b = {id: s.id, n: l.n};
        S.cmp = 'lap';
        update();
      });
      acts.appendChild(cmp);
      const dl = el('a', 'btn small', 'Файл');
      dl.href = '/api/telemetry/' + encodeURIComponent(s.id) + '/lap/' + l.n + '?download=1';
      dl.title = 'скачать файл круга (его можно импортировать как эталон)';
      dl.dataset.act = 'download';
      dl.addEventListener('click', (ev) => ev.stopPropagation());
      if (!(KV.num(l.ms) > 0)) dl.classList.add('is-hidden');
      acts.appendChild(dl);
      const mk = el('button', 'small', 'Эталон');
      mk.type = 'button';
      mk.title = 'сделать этот круг эталоном машины на трассе';
      mk.dataset.act = 'make-ref';
      mk.disabled = !(KV.num(l.ms) > 0);
      mk.addEventListener('click', (ev) => {
        ev.stopPropagation();
        makeRef(s, l, mk);
      });
      acts.appendChild(mk);
      tr.appendChild(acts);
      tr.addEventListener('click', () => {
        S.a = {id: s.id, n: l.n};
        update();
      });
      t.appendChild(tr);
    }
    return t;
  }

  // ---- the reference ---------------------------------------------------------------------

  function refNote(text, ok) {
    const n = $('refNote');
    KV.text(n, text);
    n.className = 'note' + (text ? (ok ? ' ok' : ' bad') : '');
  }

  function drawRef() {
    const s = S.a ? session(S.a.id) : null;
    const box = $('refBody');
    KV.clear(box);
    KV.text($('refCombo'), s ? sessionTitle(s) : '');
    const del = $('refDelete');
    del.classList.remove('armed');
    KV.text(del, 'Удалить');
    if (!s) {
      box.appendChild(el('div', 'muted', 'Выберите круг — здесь будет эталон его машины и трассы.'));
      KV.show(del, false);
      return;
    }
    const r = S.ref;
    KV.show(del, !!r);
    if (!r) {
      box.appendChild(el('div', 'muted', 'Эталона для этой машины и трассы нет. Он появится сам после первого ' +
                                         'чистого круга, или выберите круг кнопкой «Эталон», или импортируйте файл.'));
      return;
    }
    const row = el('div', 'ref-row');
    row.appendChild(el('span', 'ref-time', Laps.lapTime(r.ms)));
    row.appendChild(el('span', 'ref-name', KV.str(r.name)));
    box.appendChild(row);
    const meta = [Laps.sourceName(r.source), Laps.when(r.at)].filter(Boolean).join(' · ');
    if (meta) box.appendChild(el('div', 'ref-meta', meta));
  }

  async function makeRef(s, l, btn) {
    btn.disabled = true;
    try {
      const {status, reply} = await Laps.send('POST', '/api/ref', JSON.stringify({session: s.id, lap: l.n}));
      if (status === 200 && reply && reply.ok === true) {
        const m = KV.obj(reply.ref);
        refNote('Эталон теперь: ' + [KV.str(m.name), Laps.lapTime(m.ms)].filter(Boolean).join(' · '), true);
        await loadRef(s.car, s.track, true);
        if (S.cmp === 'none') S.cmp = 'ref';
        update();
      } else {
        refNote(Laps.refusal(status, reply), false);
      }
    } catch (e) {
      refNote(e.message, false);
    } finally {
      btn.disabled = false;
    }
  }

  $('refDelete').addEventListener('click', async () => {
    const btn = $('refDelete');
    const r = S.ref;
    if (!r) return;
    if (!btn.classList.contains('armed')) {
      btn.classList.add('armed');
      KV.text(btn, 'Точно удалить?');
      setTimeout(() => {
        btn.classList.remove('armed');
        KV.text(btn, 'Удалить');
      }, 4000);
      return;
    }
    try {
      const {status, reply} = await Laps.send('DELETE', '/api/ref?' + Laps.query({car: r.car, track: r.track}));
      if (status === 200 && reply && reply.ok === true) {
        refNote(reply.deleted ? 'Эталон удалён. Следующий чистый круг станет новым.' : 'Эталона уже не было.', true);
        await loadRef(r.car, r.track, true);
        update();
      } else {
        refNote(Laps.refusal(status, reply), false);
      }
    } catch (e) {
      refNote(e.message, false);
    }
  });

  $('importFile').addEventListener('change', async () => {
    const input = $('importFile');
    const f = input.files && input.files[0];
    input.value = '';
    if (!f) return;
    if (f.size > 2000000) {
      refNote('файл пустой или больше 2 МБ', false);
      return;
    }
    const name = $('importName').value.trim();
    const url = '/api/ref/import' + (name ? '?' + Laps.query({name}) : '');
    try {
      const {status, reply} = await Laps.send('POST', url, await f.arrayBuffer());
      if (status === 200 && reply && reply.ok === true) {
        const m = KV.obj(reply.ref);
        refNote('Импортирован эталон ' + [Laps.carName(m.car), Laps.trackName(m.track)].join(' · ') + ': ' +
                [KV.str(m.name), Laps.lapTime(m.ms)].filter(Boolean).join(' · '), true);
        $('importName').value = '';
        const s = S.a ? session(S.a.id) : null;
        if (s) await loadRef(s.car, s.track, true);
        update();
      } else {
        refNote(Laps.refusal(status, reply), false);
      }
    } catch (e) {
      refNote(e.message, false);
    }
  });

  // ---- the traces ------------------------------------------------------------------------

  const COLORS = {a: '#ff5a36', b: '#39b6ff', grid: '#1f2530', axis: '#6b7485', zero: '#4a5262'};

  // What is compared with lap A now: {lap, len, label, ms} or null.
  async function comparison() {
    if (S.cmp === 'ref') {
      const r = S.refFull;
      if (!r || !Array.isArray(r.samples)) return null;
      return {lap: Laps.layout(r.samples), len: KV.num(r.len) || 0,
              label: 'эталон ' + Laps.lapTime(r.ms) + (r.name ? ' · ' + KV.str(r.name) : ''), ms: r.ms};
    }
    if (S.cmp === 'lap' && S.b) {
      const got = await lapOf(S.b);
      if (!got) return null;
      const s = session(S.b.id);
      const where = s && S.a && S.b.id !== S.a.id ? ' · ' + (Laps.when(s.started) || '') : '';
      return {lap: Laps.layout(got.samples), len: got.len,
              label: 'круг ' + S.b.n + ' · ' + (Laps.lapTime(got.ms) || 'без времени') + where, ms: got.ms};
    }
    return null;
  }

  function destroyCharts() {
    for (const c of S.charts) c.u.destroy();
    S.charts = [];
    KV.clear($('charts'));
  }

  function emptyCharts(text) {
    destroyCharts();
    S.drawKey = '';
    KV.show($('charts'), false);
    KV.show($('chartsEmpty'), true);
    KV.text($('chartsEmpty'), text);
    KV.text($('readout'), '');
    KV.text($('deltaTotal'), '');
  }

  async function drawTraces() {
    const s = S.a ? session(S.a.id) : null;
    if (!s) {
      emptyCharts(S.sessions.length ? 'Выберите круг в списке слева.' : 'Здесь будут графики круга: скорость, газ, тормоз, передача и руль.');
      return;
    }
    const got = await lapOf(S.a);
    const lapA = got ? Laps.layout(got.samples) : null;
    if (!lapA) {
      emptyCharts('У этого круга слишком мало точек для графика.');
      return;
    }
    const other = await comparison();
    const lapB = other && other.lap ? other : null;
    const refAt = S.refFull ? KV.str(S.refFull.at) + KV.str(S.refFull.ms) : '';
    const key = [S.a.id, S.a.n, S.cmp, lapB ? lapB.label : '', S.refKey, refAt, window.innerWidth, window.innerHeight].join('|');
    if (key === S.drawKey) return;
    S.drawKey = key;

    const len = got.len > 0 ? got.len : lapB && lapB.len > 0 ? lapB.len : 0;
    const axis = Laps.axis(len);
    const grid = Laps.grid(len);
    const xs = grid.map((u) => u * axis.scale);
    const A = Laps.resample(lapA, grid);
    const B = lapB ? Laps.resample(lapB.lap, grid) : null;
    const delta = B ? Laps.delta(A, B) : null;

    KV.text($('chipA'), 'круг ' + S.a.n + ' · ' + (Laps.lapTime(got.ms) || 'без времени'));
    const chipB = lapB ? lapB.label : S.cmp === 'ref' ? 'эталона нет' : S.cmp === 'lap' ? 'выберите круг B кнопкой «B»' : '';
    KV.text($('chipB'), chipB);
    $('chipBWrap').classList.toggle('muted', !lapB);
    KV.show($('chipBWrap'), !!chipB);
    const dt = $('deltaTotal');
    if (lapB && KV.num(got.ms) > 0 && KV.num(lapB.ms) > 0) {
      const d = (got.ms - lapB.ms) / 1000;
      KV.text(dt, Laps.diff(d) + ' с');
      dt.className = 'delta-total num' + (d > 0.0005 ? ' slower' : d < -0.0005 ? ' faster' : '');
    } else {
      KV.text(dt, '');
    }

    destroyCharts();
    KV.show($('chartsEmpty'), false);
    KV.show($('charts'), true);

    const box = $('charts');
    // y ranges that stay readable when a trace is flat: the difference and the steering
    // symmetric about 0, speed and gear from 0
    const around0 = (least) => (u, lo, hi) => {
      const m = Math.max(Math.abs(lo || 0), Math.abs(hi || 0), least) * 1.1;
      return [-m, m];
    };
    const from0 = (least, step) => (u, lo, hi) => [Math.min(0, lo || 0), Math.ceil(Math.max(hi || 0, least) / step) * step + step * 0.2];
    const specs = [];
    if (delta) specs.push({title: 'Разница по времени, с (+ медленнее)', share: 0.17, range: around0(0.1), series: [{data: delta, color: '#e9edf3', fill: 'rgba(233,237,243,0.07)'}], zero: true, fmt: (v) => v.toFixed(2)});
    specs.push({title: 'Скорость, км/ч', share: 0.31, range: from0(100, 50), series: pair(A.v, B && B.v), fmt: (v) => String(Math.round(v))});
    specs.push({title: 'Газ и тормоз, %', share: 0.22, range: [0, 105],
                series: (B ? [{data: B.g, color: '#2bd46d', dash: [5, 4], width: 1}, {data: B.b, color: '#ff4d4f', dash: [5, 4], width: 1}] : [])
                  .concat([{data: A.g, color: '#2bd46d'}, {data: A.b, color: '#ff4d4f'}])});
    specs.push({title: 'Передача', share: 0.13, stepped: true, range: from0(6, 1), series: pair(A.gr, B && B.gr), fmt: (v) => (Number.isInteger(v) ? String(v) : '')});
    specs.push({title: 'Руль, % (− влево)', share: 0.17, zero: true, range: around0(10), series: pair(A.st, B && B.st), fmt: (v) => String(Math.round(v))});

    const total = Math.max(360, box.clientHeight - 4);
    const width = Math.max(300, box.clientWidth - 6);
    const shares = specs.reduce((n, sp) => n + sp.share, 0);
    let syncing = false;
    specs.forEach((sp, i) => {
      const last = i === specs.length - 1;
      const h = Math.floor((total * sp.share) / shares);
      const div = el('div', 'chart');
      div.appendChild(el('div', 'chart-title', sp.title));
      box.appendChild(div);
      const series = [{label: axis.label}];
      const data = [xs];
      for (const se of sp.series) {
        series.push({
          stroke: se.color, width: se.width || 1.6, dash: se.dash, fill: se.fill, spanGaps: false, points: {show: false},
          paths: sp.stepped ? uPlot.paths.stepped({align: 1}) : undefined,
        });
        data.push(se.data);
      }
      const opts = {
        width, height: h,
        legend: {show: false},
        cursor: {sync: {key: 'lap', setSeries: false}, drag: {x: true, y: false, setScale: true}, points: {size: 5}},
        scales: {x: {time: false}, y: sp.range ? {range: sp.range} : {}},
        axes: [
          {stroke: COLORS.axis, grid: {stroke: COLORS.grid, width: 1}, ticks: {stroke: COLORS.grid}, size: last ? 36 : 8,
           values: last ? (u, vals) => vals.map((v) => Math.round(v) + ' ' + axis.unit) : () => []},
          {stroke: COLORS.axis, grid: {stroke: COLORS.grid, width: 1}, ticks: {stroke: COLORS.grid}, size: 56,
           values: sp.fmt ? (u, vals) => vals.map(sp.fmt) : undefined},
        ],
        series,
        hooks: {
          setScale: [(u, k) => {
            if (k !== 'x' || syncing) return;
            syncing = true;
            for (const c of S.charts) {
              if (c.u !== u) c.u.setScale('x', {min: u.scales.x.min, max: u.scales.x.max});
            }
            syncing = false;
          }],
          setCursor: [(u) => readout(u.cursor.idx, xs, axis, A, B, delta)],
        },
      };
      if (sp.zero) {
        opts.hooks.draw = [(u) => {
          const y = u.valToPos(0, 'y', true);
          if (!isFinite(y) || y < u.bbox.top || y > u.bbox.top + u.bbox.height) return;
          const c = u.ctx;
          c.save();
          c.strokeStyle = COLORS.zero;
          c.lineWidth = 1;
          c.beginPath();
          c.moveTo(u.bbox.left, y);
          c.lineTo(u.bbox.left + u.bbox.width, y);
          c.stroke();
          c.restore();
        }];
      }
      const u = new uPlot(opts, data, div);
      S.charts.push({u, title: sp.title});
    });
    box.dataset.series = String(lapB ? 2 : 1);
    shownIdx = -1;
    readout(null, xs, axis, A, B, delta);
  }

  // Lap B first, so that lap A is drawn over it.
  function pair(a, b) {
    return (b ? [{data: b, color: COLORS.b, width: 1.3}] : []).concat([{data: a, color: COLORS.a}]);
  }

  let shownIdx = null;
  function readout(idx, xs, axis, A, B, delta) {
    const box = $('readout');
    if (idx === undefined || idx < 0) idx = null;
    if (idx === shownIdx && box.firstChild) return;  // every synced chart reports the same point
    shownIdx = idx;
    KV.clear(box);
    if (idx === null || idx === undefined || idx < 0) {
      box.appendChild(el('span', 'muted', 'Наведите курсор на график — значения в точке; протяните — увеличить участок; ' +
                                          'двойной щелчок — весь круг.'));
      return;
    }
    const item = (label, a, b, unit, digits) => {
      const av = KV.num(a[idx]);
      if (av === null) return;
      const n = el('span', 'r-item');
      n.appendChild(document.createTextNode(label + ' '));
      const fmt = (v) => v.toFixed(digits);
      const ba = el('b', 'r-a', fmt(av));
      n.appendChild(ba);
      const bv = b ? KV.num(b[idx]) : null;
      if (bv !== null) {
        n.appendChild(document.createTextNode(' / '));
        n.appendChild(el('b', 'r-b', fmt(bv)));
      }
      if (unit) n.appendChild(document.createTextNode(' ' + unit));
      box.appendChild(n);
    };
    const pos = el('span', 'r-item');
    pos.appendChild(el('b', '', Math.round(xs[idx]) + ' ' + axis.unit));
    box.appendChild(pos);
    if (delta && KV.num(delta[idx]) !== null) {
      const d = el('span', 'r-item', 'разница ');
      d.appendChild(el('b', '', Laps.diff(delta[idx]) + ' с'));
      box.appendChild(d);
    }
    item('скорость', A.v, B && B.v, 'км/ч', 0);
    item('газ', A.g, B && B.g, '%', 0);
    item('тормоз', A.b, B && B.b, '%', 0);
    item('передача', A.gr, B && B.gr, '', 0);
    item('руль', A.st, B && B.st, '%', 0);
  }

  // ---- the whole page --------------------------------------------------------------------

  function drawCompare() {
    for (const b of $('cmpSeg').querySelectorAll('button')) {
      KV.toggleClass(b, 'on', b.dataset.cmp === S.cmp);
    }
  }

  let updating = null;
  let again = false;
  async function update() {
    if (updating) {
      again = true;
      return updating;
    }
    updating = (async () => {
      do {
        again = false;
        const s = S.a ? session(S.a.id) : null;
        if (s) await loadRef(s.car, s.track, false);
        drawList();
        drawRef();
        drawCompare();
        KV.text($('combo'), s ? sessionTitle(s) + (KV.str(s.driver).trim() ? ' · ' + s.driver.trim() : '') : '');
        await drawTraces();
      } while (again);
    })();
    try {
      await updating;
    } finally {
      updating = null;
    }
  }

  for (const b of $('cmpSeg').querySelectorAll('button')) {
    b.addEventListener('click', () => {
      S.cmp = b.dataset.cmp;
      update();
    });
  }

  let resizeTimer = null;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(update, 150);
  });

  async function poll() {
    if (await refreshList()) {
      S.refKey = '';  // a new lap may have made a new best reference
      await update();
    }
  }

  (async () => {
    await refreshList();
    await update();
    setInterval(poll, 5000);
  })();
})();
