// Browser test of the web interface: Chromium, driven by playwright-core, opens the
// device's pages and watches the console and the network.
//
//   node tests/browser/shell.test.mjs http://127.0.0.1:8080/
//
// The address is the first argument (or QUORIX_URL); the test program test_browser starts
// a server of the web interface on a free port and runs this file against it. Chromium is
// Debian's (/usr/bin/chromium, or CHROMIUM).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { LaunchChromium } from './chromium.mjs';


const base = new URL(process.argv[2] || process.env.QUORIX_URL || 'http://127.0.0.1:8080/');
// Every wait is for a condition; its limit only ends a test that would wait for ever, and is
// generous enough for a machine with every core busy (sanitizer builds, a cold browser).
const wait = 120000;
let browser;

before(async () => {
  browser = await LaunchChromium(wait);
});

after(async () => {
  if (browser) await browser.close();
});

// A fresh page that records console errors, script errors, failed requests and error
// answers of the device.
async function OpenWatched() {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push('console: ' + message.text());
  });
  page.on('pageerror', (error) => problems.push('script: ' + error.message));
  page.on('requestfailed', (request) =>
    problems.push('failed: ' + request.url() + ' ' + (request.failure() ? request.failure().errorText : '')));
  page.on('response', (response) => {
    if (response.status() >= 400) problems.push('status ' + response.status() + ': ' + response.url());
  });
  page.setDefaultTimeout(wait);
  return { context, page, problems };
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
