// Browser test of the general settings dialog against the program on the virtual camera
// with PinCheck in step 1 and a second C++ procedure "PinCount" beside it. It runs twice on
// the same device folder, with the program started anew in between:
//
//   node tests/browser/setup-general.test.mjs http://127.0.0.1:8080/ apply <name> <password file>
//   node tests/browser/setup-general.test.mjs http://127.0.0.1:8080/ restarted <name> <password file>
//
// "apply" changes the system name to <name> and switches the overlay's time stamp on (the
// device starts with it off), then presses OK with save; "restarted" finds both in the
// dialog, chooses PinCount for step 1, starts grabbing and sees it judge images, and reads
// PinCheck's source text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { base, UseBrowser, OpenWatched, OpenNavigation, Ask, Until, Login } from './chromium.mjs';

const phase = process.argv[3] || 'apply';
const systemName = process.argv[4] || 'Line 7 inspection';
// The login and the service switch are applied for the administrator only.
const password = process.argv[5] ? fs.readFileSync(process.argv[5], 'utf8').split(/\r?\n/)[0] : '';
const held = UseBrowser();

async function OpenGeneral(page) {
  await page.goto(new URL('/main', base).href);
  await page.locator('#main-ready').waitFor({ state: 'visible' });
  if (password) await Login(page, password);
  await OpenNavigation(page, 'setup-general');
  await page.locator('#general-system-name').waitFor({ state: 'visible' });
}

async function Tab(page, name) {
  await page.locator('#general-tab-' + name).click();
}

// Whether the overlay's time stamp is switched on, as the overlay dialog shows it.
async function OverlayTime(page) {
  await Tab(page, 'overlay');
  await page.locator('#general-overlay-edit').click();
  await page.locator('#overlay-ok').waitFor({ state: 'visible' });
  const on = await page.locator('#overlay-time').isChecked();
  return on;
}

// OK applies the tree; the dialog closes unless the device reported a failure, whose texts
// end the test.
async function CloseGeneralWithOk(page) {
  await page.locator('#general-ok').click();
  const failures = page.locator('.general-failure');
  await Until(async () => !(await page.locator('#general-ok').isVisible()) || (await failures.count()) > 0,
    'the applied settings');
  assert.deepEqual(await failures.allTextContents(), []);
}

if (phase === 'apply') {
  test('the system name and an overlay value are applied and saved with OK', async () => {
    const { context, page, problems } = await OpenWatched(held.browser);
    await OpenGeneral(page);
    await page.locator('#general-system-name').fill(systemName);

    assert.equal(await OverlayTime(page), false);
    await page.locator('label[for="overlay-time"]').click();
    await Until(() => page.locator('#overlay-time').isChecked(), 'the time stamp switched on');
    await page.locator('#overlay-ok').click();
    await page.locator('#overlay-ok').waitFor({ state: 'hidden' });
    // The general dialog shows the change it will apply.
    await Tab(page, 'overlay');

    assert.equal(await page.locator('#general-save').isChecked(), true);
    await CloseGeneralWithOk(page);
    assert.equal((await Ask('/GetGeneralSettings', {})).data.systemName, systemName);
    assert.deepEqual(problems, []);
    await context.close();
  });
} else {
  test('after a restart the dialog shows the saved values', async () => {
    const { context, page, problems } = await OpenWatched(held.browser);
    await OpenGeneral(page);
    assert.equal(await page.locator('#general-system-name').inputValue(), systemName);
    assert.equal(await OverlayTime(page), true);
    await page.locator('#overlay-cancel').click();
    await page.locator('#overlay-ok').waitFor({ state: 'hidden' });
    await page.locator('#general-cancel').click();
    await page.locator('#general-ok').waitFor({ state: 'hidden' });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('another procedure chosen for step 1 judges the images', async () => {
    const { context, page, problems } = await OpenWatched(held.browser);
    await OpenGeneral(page);
    await Tab(page, 'processing');
    await page.locator('#general-step-0 .general-step-procedure').click();
    await page.locator('#procedure-list').waitFor({ state: 'visible' });
    // The C++ procedures, with the parameters of one shown before it is chosen.
    await page.locator('.procedure-mode-1').click();
    await page.locator('.procedure-item[data-name="PinCount"]').click();
    await page.locator('#procedure-info .procedure-parameters').first().waitFor({ state: 'visible' });
    assert.match(await page.locator('#procedure-info').textContent(), /DigitalInput0/);
    await page.locator('#procedure-ok').click();
    await page.locator('#procedure-ok').waitFor({ state: 'hidden' });
    assert.match(await page.locator('#general-step-0 .general-step-name').textContent(), /PinCount/);
    await CloseGeneralWithOk(page);

    // The main page names the step's new procedure, and it judges the images grabbed since.
    await page.reload();
    await page.locator('#main-ready').waitFor({ state: 'visible' });
    await page.waitForFunction(() => document.querySelector('.main-step-0').textContent.includes('PinCount'));
    const tree = await Ask('/GetGeneralSettings', {});
    assert.equal(tree.processing.procedure[0].name, 'PinCount');
    // Opening the main page stopped grabbing; the live card's start button starts it again.
    await OpenNavigation(page, 'live');
    await page.locator('#live-start').click();
    await page.waitForFunction(() => document.querySelector('#live-state').textContent.trim() === 'on');
    await Ask('/StatisticsClear', {});
    const Judged = async () => {
      const images = await Ask('/StatisticsGetImages', {});
      return images.good + images.bad;
    };
    await Until(async () => (await Judged()) > 0, 'images judged by PinCount');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("PinCheck's source text is shown", async () => {
    const { context, page, problems } = await OpenWatched(held.browser);
    await OpenGeneral(page);
    await Tab(page, 'processing');
    await page.locator('#general-step-0 .general-step-procedure').click();
    await page.locator('.procedure-mode-1').click();
    await page.locator('.procedure-item[data-name="PinCheck"]').click();
    await page.locator('#procedure-source').click();
    const source = page.locator('#procedure-source-text');
    await source.waitFor({ state: 'visible' });
    assert.match(await source.textContent(), /PinCheck: the sample processing plug-in/);
    assert.deepEqual(problems, []);
    await context.close();
  });
}
