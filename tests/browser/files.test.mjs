// Browser test of the settings-files and upload dialogs against the whole running program:
// an image uploaded through the upload dialog lands in the image folder, a new camera
// module file is made and selected, the settings are backed up and restored, a small
// package goes through the update check, and an RTCC script is uploaded, replaced and
// deleted; no console error and no failed request.
//
//   node tests/browser/files.test.mjs http://127.0.0.1:8080/ <file of the administrator password>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  base, wait, Ask, LaunchChromium, Login, OpenNavigation as Open, Until as UntilShared, Watch,
} from './chromium.mjs';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const passwordFile = process.argv[3] || process.env.QUORIX_PASSWORD_FILE || '';
const password = passwordFile ? fs.readFileSync(passwordFile, 'utf8').split(/\r?\n/)[0] : '';
const imageName = 'uploaded-' + Date.now() + '.png';
const moduleName = 'line' + Date.now();
const scriptName = 'timing' + Date.now();
let browser;
let page;
const problems = [];

// Waits with a shorter limit and tells what the dialog showed when it gives up.
async function Until(check, what) {
  try {
    await UntilShared(check, what, 30000);
  } catch (failure) {
    const errors = await page.locator('.quorix-dialog-error').allTextContents();
    assert.fail(failure.message + '; dialog errors: ' + JSON.stringify(errors) + ' ' + JSON.stringify(problems));
  }
}

function Dialog(inside) {
  return page.locator('.quorix-dialog').filter({ has: page.locator(inside) });
}

// Picks the entry of a selection field by its text.
async function Choose(field, text) {
  await page.locator(field).click({ force: true });
  await page.locator('.menuable__content__active .v-list-item').filter({ hasText: text }).first().click();
}

// A package of another product, built as a release is.
function BuildPackage() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-files-test-'));
  fs.mkdirSync(path.join(folder, 'tree', 'DEBIAN'), { recursive: true });
  fs.writeFileSync(path.join(folder, 'tree', 'DEBIAN', 'control'),
    'Package: other-tool\nVersion: 1.0\nArchitecture: all\nMaintainer: t <t@localhost>\nDescription: a tool\n');
  const deb = path.join(folder, 'other-tool.deb');
  execFileSync('dpkg-deb', ['--root-owner-group', '--build', path.join(folder, 'tree'), deb], { stdio: 'ignore' });
  const bytes = fs.readFileSync(deb);
  fs.rmSync(folder, { recursive: true, force: true });
  return bytes;
}

before(async () => {
  assert.ok(password, 'the administrator password file is given');
  browser = await LaunchChromium(wait);
  const context = await browser.newContext();
  page = Watch(await context.newPage(), problems);
  await page.goto(new URL('/', base).href);
  await page.waitForURL((url) => url.pathname === '/main');
  await page.locator('#main-ready').waitFor({ state: 'visible' });
  await Login(page, password);
});

after(async () => {
  if (browser) await browser.close();
});

test('an image sent through the upload dialog is stored in the image folder', async () => {
  await Open(page, 'upload');
  const bytes = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
  await page.locator('input#upload-file').setInputFiles({ name: imageName, mimeType: 'image/png', buffer: bytes });
  await page.locator('#upload-send').click();
  await page.locator('#upload-saved').waitFor({ state: 'visible' });
  const listed = await (await fetch(new URL('/json/images', base))).text();
  assert.ok(listed.includes(imageName), listed);
  assert.deepEqual(problems, []);
});

test('a package goes through the update check and the dialog shows its answer', async () => {
  await Choose('#upload-kind', 'Software update');
  await page.locator('input#upload-file').setInputFiles({
    name: 'other-tool.deb', mimeType: 'application/vnd.debian.binary-package', buffer: BuildPackage(),
  });
  await page.locator('#upload-send').click();
  await page.locator('#upload-update-result').waitFor({ state: 'visible' });
  const answer = (await page.locator('#upload-update-result').textContent()).trim();
  assert.ok(answer.startsWith('Not an update for this device'), answer);
  assert.equal(await page.locator('#upload-install').count(), 0, 'no installation is offered');
  await Dialog('#upload-send').locator('.quorix-dialog-close').click();
  await page.locator('#upload-send').waitFor({ state: 'hidden' });
  assert.deepEqual(problems, []);
});

test('a new camera module file is written from the running values and selected', async () => {
  await Open(page, 'setup-files');
  await page.locator('#setup-files-new').fill(moduleName);
  await page.locator('#setup-files-create').click();
  await Until(() => page.locator('#setup-files-message').isVisible(), 'the new file');
  assert.ok((await Ask('/GetModules')).camera.includes(moduleName));
  await Choose('#setup-files-file', moduleName);
  await page.locator('#setup-files-select').click();
  await Until(async () => (await Ask('/GetSettings', {})).data.camera.current === moduleName, 'the selection');
  await Until(async () => (await page.locator('#setup-files-current').textContent()).includes(moduleName),
    'the selection shown');
  assert.deepEqual(problems, []);
});

test('the settings are backed up and restored', async () => {
  await page.locator('#setup-files-backup').click();
  const question = page.locator('.dlg-question-yes');
  await Until(async () => (await question.isVisible()) ||
    (await page.locator('#setup-files-message').textContent()).includes('backed up'), 'the backup');
  if (await question.isVisible()) await question.click();
  await Until(async () => (await page.locator('#setup-files-message').textContent()).includes('backed up'),
    'the backup count');
  await page.locator('#setup-files-restore').click();
  await page.locator('.dlg-question-yes').click();
  await Until(async () => (await page.locator('#setup-files-message').textContent()).includes('restored'),
    'the restore');
  const restored = (await page.locator('#setup-files-message').textContent()).trim();
  assert.ok(!restored.startsWith('0 '), restored);
  assert.deepEqual(problems, []);
});

test('an RTCC script is uploaded, replaced after the question and deleted', async () => {
  await Dialog('#setup-files-backup').locator('.quorix-dialog-close').click();
  await page.locator('#setup-files-backup').waitFor({ state: 'hidden' });
  await Open(page, 'setup-rtcc');
  await page.locator('#rtcc-devices').filter({ hasText: 'Digital Input' }).waitFor({ state: 'visible' });
  const script = page.locator('#rtcc-scripts .v-list-item').filter({ hasText: scriptName });
  const send = async (text) => {
    await page.locator('input#rtcc-file').setInputFiles({
      name: scriptName + '.py', mimeType: 'text/x-python', buffer: Buffer.from(text),
    });
    await page.locator('#rtcc-upload').click();
  };

  await send('# first\n');
  await script.first().waitFor({ state: 'visible' });
  const stored = path.join((await Ask('/RtccGet', {})).path, scriptName + '.py');
  assert.equal(fs.readFileSync(stored, 'utf8'), '# first\n');
  await send('# second\n');
  await page.locator('#overwrite-yes:visible').click();
  await Until(() => fs.readFileSync(stored, 'utf8') === '# second\n', 'the replaced script');
  await script.first().waitFor({ state: 'visible' });

  await script.first().locator('.rtcc-delete').click();
  await script.first().waitFor({ state: 'detached' });
  assert.equal(fs.existsSync(stored), false);
  assert.equal(await Dialog('#rtcc-upload').locator('.quorix-dialog-error').isVisible(), false);
  assert.deepEqual(problems, []);
});
