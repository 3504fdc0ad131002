// Browser test of the main page against the whole running program: the start page with
// the device's values and state, the administrator login, logout and password change, the
// log dialog with its saved copies, the theme, the guard against a second window, the
// notice of a closed window and the production page.
//
//   node tests/browser/main.test.mjs http://127.0.0.1:8080/ <file of the administrator password>
//
// The password file is the device's "initial-password" (its first line is the password).
// Chromium is Debian's (/usr/bin/chromium, or CHROMIUM). The test changes the
// administrator password and leaves the program's web interface closed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { base, wait, LaunchChromium, Watch as WatchPage, Ask, Until, OpenNavigation, Login, HoldNextReply } from './chromium.mjs';
import fs from 'node:fs';

const passwordFile = process.argv[3] || process.env.QUORIX_PASSWORD_FILE || '';
const initialPassword = passwordFile ? fs.readFileSync(passwordFile, 'utf8').split(/\r?\n/)[0] : '';
const changedPassword = 'changed-' + Date.now();
let browser;
let context;
let page;
const problems = [];

// Records console errors, script errors, failed requests and error answers of a page.
function Watch(watched) {
  // The notice of a closing window may be cut off with the window; the device has it.
  return WatchPage(watched, problems, (request) => new URL(request.url()).pathname === '/Unload');
}

// The dialog frame that holds the element.
function Dialog(inside) {
  return page.locator('.quorix-dialog').filter({ has: page.locator(inside) });
}

before(async () => {
  assert.ok(initialPassword, 'the administrator password file is given');
  browser = await LaunchChromium(wait);
  context = await browser.newContext();
  page = Watch(await context.newPage());
});

after(async () => {
  if (browser) await browser.close();
});

test('"/" opens the main page with the device values and what the device is doing', async () => {
  await page.goto(new URL('/', base).href);
  await page.waitForURL((url) => url.pathname === '/main');
  await page.locator('#main-ready').waitFor({ state: 'visible' });
  const system = (await page.locator('#main-system').textContent()).trim();
  const initial = await Ask('/GetInitial');
  assert.equal(system, initial.systemName);
  assert.equal((await page.locator('.main-step-0').textContent()).trim().startsWith(initial.procedureName), true);
  // The page took the device over and says so, with the way back.
  await page.locator('#device-state').waitFor({ state: 'visible' });
  await page.locator('#state-close').waitFor({ state: 'visible' });
  assert.equal((await Ask('/GetValue', { Key: 'Quorix' })).Key, 1);
  assert.deepEqual(problems, []);
});

test('login with the initial password shows the administrator state; the password changes', async () => {
  await Login(page, initialPassword);
  assert.equal(await page.evaluate(() => QuorixShell.Post('/GetAdmin', {}).then((reply) => reply.isAdmin)), true);

  await page.locator('#admin-button').click();
  await page.locator('#admin-tab-password').click();
  await page.locator('#password-old').fill(initialPassword);
  await page.locator('#password-new').fill(changedPassword);
  await page.locator('#password-repeat').fill(changedPassword + 'x');
  assert.equal(await page.locator('#password-change').isDisabled(), true, 'differing new passwords are not sent');
  await page.locator('#password-repeat').fill(changedPassword);
  await page.locator('#password-change').click();
  await page.locator('#password-changed').waitFor({ state: 'visible' });
  await Dialog('#password-old').locator('.quorix-dialog-close').click();
  await page.locator('#password-old').waitFor({ state: 'hidden' });
  // The device holds the new password, not the old one.
  assert.equal((await Ask('/SetAdmin', { password: changedPassword, noAdmin: true })).valid, true);
  assert.deepEqual(problems, []);
});

test('logout by a wrong password clears the administrator state; the new password logs in', async () => {
  await page.locator('#admin-button').click();
  await page.locator('#admin-logout').click();
  await page.locator('#admin-state').waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => QuorixShell.Post('/GetAdmin', {}).then((reply) => reply.isAdmin)), false);

  await page.locator('#admin-button').click();
  await page.locator('#admin-password').fill('wrong-' + changedPassword);
  await page.locator('#admin-login').click();
  await Dialog('#admin-password').locator('.quorix-dialog-error').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#admin-state').isVisible(), false);
  await Dialog('#admin-password').locator('.quorix-dialog-close').click();
  await page.locator('#admin-password').waitFor({ state: 'hidden' });

  await Login(page, changedPassword);
  assert.deepEqual(problems, []);
});

// The rows of the log dialog's table with the information mark (messages and the banner).
function MarkedRows() {
  return page.evaluate(() => document.querySelector('#log-rows').textContent.split('\u{1F6C8}').length - 1);
}

test('the log dialog lists entries, saves a copy, shows it and deletes it', async () => {
  await OpenNavigation(page, 'log');
  await page.locator('#log-rows tr').first().waitFor({ state: 'visible' });
  assert.ok((await page.locator('#log-rows tr').count()) > 0);

  // Messages off, on and off again at once: the reply to "on", held back until the last
  // one has been shown, does not bring the messages back.
  const banner = (await Ask('/LogGetAsTable', { showError: true, showWarning: true, showInfo: false }))
    .logText.split('&#128712;').length - 1;
  const infos = page.locator('label[for="log-show-infos"]');
  await infos.click();
  await Until(async () => (await MarkedRows()) === banner, 'the table without messages');
  const hold = await HoldNextReply(page, '/LogGetAsTable');
  await infos.click();
  assert.ok((await hold.answered).logText.split('&#128712;').length - 1 > banner);
  const finished = () => page.waitForEvent('requestfinished',
    { predicate: (request) => new URL(request.url()).pathname === '/LogGetAsTable' });
  const last = finished();
  await infos.click();
  await last;
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
  const held = finished();
  hold.Release();
  await held;
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
  assert.equal(await MarkedRows(), banner);
  await infos.click();
  await Until(async () => (await MarkedRows()) > banner, 'the table with messages');
  await page.locator('#log-tab-copies').click();
  await page.locator('#log-save').click();
  const saved = page.locator('#log-copies tbody tr').filter({ hasText: 'log_' });
  await saved.first().waitFor({ state: 'visible' });
  const name = (await saved.first().locator('td').first().textContent()).trim();
  assert.match(name, /^log_.*\.html$/);

  await saved.first().locator('.log-copy-load').click();
  const view = Dialog('.dlg-view-text');
  await view.locator('.dlg-view-text tr').first().waitFor({ state: 'visible' });
  assert.equal((await view.locator('.quorix-dialog-title').textContent()).trim(), name);
  await view.locator('.quorix-dialog-close').click();
  await page.locator('.dlg-view-text').waitFor({ state: 'hidden' });

  await page.locator('#log-copies tbody tr').filter({ hasText: name }).locator('.log-copy-delete').click();
  await page.locator('.dlg-question-yes').click();
  await page.locator('#log-copies tbody tr').filter({ hasText: name }).waitFor({ state: 'detached' });
  assert.equal((await Ask('/LogGetFileList', { isLog: true })).files.some((file) => file.name === name), false);
  await Dialog('#log-rows').locator('.quorix-dialog-close').click();
  await page.locator('#log-rows').waitFor({ state: 'hidden' });
  assert.deepEqual(problems, []);
});

test('the theme switch survives a reload', async () => {
  const dark = () => page.evaluate(() => document.querySelector('.v-application').classList.contains('theme--dark'));
  const before = await dark();
  await page.locator('#theme-button').click();
  await Until(async () => (await Ask('/GetInitial')).isDark === !before, 'the stored theme');
  await page.reload();
  await page.locator('#main-ready').waitFor({ state: 'visible' });
  await Until(async () => (await dark()) === !before, 'the theme after the reload');
  // The reload was no closed window: this window still holds the device.
  await page.locator('#device-state').waitFor({ state: 'visible' });
  assert.deepEqual(problems, []);
});

test('a second window is told that another is open', async () => {
  const second = Watch(await context.newPage());
  await second.goto(new URL('/main', base).href);
  await second.locator('#other-window').waitFor({ state: 'visible' });
  assert.equal(await second.locator('#device-state').count(), 0);
  await second.close();
  assert.equal((await Ask('/GetValue', { Key: 'Quorix' })).Key, 1, 'the second window leaves the guard set');
  assert.deepEqual(problems, []);
});

test('closing the window logs "Browser window closed." and grabbing resumes', async () => {
  const closedBefore = (await Ask('/LogGet')).logText.split('Browser window closed.').length;
  await page.close();
  await Until(async () => (await Ask('/LogGet')).logText.split('Browser window closed.').length > closedBefore,
    'the closed window in the log');
  await Until(async () => (await Ask('/ProductionInput')).isGrabbing === true, 'grabbing');
  assert.equal((await Ask('/GetValue', { Key: 'Quorix' })).Key, 0);
  assert.deepEqual(problems, []);
});

test('the production page shows its card', async () => {
  const production = Watch(await context.newPage());
  await production.goto(new URL('/production', base).href);
  await production.locator('#card-production').waitFor({ state: 'visible' });
  await production.locator('#production-step-0').waitFor({ state: 'visible' });
  await production.locator('#production-grabbing').waitFor({ state: 'visible' });
  await production.waitForLoadState('networkidle', { timeout: wait });
  await production.close();
  assert.deepEqual(problems, []);
});
