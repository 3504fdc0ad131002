// Browser test of the web interface: Chromium, driven by playwright-core, opens the
// device's pages and watches the console and the network.
//
//   node tests/browser/shell.test.mjs http://127.0.0.1:8080/
//
// The address is the first argument (or QUORIX_URL); the test program test_browser starts
// a server of the web interface on a free port and runs this file against it. Chromium is
// Debian's (/usr/bin/chromium, or CHROMIUM).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { base, wait, UseBrowser, OpenWatched as OpenPage } from './chromium.mjs';

const held = UseBrowser();

function OpenWatched() {
  return OpenPage(held.browser);
}

// Waits until the page has no request left open for a moment.
async function Settle(page) {
  await page.waitForLoadState('networkidle', { timeout: wait });
}

test('the start page lands on the main page with no console error and no failed request', async () => {
  const { context, page, problems } = await OpenWatched();
  await page.goto(new URL('/', base).href);
  await page.waitForURL((url) => url.pathname === '/main');
  await page.locator('#card-main').waitFor({ state: 'visible' });
  await page.locator('#main-ready').waitFor({ state: 'visible' });
  await page.locator('#navigation-main').waitFor({ state: 'attached' });
  await page.locator('footer').waitFor({ state: 'visible' });
  await Settle(page);
  // The icon font is embedded: the ligature of an icon renders as a glyph, not as text.
  const iconsReady = await page.evaluate(async () => {
    await document.fonts.ready;
    return document.fonts.check('24px "Material Icons"');
  });
  assert.equal(iconsReady, true, 'Material Icons font not loaded');
  assert.deepEqual(problems, []);
  await context.close();
});

test('an unknown page shows the not-found card', async () => {
  const { context, page, problems } = await OpenWatched();
  await page.goto(new URL('/nonexistent', base).href);
  await page.locator('#card-not-found').waitFor({ state: 'visible' });
  await Settle(page);
  assert.equal(await page.locator('#card-main').count(), 0);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the production page opens with no console error and no failed request', async () => {
  const { context, page, problems } = await OpenWatched();
  await page.goto(new URL('/production', base).href);
  await page.locator('#card-production').waitFor({ state: 'visible' });
  await Settle(page);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the navigation opens the changes', async () => {
  const { context, page, problems } = await OpenWatched();
  await page.goto(new URL('/main', base).href);
  await page.locator('#main-ready').waitFor({ state: 'visible' });
  await page.locator('#nav-changelog').click();
  await page.locator('#changelog-text .quorix-changelog').waitFor({ state: 'visible' });
  await Settle(page);
  // The dialog frame's close button closes it.
  const dialog = page.locator('.quorix-dialog').filter({ has: page.locator('#changelog-text') });
  assert.equal(await dialog.locator('.quorix-dialog-title').textContent(), 'Changes');
  assert.equal(await dialog.locator('.quorix-dialog-error').count(), 0);
  await dialog.locator('.quorix-dialog-close').click();
  await page.locator('#changelog-text').waitFor({ state: 'hidden' });
  assert.deepEqual(problems, []);
  await context.close();
});

test('the REST documentation loads its description', async () => {
  const { context, page, problems } = await OpenWatched();
  const answers = [];
  page.on('response', (response) => answers.push(new URL(response.url()).pathname + ' ' + response.status()));
  await page.goto(new URL('/rest-api/rest-api.html', base).href);
  await page.locator('rapi-doc').waitFor({ state: 'attached' });
  await page.waitForFunction(() => customElements.get('rapi-doc') !== undefined);
  await Settle(page);
  assert.ok(answers.includes('/rest-api/rest-api.yaml 200'), answers.join('\n'));
  assert.deepEqual(problems, []);
  await context.close();
});

test('the help page of the data API opens with no console error and no failed request', async () => {
  const { context, page, problems } = await OpenWatched();
  const answer = await page.goto(new URL('/help', base).href);
  assert.equal(answer.status(), 200);
  assert.equal(await page.locator('h1').first().textContent(), 'HTTP Interface');
  await Settle(page);
  assert.deepEqual(problems, []);
  await context.close();
});
