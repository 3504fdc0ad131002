// Browser test of the statistics, result-file and information dialogs: Chromium, driven by
// playwright-core, against the running program on the virtual camera with PinCheck.
//
//   node tests/browser/statistics.test.mjs http://127.0.0.1:8080/
//
// The dialogs are opened without the main page's menu: the test loads the production page
// (a page of the shell, where every component of the resource table is registered) and
// mounts the dialog by its registered tag in a Vue instance of its own. The test program
// test_browser starts the program in a sandbox and runs this file against it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { base, Ask, Choose, ClickWithAnOldReplyHeldBack, UseBrowser, OpenWatched as OpenPage } from './chromium.mjs';

const held = UseBrowser();

function OpenWatched() {
  return OpenPage(held.browser, { contextOptions: { acceptDownloads: true } });
}

// The shell's production page with the dialog of this tag mounted and open.
async function OpenDialog(page, tag, id) {
  await page.goto(new URL('/production', base).href);
  await page.locator('#card-production').waitFor({ state: 'visible' });
  await page.evaluate((name) => {
    const host = document.createElement('div');
    document.body.appendChild(host);
    new Vue({
      el: host,
      vuetify: QuorixShell.CreateVuetify(),
      i18n: QuorixLocale.CreateI18n(),
      data: { open: true },
      template: '<v-app><' + name + ' v-model="open"></' + name + '></v-app>',
    });
  }, tag);
  await page.locator('#' + id).waitFor({ state: 'visible' });
}

async function Number(page, selector) {
  return parseInt(await page.locator(selector).textContent(), 10);
}

test('the statistics dialog fills while images are processed, its plot moves and clear resets it', async () => {
  const { context, page, problems } = await OpenWatched();
  await OpenDialog(page, 'dlg-statistics', 'statistics-dialog');
  await page.waitForFunction(() => parseInt(document.querySelector('#statistics-good').textContent, 10) > 2);
  const plot = page.locator('#statistics-plot polyline');
  const before = await plot.getAttribute('points');
  await page.waitForFunction(
    (points) => document.querySelector('#statistics-plot polyline').getAttribute('points') !== points, before);
  assert.ok((await Number(page, '#statistics-grabbed')) >= (await Number(page, '#statistics-good')));
  assert.match(await page.locator('#statistics-ratio-text').textContent(), /%/);
  // The outputs table shows PinCheck's results.
  await page.locator('#statistics-outputs tbody tr td').first().waitFor({ state: 'visible' });
  assert.doesNotMatch(await page.locator('#statistics-outputs').textContent(), /No valid data/);

  // Cleared while the camera stands still: the counters are 0, whatever the frame rate was.
  await Ask('/LiveStop');
  await page.locator('#statistics-clear').click();
  await page.waitForFunction(() => document.querySelector('#statistics-grabbed').textContent.trim() === '0');
  // Grabbing again, the counting goes on from there.
  await Ask('/LiveStart');
  await page.waitForFunction(() => parseInt(document.querySelector('#statistics-good').textContent, 10) > 0);
  assert.ok((await Number(page, '#statistics-grabbed')) >= (await Number(page, '#statistics-good')));
  assert.deepEqual(problems, []);
  await context.close();
});

test('a refresh of the statistics answered after the clear\'s own does not bring back the counts of before', async () => {
  const { context, page, problems } = await OpenWatched();
  await OpenDialog(page, 'dlg-statistics', 'statistics-dialog');
  await page.waitForFunction(() => parseInt(document.querySelector('#statistics-grabbed').textContent, 10) > 0);
  await Ask('/LiveStop');
  try {
    await ClearWithAnOldReplyHeldBack(page);
  } finally {
    await Ask('/LiveStart');
  }
  assert.deepEqual(problems, []);
  await context.close();
});

// Clears the statistics while a refresh from before is held back: it is answered by the
// device before the clear and reaches the page after the clear's own; the counts shown
// after the clear are 0 throughout.
async function ClearWithAnOldReplyHeldBack(page) {
  const { old, shown } = await ClickWithAnOldReplyHeldBack(page,
    { route: '/StatisticsGet', button: '#statistics-clear', selector: '#statistics-grabbed', expected: '0' });
  assert.ok(old.images.grabbed > 0);
  assert.deepEqual(shown.filter((text) => text !== '0'), [], 'after the clear the dialog showed ' + JSON.stringify(shown));
}

test('a result file is saved, listed, loaded and deleted', async () => {
  const { context, page, problems } = await OpenWatched();
  await OpenDialog(page, 'dlg-save-results', 'results-dialog');
  await page.locator('#results-name').fill('browser-run');
  await Choose(page, 'results-type', '.csv');
  await page.locator('#results-save').click();
  await page.locator('#results-saved').waitFor({ state: 'visible' });
  const row = page.locator('.quorix-result-file').filter({ hasText: 'browser-run.csv' });
  await row.waitFor({ state: 'visible' });

  // Saving the listed name again asks first; yes replaces it.
  await page.locator('#results-save').click();
  const question = page.locator('.quorix-overwrite-text');
  await question.waitFor({ state: 'visible' });
  assert.match(await question.textContent(), /browser-run\.csv/);
  await page.locator('#overwrite-yes').click();
  await question.waitFor({ state: 'hidden' });
  await page.locator('#results-saved').waitFor({ state: 'visible' });

  await row.locator('.quorix-result-load').click();
  await page.locator('#results-content th').first().waitFor({ state: 'visible' });
  assert.equal(await page.locator('#results-content th').first().textContent(), 'ID');
  assert.ok((await page.locator('#results-content tr').count()) > 1);

  const download = await row.locator('a').getAttribute('href');
  const answer = await page.request.get(new URL(download, base).href);
  assert.equal(answer.status(), 200);
  assert.match(await answer.text(), /^ID;Time/);

  await row.locator('.quorix-result-delete').click();
  await row.waitFor({ state: 'detached' });
  await page.locator('#results-none').waitFor({ state: 'visible' });
  assert.deepEqual(problems, []);
  await context.close();
});

test('the information dialog shows the facts, a licence text and the changelog', async () => {
  const { context, page, problems } = await OpenWatched();
  await OpenDialog(page, 'dlg-info', 'info-dialog');
  await page.locator('#info-facts .info-fact-memory td').waitFor({ state: 'visible' });
  assert.match(await page.locator('#info-facts .info-fact-memory td').textContent(), /B \/ .*B \(/);
  assert.match(await page.locator('#info-facts .info-fact-speed td').textContent(), /Mbit\/s/);

  await page.locator('#info-tab-versions').click();
  await page.locator('#info-versions').waitFor({ state: 'visible' });
  assert.match(await page.locator('#info-versions').textContent(), /(Clang|GCC) \d+\.\d+\.\d+/);

  await page.locator('#info-tab-licenses').click();
  await page.locator('#info-license-component').fill('vue');
  await page.locator('.v-menu__content.menuable__content__active .v-list-item').filter({ hasText: /^\s*vue\s*$/ }).click();
  await page.waitForFunction(() => /MIT License/.test(document.querySelector('#info-license-text').textContent));

  await page.locator('#info-tab-changes').click();
  await page.locator('#info-changelog details summary').first().waitFor({ state: 'visible' });
  assert.match(await page.locator('#info-changelog').textContent(), /Version \d/);
  assert.deepEqual(problems, []);
  await context.close();
});
