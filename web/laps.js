// Shared by the telemetry and coach pages: the driver-tool routes (reads, and writes that carry
// the control key), recorded laps laid out along the lap, resampled onto one grid so that two
// laps can be drawn together, the time difference of two laps along the lap, and the names
// and formats both pages show.
'use strict';

(function (global) {
  const Laps = {};
  const num = (v) => (typeof v === 'number' && isFinite(v) ? v : null);

  // ---- routes ----------------------------------------------------------------------------

  // GET of a JSON route: the value, or null when the route is missing, answers an error or
  // is not JSON (the pages show their empty state then).
  Laps.get = async function (url) {
    try {
      const r = await fetch(url, {cache: 'no-store', credentials: 'same-origin'});
      if (r.status !== 200) return null;
      return await r.json();
    } catch (e) {
      return null;
    }
  };

  // A write to a pilot route. Resolves {status, reply} (reply the parsed body or null);
  // rejects only when the server cannot be reached.
  Laps.send = async function (method, url, body, type) {
    const headers = {'Content-Type': type || 'application/json'};
    if (global.KV && KV.key) headers['X-Key'] = KV.key;
    let res;
    try {
      res = await fetch(url, {method, headers, body, cache: 'no-store', credentials: 'same-origin'});
    } catch (e) {
      throw new Error('сервер недоступен — ничего не сохранено');
    }
    let reply = null;
    try {
      const raw = await res.text();
      reply = raw ? JSON.parse(raw) : null;
    } catch (e) {
      reply = null;
    }
    return {status: res.status, reply};
  };

  // The text to show for a refused write: the server's own text, as it comes; the access
  // refusal ("key") explained.
  Laps.refusal = function (status, reply) {
    const e = reply && typeof reply.error === 'string' ? reply.error : '';
    if (status === 403 || e === 'key') {
      // writes are taken only from the server's own pages opened on this computer, with the
      // control key when one is set
      return global.KV && KV.key ? 'сервер отказал: неверный ключ управления (?key=) или страница открыта не на этом компьютере'
                                 : 'сервер отказал: нужен ключ управления (открой страницу с ?key=…) или страница открыта не на этом компьютере';
    }
    if (e) return e;
    return 'ошибка сервера ' + status;
  };

  // A query string of the given pairs.
  Laps.query = function (pairs) {
    const q = new URLSearchParams();
    for (const k of Object.keys(pairs)) q.set(k, pairs[k]);
    return q.toString();
  };

  // One recorded lap with its samples: {len, ms, samples}, or null. A timed lap (`timed`, from
  // the lap's summary) comes alone
  // from its own route (a session file of many laps is large); a lap without a time only
  // from the whole file. Laps never change once recorded, so they are kept.
  const lapCache = new Map();
  Laps.lap = async function (id, n, timed) {
    const key = id + '#' + n;
    if (lapCache.has(key)) return lapCache.get(key);
    const base = '/api/telemetry/' + encodeURIComponent(id);
    let got = null;
    const one = timed ? await Laps.get(base + '/lap/' + n) : null;
    if (one && Array.isArray(one.samples)) {
      got = {len: num(one.len) || 0, ms: num(one.ms), samples: one.samples};
    } else {
      const f = await Laps.get(base);
      const l = f && Array.isArray(f.laps) ? f.laps.find((x) => x && x.n === n) : null;
      if (l && Array.isArray(l.samples)) got = {len: num(f.len) || 0, ms: num(l.ms), samples: l.samples};
    }
    if (got) lapCache.set(key, got);
    return got;
  };

  // ---- laps along the lap ----------------------------------------------------------------

  // A lap's samples laid out along the lap: `u` the lap fraction unwrapped across the line
  // (the first sample may sit just before it at 0.9999), strictly increasing, with the other
  // channels beside it. Null when fewer than 20 samples remain.
  Laps.layout = function (samples) {
    const list = Array.isArray(samples) ? samples : [];
    const u = [], t = [], v = [], g = [], b = [], gr = [], st = [], x = [], z = [];
    let offset = 0;
    let prev = null;
    const raw = [];
    for (const p of list) {
      if (!p || typeof p !== 'object') continue;
      const s = num(p.s), tm = num(p.t);
      if (s === null || tm === null) continue;
      if (prev !== null) {
        if (s < prev - 0.5) offset += 1;
        else if (s > prev + 0.5) offset -= 1;
      }
      prev = s;
      raw.push([s + offset, p]);
    }
    if (raw.length < 20) return null;
    const shift = raw[0][0] > 0.5 ? -1 : raw[0][0] <= -0.5 ? 1 : 0;
    let last = -Infinity, lastT = -Infinity;
    for (const [pos0, p] of raw) {
      const pos = pos0 + shift;
      if (pos <= last || p.t < lastT) continue;
      last = pos;
      lastT = p.t;
      u.push(pos);
      t.push(p.t);
      v.push(num(p.v));
      g.push(num(p.g));
      b.push(num(p.b));
      gr.push(num(p.gr));
      st.push(num(p.st));
      x.push(num(p.x));
      z.push(num(p.z));
    }
    if (u.length < 20) return null;
    return {u, t, v, g, b, gr, st, x, z};
  };

  // First index whose position is at or past `pos` (u.length when none).
  function seek(u, pos) {
    let lo = 0, hi = u.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (u[mid] < pos) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // The value of channel `key` at lap fraction `pos`: linear between samples, the nearest one
  // before for a stepped channel (gear); null beyond the lap's ends or where a sample lacks it.
  Laps.at = function (lap, key, pos, stepped) {
    const u = lap.u, c = lap[key];
    const i = seek(u, pos);
    if (i === 0) return pos >= u[0] - 0.002 ? c[0] : null;
    if (i >= u.length) return pos <= u[u.length - 1] + 0.002 ? c[u.length - 1] : null;
    const a = c[i - 1], b = c[i];
    if (stepped) return u[i] === pos ? b : a;
    if (a === null || b === null) return a === null ? b : a;
    const f = (pos - u[i - 1]) / (u[i] - u[i - 1]);
    return a + (b - a) * f;
  };

  // The grid of lap fractions both laps are drawn on: about one point every 2 m when the track
  // length is known, else a thousand points.
  Laps.grid = function (len) {
    const n = len > 0 ? Math.max(400, Math.min(3000, Math.round(len / 2))) : 1000;
    const out = new Array(n + 1);
    for (let i = 0; i <= n; i++) out[i] = i / n;
    return out;
  };

  // Channels of one lap on the grid, in the units the charts show: speed km/h, throttle and
  // brake in %, gear, steering in % of full lock, lap time in s.
  Laps.resample = function (lap, grid) {
    const out = {v: [], g: [], b: [], gr: [], st: [], t: []};
    for (const pos of grid) {
      const v = Laps.at(lap, 'v', pos);
      const g = Laps.at(lap, 'g', pos);
      const b = Laps.at(lap, 'b', pos);
      const st = Laps.at(lap, 'st', pos);
      const t = Laps.at(lap, 't', pos);
      out.v.push(v);
      out.g.push(g === null ? null : g * 100);
      out.b.push(b === null ? null : b * 100);
      out.gr.push(Laps.at(lap, 'gr', pos, true));
      out.st.push(st === null ? null : st * 100);
      out.t.push(t === null ? null : t / 1000);
    }
    return out;
  };

  // Time of lap `a` minus time of lap `b` at each grid point, in s (positive: `a` is slower
  // there). Lap times start from the line, so both laps count from 0.
  Laps.delta = function (a, b) {
    const out = [];
    for (let i = 0; i < a.t.length; i++) {
      out.push(a.t[i] === null || b.t[i] === null ? null : a.t[i] - b.t[i]);
    }
    return out;
  };

  // ---- names and formats -----------------------------------------------------------------

  // "ferrari_296_gt3" → "Ferrari 296 GT3"; short tokens and those mixing letters and digits
  // in capitals.
  Laps.carName = function (key) {
    const s = typeof key === 'string' ? key.trim() : '';
    if (!s) return '';
    return s.split('_').filter(Boolean).map((w) => {
      if (/\d/.test(w) && /[a-z]/i.test(w)) return w.toUpperCase();
      if (w.length <= 3 && /^[a-z]+$/i.test(w) && w !== 'evo') return w.toUpperCase();
      return w.charAt(0).toUpperCase() + w.slice(1);
    }).join(' ');
  };

  Laps.trackName = function (key) {
    return global.KV ? KV.trackName(key) : String(key || '');
  };

  Laps.lapTime = function (ms) {
    return global.KV ? KV.lap(ms) : '';
  };

  // "2026-12-17T14:05:09" → "17.12.2026 14:05"; "" when it is not such a text.
  Laps.when = function (at) {
    const m = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}))?/.exec(typeof at === 'string' ? at : '');
    if (!m) return '';
    return m[3] + '.' + m[2] + '.' + m[1] + (m[4] ? ' ' + m[4] + ':' + m[5] : '');
  };

  const SOURCES = {best: 'свой лучший круг', manual: 'выбран в телеметрии', import: 'импорт из файла'};
  Laps.sourceName = function (s) {
    return SOURCES[s] || '';
  };

  // A difference in s as "+0.123" / "−0.456".
  Laps.diff = function (sec, digits) {
    const v = num(sec);
    if (v === null) return '';
    const d = digits === undefined ? 3 : digits;
    const r = v.toFixed(d);
    if (Number(r) === 0) return (0).toFixed(d);
    return (v > 0 ? '+' : '\u2212') + Math.abs(v).toFixed(d);
  };

  // Distance along the lap for the axis and the readout: metres when the length is known,
  // else % of the lap.
  Laps.axis = function (len) {
    return len > 0 ? {scale: len, unit: 'м', label: 'Дистанция, м'}
                   : {scale: 100, unit: '%', label: 'Доля круга, %'};
  };

  global.Laps = Laps;
})(window);
