// The control page when the server cannot keep a change: the failure it answers is shown to
// the person as an error, not as a saved change.
'use strict';

const {describe, it, before, after} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const missing = h.haveBinaries();

describe('control page and a data folder that takes no writes', {skip: missing.length ? 'missing: ' + missing.join(', ') : false}, () => {
  let server;
  let browser;
  let control;
  let home;

  before(async () => {
    home = h.tempDir('unsaved');
    // a folder where ui.json and presets.json go: every write of them fails, even as root
    fs.mkdirSync(path.join(home, 'ui.json'));
    fs.mkdirSync(path.join(home, 'presets.json'));
    server = await h.startServer({home, accPort: await h.freePort()});
    browser = await h.launchBrowser();
    control = await browser.ctx.newPage();
    await control.setViewportSize({width: 1600, height: 1000});
    await control.goto(server.base + '/control');
    await h.waitFor('the control page to load the settings', async () =>
      control.$eval('input[data-ui="tower"]', (n) => n.checked));
  });

  after(async () => {
    if (control) await h.screenshot(control, 'control-not-saved.png').catch(() => {});
    if (browser) await browser.close();
    await h.stopServer(server);
    if (home) fs.rmSync(home, {recursive: true, force: true});
  });

  async function errorNotes() {
    return control.$$eval('#errors .err:not(.ok-note)', (ns) => ns.map((n) => ({
      text: n.querySelector('.err-text').textContent,
      role: n.getAttribute('role'),
    })));
  }

  it('a settings change the disk refused shows as an error that stays', async () => {
    // a click, not uncheck(): the page may put the box back until the next snapshot
    await control.click('input[data-ui="tower"]');
    const notes = await h.waitFor('an error note', async () => {
      const n = await errorNotes();
      return n.length ? n : null;
    });
    assert.equal(notes.length, 1, JSON.stringify(notes));
    assert.match(notes[0].text, /^не записался: .*ui\.json/);
    assert.equal(notes[0].role, 'alert');
    assert.equal(await control.$$eval('#errors .ok-note', (ns) => ns.length), 0, 'no confirmation');
    await h.sleep(4500);  // confirmations go by themselves; a failure stays
    assert.equal((await errorNotes()).length, 1);
    // the change lives on in the server's memory, and the page shows what the server holds
    assert.equal((await h.getJson(server.base + '/api/ui')).tower, false);
    assert.equal(await control.$eval('input[data-ui="tower"]', (n) => n.checked), false);
  });

  it('a preset the disk refused shows as an error', async () => {
    const before = (await errorNotes()).length;
    await control.fill('#preset-name', 'Финал');
    await control.click('#preset-save');
    const notes = await h.waitFor('a second error note', async () => {
      const n = await errorNotes();
      return n.length > before ? n : null;
    });
    assert.match(notes[notes.length - 1].text, /^не записался: .*presets\.json/);
  });
});
