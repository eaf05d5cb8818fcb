// Shared helpers of the overlay and control pages: safe DOM building (text only, never markup
// from data), number and time formats, the snapshot stream with its own reconnection, and the
// command post to /api/cmd.
'use strict';

(function (global) {
  const KV = {};

  // ---- DOM -------------------------------------------------------------------------------

  // Creates an element with an optional class list and text. Text always goes in as text.
  KV.el = function (tag, cls, text) {
    const n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined && text !== null) n.textContent = String(text);
    return n;
  };

  KV.svg = function (tag, attrs) {
    const n = document.createElementNS('http://www.w3.org/2000/svg', tag);
    if (attrs) for (const k of Object.keys(attrs)) n.setAttribute(k, String(attrs[k]));
    return n;
  };

  // Sets text only when it changed, so that the page does not relayout ten times a second.
  KV.text = function (node, value) {
    const s = value === undefined || value === null ? '' : String(value);
    if (node.textContent !== s) node.textContent = s;
  };

  KV.clear = function (node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  };

  KV.show = function (node, on) {
    node.classList.toggle('is-hidden', !on);
  };

  KV.toggleClass = function (node, cls, on) {
    if (node.classList.contains(cls) !== !!on) node.classList.toggle(cls, !!on);
  };

  // ---- values ----------------------------------------------------------------------------

  KV.num = function (v) {
    return typeof v === 'number' && isFinite(v) ? v : null;
  };

  KV.str = function (v) {
    if (v === undefined || v === null) return '';
    return typeof v === 'string' ? v : String(v);
  };

  KV.obj = function (v) {
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  };

  KV.list = function (v) {
    return Array.isArray(v) ? v : [];
  };

  // A colour the settings may give: "#rgb" or "#rrggbb"; anything else gives the fallback.
  KV.color = function (v, fallback) {
    return typeof v === 'string' && /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.test(v.trim()) ? v.trim()
                                                                                   : fallback;
  };

  // An address that may be used as an image source: an absolute http(s) address, or a path on
  // this server ("/..."). Everything else (other schemes, protocol-relative "//host", bare
  // host names) gives "".
  KV.imageUrl = function (v) {
    if (typeof v !== 'string') return '';
    const s = v.trim();
    if (!s || /[\u0000-\u001f\s\\]/.test(s)) return '';
    if (s[0] === '/') {
      if (s[1] === '/') return '';
      try {
        const u = new URL(s, global.location.href);
        return u.origin === global.location.origin ? u.pathname + u.search : '';
      } catch (e) {
        return '';
      }
    }
    try {
      const u = new URL(s);
      return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
    } catch (e) {
      return '';
    }
  };

  // ---- formats ---------------------------------------------------------------------------

  function pad(n, w) {
    let s = String(n);
    while (s.length < w) s = '0' + s;
    return s;
  }
  KV.pad = pad;

  // Lap time from ms: "1:47.123"; "" when absent.
  KV.lap = function (ms) {
    const v = KV.num(ms);
    if (v === null || v <= 0) return '';
    const t = Math.round(v);
    const m = Math.floor(t / 60000);
    const s = Math.floor((t % 60000) / 1000);
    const f = t % 1000;
    return m > 0 ? m + ':' + pad(s, 2) + '.' + pad(f, 3) : s + '.' + pad(f, 3);
  };

  // A gap in seconds for the tower: "+1.2", "+1:02.3"; "" when absent.
  KV.gap = function (sec, digits) {
    const v = KV.num(sec);
    if (v === null) return '';
    const d = digits === undefined ? 1 : digits;
    const scale = Math.pow(10, d);
    const t = Math.round(Math.max(0, v) * scale) / scale;
    if (t < 60) return '+' + t.toFixed(d);
    const m = Math.floor(t / 60);
    const s = t - m * 60;
    return '+' + m + ':' + (s < 10 ? '0' : '') + s.toFixed(d);
  };

  // Laps down: "+1 КР".
  KV.laps = function (n) {
    return '+' + n + ' КР';
  };

  // Session clock from ms: "1:02:03" or "12:03".
  KV.clock = function (ms) {
    const v = KV.num(ms);
    if (v === null) return '';
    const t = Math.max(0, Math.floor(v / 1000));
    const h = Math.floor(t / 3600);
    const m = Math.floor((t % 3600) / 60);
    const s = t % 60;
    return h > 0 ? h + ':' + pad(m, 2) + ':' + pad(s, 2) : pad(m, 2) + ':' + pad(s, 2);
  };

  // Wall-clock seconds (epoch) as "14:05:09".
  KV.timeOfDay = function (epochSec) {
    const v = KV.num(epochSec);
    if (v === null || v <= 0) return '';
    const d = new Date(v * 1000);
    return pad(d.getHours(), 2) + ':' + pad(d.getMinutes(), 2) + ':' + pad(d.getSeconds(), 2);
  };

  const SESSION_NAMES = {
    'PRACTICE': 'Практика',
    'QUALIFYING': 'Квалификация',
    'SUPERPOLE': 'Суперпоул',
    'RACE': 'Гонка',
    'HOTLAP': 'Хотлап',
    'HOTSTINT': 'Хотстинт',
    'HOTLAP SUPERPOLE': 'Хотлап-суперпоул',
    'REPLAY': 'Повтор',
    'WARMUP': 'Разминка',
  };
  KV.sessionName = function (type) {
    const s = KV.str(type);
    return SESSION_NAMES[s.toUpperCase()] || s;
  };

  const PHASE_NAMES = {
    'NONE': '',
    'STARTING': 'Старт сессии',
    'PRE-FORMATION': 'Перед прогревочным кругом',
    'FORMATION LAP': 'Прогревочный круг',
    'PRE-SESSION': 'Перед сессией',
    'SESSION': '',
    'SESSION OVER': 'Сессия окончена',
    'POST SESSION': 'Сессия окончена',
    'RESULTS': 'Итоги',
  };
  KV.phaseName = function (phase) {
    const s = KV.str(phase);
    const k = s.toUpperCase();
    return Object.prototype.hasOwnProperty.call(PHASE_NAMES, k) ? PHASE_NAMES[k] : s;
  };

  // Fixed colours of the classes both games report; other classes get a stable colour of
  // their own from the name.
  const CLASS_COLORS = {
    'GT3': '#f2b705',
    'GT4': '#27b36a',
    'GT2': '#ff5c33',
    'CUP': '#e8e8e8',
    'CHL': '#39b6ff',
    'ST': '#b57cff',
    'TCX': '#ff6fb1',
    'HYPERCAR': '#e5192d',
    'LMP2': '#2f7cff',
    'LMP3': '#9a5cff',
    'LMGT3': '#1fb85a',
    'GTE': '#ff8a00',
  };
  const SPARE_COLORS = ['#00c2c7', '#ffd23f', '#ff7a59', '#8bd450', '#c77dff', '#4cc9f0'];
  KV.classColor = function (cls) {
    const k = KV.str(cls).toUpperCase();
    if (CLASS_COLORS[k]) return CLASS_COLORS[k];
    let h = 0;
    for (let i = 0; i < k.length; i++) h = (h * 31 + k.charCodeAt(i)) >>> 0;
    return SPARE_COLORS[h % SPARE_COLORS.length];
  };

  // Name of a row's driver for narrow places: the last name in capitals.
  KV.shortName = function (row) {
    const d = KV.obj(row.driver);
    const kv = KV.obj(row.kv);
    const last = KV.str(d.last) || KV.str(kv.last);
    if (last) return last.toUpperCase();
    const first = KV.str(d.first) || KV.str(kv.first);
    if (first) return first.toUpperCase();
    return KV.str(d.short) || '#' + KV.str(row.number);
  };

  // A driver's names for places of any width, longest first: "Lewis CARTER", "L. CARTER",
  // "CARTER". A name that does not fit its place takes the next form (see KV.fit), so a name
  // is shortened by this rule, never cut inside a letter.
  KV.nameForms = function (row) {
    const d = KV.obj(row.driver);
    const kv = KV.obj(row.kv);
    const first = (KV.str(d.first) || KV.str(kv.first)).trim();
    const last = (KV.str(d.last) || KV.str(kv.last)).trim().toUpperCase();
    if (!last) return [first.toUpperCase() || KV.str(d.short) || '#' + KV.str(row.number)];
    if (!first) return [last];
    const initial = Array.from(first)[0] + '.';
    return [first + ' ' + last, initial + ' ' + last, last];
  };

  // Puts the first of `forms` that fits into node without overflow (the last one goes in
  // whatever happens; CSS then ends it with an ellipsis at a whole letter). Measures only
  // when the forms or the node's width changed.
  KV.fit = function (node, forms) {
    const key = forms.join('\u0001') + '\u0002' + node.clientWidth;
    if (node.dataset.fit === key) return;
    for (let i = 0; i < forms.length; i++) {
      KV.text(node, forms[i]);
      if (i === forms.length - 1 || node.scrollWidth <= node.clientWidth + 0.5) break;
    }
    node.dataset.fit = key;
  };

  // The number of lines the text of node takes (its line boxes, told apart by their tops).
  function lineCount(node) {
    const range = document.createRange();
    range.selectNodeContents(node);
    const tops = new Set();
    for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
    return tops.size;
  }

  // Puts text into node in at most `lines` lines; a longer text is cut with an ellipsis that
  // is part of the text, at a word's end when the last line keeps one, else within the word.
  // The browser's own line clamp lays the last line out before it adds its ellipsis, so a
  // centred last line would sit half an ellipsis off centre; here the line is centred with it.
  // Measures only when the text or the node's width changed (not while the node is hidden).
  KV.clampLines = function (node, text, lines) {
    const key = text + '\u0002' + lines + '\u0002' + node.clientWidth;
    if (node.dataset.clamp === key) return;
    KV.text(node, text);
    if (node.clientWidth === 0) return;  // not laid out: measured once it is shown
    node.dataset.clamp = key;
    if (lineCount(node) <= lines) return;
    const chars = Array.from(text);
    const cut = (n) => chars.slice(0, n).join('').trimEnd() + '…';
    const fits = (s) => {
      node.textContent = s;
      return lineCount(node) <= lines;
    };
    let lo = 0;  // the longest prefix known to fit with its ellipsis
    let hi = chars.length - 1;
    while (lo < hi) {
      const mid = Math.ceil((lo + hi) / 2);
      if (fits(cut(mid))) lo = mid;
      else hi = mid - 1;
    }
    let best = cut(lo);
    const blank = chars.slice(0, lo).lastIndexOf(' ');
    if (blank > 0 && chars[lo] !== ' ' && chars[lo - 1] !== ' ') {
      // Cut within a word: end at the word before when the last line still holds one.
      const word = cut(blank);
      node.textContent = word;
      if (lineCount(node) === lines) best = word;
    }
    node.textContent = best;
  };

  // ACC names its tracks by id in some places ("brands_hatch", "nurburgring_24h"); these are
  // shown by the name people know. Names the game gives as names pass unchanged.
  const TRACK_NAMES = {
    barcelona: 'Barcelona', brands_hatch: 'Brands Hatch', cota: 'COTA', donington: 'Donington',
    hungaroring: 'Hungaroring', imola: 'Imola', indianapolis: 'Indianapolis', kyalami: 'Kyalami',
    laguna_seca: 'Laguna Seca', misano: 'Misano', monza: 'Monza', mount_panorama: 'Mount Panorama',
    nurburgring: 'Nürburgring', nurburgring_24h: 'Nürburgring 24h', oulton_park: 'Oulton Park',
    paul_ricard: 'Paul Ricard', red_bull_ring: 'Red Bull Ring', silverstone: 'Silverstone',
    snetterton: 'Snetterton', spa: 'Spa-Francorchamps', suzuka: 'Suzuka', valencia: 'Valencia',
    watkins_glen: 'Watkins Glen', zandvoort: 'Zandvoort', zolder: 'Zolder',
  };
  KV.trackName = function (name) {
    const s = KV.str(name).trim();
    if (!/^[a-z0-9_]+$/.test(s)) return s;  // a name as the game gives it
    const known = TRACK_NAMES[s.replace(/_20\d\d$/, '')];
    if (known) return known;
    return s.split('_').filter(Boolean).map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join(' ');
  };

  // The battle the overlay shows: the focused car with the car ahead (or behind) when they
  // run within `gapS` seconds, else the closest such pair in the first ten places; null when
  // no pair is that close.
  KV.BATTLE_S = 1.0;
  KV.findBattle = function (d, gapS) {
    const limit = gapS === undefined ? KV.BATTLE_S : gapS;
    const rows = KV.list(d.cars);
    const has = (r, k) => Object.prototype.hasOwnProperty.call(r, k);
    const fighting = (r) => r && !r.dnf && !KV.isPitLoc(r.loc) && !r.finished && r.pos;
    const close = (r) => has(r, 'interval') && KV.num(r.interval) !== null &&
                         r.interval <= limit && !(r.intervalLaps >= 1);
    const f = KV.obj(d.session).focused;
    const fi = rows.findIndex((r) => r.idx === f);
    if (fi > 0 && fighting(rows[fi]) && fighting(rows[fi - 1]) && close(rows[fi])) {
      return [rows[fi - 1], rows[fi]];
    }
    if (fi >= 0 && fi + 1 < rows.length && fighting(rows[fi]) && fighting(rows[fi + 1]) &&
        close(rows[fi + 1])) {
      return [rows[fi], rows[fi + 1]];
    }
    let best = null;
    for (let i = 1; i < Math.min(rows.length, 10); i++) {
      const r = rows[i];
      if (fighting(r) && fighting(rows[i - 1]) && close(r) && (!best || r.interval < best[1].interval)) {
        best = [rows[i - 1], r];
      }
    }
    return best;
  };

  // The results board the overlay shows: the snapshot's results when they have rows.
  KV.resultsOnScreen = function (d) {
    const r = d && d.results && typeof d.results === 'object' ? d.results : null;
    return r && KV.list(r.rows).length > 0 ? r : null;
  };

  KV.fullName = function (row) {
    const d = KV.obj(row.driver);
    const kv = KV.obj(row.kv);
    const first = KV.str(d.first) || KV.str(kv.first);
    const last = KV.str(d.last) || KV.str(kv.last);
    const s = (first + ' ' + last).trim();
    return s || KV.str(d.short) || '#' + KV.str(row.number);
  };

  KV.isPitLoc = function (loc) {
    return loc === 'pit' || loc === 'pitentry' || loc === 'pitexit';
  };

  KV.racing = function (d) {
    const s = KV.obj(d.session);
    return s.typeId === 10;
  };

  KV.raceStarted = function (d) {
    const s = KV.obj(d.session);
    return s.typeId === 10 && typeof s.phaseId === 'number' && s.phaseId >= 5;
  };

  // ---- access key ------------------------------------------------------------------------

  // The control key, when the page was opened with ?key=...; sent with every command.
  KV.key = (function () {
    try {
      return new URLSearchParams(global.location.search).get('key') || '';
    } catch (e) {
      return '';
    }
  })();

  // ---- commands --------------------------------------------------------------------------

  // Posts one command. Resolves with the server's reply object when it says ok; rejects with
  // an Error whose message is the text to show the person otherwise.
  KV.cmd = async function (body) {
    const headers = {'Content-Type': 'application/json'};
    if (KV.key) headers['X-Key'] = KV.key;
    let res;
    try {
      res = await fetch('/api/cmd', {
        method: 'POST',
        headers: headers,
        body: JSON.stringify(body),
        cache: 'no-store',
        credentials: 'same-origin',
      });
    } catch (e) {
      throw new Error('сервер недоступен — команда не отправлена');
    }
    let reply = null;
    let raw = '';
    try {
      raw = await res.text();
      reply = raw ? JSON.parse(raw) : null;
    } catch (e) {
      reply = null;
    }
    if (res.status === 403) {
      throw new Error(KV.key ? 'неверный ключ управления (?key=) — сервер отказал'
                             : 'нет доступа: серверу нужен ключ управления — открой пульт с ?key=…');
    }
    if (res.status === 413) throw new Error('слишком большая команда — сервер отказал (413)');
    if (res.status !== 200) {
      const t = reply && typeof reply.error === 'string' && reply.error ? reply.error : raw.trim();
      throw new Error('ошибка сервера ' + res.status + (t ? ': ' + t.slice(0, 200) : ''));
    }
    if (!reply || typeof reply !== 'object') throw new Error('непонятный ответ сервера');
    if (reply.ok !== true) {
      const t = typeof reply.error === 'string' && reply.error ? reply.error
                                                               : 'команда не выполнена';
      const err = new Error(t);
      err.reply = reply;
      throw err;
    }
    return reply;
  };

  // ---- snapshot stream -------------------------------------------------------------------

  // Streams /events. onSnap(snapshot) for every frame; onLink(up, text) when the link to the
  // server comes or goes. The browser's EventSource reconnects by itself after an ended
  // stream; a stream that stays silent past `quietMs` (the server repeats its frame every 5 s)
  // or that the browser gave up on is opened again here.
  KV.stream = function (opts) {
    const hz = opts.hz || 10;
    const quietMs = opts.quietMs || 12000;
    let es = null;
    let lastFrame = 0;
    let up = false;
    let retry = 1000;
    let timer = null;

    function setUp(v, text) {
      if (v !== up || text) {
        up = v;
        if (opts.onLink) opts.onLink(v, text || '');
      }
    }

    function open() {
      if (es) es.close();
      lastFrame = Date.now();
      es = new EventSource('/events?hz=' + hz);
      es.onmessage = function (ev) {
        lastFrame = Date.now();
        retry = 1000;
        let d;
        try {
          d = JSON.parse(ev.data);
        } catch (e) {
          return;
        }
        if (!d || typeof d !== 'object' || Array.isArray(d)) return;
        setUp(true);
        try {
          opts.onSnap(d);
        } catch (e) {
          if (global.console) console.error(e);
        }
      };
      es.onerror = function () {
        setUp(false);
        if (es && es.readyState === EventSource.CLOSED) reopenLater();
      };
    }

    function reopenLater() {
      if (timer) return;
      timer = setTimeout(function () {
        timer = null;
        open();
      }, retry);
      retry = Math.min(retry * 2, 8000);
    }

    setInterval(function () {
      if (Date.now() - lastFrame > quietMs) {
        setUp(false);
        lastFrame = Date.now();
        open();
      }
    }, 1000);

    open();
    return {
      isUp: function () {
        return up;
      },
      lastFrameAt: function () {
        return lastFrame;
      },
    };
  };

  global.KV = KV;
})(window);
