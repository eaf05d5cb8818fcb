// Settings of the driver's HUD: every page setting of pilot mode as a control, saved at once
// with the `ui` command; an open HUD follows within a frame of the snapshot stream. The
// controls show what the server holds (read from /api/ui, then from every snapshot), except the
// one the person is editing.
'use strict';

(function () {
  const $ = (sel) => document.querySelector(sel);

  const DEFAULTS = {
    pRel: true, pStand: true, pDelta: true, pFuel: true, pTyres: true, pSess: true,
    pInputs: true, pSound: true, pFlags: true, uiScale: 1, layout: {}, relCars: 4,
    standRows: 9, autoResults: false, pGpu: false, pMap: true, pDamage: true, pTrace: true,
    pElo: true, pHideOff: true, pPens: true, panels: {},
  };

  // HUD panels: layout name, switch, title, what it shows.
  const PANELS = [
    ['delta', 'pDelta', 'Дельта', 'к эталонному кругу: полоса и цифра'],
    ['rel', 'pRel', 'Рядом на трассе', 'машины впереди и сзади с отрывом'],
    ['stand', 'pStand', 'Позиции', 'короткая таблица гонки'],
    ['sess', 'pSess', 'Сессия', 'время, круг, позиция, лучший и последний'],
    ['fuel', 'pFuel', 'Топливо', 'в баке, расход, до финиша, долить'],
    ['tyres', 'pTyres', 'Шины', 'давление против окна, температуры'],
    ['inputs', 'pInputs', 'Педали и передача', 'газ, тормоз, передача, обороты, TC, ABS, MAP'],
    ['trace', 'pTrace', 'След педалей', 'газ и тормоз за последние секунды'],
    ['flags', 'pFlags', 'Флаги', 'флаги игры, флаг Дирекции и отсчёт'],
    ['pens', 'pPens', 'Штрафы', 'всплывающее сообщение и значки'],
    ['map', 'pMap', 'Карта трассы', 'маленькая карта с машинами'],
    ['damage', 'pDamage', 'Повреждения', 'кузов и подвеска'],
  ];

  // Other settings: key, title, kind, range.
  const GENERAL = [
    ['uiScale', 'Масштаб HUD', 'range', 0.8, 1.6, 0.1],
    ['relCars', 'Машин впереди и сзади', 'range', 0, 4, 1],
    ['standRows', 'Строк в таблице позиций', 'range', 0, 20, 1],
    ['pElo', 'Рейтинг пилотов в таблицах', 'bool'],
    ['pHideOff', 'Прятать панели, пока ACC не запущена', 'bool'],
    ['pSound', 'Звук при штрафе и флаге Дирекции', 'bool'],
    ['pGpu', 'Плавные эффекты (нагружает видеокарту)', 'bool'],
    ['autoResults', 'Итоги гонки автоматически', 'bool'],
  ];

  let ui = Object.assign({}, DEFAULTS);
  const get = (k) => (Object.prototype.hasOwnProperty.call(ui, k) ? ui[k] : DEFAULTS[k]);
  const controls = [];  // {node, key, read(ui) -> value shown}

  const note = $('#note');
  let noteTimer = null;
  function say(text, ok) {
    KV.text(note, text);
    note.classList.toggle('ok', !!ok);
    KV.show(note, !!text);
    clearTimeout(noteTimer);
    if (ok) noteTimer = setTimeout(() => KV.show(note, false), 1500);
  }

  async function save(key, value) {
    ui[key] = value;
    try {
      await KV.cmd({cmd: 'ui', key: key, value: value});
      say('сохранено', true);
    } catch (e) {
      say('не сохранено: ' + e.message, false);
    }
    refresh();
  }

  function bind(node, read) {
    controls.push({node, read});
  }

  function refresh() {
    for (const c of controls) {
      if (document.activeElement === c.node) continue;
      const v = c.read();
      if (c.node.type === 'checkbox') {
        if (c.node.checked !== v) c.node.checked = v;
      } else if (c.node.tagName === 'OUTPUT') {
        KV.text(c.node, v);
      } else if (c.node.tagName === 'SELECT' || c.node.type === 'number' || c.node.type === 'range') {
        if (c.node.value !== String(v)) c.node.value = String(v);
        if (c.node.type === 'number') c.node.disabled = KV.obj(get('layout'))[c.node.dataset.panel] === undefined;
      }
    }
    for (const [name, key] of PANELS) {
      const row = document.querySelector('.prow[data-panel="' + name + '"]');
      row.classList.toggle('off', get(key) === false);
    }
  }

  // ---- panels ----------------------------------------------------------------------------

  const layoutOf = (name) => KV.obj(KV.obj(get('layout'))[name]);
  const lookOf = (name) => KV.obj(KV.obj(get('panels'))[name]);

  function setLayout(name, place) {
    const all = Object.assign({}, KV.obj(get('layout')));
    if (place) all[name] = place;
    else delete all[name];
    save('layout', all);
  }

  function setLook(name, k, v) {
    const all = Object.assign({}, KV.obj(get('panels')));
    all[name] = Object.assign({}, KV.obj(all[name]), {[k]: v});
    save('panels', all);
  }

  // the point where a panel sits on its own: the middle of its usual corner
  const HOME = {
    delta: [50, 2], rel: [98, 40], stand: [2, 30], sess: [2, 2], fuel: [98, 98], tyres: [2, 98],
    inputs: [50, 98], trace: [50, 86], flags: [50, 16], pens: [50, 26], map: [98, 2], damage: [2, 80],
  };

  const box = $('#panels');
  for (const [name, key, title, what] of PANELS) {
    const row = KV.el('div', 'prow');
    row.dataset.panel = name;

    const sw = KV.el('label', 'switch');
    const cb = KV.el('input');
    cb.type = 'checkbox';
    cb.dataset.key = key;
    cb.addEventListener('change', () => save(key, cb.checked));
    bind(cb, () => get(key) !== false);
    sw.appendChild(cb);
    const t = KV.el('span', '', title);
    t.appendChild(KV.el('span', 'sub', what));
    sw.appendChild(t);
    row.appendChild(sw);

    const sel = KV.el('select', 'place');
    sel.dataset.panel = name;
    for (const [v, label] of [['auto', 'авто'], ['free', 'своё']]) {
      const o = KV.el('option', '', label);
      o.value = v;
      sel.appendChild(o);
    }
    sel.addEventListener('change', () => {
      const h = HOME[name];
      setLayout(name, sel.value === 'free' ? {x: h[0], y: h[1]} : null);
    });
    bind(sel, () => (KV.obj(get('layout'))[name] !== undefined ? 'free' : 'auto'));
    row.appendChild(sel);

    for (const axis of ['x', 'y']) {
      const n = KV.el('input', 'place');
      n.type = 'number';
      n.min = '0';
      n.max = '100';
      n.step = '1';
      n.dataset.panel = name;
      n.dataset.axis = axis;
      n.addEventListener('change', () => {
        const v = Number(n.value);
        if (!isFinite(v)) return;
        const cur = layoutOf(name);
        const h = HOME[name];
        const place = {x: KV.num(cur.x) !== null ? cur.x : h[0], y: KV.num(cur.y) !== null ? cur.y : h[1]};
        place[axis] = Math.min(100, Math.max(0, Math.round(v)));
        setLayout(name, place);
      });
      bind(n, () => {
        const v = KV.num(layoutOf(name)[axis]);
        return v !== null ? v : HOME[name][axis === 'x' ? 0 : 1];
      });
      row.appendChild(n);
    }

    for (const [k, lo, hi, dflt] of [['z', 0.6, 1.6, 1], ['a', 0.3, 1, 1], ['bg', 0, 1, 0.78]]) {
      const wrap = KV.el('label', 'look');
      const r = KV.el('input');
      r.type = 'range';
      r.min = String(lo);
      r.max = String(hi);
      r.step = '0.05';
      r.dataset.panel = name;
      r.dataset.look = k;
      const out = KV.el('output');
      r.addEventListener('input', () => KV.text(out, Number(r.value).toFixed(2)));
      r.addEventListener('change', () => setLook(name, k, Number(r.value)));
      const read = () => {
        const v = KV.num(lookOf(name)[k]);
        return v !== null ? v : dflt;
      };
      bind(r, read);
      bind(out, () => read().toFixed(2));
      wrap.appendChild(r);
      wrap.appendChild(out);
      row.appendChild(wrap);
    }
    box.appendChild(row);
  }

  $('#reset-places').addEventListener('click', () => save('layout', {}));

  // ---- general ---------------------------------------------------------------------------

  const general = $('#general');
  for (const [key, title, kind, lo, hi, step] of GENERAL) {
    const row = KV.el('label', 'grow');
    row.appendChild(KV.el('span', '', title));
    const val = KV.el('span', 'val');
    const n = KV.el('input');
    n.dataset.key = key;
    if (kind === 'bool') {
      n.type = 'checkbox';
      n.addEventListener('change', () => save(key, n.checked));
      bind(n, () => get(key) === true || (get(key) !== false && DEFAULTS[key] === true));
      val.appendChild(n);
    } else {
      n.type = 'range';
      n.min = String(lo);
      n.max = String(hi);
      n.step = String(step);
      const out = KV.el('output');
      const digits = step < 1 ? 1 : 0;
      const read = () => {
        const v = KV.num(get(key));
        return v !== null ? Math.min(hi, Math.max(lo, v)) : DEFAULTS[key];
      };
      n.addEventListener('input', () => KV.text(out, Number(n.value).toFixed(digits)));
      n.addEventListener('change', () => save(key, Number(Number(n.value).toFixed(digits))));
      bind(n, read);
      bind(out, () => read().toFixed(digits));
      val.appendChild(n);
      val.appendChild(out);
    }
    row.appendChild(val);
    general.appendChild(row);
  }

  // ---- server state ----------------------------------------------------------------------

  const link = $('#st-link');
  const game = $('#st-game');

  function take(u) {
    if (u && typeof u === 'object' && !Array.isArray(u)) {
      ui = Object.assign({}, DEFAULTS, u);
      refresh();
    }
  }

  fetch('/api/ui', {cache: 'no-store'})
    .then((r) => (r.status === 200 ? r.json() : null))
    .then(take)
    .catch(() => {});

  KV.stream({
    hz: 2,
    onSnap: (d) => {
      take(d.ui);
      const me = KV.obj(d.me);
      const live = me.status && me.status !== 'off';
      KV.text(game, live ? 'ACC: ' + KV.sessionName(me.session) + (me.track ? ' · ' + KV.trackName(me.track) : '')
                         : 'ACC не запущена');
    },
    onLink: (up) => {
      KV.text(link, up ? 'сервер на связи' : 'нет связи с сервером');
      link.className = 'pill ' + (up ? 'pill-good' : 'pill-bad');
    },
  });

  refresh();
})();
