// The page of KORVELTA Livery Sync. It reaches the program only through the script bridge
// (window.kvBridge.api: in the desktop window the web view provides it, over --serve the shim
// script does): each operation is called by name with positional arguments and answers one
// object with "ok". Long work (a sync pass, an install, an upload) is followed by polling
// get_sync and get_job. Every text goes into the page as text (textContent), never as HTML;
// a failure shows the reply's own "error" text.
'use strict';

(function () {
  const TEXTS = window.KV_TEXTS;
  const SYNC_POLL_RUNNING_MS = 600;
  const SYNC_POLL_IDLE_MS = 5000;
  const JOB_POLL_MS = 400;
  const LOGIN_POLL_MS = 1500;
  const CHECK_NAME_DELAY_MS = 250;
  const STATUSES = ['created', 'updated', 'unchanged', 'skipped', 'error', 'removed'];

  const S = {
    lang: 'ru',
    api: null,
    version: '',
    config: {},
    loggedIn: false,
    user: null,
    mode: 'all',
    acc: null,
    sync: null,
    races: null,          // null: not known (signed out or not fetched)
    catalog: null,        // null: not loaded yet
    catalogLoading: false,
    catalogError: '',
    itemNotes: {},        // catalogue id -> {text, kind}
    installs: {},         // catalogue id -> job record while an install runs
    local: null,
    localExists: true,
    localNotes: {},       // car file -> {text, kind}
    localForms: {},       // car file -> {kind: 'rename'|'upload', ...}
    mine: null,
    mineNotes: {},
    confirmDelete: null,
    login: null,          // the last sign-in status
    tab: 'sync',
  };

  // ---- texts --------------------------------------------------------------------------------

  function tr(key, vars) {
    const table = TEXTS[S.lang] || TEXTS.ru;
    let s = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : (TEXTS.ru[key] || key);
    if (vars) {
      s = s.replace(/\{(\w+)\}/g, (m, k) =>
        (Object.prototype.hasOwnProperty.call(vars, k) && vars[k] !== null && vars[k] !== undefined)
          ? String(vars[k]) : m);
    }
    return s;
  }

  // The folder of ACC's car files under the ACC root, written as the root is ("" without one).
  function carsDir() {
    const root = S.acc ? String(S.acc.root || '') : '';
    if (!root) return '';
    const sep = root.includes('\\') && !root.includes('/') ? '\\' : '/';
    return root.replace(/[\\/]+$/, '') + sep + 'Customs' + sep + 'Cars';
  }
  function folderVars() { return {cars: carsDir() || 'Customs/Cars'}; }

  function applyStaticTexts() {
    document.documentElement.lang = S.lang;
    for (const n of document.querySelectorAll('[data-i18n]')) n.textContent = tr(n.dataset.i18n, folderVars());
    for (const n of document.querySelectorAll('[data-i18n-placeholder]')) {
      n.placeholder = tr(n.dataset.i18nPlaceholder);
    }
    const t = $('lang-toggle');
    t.textContent = tr('lang.other');
    t.title = tr('lang.other_title');
  }

  // A byte count for people: B, KB, MB with one decimal (as the program writes sizes).
  function humanSize(n) {
    n = Math.max(0, Math.floor(Number(n) || 0));
    if (n < 1024) return n + ' B';
    if (n < 1048576) return Math.round(n / 1024) + ' KB';
    return (n / 1048576).toFixed(1) + ' MB';
  }

  function fmtTime(value) {
    if (value === null || value === undefined || value === '') return '';
    const d = typeof value === 'number' ? new Date(value * 1000) : new Date(value);
    if (isNaN(d.getTime())) return String(value);
    return d.toLocaleString(S.lang === 'en' ? 'en-GB' : 'ru-RU', {
      day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit',
    });
  }

  function fmtClock(unixSeconds) {
    const d = new Date(unixSeconds * 1000);
    if (isNaN(d.getTime())) return '';
    return d.toLocaleTimeString(S.lang === 'en' ? 'en-GB' : 'ru-RU', {hour: '2-digit', minute: '2-digit'});
  }

  function fmtWait(seconds) {
    const m = Math.floor(seconds / 60);
    const s = seconds % 60;
    if (m === 0) return tr('time.sec', {s});
    if (m >= 5 || s === 0) return tr('time.min', {m: s >= 30 ? m + 1 : m});
    return tr('time.minsec', {m, s});
  }

  // ---- DOM helpers --------------------------------------------------------------------------

  function $(id) { return document.getElementById(id); }

  // el('div', {class: 'x', text: 'y', data: {id: 1}, on: {click: f}}, child, ...)
  function el(tag, props, ...kids) {
    const n = document.createElement(tag);
    if (props) {
      for (const [k, v] of Object.entries(props)) {
        if (v === undefined || v === null || v === false) continue;
        if (k === 'class') n.className = v;
        else if (k === 'text') n.textContent = String(v);
        else if (k === 'data') for (const [dk, dv] of Object.entries(v)) n.dataset[dk] = String(dv);
        else if (k === 'on') for (const [ev, f] of Object.entries(v)) n.addEventListener(ev, f);
        else if (k === 'disabled' || k === 'hidden' || k === 'checked') n[k] = true;
        else if (k === 'value') n.value = String(v);
        else n.setAttribute(k, String(v));
      }
    }
    for (const c of kids) {
      if (c === null || c === undefined || c === false) continue;
      n.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
    }
    return n;
  }

  function clear(n) { while (n.firstChild) n.removeChild(n.firstChild); return n; }

  function note(id, text, kind) {
    const n = $(id);
    if (!text) { n.hidden = true; n.textContent = ''; return; }
    n.textContent = text;
    n.className = 'note' + (kind ? ' note-' + kind : '');
    n.hidden = false;
  }

  function noteEl(msg) {
    if (!msg || !msg.text) return null;
    return el('p', {class: 'note' + (msg.kind ? ' note-' + msg.kind : ''), text: msg.text});
  }

  function toast(text) {
    if (!text) return;
    const box = $('toasts');
    for (const t of box.children) if (t.firstChild.textContent === text) return;
    const t = el('div', {class: 'toast', role: 'alert'},
      el('span', {text}),
      el('button', {type: 'button', 'aria-label': tr('common.close'), text: '×',
        on: {click: () => t.remove()}}));
    box.appendChild(t);
    setTimeout(() => t.remove(), 12000);
  }

  // value of max as the bar's value; part (0..1) of the next step fills on beyond it.
  function setBar(bar, value, max, state, part) {
    const v = Math.max(0, Math.min(value, max));
    bar.setAttribute('aria-valuemax', String(max));
    bar.setAttribute('aria-valuenow', String(v));
    bar.classList.toggle('is-busy', state === 'busy');
    bar.classList.toggle('is-done', state === 'done');
    bar.classList.toggle('is-error', state === 'error');
    const filled = Math.min(max, v + Math.max(0, Math.min(part || 0, 1)));
    bar.firstElementChild.style.width = (max > 0 ? (100 * filled / max) : (state === 'done' ? 100 : 0)) + '%';
  }

  function progressBar(value, max, thin) {
    const bar = el('div', {class: 'bar' + (thin ? ' bar-thin' : ''), role: 'progressbar',
      'aria-valuemin': 0}, el('div', {class: 'bar-fill'}));
    setBar(bar, value, max, max > 0 ? '' : 'busy');
    return bar;
  }

  // ---- the bridge ---------------------------------------------------------------------------

  function findBridge() {
    const b = window.kvBridge;
    return b && b.api && typeof b.api.init === 'function' ? b.api : null;
  }

  function waitBridge(timeoutMs) {
    return new Promise((resolve) => {
      const found = findBridge();
      if (found) return resolve(found);
      const end = Date.now() + timeoutMs;
      const tick = () => {
        const api = findBridge();
        if (api) return resolve(api);
        if (Date.now() > end) return resolve(null);
        setTimeout(tick, 50);
      };
      window.addEventListener('kvbridgeready', () => { const a = findBridge(); if (a) resolve(a); });
      tick();
    });
  }

  // Calls an operation; always resolves with an object that has "ok".
  async function call(name, ...args) {
    if (!S.api) return {ok: false, error: tr('bridge.missing')};
    let r;
    try {
      r = await S.api[name](...args);
      if (typeof r === 'string') r = JSON.parse(r);
    } catch (e) {
      return {ok: false, code: 'internal', error: String((e && e.message) || e)};
    }
    if (!r || typeof r !== 'object') return {ok: false, code: 'internal', error: String(r)};
    if (r.logged_out) signedOut();
    return r;
  }

  // The text to show for a refused reply; "" for a cancelled dialog.
  function failText(r) {
    if (r.cancelled) return '';
    return r.error ? String(r.error) : String(r.code || 'error');
  }

  // ---- start --------------------------------------------------------------------------------

  async function start() {
    applyStaticTexts();
    wireStatic();
    S.api = await waitBridge(15000);
    if (!S.api) {
      const b = $('bridge-missing');
      b.textContent = tr('bridge.missing');
      b.hidden = false;
      return;
    }
    await refreshInit();
    pollSync();
    const ls = await call('login_status');
    if (ls.ok && ls.state === 'pending') { S.login = ls; renderLogin(); pollLogin(); }
  }

  async function refreshInit() {
    const r = await call('init');
    if (!r.ok && r.error === 'key' && !r.code) { badKey(); return; }
    if (!r.ok) { toast(failText(r)); return; }
    S.version = r.version || '';
    S.lang = r.lang === 'en' ? 'en' : 'ru';
    S.config = r.config || {};
    S.loggedIn = !!r.logged_in;
    S.user = r.user || null;
    S.mode = r.mode || 'all';
    if (r.acc && r.acc.ok !== false) S.acc = r.acc;
    if (r.sync && r.sync.ok !== false) S.sync = r.sync;
    applyStaticTexts();
    renderAll();
    if (S.loggedIn) loadRaces(); else S.races = null;
  }

  // The service refused the page's access key (opened by hand, or a key from an earlier run):
  // nothing on the page can work, and only the host application can open it rightly. The
  // language setting cannot be read without the key, so the text is given in both.
  function badKey() {
    const b = clear($('bridge-missing'));
    for (const lang of ['ru', 'en']) {
      b.appendChild(el('p', {lang, data: {lang}, text: (TEXTS[lang] || TEXTS.ru)['bridge.bad_key']}));
    }
    b.hidden = false;
    for (const sel of ['main', '.tabs', '.top-right']) document.querySelector(sel).hidden = true;
    clearTimeout(syncTimer);
    S.badKey = true;
  }

  function renderAll() {
    renderHeader();
    renderAcc();
    renderMode();
    renderSync();
    renderRaces();
    renderLogin();
    renderCatalog();
    renderLocal();
    renderMine();
    fillSettings();
    $('about-version').textContent = tr('settings.version', {v: S.version});
  }

  function wireStatic() {
    for (const b of document.querySelectorAll('.tab')) b.addEventListener('click', () => showTab(b.dataset.tab));
    $('account').addEventListener('click', () => showTab('mine'));
    $('lang-toggle').addEventListener('click', () => setLang(S.lang === 'en' ? 'ru' : 'en'));
    $('acc-pick').addEventListener('click', () => pickAcc('acc-msg'));
    $('set-acc-pick').addEventListener('click', () => pickAcc('set-acc-msg'));
    $('acc-path-apply').addEventListener('click', () => typeAcc('acc-path-input', 'acc-msg'));
    $('set-acc-apply').addEventListener('click', () => typeAcc('set-acc-input', 'set-acc-msg'));
    $('acc-path-input').addEventListener('keydown', (e) => {
      if (e.key === 'Enter') typeAcc('acc-path-input', 'acc-msg');
    });
    $('set-acc-input').addEventListener('keydown', (e) => {
      if (e.key === 'Enter') typeAcc('set-acc-input', 'set-acc-msg');
    });
    $('acc-reset').addEventListener('click', resetAcc);
    $('acc-open').addEventListener('click', () => call('open_acc'));
    for (const b of document.querySelectorAll('#mode-switch button')) {
      b.addEventListener('click', () => chooseMode(b.dataset.mode));
    }
    $('sync-start').addEventListener('click', startSync);
    $('sync-cancel').addEventListener('click', cancelSync);
    $('catalog-reload').addEventListener('click', loadCatalog);
    $('catalog-filter').addEventListener('input', renderCatalog);
    $('login-start').addEventListener('click', loginStart);
    $('login-open').addEventListener('click', () => call('login_open'));
    $('login-cancel').addEventListener('click', loginCancel);
    $('logout').addEventListener('click', logout);
    $('local-reload').addEventListener('click', loadLocal);
    $('settings').addEventListener('submit', (e) => { e.preventDefault(); saveSettings(); });
    $('set-lang').addEventListener('change', () => setLang($('set-lang').value));
    $('check-update').addEventListener('click', checkUpdate);
    $('open-site').addEventListener('click', () => call('open_site'));
    $('open-logs').addEventListener('click', () => call('open_logs'));
  }

  function showTab(name) {
    S.tab = name;
    for (const b of document.querySelectorAll('.tab')) {
      const on = b.dataset.tab === name;
      b.classList.toggle('is-active', on);
      b.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    for (const p of document.querySelectorAll('.tab-page')) {
      const on = p.id === 'tab-' + name;
      p.classList.toggle('is-active', on);
      p.hidden = !on;
    }
    if (name === 'catalog' && S.catalog === null && !S.catalogLoading) loadCatalog();
    if (name === 'mine') { loadLocal(); loadMine(); }
    if (name === 'settings') { fillSettings(); renderAccPath(); }
  }

  // ---- header -------------------------------------------------------------------------------

  function userName() {
    return (S.user && S.user.name) ? String(S.user.name) : '';
  }

  function renderHeader() {
    $('ver').textContent = S.version ? 'v' + S.version : '';
    const a = $('account');
    a.hidden = false;
    a.classList.toggle('is-in', S.loggedIn);
    a.textContent = S.loggedIn ? (userName() || tr('account.in', {name: ''}).trim()) : tr('account.signin');
    a.title = S.loggedIn ? tr('account.in', {name: userName()}) : tr('account.out');
  }

  async function setLang(lang) {
    const r = await call('save_settings', {lang});
    if (!r.ok) { toast(failText(r)); return; }
    S.config = r.config || S.config;
    S.lang = S.config.lang === 'en' ? 'en' : 'ru';
    S.mode = r.mode || S.mode;
    applyStaticTexts();
    renderAll();
  }

  // ---- ACC folder ---------------------------------------------------------------------------

  function renderAcc() {
    const a = S.acc;
    $('acc-root').textContent = a ? String(a.root || '') : '';
    const flag = $('acc-flag');
    if (!a) { flag.hidden = true; } else {
      flag.hidden = false;
      flag.textContent = !a.exists ? tr('acc.missing') : a.auto ? tr('acc.auto') : tr('acc.manual');
      flag.className = 'pill ' + (a.exists ? 'ok' : 'err');
    }
    $('acc-counts').textContent = a && a.exists ? tr('acc.counts', {
      cars: a.cars, installed: a.installed, stubs: a.stubs, managed: a.managed}) : '';
    const warn = $('acc-warn');
    warn.hidden = !(a && a.warn_dds);
    warn.textContent = a && a.warn_dds ? tr('acc.warn_dds') : '';
    $('acc-reset').disabled = !a || a.auto;
    $('acc-open').disabled = !a || !a.exists;
    renderAccPath();
  }

  async function refreshAcc() {
    const r = await call('acc_status');
    if (r.ok) { S.acc = r; renderAcc(); }
  }

  // Whether a folder dialog can open: the window has one, and over --serve the host may
  // offer one (window.kvLivery.pick); a page in a plain browser has none, nor has a window
  // that answered "no window".
  function noDialog() {
    if (S.dialogMissing) return true;
    const b = window.kvBridge;
    const host = window.kvLivery;
    return !!(b && b.http) && !(host && typeof host.pick === 'function');
  }

  function renderAccPath() {
    const typed = noDialog();
    $('acc-path').hidden = !typed;
    $('set-acc-path').hidden = !typed;
    $('set-acc-buttons').hidden = typed;
    $('acc-pick').hidden = typed;
    $('set-acc-root').textContent = S.acc ? String(S.acc.root || '') : '';
    for (const id of ['acc-path-input', 'set-acc-input']) {
      const input = $(id);
      if (!input.value && S.acc && S.acc.root) input.value = String(S.acc.root);
    }
  }

  function accPicked(r, msgId) {
    if (!r.ok) {
      if (r.error === 'no window' && !S.dialogMissing) {
        S.dialogMissing = true;
        renderAccPath();
        note(msgId, tr('acc.no_dialog'), 'warn');
        return;
      }
      note(msgId, failText(r), 'error');
      return;
    }
    S.acc = r.acc && r.acc.ok !== false ? r.acc : S.acc;
    S.config = r.config || S.config;
    note('acc-msg', '');
    note('set-acc-msg', '');
    if (msgId === 'set-acc-msg') note(msgId, tr('acc.path_ok', {path: S.acc ? S.acc.root : ''}), 'ok');
    for (const id of ['acc-path-input', 'set-acc-input']) $(id).value = S.acc ? String(S.acc.root || '') : '';
    renderAcc();
    accChanged();
  }

  async function pickAcc(msgId) {
    accPicked(await call('pick_acc_dir'), typeof msgId === 'string' ? msgId : 'acc-msg');
  }

  // The folder typed where no dialog opens: the program takes an existing folder given in full.
  async function typeAcc(inputId, msgId) {
    const path = $(inputId).value.trim();
    if (!path) { $(inputId).focus(); return; }
    accPicked(await call('pick_acc_dir', path), msgId);
  }

  async function resetAcc() {
    const r = await call('reset_acc_dir');
    if (!r.ok) { note('acc-msg', failText(r), 'error'); return; }
    note('acc-msg', '');
    S.acc = r.acc && r.acc.ok !== false ? r.acc : S.acc;
    S.config = r.config || S.config;
    for (const id of ['acc-path-input', 'set-acc-input']) $(id).value = S.acc ? String(S.acc.root || '') : '';
    renderAcc();
    accChanged();
  }

  function accChanged() {
    S.catalog = null;
    S.local = null;
    if (S.tab === 'catalog') loadCatalog();
    if (S.tab === 'mine') loadLocal();
  }

  // ---- sync ---------------------------------------------------------------------------------

  function renderMode() {
    for (const b of document.querySelectorAll('#mode-switch button')) {
      const on = b.dataset.mode === S.mode;
      b.setAttribute('aria-checked', on ? 'true' : 'false');
      b.disabled = b.dataset.mode === 'races' && !S.loggedIn;
    }
    $('mode-hint').textContent = S.loggedIn ? '' : tr('mode.races_hint');
  }

  async function chooseMode(mode) {
    if (mode === S.mode) return;
    const r = await call('save_settings', {mode});
    if (!r.ok) { note('sync-msg', failText(r), 'error'); return; }
    S.config = r.config || S.config;
    S.mode = r.mode || mode;
    renderMode();
  }

  function liveCounts(sync) {
    const c = {};
    for (const k of STATUSES) c[k] = 0;
    for (const row of sync.results || []) if (row && c[row.status] !== undefined) c[row.status]++;
    return c;
  }

  function modeName(m) { return m === 'races' ? tr('mode.races') : tr('mode.all'); }

  function renderSync() {
    const s = S.sync;
    const running = !!(s && s.running);
    $('sync-start').hidden = running;
    $('sync-start').disabled = !S.api;
    $('sync-cancel').hidden = !running;
    const stage = $('sync-stage');
    const count = $('sync-count');
    const bar = $('sync-bar');
    const bytesWrap = $('sync-bytes-wrap');
    bytesWrap.hidden = true;
    if (!s || (!running && !s.seq)) {
      stage.textContent = tr('sync.never');
      count.textContent = '';
      setBar(bar, 0, 0, '');
    } else {
      const total = Number(s.total) || 0;
      const index = Math.min(Number(s.index) || 0, total);
      const name = s.title || s.folder || '';
      if (running) {
        if (s.stage === 'fetch' || total === 0) {
          stage.textContent = tr('sync.stage.fetch');
          setBar(bar, 0, 0, 'busy');
        } else {
          const n = Math.min(index + 1, total);
          stage.textContent = tr(s.stage === 'download' ? 'sync.stage.download' : 'sync.stage.item',
            {n, total, name});
          const part = s.stage === 'download' && Number(s.of) > 0 ? Number(s.bytes) / Number(s.of) : 0;
          setBar(bar, index, total, '', part);
        }
        if (s.stage === 'download' && Number(s.of) > 0) {
          bytesWrap.hidden = false;
          setBar($('sync-bytes'), Number(s.bytes) || 0, Number(s.of), '');
          $('sync-bytes-text').textContent = humanSize(s.bytes) + ' / ' + humanSize(s.of);
        }
      } else {
        stage.textContent = s.error ? '' : tr('sync.stage.done');
        setBar(bar, index, total, s.error ? 'error' : 'done');
      }
      count.textContent = total > 0 ? index + ' / ' + total : '';
    }
    renderCounts(s, running);
    const err = $('sync-error');
    err.hidden = !(s && s.error);
    err.textContent = s && s.error ? String(s.error) : '';
    const when = [];
    if (s && !running && s.finished_at) {
      when.push(tr('sync.done_at', {
        mode: modeName(s.mode) + ', ' + (s.auto ? tr('sync.auto_word') : tr('sync.manual_word')),
        time: fmtTime(s.finished_at)}));
      if (Number(s.downloaded) > 0) when.push(tr('sync.downloaded', {size: humanSize(s.downloaded)}));
    }
    $('sync-when').textContent = when.join(' · ');
    let next = '';
    if (s && typeof s.next_auto_in === 'number') next = tr('sync.next_auto', {t: fmtWait(s.next_auto_in)});
    else if (S.config && S.config.auto_sync === false) next = tr('sync.next_off');
    $('sync-next').textContent = next;
    renderResults(s);
  }

  function renderCounts(s, running) {
    const box = clear($('sync-counts'));
    if (!s || !s.seq) return;
    const done = s.counts && Object.keys(s.counts).length > 0;
    const c = done ? s.counts : liveCounts(s);
    for (const k of STATUSES) {
      const v = Number(c[k]) || 0;
      if (running && v === 0) continue;
      box.appendChild(el('span', {class: 'chip ' + k + (v === 0 ? ' is-zero' : ''), data: {status: k}},
        el('b', {text: v}), tr('count.' + k)));
    }
  }

  function statusPill(status) {
    const kind = {created: 'ok', updated: 'ok', unchanged: '', skipped: 'warn', error: 'err',
      removed: 'accent'}[status] || '';
    return el('span', {class: 'pill ' + kind, text: tr('status.' + status) !== 'status.' + status
      ? tr('status.' + status) : String(status || '')});
  }

  function renderResults(s) {
    const box = clear($('sync-results'));
    const rows = (s && s.results) || [];
    if (!s || !s.seq) { box.appendChild(el('p', {class: 'empty', text: tr('sync.results_empty')})); return; }
    if (!rows.length) {
      box.appendChild(el('p', {class: 'empty', text: tr(s.running ? 'sync.no_rows_yet' : 'sync.no_results')}));
      return;
    }
    const body = el('tbody');
    for (const r of rows) {
      if (!r || typeof r !== 'object') continue;
      const car = [r.car_name || '', r.number !== null && r.number !== undefined && r.number !== ''
        ? '#' + r.number : ''].filter(Boolean).join(' ');
      body.appendChild(el('tr', {data: {folder: r.folder || ''}},
        el('td', null, statusPill(r.status)),
        el('td', null, el('div', {text: r.title || r.folder || ''}),
          r.title && r.folder ? el('div', {class: 'mono small muted', text: r.folder}) : null),
        el('td', {text: car}),
        el('td', {class: 'reason', text: r.reason || ''})));
    }
    box.appendChild(el('table', null, body));
  }

  // The number of the last finished pass whose effects (ACC counts, catalogue) the page has
  // drawn: a poll that sees a newer one draws them again, also when the pass began and ended
  // between two polls (the start-up pass often does).
  let syncDrawnSeq = 0;
  let syncTimer = null;
  async function pollSync() {
    clearTimeout(syncTimer);
    if (S.badKey) return;
    const r = await call('get_sync');
    if (r.ok) {
      S.sync = r;
      renderSync();
      const seq = Number(r.seq) || 0;
      if (!r.running && seq > syncDrawnSeq) {
        syncDrawnSeq = seq;
        syncEnded();
      }
    }
    syncTimer = setTimeout(pollSync, r.ok && r.running ? SYNC_POLL_RUNNING_MS : SYNC_POLL_IDLE_MS);
  }

  function syncEnded() {
    refreshAcc();
    if (S.catalog !== null) loadCatalog();
    if (S.tab === 'mine') loadLocal();
  }

  async function startSync() {
    note('sync-msg', '');
    $('sync-start').disabled = true;
    const r = await call('start_sync', S.mode);
    if (!r.ok) { note('sync-msg', failText(r), 'error'); }
    pollSync();
  }

  async function cancelSync() {
    const r = await call('cancel_sync');
    if (!r.ok) note('sync-msg', failText(r), 'error');
    pollSync();
  }

  // ---- races --------------------------------------------------------------------------------

  async function loadRaces() {
    const r = await call('refresh_me');
    if (!r.ok) { S.races = null; renderRaces(failText(r)); return; }
    if (!r.logged_in) { S.races = null; renderRaces(); return; }
    S.races = Array.isArray(r.races) ? r.races : [];
    if (r.user && r.user.name) { S.user = r.user; renderHeader(); }
    renderRaces();
  }

  function raceField(race, keys) {
    for (const k of keys) {
      const v = race[k];
      if (typeof v === 'string' && v) return v;
      if (typeof v === 'number') return String(v);
      if (v && typeof v === 'object' && typeof v.name === 'string') return v.name;
    }
    return '';
  }

  function renderRaces(error) {
    const box = clear($('races'));
    if (error) { box.appendChild(el('p', {class: 'note note-error', text: error})); return; }
    if (!S.loggedIn) { box.appendChild(el('p', {class: 'empty', text: tr('races.signed_out')})); return; }
    if (S.races === null) { box.appendChild(el('p', {class: 'empty', text: tr('common.loading')})); return; }
    if (!S.races.length) { box.appendChild(el('p', {class: 'empty', text: tr('races.empty')})); return; }
    const list = el('div', {class: 'list'});
    for (const race of S.races) {
      const title = raceField(race, ['title', 'name', 'event']) || (race.id !== undefined ? '#' + race.id : '');
      const when = raceField(race, ['starts_at', 'start', 'date']);
      const sub = [raceField(race, ['track']), when ? fmtTime(when) : ''].filter(Boolean);
      list.appendChild(el('div', {class: 'item'},
        el('div', null, el('div', {class: 'item-title', text: title}),
          el('div', {class: 'item-sub'}, ...sub.map((s) => el('span', {text: s}))))));
    }
    box.appendChild(list);
  }

  // ---- catalogue ----------------------------------------------------------------------------

  async function loadCatalog() {
    S.catalogLoading = true;
    S.catalogError = '';
    renderCatalog();
    const r = await call('get_catalog');
    S.catalogLoading = false;
    if (!r.ok) {
      S.catalogError = failText(r);
    } else {
      S.catalog = Array.isArray(r.items) ? r.items : [];
    }
    renderCatalog();
  }

  function catalogMatches(c, q) {
    if (!q) return true;
    const hay = [c.title, c.folder, c.car_name, c.author, c.number].map((x) => String(x ?? '')).join(' ');
    return hay.toLowerCase().includes(q);
  }

  function renderCatalog() {
    note('catalog-msg', S.catalogError, 'error');
    if (!S.catalogError && S.acc && !S.acc.exists && S.catalog) note('catalog-msg', tr('catalog.no_acc'), 'warn');
    const box = clear($('catalog'));
    const countEl = $('catalog-count');
    countEl.textContent = '';
    if (S.catalog === null) {
      if (S.catalogLoading) box.appendChild(el('p', {class: 'empty', text: tr('catalog.loading')}));
      return;
    }
    if (!S.catalog.length) { box.appendChild(el('p', {class: 'empty', text: tr('catalog.empty')})); return; }
    const q = $('catalog-filter').value.trim().toLowerCase();
    const shown = S.catalog.filter((c) => catalogMatches(c, q));
    countEl.textContent = tr('catalog.shown', {n: shown.length, total: S.catalog.length});
    if (!shown.length) { box.appendChild(el('p', {class: 'empty', text: tr('catalog.nothing')})); return; }
    for (const c of shown) box.appendChild(catalogItem(c));
  }

  function catalogItem(c) {
    const stateKind = {own: 'accent', installed: 'ok', outdated: 'warn', none: ''}[c.state] || '';
    const job = S.installs[c.id];
    const busy = !!job;
    const canWrite = S.acc && S.acc.exists;
    const blocked = c.reason ? String(c.reason) : '';
    const actions = el('div', {class: 'item-actions'});
    if (!blocked && (c.state === 'none' || c.state === 'outdated')) {
      actions.appendChild(el('button', {class: 'btn btn-small btn-primary', type: 'button',
        data: {action: 'install'}, disabled: busy || !canWrite,
        text: c.state === 'outdated' ? tr('catalog.update') : tr('catalog.install'),
        on: {click: () => install(c)}}));
    }
    if (c.state === 'installed' || c.state === 'outdated') {
      actions.appendChild(el('button', {class: 'btn btn-small btn-danger', type: 'button',
        data: {action: 'remove'}, disabled: busy, text: tr('catalog.remove'),
        on: {click: () => removeLivery(c)}}));
    }
    const sub = el('div', {class: 'item-sub'},
      c.title && c.title !== c.folder ? el('span', {class: 'mono', text: c.folder || ''}) : null,
      c.car_name ? el('span', {text: c.car_name}) : null,
      c.number !== null && c.number !== undefined && c.number !== '' ? el('span', {text: '#' + c.number}) : null,
      c.author ? el('span', {text: tr('catalog.by', {name: c.author})}) : null,
      c.size ? el('span', {text: c.size_h || humanSize(c.size)}) : null);
    const extra = el('div', {class: 'item-extra'});
    if (job) {
      extra.appendChild(el('div', {class: 'bytes'}, progressBar(Number(job.bytes) || 0, Number(job.of) || 0, true),
        el('span', {class: 'mono small muted', text: Number(job.of) > 0
          ? humanSize(job.bytes) + ' / ' + humanSize(job.of) : tr('catalog.installing')})));
    }
    // A folder the sync can never install: the reason the program gives, in place of the button.
    if (blocked) extra.appendChild(el('p', {class: 'note note-warn', data: {role: 'blocked'}, text: blocked}));
    const n = noteEl(S.itemNotes[c.id]);
    if (n) extra.appendChild(n);
    return el('div', {class: 'item', data: {id: c.id, folder: c.folder || '', state: c.state || ''}},
      el('div', null,
        el('div', {class: 'row gap'}, el('span', {class: 'item-title', text: c.title || c.folder || ''}),
          el('span', {class: 'pill ' + stateKind, data: {role: 'state'},
            text: tr('state.' + (c.state || 'none'))})),
        sub),
      actions, extra);
  }

  // Polls a job until it ends; onProgress gets each record.
  async function followJob(id, onProgress) {
    for (;;) {
      const j = await call('get_job', id);
      if (!j.ok) return j;
      if (j.state !== 'running') return j;
      onProgress(j);
      await new Promise((r) => setTimeout(r, JOB_POLL_MS));
    }
  }

  async function install(c) {
    delete S.itemNotes[c.id];
    S.installs[c.id] = {bytes: 0, of: 0};
    renderCatalog();
    const r = await call('start_install', c.id);
    if (!r.ok) {
      delete S.installs[c.id];
      S.itemNotes[c.id] = {text: failText(r), kind: 'error'};
      renderCatalog();
      return;
    }
    const j = await followJob(r.job, (rec) => { S.installs[c.id] = rec; renderCatalog(); });
    delete S.installs[c.id];
    if (!j.ok || j.state === 'error') {
      S.itemNotes[c.id] = {text: failText(j), kind: 'error'};
    } else {
      const row = j.result || {};
      const good = row.status === 'created' || row.status === 'updated' || row.status === 'unchanged';
      S.itemNotes[c.id] = good
        ? {text: tr('catalog.installed_ok', {folder: row.folder || c.folder}), kind: 'ok'}
        : {text: String(row.reason || tr('status.' + row.status)), kind: 'error'};
    }
    await loadCatalog();
    refreshAcc();
  }

  async function removeLivery(c) {
    delete S.itemNotes[c.id];
    S.installs[c.id] = {bytes: 0, of: 0};
    renderCatalog();
    const r = await call('remove', c.folder);
    delete S.installs[c.id];
    S.itemNotes[c.id] = r.ok ? {text: tr('catalog.removed_ok', {folder: c.folder}), kind: 'ok'}
      : {text: failText(r), kind: 'error'};
    await loadCatalog();
    refreshAcc();
  }

  // ---- sign-in ------------------------------------------------------------------------------

  function renderLogin() {
    $('login-out').hidden = S.loggedIn;
    $('login-in').hidden = !S.loggedIn;
    $('login-user').textContent = S.loggedIn ? tr('login.signed_in', {name: userName()}) : '';
    const st = S.login || {state: 'idle'};
    const pending = !S.loggedIn && st.state === 'pending';
    $('login-pending').hidden = !pending;
    $('login-open').hidden = !pending;
    $('login-cancel').hidden = !pending;
    $('login-start').hidden = pending;
    $('login-start').textContent = (st.state === 'expired' || st.state === 'error' || st.state === 'cancelled')
      ? tr('login.again') : tr('login.start');
    if (pending) {
      $('login-code').textContent = String(st.code || '');
      $('login-url').textContent = String(st.url || '');
      $('login-wait').textContent = typeof st.deadline === 'number'
        ? tr('login.waiting', {time: fmtClock(st.deadline)}) : '';
    }
    if (S.loggedIn) note('login-msg', '');
    else if (st.state === 'expired' || st.state === 'error') note('login-msg', String(st.error || ''), 'error');
    else if (st.state === 'cancelled') note('login-msg', tr('login.cancelled'));
    else if (st.failure) note('login-msg', st.failure, 'error');
    else note('login-msg', '');
  }

  let loginTimer = null;
  async function loginStart() {
    clearTimeout(loginTimer);
    $('login-start').disabled = true;
    const r = await call('login_start');
    $('login-start').disabled = false;
    if (!r.ok) {
      S.login = {state: 'idle', failure: failText(r)};
      renderLogin();
      return;
    }
    S.login = r;
    renderLogin();
    loginTimer = setTimeout(pollLogin, LOGIN_POLL_MS);
  }

  async function pollLogin() {
    clearTimeout(loginTimer);
    const r = await call('login_status');
    if (!r.ok) { loginTimer = setTimeout(pollLogin, LOGIN_POLL_MS); return; }
    S.login = r;
    if (r.state === 'ok' || r.logged_in) {
      S.login = {state: 'idle'};
      await signedIn();
      return;
    }
    renderLogin();
    if (r.state === 'pending') loginTimer = setTimeout(pollLogin, LOGIN_POLL_MS);
  }

  async function loginCancel() {
    clearTimeout(loginTimer);
    await call('login_cancel');
    const r = await call('login_status');
    S.login = r.ok ? r : {state: 'cancelled'};
    renderLogin();
  }

  async function signedIn() {
    await refreshInit();
    loadMine();
    loadLocal();
  }

  function signedOut() {
    if (!S.loggedIn) return;
    S.loggedIn = false;
    S.user = null;
    S.races = null;
    S.mine = null;
    setTimeout(() => refreshInit(), 0);
  }

  async function logout() {
    const r = await call('logout');
    if (!r.ok) { toast(failText(r)); return; }
    S.loggedIn = false;
    S.user = null;
    S.mine = null;
    S.login = {state: 'idle'};
    await refreshInit();
    renderMine();
    renderLocal();
  }

  // ---- own liveries on this PC --------------------------------------------------------------

  async function loadLocal() {
    const r = await call('get_local');
    if (!r.ok) { note('local-msg', failText(r), 'error'); return; }
    note('local-msg', '');
    S.localExists = !!r.exists;
    S.local = Array.isArray(r.items) ? r.items : [];
    renderLocal();
  }

  function renderLocal() {
    const box = clear($('local'));
    if (S.local === null) return;
    if (!S.localExists) { box.appendChild(el('p', {class: 'empty', text: tr('local.no_acc')})); return; }
    for (const n of document.querySelectorAll('[data-i18n="local.lead"]')) n.textContent = tr('local.lead', folderVars());
    if (!S.local.length) { box.appendChild(el('p', {class: 'empty', text: tr('local.empty', folderVars())})); return; }
    for (const l of S.local) box.appendChild(localItem(l));
  }

  function localItem(l) {
    const key = l.car_file;
    const form = S.localForms[key];
    const files = (l.files || []).map((f) => f.name).join(', ');
    const actions = el('div', {class: 'item-actions'},
      el('button', {class: 'btn btn-small', type: 'button', data: {action: 'rename'}, text: tr('local.rename'),
        disabled: !!form, on: {click: () => openRename(l)}}));
    if (l.kv) {
      actions.appendChild(el('button', {class: 'btn btn-small btn-primary', type: 'button',
        data: {action: 'upload'}, text: tr('local.upload'), disabled: !!form || !S.loggedIn,
        title: S.loggedIn ? null : tr('upload.need_login'), on: {click: () => openUpload(l)}}));
    }
    const extra = el('div', {class: 'item-extra'});
    if (!l.kv && !form) extra.appendChild(el('p', {class: 'muted small', text: tr('local.not_kv')}));
    else if (l.kv && !S.loggedIn && !form) extra.appendChild(el('p', {class: 'muted small', text: tr('upload.need_login')}));
    if (form && form.kind === 'rename') extra.appendChild(renameForm(l, form));
    if (form && form.kind === 'upload') extra.appendChild(uploadForm(l, form));
    const n = noteEl(S.localNotes[key]);
    if (n) extra.appendChild(n);
    return el('div', {class: 'item', data: {car: key, folder: l.folder || ''}},
      el('div', null,
        el('div', {class: 'row gap'},
          el('span', {class: 'item-title mono', text: l.folder || ''}),
          el('span', {class: 'pill ' + (l.kv ? 'ok' : 'warn'), text: l.kv ? 'KV_' : '≠ KV_'})),
        el('div', {class: 'item-sub'},
          l.car_name ? el('span', {text: l.car_name}) : null,
          l.number !== null && l.number !== undefined ? el('span', {text: tr('local.number', {n: l.number})}) : null,
          l.team ? el('span', {text: l.team}) : null,
          el('span', {class: 'mono', text: l.car_file || ''}),
          l.upload_size_h ? el('span', {text: l.upload_size_h}) : null),
        files ? el('div', {class: 'item-sub', text: tr('local.files', {files})}) : null),
      actions, extra);
  }

  async function openRename(l) {
    delete S.localNotes[l.car_file];
    const form = {kind: 'rename', name: l.kv ? l.folder : '', error: '', busy: false};
    S.localForms[l.car_file] = form;
    renderLocal();
    if (!l.kv) {
      const r = await call('propose_name', l.folder);
      if (r.ok && S.localForms[l.car_file] === form) { form.name = String(r.name || ''); renderLocal(); }
    }
    const input = document.querySelector('[data-car="' + CSS.escape(l.car_file) + '"] input[name="new-name"]');
    if (input) { input.focus(); input.select(); }
  }

  let checkTimer = null;
  function renameForm(l, form) {
    const input = el('input', {class: 'input grow mono' + (form.error ? ' is-bad' : ''), name: 'new-name',
      type: 'text', spellcheck: 'false', value: form.name, 'aria-label': tr('rename.label')});
    const err = el('p', {class: 'note note-error', 'data-role': 'name-error', text: form.error, hidden: !form.error});
    input.addEventListener('input', () => {
      form.name = input.value;
      clearTimeout(checkTimer);
      checkTimer = setTimeout(async () => {
        const r = await call('check_name', form.name);
        if (S.localForms[l.car_file] !== form || form.name !== input.value) return;
        form.error = r.ok ? String(r.error || '') : failText(r);
        err.textContent = form.error;
        err.hidden = !form.error;
        input.classList.toggle('is-bad', !!form.error);
      }, CHECK_NAME_DELAY_MS);
    });
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter') doRename(l, form); if (e.key === 'Escape') closeForm(l); });
    return el('div', {class: 'inline-form'},
      el('span', {class: 'label', text: tr('rename.label')}),
      el('div', {class: 'row'}, input,
        el('button', {class: 'btn btn-primary', type: 'button', data: {action: 'rename-save'},
          text: tr('rename.save'), disabled: form.busy, on: {click: () => doRename(l, form)}}),
        el('button', {class: 'btn btn-quiet', type: 'button', text: tr('rename.cancel'),
          on: {click: () => closeForm(l)}})),
      err);
  }

  function closeForm(l) {
    delete S.localForms[l.car_file];
    renderLocal();
  }

  async function doRename(l, form) {
    clearTimeout(checkTimer);
    form.busy = true;
    renderLocal();
    const r = await call('rename', l.folder, form.name);
    form.busy = false;
    if (!r.ok) {
      form.error = failText(r);
      renderLocal();
      return;
    }
    delete S.localForms[l.car_file];
    S.localNotes[l.car_file] = {text: tr('rename.ok', {folder: r.folder}), kind: 'ok'};
    await loadLocal();
    refreshAcc();
  }

  function openUpload(l) {
    delete S.localNotes[l.car_file];
    S.localForms[l.car_file] = {kind: 'upload', title: '', preview: null, job: null, busy: false};
    renderLocal();
  }

  function uploadForm(l, form) {
    const title = el('input', {class: 'input grow', name: 'title', type: 'text', maxlength: 120,
      value: form.title, placeholder: tr('upload.title_ph'), 'aria-label': tr('upload.title_label'),
      disabled: form.busy});
    title.addEventListener('input', () => { form.title = title.value; });
    const preview = form.preview
      ? form.preview.name + ' · ' + form.preview.size_h : tr('upload.preview_none');
    const parts = [
      el('span', {class: 'label', text: tr('upload.title_label')}),
      el('div', {class: 'row'}, title),
      el('div', {class: 'row'},
        el('button', {class: 'btn btn-small', type: 'button', data: {action: 'preview'}, text: tr('upload.preview'),
          disabled: form.busy,
          on: {click: () => pickPreview(l, form)}}),
        el('span', {class: 'muted small', text: preview})),
    ];
    if (form.job) {
      const j = form.job;
      parts.push(el('div', {class: 'bytes'},
        progressBar(Number(j.bytes) || 0, j.stage === 'upload' ? Number(j.of) || 0 : 0, true),
        el('span', {class: 'mono small muted', text: j.stage === 'upload' && Number(j.of) > 0
          ? tr('upload.stage.upload') + ' ' + humanSize(j.bytes) + ' / ' + humanSize(j.of)
          : tr('upload.stage.pack')})));
    }
    if (form.error) parts.push(el('p', {class: 'note note-error', data: {role: 'upload-error'}, text: form.error}));
    parts.push(el('div', {class: 'row'},
      el('button', {class: 'btn btn-primary', type: 'button', data: {action: 'upload-send'}, text: tr('upload.send'),
        disabled: form.busy, on: {click: () => doUpload(l, form)}}),
      el('button', {class: 'btn btn-quiet', type: 'button', text: tr('upload.cancel'), disabled: form.busy,
        on: {click: () => closeForm(l)}})));
    return el('div', {class: 'inline-form'}, ...parts);
  }

  async function pickPreview(l, form) {
    const r = await call('pick_preview');
    if (!r.ok) {
      if (!r.cancelled) { form.error = failText(r); renderLocal(); }
      return;
    }
    form.error = '';
    form.preview = {token: r.token, name: String(r.name || ''), size_h: String(r.size_h || '')};
    renderLocal();
  }

  async function doUpload(l, form) {
    form.busy = true;
    form.error = '';
    form.job = {stage: 'pack', bytes: 0, of: 0};
    renderLocal();
    const r = await call('start_upload', l.car_file, form.title, form.preview ? form.preview.token : '');
    if (!r.ok) {
      form.busy = false;
      form.job = null;
      form.error = failText(r);
      renderLocal();
      return;
    }
    const j = await followJob(r.job, (rec) => { form.job = rec; renderLocal(); });
    form.busy = false;
    form.job = null;
    if (!j.ok || j.state === 'error') {
      form.error = failText(j);
      renderLocal();
      return;
    }
    delete S.localForms[l.car_file];
    S.localNotes[l.car_file] = {text: tr('upload.ok', {folder: l.folder}), kind: 'ok'};
    renderLocal();
    loadMine();
  }

  // ---- own uploads on the site --------------------------------------------------------------

  async function loadMine() {
    if (!S.loggedIn) { S.mine = null; renderMine(); return; }
    const r = await call('get_mine');
    if (!r.ok) { note('mine-msg', failText(r), 'error'); return; }
    note('mine-msg', '');
    S.mine = Array.isArray(r.items) ? r.items : [];
    renderMine();
  }

  function renderMine() {
    const box = clear($('mine'));
    if (!S.loggedIn) { box.appendChild(el('p', {class: 'empty', text: tr('mine.signed_out')})); return; }
    if (S.mine === null) return;
    if (!S.mine.length) { box.appendChild(el('p', {class: 'empty', text: tr('mine.empty')})); return; }
    for (const m of S.mine) {
      const confirming = S.confirmDelete === m.id;
      box.appendChild(el('div', {class: 'item', data: {id: m.id, folder: m.folder || ''}},
        el('div', null,
          el('div', {class: 'item-title', text: m.title || m.folder || ''}),
          el('div', {class: 'item-sub'},
            el('span', {class: 'mono', text: m.folder || ''}),
            m.car_name ? el('span', {text: m.car_name}) : null,
            m.number !== null && m.number !== undefined && m.number !== '' ? el('span', {text: '#' + m.number}) : null,
            m.version !== null && m.version !== undefined ? el('span', {text: 'v' + m.version}) : null,
            m.size ? el('span', {text: m.size_h || humanSize(m.size)}) : null,
            m.updated_at ? el('span', {text: fmtTime(m.updated_at)}) : null)),
        el('div', {class: 'item-actions'},
          el('button', {class: 'btn btn-small btn-danger', type: 'button', data: {action: 'delete'},
            text: confirming ? tr('mine.confirm') : tr('mine.delete'), on: {click: () => deleteMine(m)}})),
        el('div', {class: 'item-extra'}, noteEl(S.mineNotes[m.id]))));
    }
  }

  async function deleteMine(m) {
    if (S.confirmDelete !== m.id) {
      S.confirmDelete = m.id;
      renderMine();
      return;
    }
    S.confirmDelete = null;
    const r = await call('delete_livery', m.id);
    if (!r.ok) { S.mineNotes[m.id] = {text: failText(r), kind: 'error'}; renderMine(); return; }
    await loadMine();
    note('mine-msg', tr('mine.deleted', {title: m.title || m.folder || ''}), 'ok');
    if (S.catalog !== null) loadCatalog();
  }

  // ---- settings -----------------------------------------------------------------------------

  function fillSettings() {
    const c = S.config || {};
    $('set-lang').value = S.lang;
    $('set-site_url').value = c.site_url ?? '';
    $('set-mode').value = c.mode ?? '';
    $('set-sync_on_start').checked = !!c.sync_on_start;
    $('set-auto_sync').checked = !!c.auto_sync;
    $('set-auto_sync_minutes').value = c.auto_sync_minutes ?? '';
    $('set-cleanup').checked = !!c.cleanup;
    $('set-cleanup_hours').value = c.cleanup_hours ?? '';
  }

  function whole(id, fallback) {
    const v = parseInt($(id).value, 10);
    return Number.isFinite(v) ? v : fallback;
  }

  async function saveSettings() {
    const c = S.config || {};
    const values = {
      site_url: $('set-site_url').value,
      mode: $('set-mode').value,
      sync_on_start: $('set-sync_on_start').checked,
      auto_sync: $('set-auto_sync').checked,
      auto_sync_minutes: whole('set-auto_sync_minutes', c.auto_sync_minutes),
      cleanup: $('set-cleanup').checked,
      cleanup_hours: whole('set-cleanup_hours', c.cleanup_hours),
    };
    const r = await call('save_settings', values);
    if (!r.ok) { note('settings-msg', failText(r), 'error'); return; }
    S.config = r.config || S.config;
    S.mode = r.mode || S.mode;
    note('settings-msg', tr('settings.saved'), 'ok');
    fillSettings();
    renderMode();
    renderSync();
  }

  let updateUrl = '';
  async function checkUpdate() {
    $('update-open').hidden = true;
    const r = await call('check_update');
    if (!r.ok) { note('update-msg', failText(r), 'error'); return; }
    if (r.update) {
      updateUrl = String(r.url || '');
      note('update-msg', tr('settings.update', {v: r.latest}), 'warn');
      $('update-open').hidden = !updateUrl;
      $('update-open').onclick = () => call('open_url', updateUrl);
    } else {
      note('update-msg', tr('settings.up_to_date', {v: r.current}), 'ok');
    }
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
