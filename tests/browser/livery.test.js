// The livery program's interface (ui/) in a real browser, through the shim of
// korvelta-livery-sync --serve, against tools/fake-site: sign-in with a device code, a sync
// pass followed to its counts, installing and removing one livery, renaming an own livery, a
// refused upload and the language switch. The tests run in order on one service and one
// page, as a user would go through them. A second service shows what a host meets: a pass
// between two polls, an entry that cannot install, the ACC folder typed where no dialog
// opens, and a page opened with a wrong key.
'use strict';

const {describe, it, before, after} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const lh = require('./livery_harness');

const SITE_LIVERIES = ['KV_Alpha_Racing', 'KV_Bravo_77', 'KV_Charlie_GT', 'KV_Delta_Sprint'];
const TAKEN = 'KV_Taken_Skin';
const OWN = [
  {carFile: 'fox_bmw.json', skin: 'Fox BMW', model: 30, number: 17, team: 'Fox Team'},
  {carFile: 'fox_taken.json', skin: TAKEN, model: 31, number: 18},
];

const missing = lh.haveLiveryBinaries();

describe('livery interface over --serve', {skip: missing.length ? 'missing: ' + missing.join(', ') : false}, () => {
  let tmp;
  let site;
  let livery;
  let browser;
  let page;
  let acc;
  const requests = [];

  const text = (sel) => page.$eval(sel, (n) => n.textContent);
  const visible = (sel) => page.$eval(sel, (n) => !n.closest('[hidden]') && n.offsetParent !== null);
  const item = (list, folder) => '#' + list + ' .item[data-folder="' + folder + '"]';

  before(async () => {
    tmp = h.tempDir('livery');
    const siteDir = path.join(tmp, 'site');
    const args = ['--polls-before-ok', '2', '--interval', '1', '--slow-ms', '120', '--taken', TAKEN];
    for (const f of SITE_LIVERIES) args.push('--livery', lh.makeSiteLivery(siteDir, f, 300 * 1024).dir);
    site = await lh.startFakeSite(args);
    const home = path.join(tmp, 'home');
    acc = lh.makeAcc(home, OWN);
    livery = await lh.startLivery({home, site: site.base});
    browser = await h.launchBrowser();
    page = await browser.ctx.newPage();
    await page.setViewportSize({width: 1280, height: 800});
    page.on('request', (r) => requests.push(r.url()));
    await page.goto(livery.pageUrl);
    await h.waitFor('the page to call init and show the version', async () =>
      (await text('#ver')) === 'v1.1.0', 15000);
  });

  after(async () => {
    if (page) await h.screenshot(page, 'livery-last.png').catch(() => {});
    if (browser) await browser.close();
    if (livery) await livery.stop();
    if (site) await site.stop();
    if (tmp) fs.rmSync(tmp, {recursive: true, force: true});
  });

  it('shows what the window test probes: the heading, the version, the ACC root, no mock', async () => {
    assert.ok((await text('#tab-sync h1')).length > 0);
    assert.equal(await text('#ver'), 'v1.1.0');
    assert.equal(await text('#tab-sync .path-line .mono'), acc.root);
    assert.equal(await page.$$eval('script[src="mock.js"]', (n) => n.length), 0);
    // the automatic root, found, with the own car files counted
    assert.equal(await text('#acc-flag'), 'автоматически');
    assert.match(await text('#acc-counts'), /Машин: 2 /);
    // signed out: "my races" cannot be chosen and the header offers the sign-in
    assert.equal(await page.$eval('#mode-switch [data-mode="races"]', (b) => b.disabled), true);
    assert.equal(await text('#account'), 'Войти');
  });

  it('signs in with a device code shown plainly, then shows the user', async () => {
    await page.click('.tab[data-tab="mine"]');
    await page.click('#login-start');
    await h.waitFor('the code and its link', async () => await visible('#login-code'));
    // the fake site hands out KV-1000 for the first code and confirms it at its /link page
    assert.equal(await text('#login-code'), 'KV-1000');
    assert.equal(await text('#login-url'), site.base + '/link');
    assert.ok(await visible('#login-open'));
    // the program handed the link to the default browser
    await h.waitFor('the link opened', async () => livery.opened().length > 0, 5000);
    assert.deepEqual(livery.opened(), [site.base + '/link']);
    await h.screenshot(page, 'livery-login-pending.png');
    await h.waitFor('the sign-in to end', async () => await visible('#login-user'), 20000);
    assert.equal(await text('#login-user'), 'Ты вошёл как red fox');
    assert.equal(await text('#account'), 'red fox');
    assert.equal(await visible('#login-code'), false);
    const status = await livery.call('login_status');
    assert.equal(status.logged_in, true);
  });

  it('runs a sync with its progress bar moving to the counts of the pass', async () => {
    await page.click('.tab[data-tab="sync"]');
    // signed in, "my races" can be chosen now; it becomes the stored mode
    await page.click('#mode-switch [data-mode="races"]');
    await h.waitFor('mode races', async () =>
      page.$eval('#mode-switch [data-mode="races"]', (b) => b.getAttribute('aria-checked') === 'true'));
    await page.click('#sync-start');
    const seen = [];
    let shot = false;
    await h.waitFor('the pass to end', async () => {
      const s = await page.$eval('#sync-bar', (b) => ({
        now: Number(b.getAttribute('aria-valuenow')),
        max: Number(b.getAttribute('aria-valuemax')),
        stage: document.getElementById('sync-stage').textContent,
        cancel: !document.getElementById('sync-cancel').hidden,
      }));
      seen.push(s);
      if (!shot && s.cancel && s.max > 0) {
        shot = true;
        await h.screenshot(page, 'livery-sync-running.png');
      }
      return !s.cancel && s.max > 0 && s.now === s.max;
    }, 30000, 80);
    const running = seen.filter((s) => s.cancel && s.max === SITE_LIVERIES.length);
    assert.ok(running.length > 0, 'the bar was never seen while the pass ran: ' + JSON.stringify(seen));
    assert.ok(running.some((s) => s.now < s.max), 'no intermediate value: ' + JSON.stringify(seen));
    assert.ok(running.some((s) => /^(Проверяю|Скачиваю) \d из 4: KV_/.test(s.stage)),
      'no stage text naming the livery: ' + JSON.stringify(running));
    for (let i = 1; i < seen.length; i++) {
      if (seen[i].max === seen[i - 1].max) assert.ok(seen[i].now >= seen[i - 1].now, 'the bar went back');
    }
    // the counts shown are the pass's own
    const sync = await livery.call('get_sync');
    assert.equal(sync.mode, 'races');
    assert.equal(sync.counts.created, SITE_LIVERIES.length);
    assert.equal(await text('#sync-count'), '4 / 4');
    const chips = await page.$$eval('#sync-counts .chip', (ns) =>
      Object.fromEntries(ns.map((n) => [n.dataset.status, Number(n.querySelector('b').textContent)])));
    for (const k of Object.keys(sync.counts)) assert.equal(chips[k], sync.counts[k], k);
    const rows = await page.$$eval('#sync-results tr', (ns) => ns.map((n) => n.dataset.folder));
    assert.deepEqual(rows.sort(), sync.results.map((r) => r.folder).sort());
    for (const f of SITE_LIVERIES) assert.ok(fs.existsSync(path.join(acc.liveries, f, 'decals.png')), f);
    await h.screenshot(page, 'livery-sync-done.png');
  });

  it('removes one livery from the catalogue and installs it again', async () => {
    await page.click('.tab[data-tab="catalog"]');
    const bravo = item('catalog', 'KV_Bravo_77');
    await page.waitForSelector(bravo + ' [data-action="remove"]');
    assert.equal(await text(bravo + ' [data-role="state"]'), 'установлена');
    await page.click(bravo + ' [data-action="remove"]');
    await h.waitFor('the removal', async () => (await text(bravo + ' [data-role="state"]')) === 'не установлена');
    assert.equal(await text(bravo + ' .note'), 'Удалена: KV_Bravo_77');
    assert.equal(fs.existsSync(path.join(acc.liveries, 'KV_Bravo_77', 'decals.png')), false);

    await page.click(bravo + ' [data-action="install"]');
    await h.waitFor('the install', async () => (await text(bravo + ' [data-role="state"]')) === 'установлена', 20000);
    assert.equal(await text(bravo + ' .note'), 'Установлена: KV_Bravo_77');
    const art = fs.readFileSync(path.join(tmp, 'site', 'KV_Bravo_77', 'decals.png'));
    assert.ok(art.equals(fs.readFileSync(path.join(acc.liveries, 'KV_Bravo_77', 'decals.png'))));
    // the other liveries stayed as they were
    assert.equal(await text(item('catalog', 'KV_Alpha_Racing') + ' [data-role="state"]'), 'установлена');
    await h.screenshot(page, 'livery-catalog.png');
  });

  it('renames an own livery, showing the name check as the program gives it', async () => {
    await page.click('.tab[data-tab="mine"]');
    const fox = item('local', 'Fox BMW');
    await page.click(fox + ' [data-action="rename"]');
    const input = fox + ' input[name="new-name"]';
    // the proposed name follows the folder rule
    await h.waitFor('a proposed name', async () => /^KV_/.test(await page.$eval(input, (n) => n.value)));
    await page.fill(input, 'not a kv name');
    const refused = await livery.call('check_name', 'not a kv name');
    await h.waitFor('the name check', async () => visible(fox + ' [data-role="name-error"]'));
    assert.equal(await text(fox + ' [data-role="name-error"]'), refused.error);
    await page.fill(input, 'KV_Fox_Renamed');
    await page.click(fox + ' [data-action="rename-save"]');
    const renamed = item('local', 'KV_Fox_Renamed');
    await page.waitForSelector(renamed);
    assert.equal(await text(renamed + ' .note'), 'Папка переименована: KV_Fox_Renamed');
    const car = JSON.parse(fs.readFileSync(path.join(acc.cars, 'fox_bmw.json'), 'utf8'));
    assert.equal(car.customSkinName, 'KV_Fox_Renamed');
    assert.ok(fs.existsSync(path.join(acc.liveries, 'KV_Fox_Renamed', 'decals.png')));
    assert.equal(fs.existsSync(path.join(acc.liveries, 'Fox BMW')), false);
  });

  it('names the car folder it reads as the path it has on this machine', async () => {
    await page.click('.tab[data-tab="mine"]');
    await h.waitFor('the own liveries', async () => (await page.$$('#local .item')).length > 0);
    const lead = await text('[data-i18n="local.lead"]');
    assert.equal(lead, 'Твои ливреи из ' + acc.cars + '. На сайт загружаются только папки с именем KV_…');
  });

  it('shows the text of a refused upload as the program gives it', async () => {
    const taken = item('local', TAKEN);
    await page.click(taken + ' [data-action="upload"]');
    await page.fill(taken + ' input[name="title"]', 'Taken one');
    await page.click(taken + ' [data-action="upload-send"]');
    await page.waitForSelector(taken + ' [data-role="upload-error"]', {timeout: 20000});
    assert.equal(await text(taken + ' [data-role="upload-error"]'),
      'Папка «' + TAKEN + '» уже занята ливреей другого пилота — переименуй свою.');
    await h.screenshot(page, 'livery-mine.png');
  });

  it('uploads an own livery with a screenshot from the host, lists it and deletes it from the site', async () => {
    // over --serve the host's window answers the image dialog (window.kvLivery.pick)
    const shot = path.join(tmp, 'shot.png');
    fs.writeFileSync(shot, Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), Buffer.alloc(2048)]));
    await page.evaluate((p) => { window.kvLivery = {pick: (kind) => (kind === 'image' ? p : null)}; }, shot);
    const fox = item('local', 'KV_Fox_Renamed');
    await page.click(fox + ' [data-action="upload"]');
    await page.click(fox + ' [data-action="preview"]');
    await h.waitFor('the chosen screenshot', async () => /shot\.png · 2 KB/.test(await text(fox + ' .inline-form')));
    await page.fill(fox + ' input[name="title"]', 'Fox, renamed');
    await page.click(fox + ' [data-action="upload-send"]');
    await h.waitFor('the upload', async () => (await page.$(fox + ' .note-ok')) !== null, 20000);
    assert.equal(await text(fox + ' .note-ok'), 'Загружена на сайт: KV_Fox_Renamed');
    const mine = item('mine', 'KV_Fox_Renamed');
    await page.waitForSelector(mine);
    assert.equal(await text(mine + ' .item-title'), 'Fox, renamed');
    // deleting takes a second press
    await page.click(mine + ' [data-action="delete"]');
    assert.equal(await text(mine + ' [data-action="delete"]'), 'Точно удалить с сайта? Нажми ещё раз');
    assert.equal((await livery.call('get_mine')).items.length, 1);
    await page.click(mine + ' [data-action="delete"]');
    await h.waitFor('the deletion', async () => (await page.$(mine)) === null);
    assert.equal(await text('#mine-msg'), 'Удалена с сайта: Fox, renamed');
    assert.deepEqual((await livery.call('get_mine')).items, []);
  });

  it('switches the language: the page, the program messages and the stored setting', async () => {
    await page.click('#lang-toggle');
    await h.waitFor('English texts', async () => (await text('.tab[data-tab="sync"]')) === 'Sync');
    assert.equal(await page.$eval('html', (n) => n.lang), 'en');
    assert.equal(await text('#tab-mine h1'), 'My liveries');
    assert.equal((await livery.call('init')).config.lang, 'en');
    // the program's own messages follow: the same refused upload, now in English
    const taken = item('local', TAKEN);
    await page.click(taken + ' [data-action="upload-send"]');
    await h.waitFor('the English refusal', async () => (await text(taken + ' [data-role="upload-error"]')) ===
      'Folder “' + TAKEN + '” is already used by another driver — rename yours.', 20000);
    // a reload keeps the language, from the settings
    await page.reload();
    await h.waitFor('the page after the reload', async () => (await text('#ver')) === 'v1.1.0');
    assert.equal(await text('#tab-sync h1'), 'Livery sync');
    assert.equal(await text('#sync-count'), '4 / 4');
    await page.click('#lang-toggle');
    await h.waitFor('Russian texts', async () => (await text('.tab[data-tab="sync"]')) === 'Синхронизация');
  });

  it('shows a refused setting with the reply text and keeps the old value', async () => {
    await page.click('.tab[data-tab="settings"]');
    await page.fill('#set-site_url', 'ftp://example');
    await page.click('#settings-save');
    const refused = await livery.call('save_settings', {site_url: 'ftp://example'});
    await h.waitFor('the refusal', async () => visible('#settings-msg'));
    assert.equal(await text('#settings-msg'), refused.error);
    assert.equal((await livery.call('init')).config.site_url, site.base);
  });

  it('signs out, and a sign-in code cancelled leaves neither code nor link on the page', async () => {
    await page.click('.tab[data-tab="mine"]');
    await page.click('#logout');
    await h.waitFor('the sign-out', async () => (await text('#account')) === 'Войти');
    assert.equal((await livery.call('init')).logged_in, false);
    // "my races" needs the sign-in again; the upload is offered no more
    assert.equal(await page.$eval('#mode-switch [data-mode="races"]', (b) => b.disabled), true);
    assert.equal(await page.$eval(item('local', TAKEN) + ' [data-action="upload"]', (b) => b.disabled), true);
    await page.click('#login-start');
    await h.waitFor('a second code', async () => (await text('#login-code')) === 'KV-1001');
    await page.click('#login-cancel');
    await h.waitFor('the cancel', async () => visible('#login-msg'));
    assert.equal(await text('#login-msg'), 'Вход отменён.');
    assert.equal(await visible('#login-code'), false);
    assert.equal(await visible('#login-url'), false);
    assert.equal((await livery.call('login_status')).state, 'cancelled');
  });

  it('keeps to the program: no request leaves the service, no script error', async () => {
    const foreign = requests.filter((u) => !u.startsWith(livery.base + '/') && !u.startsWith('data:'));
    assert.deepEqual(foreign, []);
    assert.deepEqual(browser.ctx.pageErrors, []);
  });

  it('stays readable in a small window', async () => {
    await page.setViewportSize({width: 820, height: 560});
    for (const tab of ['sync', 'catalog', 'mine', 'settings']) {
      await page.click('.tab[data-tab="' + tab + '"]');
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, tab + ' scrolls sideways by ' + overflow + ' px');
      await h.screenshot(page, 'livery-small-' + tab + '.png');
    }
    await page.setViewportSize({width: 1280, height: 800});
    for (const tab of ['sync', 'settings']) {
      await page.click('.tab[data-tab="' + tab + '"]');
      await h.screenshot(page, 'livery-' + tab + '.png');
    }
  });
});

// What the audit found in the page: a pass that begins and ends between two polls, a catalogue
// entry that can never install, the ACC folder where no dialog opens, a wrong access key.
describe('livery interface beside its host', {skip: missing.length ? 'missing: ' + missing.join(', ') : false}, () => {
  let tmp;
  let site;
  let livery;
  let browser;
  let page;
  const polls = [];

  const text = (sel) => page.$eval(sel, (n) => n.textContent);
  const visible = (sel) => page.$eval(sel, (n) => !n.closest('[hidden]') && n.offsetParent !== null);

  before(async () => {
    tmp = h.tempDir('livery-host');
    const siteDir = path.join(tmp, 'site');
    const args = [];
    for (const f of ['KV_One', 'KV_Two', 'NoPrefix_Livery']) {
      args.push('--livery', lh.makeSiteLivery(siteDir, f, 2048).dir);
    }
    site = await lh.startFakeSite(args);
    const home = path.join(tmp, 'home');
    lh.makeAcc(home, []);
    livery = await lh.startLivery({home, site: site.base});
    browser = await h.launchBrowser();
    page = await browser.ctx.newPage();
    await page.setViewportSize({width: 1280, height: 800});
    page.on('request', (r) => { if (r.url().endsWith('/api/get_sync')) polls.push(Date.now()); });
    await page.goto(livery.pageUrl);
    await h.waitFor('the page to call init', async () => (await text('#ver')) === 'v1.1.0', 15000);
  });

  after(async () => {
    if (browser) await browser.close();
    if (livery) await livery.stop();
    if (site) await site.stop();
    if (tmp) fs.rmSync(tmp, {recursive: true, force: true});
  });

  it('draws the ACC counts of a pass that began and ended between two of its polls', async () => {
    assert.match(await text('#acc-counts'), /ливрей: 0 /);
    // right after an idle poll the page waits seconds for the next: the pass fits in between
    const seen = polls.length;
    await h.waitFor('an idle poll', async () => polls.length > seen, 10000);
    assert.equal((await livery.call('start_sync', 'all')).ok, true);
    await h.waitFor('the pass to end', async () => {
      const s = await livery.call('get_sync');
      return s.seq === 1 && !s.running;
    }, 5000);
    const acc = await livery.call('acc_status');
    assert.equal(acc.installed, 2);
    await h.waitFor('the counts of the pass', async () =>
      (await text('#acc-counts')).includes('ливрей: ' + acc.installed + ' '), 10000);
    assert.match(await text('#acc-counts'), new RegExp('под управлением: ' + acc.managed + '$'));
  });

  it('offers no install for a folder outside the rule, and says why as the sync does', async () => {
    await page.click('.tab[data-tab="catalog"]');
    const bad = '#catalog .item[data-folder="NoPrefix_Livery"]';
    await page.waitForSelector(bad);
    assert.equal(await page.$(bad + ' [data-action="install"]'), null);
    const row = (await livery.call('get_sync')).results.find((r) => r.folder === 'NoPrefix_Livery');
    assert.equal(await text(bad + ' [data-role="blocked"]'), row.reason);
    assert.equal(row.reason, 'Имя папки не KV_… — пропущено');
    await h.screenshot(page, 'livery-catalog-blocked.png');
  });

  it('takes a typed ACC folder where no folder dialog can open, in both languages', async () => {
    await page.click('.tab[data-tab="sync"]');
    // no host object offers a dialog: the path field stands in for "Choose…"
    assert.equal(await visible('#acc-path-input'), true);
    assert.equal(await visible('#acc-pick'), false);
    const chosen = path.join(tmp, 'Games', 'ACC');
    fs.mkdirSync(chosen, {recursive: true});
    await page.fill('#acc-path-input', 'Games/ACC');
    await page.click('#acc-path-apply');
    await h.waitFor('the refusal of a relative path', async () => visible('#acc-msg'));
    assert.match(await text('#acc-msg'), /^Папка ACC не найдена: Games\/ACC/);
    await page.fill('#acc-path-input', chosen);
    await page.click('#acc-path-apply');
    await h.waitFor('the new root', async () => (await text('#acc-root')) === chosen);
    assert.equal((await livery.call('init')).config.acc_dir, chosen);
    await h.screenshot(page, 'livery-acc-typed.png');
    // the settings tab, which the program's "set it in Settings" points to, has the field too
    await page.click('.tab[data-tab="settings"]');
    assert.equal(await visible('#set-acc-input'), true);
    assert.equal(await text('#set-acc-root'), chosen);
    assert.equal(await text('#set-acc-card h2'), 'Папка ACC');
    await page.fill('#set-acc-input', acc2());
    await page.click('#set-acc-apply');
    await h.waitFor('the folder taken', async () => (await text('#set-acc-msg')) === 'Папка ACC: ' + acc2());
    assert.equal((await livery.call('init')).config.acc_dir, acc2());
    await page.click('#lang-toggle');
    await h.waitFor('English texts', async () => (await text('#set-acc-card h2')) === 'ACC folder');
    assert.equal(await text('#set-acc-apply'), 'Apply');
    assert.equal(await text('#set-acc-path .label'), 'Path of the ACC folder');
    await h.screenshot(page, 'livery-settings-acc-en.png');
    await page.click('#lang-toggle');
    await h.waitFor('Russian texts', async () => (await text('#set-acc-card h2')) === 'Папка ACC');
    await h.screenshot(page, 'livery-settings-acc.png');

    function acc2() { return path.join(tmp, 'home', 'Documents', 'Assetto Corsa Competizione'); }
  });

  it('says plainly, in both languages, that a page with a wrong key must come from the host', async () => {
    const stray = await browser.ctx.newPage();
    await stray.setViewportSize({width: 1280, height: 800});
    await stray.goto(livery.base + '/#k=' + 'f'.repeat(32));
    await h.waitFor('the notice', async () =>
      stray.$eval('#bridge-missing', (n) => !n.hidden && n.textContent.length > 0));
    const lines = await stray.$$eval('#bridge-missing p', (ns) => ns.map((n) => n.textContent));
    assert.deepEqual(lines, [
      'Эту страницу нужно открывать из программы, в которую встроен KORVELTA Livery Sync: ' +
        'открытая напрямую или со старым ключом доступа, она не может ничего сделать.',
      'This page must be opened from the host application that embeds KORVELTA Livery Sync: ' +
        'opened directly or with an old access key, it cannot do anything.',
    ]);
    assert.equal(await stray.$eval('main', (n) => n.hidden), true);
    await h.screenshot(stray, 'livery-wrong-key.png');
    await stray.close();
  });
});

describe('livery interface texts', () => {
  it('has every text the page names in both languages, with the same placeholders', () => {
    const vm = require('node:vm');
    const ui = path.join(h.ROOT, 'ui');
    const sandbox = {window: {}};
    vm.runInNewContext(fs.readFileSync(path.join(ui, 'i18n.js'), 'utf8'), sandbox);
    const {ru, en} = sandbox.window.KV_TEXTS;
    const used = new Set();
    const html = fs.readFileSync(path.join(ui, 'index.html'), 'utf8');
    for (const m of html.matchAll(/data-i18n(?:-placeholder)?="([^"]+)"/g)) used.add(m[1]);
    const js = fs.readFileSync(path.join(ui, 'app.js'), 'utf8');
    // the keys written whole: tr('a.b') and the stage keys chosen before the call
    for (const m of js.matchAll(/'([a-z]+(?:\.[a-z_]+)+)'/g)) used.add(m[1]);
    // the keys made from a status or a state
    for (const k of ['created', 'updated', 'unchanged', 'skipped', 'error', 'removed']) {
      used.add('count.' + k);
      used.add('status.' + k);
    }
    for (const k of ['own', 'installed', 'outdated', 'none']) used.add('state.' + k);
    const placeholders = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join(',');
    for (const key of used) {
      assert.ok(key in ru, 'missing in ru: ' + key);
      assert.ok(key in en, 'missing in en: ' + key);
    }
    assert.deepEqual(Object.keys(ru).sort(), Object.keys(en).sort());
    for (const key of Object.keys(ru)) assert.equal(placeholders(en[key]), placeholders(ru[key]), key);
  });
});
