// Coach page: the track map built from the driver's laps (/api/trackmap: the road between its
// edges, stretches not yet sure drawn hatched, the pit lane, a lap's line coloured by speed or
// by where it loses time to the reference), the reference's card, ACC's setups with their
// pressures, wing and brake bias, and the setup editor that saves back into ACC's folder.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const el = KV.el;
  const num = KV.num;

  const S = {
    sessions: [],
    listKey: '',
    track: '',          // track key shown on the map
    lap: null,          // {id, n} drawn on the map, or null
    lapChosen: false,   // the driver picked the lap (kept across refreshes)
    color: 'speed',
    map: null,
    mapKey: '',
    ref: null,
    refFull: null,
    refKey: '',
    setups: null,
    car: '',            // car whose setups are listed
    ed: null,           // the setup being edited
  };

  // ---- data ------------------------------------------------------------------------------

  const session = (id) => S.sessions.find((s) => s.id === id) || null;
  const clean = (l) => l && l.valid === true && l.pit !== true && num(l.ms) > 0;

  function bestLap(s) {
    let best = null;
    for (const l of KV.list(s.laps)) if (clean(l) && (!best || l.ms < best.ms)) best = l;
    return best;
  }

  // The session's track key; '' for a session recorded without the game's static page (it has
  // no map and is left out of the track list; the telemetry page still lists it).
  const trackOf = (s) => KV.str(s && s.track).trim();

  function sessionsOn(track) {
    const key = track.trim().toLowerCase();
    return key ? S.sessions.filter((s) => trackOf(s).toLowerCase() === key) : [];
  }

  async function refreshSessions() {
    const d = await Laps.get('/api/telemetry');
    const list = d && Array.isArray(d.sessions) ? d.sessions.filter((s) => s && typeof s.id === 'string') : [];
    const key = JSON.stringify(list);
    if (key === S.listKey) return false;
    S.listKey = key;
    S.sessions = list;
    const wanted = new URLSearchParams(location.search).get('track');
    const named = list.find((s) => trackOf(s));
    if (!S.track) S.track = (wanted || '').trim() || (named ? trackOf(named) : '');
    if (!S.lapChosen) S.lap = defaultLap(S.track);
    return true;
  }

  // The newest session's best lap on the track, else its last timed lap.
  function defaultLap(track) {
    for (const s of sessionsOn(track)) {
      const best = bestLap(s);
      const l = best || KV.list(s.laps).filter((x) => x && num(x.ms) > 0).slice(-1)[0];
      if (l) return {id: s.id, n: l.n};
    }
    return null;
  }

  // The car of the map's lap, else of the newest session on the track.
  function mapCar() {
    const s = S.lap ? session(S.lap.id) : sessionsOn(S.track)[0];
    return s ? KV.str(s.car) : '';
  }

  async function loadRef() {
    const car = mapCar();
    const key = car + '|' + S.track;
    if (key === S.refKey) return;
    S.refKey = key;
    S.ref = S.refFull = null;
    if (!car || !S.track) return;
    const q = Laps.query({car, track: S.track});
    const [meta, full] = await Promise.all([Laps.get('/api/ref?' + q), Laps.get('/api/ref/full?' + q)]);
    if (S.refKey !== key) return;
    S.ref = meta && typeof meta === 'object' ? meta : null;
    S.refFull = full && typeof full === 'object' ? full : null;
  }

  async function loadMap() {
    if (!S.track) {
      S.map = null;
      return;
    }
    const m = await Laps.get('/api/trackmap?' + Laps.query({track: S.track}));
    S.map = m && typeof m === 'object' && Array.isArray(m.ref) ? m : null;
  }

  // ---- pickers ---------------------------------------------------------------------------

  function drawPickers() {
    const ts = $('trackSel');
    KV.clear(ts);
    const tracks = [];
    for (const s of S.sessions) {
      const t = trackOf(s);
      if (t && !tracks.some((x) => x.toLowerCase() === t.toLowerCase())) tracks.push(t);
    }
    if (S.track && !tracks.some((x) => x.toLowerCase() === S.track.toLowerCase())) tracks.unshift(S.track);
    if (!tracks.length) ts.appendChild(el('option', '', 'трасс пока нет'));
    for (const t of tracks) {
      const o = el('option', '', Laps.trackName(t));
      o.value = t;
      o.selected = t.toLowerCase() === S.track.toLowerCase();
      ts.appendChild(o);
    }
    ts.disabled = !tracks.length;

    const ls = $('lapSel');
    KV.clear(ls);
    const none = el('option', '', 'без круга на карте');
    none.value = '';
    ls.appendChild(none);
    for (const s of sessionsOn(S.track)) {
      const best = bestLap(s);
      for (const l of KV.list(s.laps).slice().reverse()) {
        if (!l || typeof l.n !== 'number') continue;
        const tags = [];
        if (best && best.n === l.n) tags.push('лучший');
        if (l.pit === true) tags.push('пит');
        else if (l.valid !== true) tags.push('не засчитан');
        const text = (Laps.when(s.started).slice(-5) || '') + ' · круг ' + l.n + ' · ' +
                     (Laps.lapTime(l.ms) || 'без времени') + (tags.length ? ' (' + tags.join(', ') + ')' : '');
        const o = el('option', '', text);
        o.value = s.id + '#' + l.n;
        o.selected = !!S.lap && S.lap.id === s.id && S.lap.n === l.n;
        ls.appendChild(o);
      }
    }
    if (!S.lap) none.selected = true;
    for (const b of $('colorSeg').querySelectorAll('button')) KV.toggleClass(b, 'on', b.dataset.color === S.color);
  }

  $('trackSel').addEventListener('change', () => {
    S.track = $('trackSel').value;
    S.lapChosen = false;
    S.lap = defaultLap(S.track);
    update(true);
  });
  $('lapSel').addEventListener('change', () => {
    const v = $('lapSel').value;
    const i = v.lastIndexOf('#');
    S.lap = i > 0 ? {id: v.slice(0, i), n: Number(v.slice(i + 1))} : null;
    S.lapChosen = true;
    update(false);
  });
  for (const b of $('colorSeg').querySelectorAll('button')) {
    b.addEventListener('click', () => {
      S.color = b.dataset.color;
      update(false);
    });
  }

  // ---- the map ---------------------------------------------------------------------------

  const P = (p) => p[0].toFixed(2) + ',' + (-p[1]).toFixed(2);  // world (x, z) seen from above
  const isPt = (p) => Array.isArray(p) && num(p[0]) !== null && num(p[1]) !== null;

  function poly(points, cls, closed) {
    const d = 'M' + points.map(P).join('L') + (closed ? 'Z' : '');
    return KV.svg('path', {d, class: cls});
  }

  // Stretches of points that are all sure or all not sure, around the loop: [from, to, sure].
  function runs(s, n) {
    const out = [];
    for (let i = 0; i < n; i++) {
      const sure = s[i] === '1';
      if (out.length && out[out.length - 1][2] === sure) out[out.length - 1][1] = i;
      else out.push([i, i, sure]);
    }
    if (out.length > 1 && out[0][2] === out[out.length - 1][2]) {
      const last = out.pop();
      out[0][0] = last[0] - n;  // joins across point 0
    }
    return out;
  }

  function pick(list, from, to, n) {
    const out = [];
    for (let i = from; i <= to; i++) out.push(list[((i % n) + n) % n]);
    return out;
  }

  const SPEED_STOPS = [[0, [59, 108, 255]], [0.35, [25, 195, 214]], [0.55, [43, 212, 109]], [0.78, [255, 197, 61]], [1, [255, 77, 79]]];
  const DELTA_STOPS = [[0, [43, 212, 109]], [0.5, [120, 128, 142]], [1, [255, 77, 79]]];

  function ramp(stops, f) {
    const x = Math.max(0, Math.min(1, f));
    for (let i = 1; i < stops.length; i++) {
      if (x <= stops[i][0]) {
        const [a0, ca] = stops[i - 1], [a1, cb] = stops[i];
        const t = (x - a0) / (a1 - a0 || 1);
        return 'rgb(' + ca.map((c, k) => Math.round(c + (cb[k] - c) * t)).join(',') + ')';
      }
    }
    return 'rgb(' + stops[stops.length - 1][1].join(',') + ')';
  }

  function gradientCss(stops) {
    return 'linear-gradient(90deg,' + stops.map(([f, c]) => 'rgb(' + c.join(',') + ') ' + Math.round(f * 100) + '%').join(',') + ')';
  }

  // The pit lane as the stretches of pit laps that run outside the road's edges.
  function pitStretches(map, laps) {
    const ref = map.ref, L = map.l, R = map.r, n = ref.length;
    const half = ref.map((_, i) => (isPt(L[i]) && isPt(R[i]) ? Math.hypot(L[i][0] - R[i][0], L[i][1] - R[i][1]) / 2 : 6));
    const out = [];
    for (const samples of laps) {
      let run = [];
      const flush = () => {
        if (run.length >= 3) out.push(run);
        run = [];
      };
      for (const p of samples) {
        if (!p || num(p.x) === null || num(p.z) === null) {
          flush();
          continue;
        }
        let best = Infinity, bi = 0;
        for (let i = 0; i < n; i++) {
          const dx = ref[i][0] - p.x, dz = ref[i][1] - p.z;
          const d = dx * dx + dz * dz;
          if (d < best) {
            best = d;
            bi = i;
          }
        }
        if (Math.sqrt(best) > half[bi] + 2.5) run.push([p.x, p.z]);
        else flush();
      }
      flush();
    }
    return out;
  }

  // Where the lap gains or loses time to the reference: the change of the difference over
  // about a second of driving, in s per 100 m (per 1 % of the lap when the length is unknown).
  function lossRate(lap, refLap, len) {
    const d = lap.u.map((u, i) => {
      const rt = Laps.at(refLap, 't', u);
      return rt === null ? null : (lap.t[i] - rt) / 1000;
    });
    const per = len > 0 ? len / 100 : 100;  // lap fractions → 100 m (or %)
    const k = 10;
    return d.map((_, i) => {
      const a = Math.max(0, i - k), b = Math.min(d.length - 1, i + k);
      if (d[a] === null || d[b] === null || b === a) return null;
      const du = (lap.u[b] - lap.u[a]) * per;
      return du > 0 ? (d[b] - d[a]) / du : null;
    });
  }

  function mapEmpty(text) {
    for (const g of ['road', 'edges', 'pit', 'line', 'traj']) KV.clear($(g));
    $('map').removeAttribute('viewBox');
    KV.show($('mapEmpty'), true);
    KV.text($('mapEmpty'), text);
    KV.show($('mapLegend'), false);
    KV.text($('mapFoot'), '');
  }

  async function drawMap() {
    const m = S.map;
    if (!S.track) return mapEmpty('Карта появится после первого записанного круга: она строится из ваших кругов, эталонов и машин соперников.');
    if (!m || m.ref.length < 3 || !Array.isArray(m.l) || !Array.isArray(m.r) || m.l.length !== m.ref.length || m.r.length !== m.ref.length) {
      return mapEmpty('Карты трассы ' + Laps.trackName(S.track) + ' ещё нет. Она построится из записанного круга ' +
                      'без заезда в боксы — проедьте круг целиком.');
    }
    const ref = m.ref, L = m.l, R = m.r, n = ref.length;
    const sure = typeof m.s === 'string' ? m.s : '';
    KV.show($('mapEmpty'), false);
    KV.show($('mapLegend'), true);

    const lapSum = S.lap ? KV.list((session(S.lap.id) || {}).laps).find((l) => l && l.n === S.lap.n) : null;
    const lapGot = S.lap ? await Laps.lap(S.lap.id, S.lap.n, !!lapSum && num(lapSum.ms) > 0) : null;
    const pitLaps = await pitLapSamples();

    // bounds of everything drawn
    let x0 = Infinity, x1 = -Infinity, z0 = Infinity, z1 = -Infinity;
    const grow = (x, z) => {
      if (x < x0) x0 = x;
      if (x > x1) x1 = x;
      if (z < z0) z0 = z;
      if (z > z1) z1 = z;
    };
    for (const p of L.concat(R)) if (isPt(p)) grow(p[0], p[1]);
    const pits = pitsOf(m, pitLaps);
    for (const r of pits) for (const p of r) grow(p[0], p[1]);
    const pad = Math.max(x1 - x0, z1 - z0) * 0.04 + 5;
    $('map').setAttribute('viewBox', [x0 - pad, -(z1 + pad), x1 - x0 + 2 * pad, z1 - z0 + 2 * pad].map((v) => v.toFixed(1)).join(' '));

    const road = $('road'), edges = $('edges');
    KV.clear(road);
    KV.clear(edges);
    const all = runs(sure || '0'.repeat(n), n);
    if (all.length === 1 && all[0][1] - all[0][0] >= n - 1) {
      // one kind all round: the ring between the two closed edges
      const cls = all[0][2] ? 'sure' : 'unsure';
      const ring = KV.svg('path', {d: 'M' + L.map(P).join('L') + 'Z M' + R.map(P).join('L') + 'Z', class: 'road-' + cls, 'fill-rule': 'evenodd'});
      road.appendChild(ring);
      edges.appendChild(poly(L, 'edge-' + cls, true));
      edges.appendChild(poly(R, 'edge-' + cls, true));
    } else {
      for (const [from, to, ok] of all) {
        const l = pick(L, from, to + 1, n), r = pick(R, from, to + 1, n);
        const cls = ok ? 'sure' : 'unsure';
        road.appendChild(poly(l.concat(r.slice().reverse()), 'road-' + cls, true));
        edges.appendChild(poly(l, 'edge-' + cls, false));
        edges.appendChild(poly(r, 'edge-' + cls, false));
      }
    }
    road.dataset.unsure = String(all.filter((x) => !x[2]).length);

    const pitG = $('pit');
    KV.clear(pitG);
    for (const r of pits) pitG.appendChild(poly(r, 'pit-lane', false));
    KV.show($('lgPit'), pits.length > 0);  // the legend names only what the map shows

    const line = $('line');
    KV.clear(line);
    if (isPt(L[0]) && isPt(R[0])) {
      const ex = (R[0][0] - L[0][0]) * 0.15, ez = (R[0][1] - L[0][1]) * 0.15;
      line.appendChild(poly([[L[0][0] - ex, L[0][1] - ez], [R[0][0] + ex, R[0][1] + ez]], 'start-line', false));
      // the way the lap runs: an arrow beside the road just after the line
      const k = Math.min(n - 1, 8);
      const dx = ref[k][0] - ref[0][0], dz = ref[k][1] - ref[0][1];
      const dl = Math.hypot(dx, dz) || 1;
      const ux = dx / dl, uz = dz / dl;
      const wx = R[0][0] - L[0][0], wz = R[0][1] - L[0][1];
      const wl = Math.hypot(wx, wz) || 1;
      const size = Math.max(4, wl * 0.6);
      const cx = R[0][0] + (wx / wl) * size * 1.6 + ux * size * 2, cz = R[0][1] + (wz / wl) * size * 1.6 + uz * size * 2;
      const tip = [cx + ux * size, cz + uz * size];
      const b1 = [cx - ux * size * 0.6 + (-uz) * size * 0.7, cz - uz * size * 0.6 + ux * size * 0.7];
      const b2 = [cx - ux * size * 0.6 - (-uz) * size * 0.7, cz - uz * size * 0.6 - ux * size * 0.7];
      line.appendChild(poly([tip, b1, b2], 'start-arrow', true));
    }

    drawTrajectory(lapGot, m);

    const foot = [];
    if (num(m.passes) !== null) foot.push('проездов на точку: ' + m.passes.toFixed(1));
    if (num(m.sure) !== null) foot.push('края уверенно: ' + Math.round(m.sure * 100) + ' %');
    if (num(m.w) !== null) foot.push('ширина не меньше ' + m.w.toFixed(1) + ' м');
    foot.push('длина линии ' + ((n * (num(m.step) || 2)) / 1000).toFixed(2) + ' км');
    KV.text($('mapFoot'), foot.join(' · '));
  }

  // Samples of the pit laps of every recorded session on the track: the map lap's own session
  // first, then the others from the newest. The pit lane is the same in every session, so a
  // race's lap (its session may have no stop of its own) still shows it; at most PIT_LAPS laps
  // are read, enough for the in- and out-laps of several stops.
  const PIT_LAPS = 12;
  async function pitLapSamples() {
    const own = S.lap ? session(S.lap.id) : null;
    const order = sessionsOn(S.track).filter((s) => s !== own);
    if (own && sessionsOn(S.track).includes(own)) order.unshift(own);
    const wanted = [];
    for (const s of order) {
      for (const l of KV.list(s.laps)) {
        if (l && l.pit === true && typeof l.n === 'number' && wanted.length < PIT_LAPS) wanted.push([s.id, l]);
      }
    }
    const got = await Promise.all(wanted.map(([id, l]) => Laps.lap(id, l.n, num(l.ms) > 0)));
    return {key: wanted.map(([id, l]) => id + '#' + l.n).join(','), laps: got.filter(Boolean).map((g) => g.samples)};
  }

  // The pit stretches of the last map and laps drawn: found again only when either changes.
  let pitMemo = {key: null, pits: []};
  function pitsOf(m, pit) {
    const key = m.track + '|' + m.ver + '|' + m.ref.length + '|' + pit.key;
    if (pitMemo.key !== key) pitMemo = {key, pits: pitStretches(m, pit.laps)};
    return pitMemo.pits;
  }

  function drawTrajectory(got, m) {
    const g = $('traj');
    KV.clear(g);
    const lgLo = $('lgLo'), lgHi = $('lgHi'), bar = $('lgBar');
    const scale = bar.parentNode;
    KV.show(scale, false);
    g.dataset.points = '0';
    if (!got) return;
    const lap = Laps.layout(got.samples);
    if (!lap) return;
    let values, stops, lo, hi, loText, hiText;
    if (S.color === 'delta') {
      const refLap = S.refFull && Array.isArray(S.refFull.samples) ? Laps.layout(S.refFull.samples) : null;
      if (!refLap) {
        KV.show(scale, true);
        KV.text(lgLo, 'эталона нет — разницу не с чем считать');
        KV.text(lgHi, '');
        bar.style.background = 'none';
        values = lap.v.map(() => 0);
        stops = [[0, [120, 128, 142]], [1, [120, 128, 142]]];
        lo = -1;
        hi = 1;
      } else {
        const len = got.len > 0 ? got.len : num(S.refFull.len) || 0;
        values = lossRate(lap, refLap, len);
        const mags = values.filter((v) => v !== null).map(Math.abs).sort((a, b) => a - b);
        const top = Math.max(0.005, mags.length ? mags[Math.floor(mags.length * 0.95)] : 0.01);
        lo = -top;
        hi = top;
        stops = DELTA_STOPS;
        const unit = len > 0 ? ' с/100 м' : ' с/1 %';
        loText = 'отыгрываете ' + Laps.diff(-top, 2) + unit;
        hiText = Laps.diff(top, 2) + unit + ' теряете';
      }
    } else {
      values = lap.v;
      const vs = values.filter((v) => v !== null);
      lo = vs.length ? Math.min(...vs) : 0;
      hi = vs.length ? Math.max(...vs) : 1;
      stops = SPEED_STOPS;
      loText = Math.round(lo) + ' км/ч';
      hiText = Math.round(hi) + ' км/ч';
    }
    if (loText) {
      KV.show(scale, true);
      KV.text(lgLo, loText);
      KV.text(lgHi, hiText);
      bar.style.background = gradientCss(stops);
    }
    // segments of one colour step joined into one path
    const BUCKETS = 24;
    const bucket = (v) => (v === null ? -1 : Math.max(0, Math.min(BUCKETS - 1, Math.floor(((v - lo) / (hi - lo || 1)) * BUCKETS))));
    let cur = null, pts = [], drawn = 0;
    const flush = () => {
      if (pts.length >= 2 && cur !== null && cur >= 0) {
        const path = poly(pts, 'traj-seg', false);
        path.setAttribute('stroke', ramp(stops, (cur + 0.5) / BUCKETS));
        g.appendChild(path);
      }
    };
    for (let i = 0; i < lap.u.length; i++) {
      const x = lap.x[i], z = lap.z[i];
      if (x === null || z === null) {
        flush();
        pts = [];
        cur = null;
        continue;
      }
      const b = bucket(values[i]);
      if (b !== cur) {
        flush();
        pts = pts.length ? [pts[pts.length - 1]] : [];
        cur = b;
      }
      pts.push([x, z]);
      drawn++;
    }
    flush();
    g.dataset.points = String(drawn);
  }

  // ---- the reference ---------------------------------------------------------------------

  function drawRef() {
    const box = $('refBody');
    KV.clear(box);
    const car = mapCar();
    KV.text($('refCombo'), car && S.track ? Laps.carName(car) + ' · ' + Laps.trackName(S.track) : '');
    const r = S.ref;
    if (!car || !S.track) {
      box.appendChild(el('div', 'muted', 'Эталон покажется для машины и трассы записанного круга.'));
      return;
    }
    if (!r) {
      box.appendChild(el('div', 'muted', 'Эталона нет. Первый чистый круг станет эталоном сам; другой можно выбрать ' +
                                         'или импортировать на странице телеметрии.'));
      return;
    }
    const row = el('div', 'ref-row');
    row.appendChild(el('span', 'ref-time', Laps.lapTime(r.ms)));
    row.appendChild(el('span', 'ref-name', KV.str(r.name)));
    box.appendChild(row);
    const meta = [Laps.sourceName(r.source), Laps.when(r.at), num(r.len) > 0 ? (r.len / 1000).toFixed(2) + ' км' : '']
                     .filter(Boolean).join(' · ');
    if (meta) box.appendChild(el('div', 'ref-meta', meta));
    if (S.lap) {
      const s = session(S.lap.id);
      const l = s ? KV.list(s.laps).find((x) => x && x.n === S.lap.n) : null;
      if (l && num(l.ms) > 0 && num(r.ms) > 0) {
        const d = (l.ms - r.ms) / 1000;
        box.appendChild(el('div', 'ref-meta', 'круг на карте: ' + Laps.lapTime(l.ms) + ' (' + Laps.diff(d) + ' с к эталону)'));
      }
    }
  }

  // ---- setups ----------------------------------------------------------------------------

  const carsOf = () => KV.list(S.setups && S.setups.cars).filter((c) => c && typeof c.car === 'string');

  async function loadSetups() {
    const d = await Laps.get('/api/setups');
    S.setups = d && typeof d === 'object' ? d : null;
    const cars = carsOf();
    if (!cars.some((c) => c.car === S.car)) {
      const want = mapCar();
      S.car = cars.some((c) => c.car === want) ? want : cars[0] ? cars[0].car : '';
    }
    drawSetups();
  }

  function drawSetups() {
    const sel = $('carSel');
    KV.clear(sel);
    const cars = carsOf();
    for (const c of cars) {
      const o = el('option', '', Laps.carName(c.car));
      o.value = c.car;
      o.selected = c.car === S.car;
      sel.appendChild(o);
    }
    sel.disabled = !cars.length;
    KV.show(sel, cars.length > 0);
    const rows = $('setupRows');
    KV.clear(rows);
    const empty = $('setupsEmpty');
    let text = '';
    if (!S.setups) text = 'Список сетапов не получен от сервера.';
    else if (S.setups.root === null) {
      const looked = KV.list(S.setups.looked).map(KV.str).filter(Boolean);
      text = 'Папка сетапов ACC не найдена' + (looked.length ? ' (' + looked.join(', ') + ')' : '') +
        '. Запустите ACC и сохраните сетап в игре.';
    }
    else if (!cars.length) text = 'В папке сетапов ACC пока нет файлов. Сохраните сетап в игре — он появится здесь.';
    KV.show(empty, !!text);
    KV.text(empty, text);
    $('setups').classList.toggle('is-hidden', !!text);
    const car = cars.find((c) => c.car === S.car);
    if (!car) return;
    for (const t of KV.list(car.tracks)) {
      for (const f of KV.list(t && t.files)) {
        if (!f || typeof f.name !== 'string') continue;
        const tr = el('tr', 'row');
        tr.dataset.track = KV.str(t.track);
        tr.dataset.name = f.name;
        if (S.ed && S.ed.car === S.car && S.ed.track === t.track && S.ed.name === f.name) tr.classList.add('on');
        tr.appendChild(el('td', 's-name', f.name));
        tr.appendChild(el('td', '', Laps.trackName(t.track)));
        const psi = Array.isArray(f.psi) && f.psi.every((v) => num(v) !== null) ? f.psi.map((v) => v.toFixed(1)) : [];
        // front and rear each kept on one line; on a narrow screen the rear goes below
        tr.appendChild(pairs('num psi', psi.length ? [psi.slice(0, 2).join('  '), psi.slice(2).join('  ')] : [], '  '));
        tr.appendChild(el('td', 'num', num(f.wing) !== null ? String(f.wing) : ''));
        tr.appendChild(el('td', 'num', num(f.bias) !== null ? String(f.bias) : ''));
        tr.appendChild(pairs('muted when', num(f.mtime) ? dateOf(f.mtime).split(' ') : [], ' '));
        tr.addEventListener('click', () => openSetup(S.car, KV.str(t.track), f.name));
        rows.appendChild(tr);
      }
    }
  }

  // A cell of parts that each stay on one line, joined by `gap` (where the cell may wrap).
  function pairs(cls, parts, gap) {
    const td = el('td', cls);
    parts.forEach((p, i) => {
      if (i) td.appendChild(document.createTextNode(gap));
      td.appendChild(el('span', 'part', p));
    });
    return td;
  }

  // "14.11 22:16" this year, "14.11.2023 22:16" in another.
  function dateOf(sec) {
    const d = new Date(sec * 1000);
    const p = (n) => KV.pad(n, 2);
    const year = d.getFullYear() === new Date().getFullYear() ? '' : '.' + d.getFullYear();
    return p(d.getDate()) + '.' + p(d.getMonth() + 1) + year + ' ' + p(d.getHours()) + ':' + p(d.getMinutes());
  }

  $('carSel').addEventListener('change', () => {
    S.car = $('carSel').value;
    drawSetups();
  });

  // ---- the editor ------------------------------------------------------------------------

  const TOP = 100000;

  function edNote(text, ok, action) {
    const n = $('edNote');
    KV.clear(n);
    n.className = 'note' + (text ? (ok ? ' ok' : ' bad') : '');
    if (!text) return;
    n.appendChild(el('span', 'note-text', text));
    if (action) {
      const b = el('button', 'small note-act', action.text);
      b.type = 'button';
      b.id = action.id;
      b.addEventListener('click', action.run);
      n.appendChild(b);
    }
  }

  async function openSetup(car, track, name) {
    const setup = await Laps.get('/api/setups/file?' + Laps.query({car, track, name}));
    if (!setup || typeof setup !== 'object' || Array.isArray(setup)) {
      startEditor(null);
      edNote('Файл сетапа не читается: ' + name, false);
      return;
    }
    startEditor({car, track, name, setup});
  }

  function isSetup(o) {
    return o && typeof o === 'object' && !Array.isArray(o) && o.basicSetup && typeof o.basicSetup === 'object' &&
           o.advancedSetup && typeof o.advancedSetup === 'object';
  }

  $('diskFile').addEventListener('change', async () => {
    const input = $('diskFile');
    const f = input.files && input.files[0];
    input.value = '';
    if (!f) return;
    let setup = null;
    try {
      let text = await f.text();
      if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
      setup = JSON.parse(text);
    } catch (e) {
      setup = null;
    }
    if (!isSetup(setup)) {
      startEditor(S.ed ? S.ed.orig : null);
      edNote('это не сетап ACC: ' + f.name, false);
      return;
    }
    const car = typeof setup.carName === 'string' && setup.carName ? setup.carName : S.car;
    const known = carsOf().find((c) => c.car === car);
    const track = known && KV.list(known.tracks)[0] ? KV.str(known.tracks[0].track) : S.track;
    startEditor({car, track, name: f.name.replace(/\.json$/i, ''), setup, fromDisk: true});
  });

  function startEditor(spec) {
    if (!spec) {
      S.ed = null;
      KV.show($('edEmpty'), true);
      KV.show($('edForm'), false);
      KV.text($('edTitle'), '');
      return;
    }
    S.ed = {car: spec.car, track: spec.track, name: spec.name, setup: JSON.parse(JSON.stringify(spec.setup)),
            orig: spec, bad: new Set()};
    KV.show($('edEmpty'), false);
    KV.show($('edForm'), true);
    KV.text($('edTitle'), [Laps.carName(spec.car), Laps.trackName(spec.track), spec.name].filter(Boolean).join(' · ') +
                          (spec.fromDisk ? ' (с диска)' : ''));
    $('saveName').value = spec.name;
    $('overwrite').checked = false;
    fillTracks();
    fillMain();
    fillAll();
    edNote('', true);
    drawSetups();
  }

  function fillTracks() {
    const sel = $('saveTrack');
    KV.clear(sel);
    const car = carsOf().find((c) => c.car === S.ed.car);
    const own = KV.list(car && car.tracks).map((t) => KV.str(t && t.track)).filter(Boolean);
    const all = own.concat(KV.list(S.setups && S.setups.tracks).filter((t) => typeof t === 'string' &&
                                                                             !own.some((o) => o.toLowerCase() === t.toLowerCase())));
    if (S.ed.track && !all.includes(S.ed.track)) all.unshift(S.ed.track);
    for (const t of all) {
      const o = el('option', '', Laps.trackName(t) + (own.includes(t) ? '' : ' (новая папка)'));
      o.value = t;
      o.selected = t === S.ed.track;
      sel.appendChild(o);
    }
  }

  function at(obj, path) {
    let o = obj;
    for (const k of path) {
      if (!o || typeof o !== 'object') return undefined;
      o = o[k];
    }
    return o;
  }

  const PRESSURE = ['basicSetup', 'tyres', 'tyrePressure'];
  const WING = ['advancedSetup', 'aeroBalance', 'rearWing'];
  const BIAS = ['advancedSetup', 'mechanicalBalance', 'brakeBias'];
  const samePath = (a, b) => a.length === b.length && a.every((k, i) => k === b[i]);

  // One input bound to a number inside the setup: checked against the bounds a saved setup
  // must keep (whole clicks stay whole, at least 0 unless the file had less, at most 100000).
  function bind(input, path, index, conv) {
    const holder = () => (index === null ? at(S.ed.setup, path.slice(0, -1)) : at(S.ed.setup, path));
    const slot = index === null ? path[path.length - 1] : index;
    const orig = holder()[slot];
    const whole = Number.isInteger(orig);
    const lowest = conv ? conv.min : whole ? Math.min(0, orig) : -999999;
    const highest = conv ? conv.max : whole ? TOP : 999999;
    input.value = conv ? conv.show(orig) : String(orig);
    if (whole && !conv) input.step = '1';
    else if (!conv) input.step = 'any';
    input.min = String(lowest);
    input.max = String(highest);
    const id = path.join('.') + (index === null ? '' : '[' + index + ']');
    input.dataset.path = id;
    input.addEventListener('input', () => {
      const text = input.value.trim().replace(',', '.');
      const v = text === '' ? NaN : Number(text);
      let ok = isFinite(v) && v >= lowest - 1e-9 && v <= highest + 1e-9;
      let stored = v;
      if (ok && conv) stored = conv.store(v);
      else if (ok && whole) ok = Number.isInteger(v);
      input.classList.toggle('bad', !ok);
      if (ok) {
        holder()[slot] = stored;
        S.ed.bad.delete(id);
      } else {
        S.ed.bad.add(id);
      }
      syncTwins(input, id);
      checkBad();
    });
  }

  // The main fields and the full list show the same numbers; an edit in one updates the other.
  function syncTwins(source, id) {
    for (const n of document.querySelectorAll('input[data-path]')) {
      if (n === source || n.dataset.path !== id) continue;
      const path = id.replace(/\[\d+\]$/, '').split('.');
      const m = /\[(\d+)\]$/.exec(id);
      const v = m ? at(S.ed.setup, path)[Number(m[1])] : at(S.ed.setup, path);
      n.value = n.dataset.psi ? PSI.show(v) : String(v);
      n.classList.toggle('bad', source.classList.contains('bad'));
    }
  }

  function checkBad() {
    const bad = S.ed && S.ed.bad.size > 0;
    $('saveBtn').disabled = !!bad;
    if (bad) edNote('значение вне границ сетапа ACC — исправьте поля, выделенные красным', false);
    else if ($('edNote').classList.contains('bad') && /вне границ/.test($('edNote').textContent)) edNote('', true);
  }

  // ACC keeps pressures as clicks of 0.1 psi above 20.3 psi; the game offers 20.3 to 35.0.
  const PSI = {min: 20.3, max: 35.0, show: (c) => (20.3 + 0.1 * c).toFixed(1), store: (v) => Math.round((v - 20.3) * 10)};

  function fillMain() {
    const pr = at(S.ed.setup, PRESSURE);
    const okP = Array.isArray(pr) && pr.length === 4 && pr.every((v) => Number.isInteger(v));
    ['pFL', 'pFR', 'pRL', 'pRR'].forEach((id, i) => {
      const old = $(id);
      const n = old.cloneNode(false);  // drops the previous setup's listener
      old.replaceWith(n);
      n.classList.remove('bad');
      n.disabled = !okP;
      n.value = '';
      if (okP) {
        n.dataset.psi = '1';
        bind(n, PRESSURE, i, PSI);
      }
    });
    for (const [id, path] of [['wing', WING], ['bias', BIAS]]) {
      const old = $(id);
      const n = old.cloneNode(false);
      old.replaceWith(n);
      n.classList.remove('bad');
      const v = at(S.ed.setup, path);
      n.disabled = !Number.isInteger(v);
      n.value = '';
      if (Number.isInteger(v)) bind(n, path, null, null);
    }
  }

  // ACC's names of the setup's groups and values as the game's setup menu calls them; a key
  // missing here is shown as it stands in the file.
  const GROUP_NAMES = {
    tyres: 'Шины', alignment: 'Геометрия подвески', electronics: 'Электроника', strategy: 'Стратегия',
    mechanicalBalance: 'Механический баланс', dampers: 'Амортизаторы', aeroBalance: 'Аэродинамика',
    drivetrain: 'Трансмиссия',
  };
  const VALUE_NAMES = {
    tyreCompound: 'состав шин', tyrePressure: 'давление (клики: 20,3 psi + 0,1)', camber: 'развал',
    toe: 'схождение', staticCamber: 'статический развал', casterLF: 'кастер ПЛ', casterRF: 'кастер ПП',
    steerRatio: 'передаточное число руля', tC1: 'TC', tC2: 'TC 2', abs: 'ABS', eCUMap: 'карта ECU',
    telemetryLaps: 'кругов телеметрии', fuel: 'топливо, л', nPitStops: 'пит-стопов', tyreSet: 'комплект шин',
    frontBrakePadCompound: 'колодки спереди', rearBrakePadCompound: 'колодки сзади', fuelPerLap: 'расход за круг, л',
    aRBFront: 'стабилизатор спереди', aRBRear: 'стабилизатор сзади', wheelRate: 'жёсткость пружин',
    bumpStopWindow: 'ход до отбойника', brakeTorque: 'тормозное усилие', brakeBias: 'баланс тормозов',
    bumpSlow: 'сжатие, медленное', bumpFast: 'сжатие, быстрое', reboundSlow: 'отбой, медленный',
    reboundFast: 'отбой, быстрый', rideHeight: 'клиренс', splitter: 'сплиттер', rearWing: 'заднее антикрыло',
    brakeDuct: 'охлаждение тормозов', preload: 'преднатяг дифференциала',
  };
  // Lists of one value per wheel, or per axle, in ACC's order.
  const WHEELS = ['ПЛ', 'ПП', 'ЗЛ', 'ЗП'];
  const PER_WHEEL = new Set(['tyrePressure', 'camber', 'toe', 'wheelRate', 'bumpStopRateUp', 'bumpStopRateDn',
                             'bumpStopWindow', 'bumpSlow', 'bumpFast', 'reboundSlow', 'reboundFast']);
  const PER_AXLE = new Set(['brakeDuct']);
  const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
  const groupName = (k) => (own(GROUP_NAMES, k) ? GROUP_NAMES[k] : k);
  const valueName = (k) => (own(VALUE_NAMES, k) ? VALUE_NAMES[k] : k);

  // Every number of the setup below basicSetup and advancedSetup, under the heading of its
  // group; each row says its file path in its tooltip.
  function fillAll() {
    const box = $('edAll');
    KV.clear(box);
    const rows = [];
    const walk = (o, path, depth) => {
      if (depth > 8 || !o || typeof o !== 'object') return;
      for (const k of Object.keys(o)) {
        const v = o[k];
        const p = path.concat(Array.isArray(o) ? [] : [k]);
        if (Array.isArray(v) && v.length && v.every((x) => typeof x === 'number')) {
          rows.push([p, v.map((_, i) => i)]);
        } else if (typeof v === 'number') {
          rows.push([p, null]);
        } else if (v && typeof v === 'object' && !Array.isArray(v)) {
          walk(v, p, depth + 1);
        }
      }
    };
    walk({basicSetup: S.ed.setup.basicSetup}, [], 0);
    walk({advancedSetup: S.ed.setup.advancedSetup}, [], 0);
    let group = null;
    for (const [path, indexes] of rows) {
      const g = path.slice(1, -1).map(groupName).join(' › ');
      if (g !== group) {
        group = g;
        if (g) box.appendChild(el('div', 'g', g));
      }
      const last = path[path.length - 1];
      const k = el('div', 'k', valueName(last));
      k.title = path.join('.');
      box.appendChild(k);
      const vals = el('div', 'vals');
      const marks = indexes && PER_WHEEL.has(last) && indexes.length === 4 ? WHEELS
                  : indexes && PER_AXLE.has(last) && indexes.length === 2 ? ['перед', 'зад'] : null;
      for (const i of indexes || [null]) {
        const n = el('input');
        n.type = 'number';
        n.title = path.join('.') + (i === null ? '' : '[' + i + ']');
        bind(n, path, i, null);
        if (n.step === 'any') n.classList.add('wide');
        if (marks) {
          const wrap = el('label', 'wheel');
          wrap.appendChild(el('span', '', marks[i]));
          wrap.appendChild(n);
          vals.appendChild(wrap);
        } else {
          vals.appendChild(n);
        }
      }
      box.appendChild(vals);
    }
    if (!box.firstChild) box.appendChild(el('div', 'muted', 'в файле нет числовых значений'));
  }

  async function save(overwrite) {
    if (!S.ed) return;
    if (S.ed.bad.size) return checkBad();
    const body = {car: S.ed.car, track: $('saveTrack').value, name: $('saveName').value,
                  setup: S.ed.setup, overwrite: overwrite || $('overwrite').checked};
    const btn = $('saveBtn');
    btn.disabled = true;
    edNote('сохраняю…', true);
    $('edNote').className = 'note';
    try {
      const {status, reply} = await Laps.send('POST', '/api/setups/save', JSON.stringify(body));
      if (status === 200 && reply && reply.ok === true) {
        const where = Laps.carName(KV.str(reply.car)) + ' · ' + Laps.trackName(KV.str(reply.track));
        let text = 'Сохранено в ACC: ' + KV.str(reply.name) + ' (' + where + '). ';
        text += reply.backup ? 'Прежний файл сохранён в резервную копию: ' + KV.str(reply.backup)
                             : 'Новый файл — прежнего с этим именем не было.';
        S.ed.name = KV.str(reply.name);
        S.ed.track = KV.str(reply.track);
        S.car = S.ed.car;
        KV.text($('edTitle'), [Laps.carName(S.ed.car), Laps.trackName(S.ed.track), S.ed.name].join(' · '));
        await loadSetups();
        fillTracks();
        edNote(text, true);
      } else if (status === 409 && reply && reply.exists === true) {
        edNote(Laps.refusal(status, reply), false, {id: 'overwriteBtn', text: 'Перезаписать', run: () => save(true)});
      } else {
        edNote(Laps.refusal(status, reply), false);
      }
    } catch (e) {
      edNote(e.message, false);
    } finally {
      btn.disabled = !!(S.ed && S.ed.bad.size);
    }
  }

  $('saveBtn').addEventListener('click', () => save(false));

  // ---- the whole page --------------------------------------------------------------------

  async function update(newMap) {
    drawPickers();
    if (newMap || !S.map || S.mapKey !== S.track) {
      S.mapKey = S.track;
      await loadMap();
    }
    await loadRef();
    const s = S.lap ? session(S.lap.id) : null;
    KV.text($('combo'), s ? [Laps.trackName(s.track), Laps.carName(s.car), KV.str(s.driver).trim()].filter(Boolean).join(' · ') : '');
    drawRef();
    await drawMap();
  }

  (async () => {
    await refreshSessions();
    await Promise.all([update(true), loadSetups()]);
    setInterval(async () => {
      if (await refreshSessions()) {
        S.refKey = '';
        await update(true);
      }
    }, 5000);
  })();
})();
