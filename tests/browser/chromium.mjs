// Debian's Chromium (/usr/bin/chromium, or CHROMIUM) through npm's playwright-core, as
// every browser test here starts it and watches its pages.
import { before, after } from 'node:test';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', '..', 'web', 'package.json'));
const { chromium } = require('playwright-core');

// The device's address: the first argument of the test file, or QUORIX_URL.
export const base = new URL(process.argv[2] || process.env.QUORIX_URL || 'http://127.0.0.1:8080/');
// Every wait is for a condition; its limit only ends a test that would wait for ever, and is
// generous enough for a machine with every core busy (sanitizer builds, a cold browser).
export const wait = 120000;

export function LaunchChromium(timeout) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    // The browser asks no name server and calls no service of its own: the tests reach the
    // device by its address, and nothing else may leave the machine.
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-dev-shm-usage',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-domain-reliability',
      '--no-pings',
    ],
    timeout,
  });
}

// One browser for the test file, started before its first test and closed after its last.
export function UseBrowser() {
  const held = { browser: null };
  before(async () => {
    held.browser = await LaunchChromium(wait);
  });
  after(async () => {
    if (held.browser) await held.browser.close();
  });
  return held;
}

// Records console errors, script errors, failed requests and error answers of the device
// in `problems`; `ignoreFailure(request, errorText)` names failed requests that are no fault.
export function Watch(page, problems, ignoreFailure = () => false) {
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push('console: ' + message.text());
  });
  page.on('pageerror', (error) => problems.push('script: ' + error.message));
  page.on('requestfailed', (request) => {
    const failure = request.failure() ? request.failure().errorText : '';
    if (!ignoreFailure(request, failure)) problems.push('failed: ' + request.url() + ' ' + failure);
  });
  page.on('response', (response) => {
    if (response.status() >= 400) problems.push('status ' + response.status() + ': ' + response.url());
  });
  page.setDefaultTimeout(wait);
  return page;
}

// A fresh context with one watched page.
export async function OpenWatched(browser, { contextOptions = {}, ignoreFailure } = {}) {
  const context = await browser.newContext(contextOptions);
  const problems = [];
  const page = Watch(await context.newPage(), problems, ignoreFailure);
  return { context, page, problems };
}

// A route of the device asked by the test itself (not through a page); the reply's JSON.
export async function Ask(route, body) {
  const answer = await fetch(new URL(route, base), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body || {}),
  });
  if (answer.status !== 200) throw new Error(route + ': ' + answer.status);
  return answer.json();
}

// Waits until check() answers true, at most `timeout` ms; `what` names it in the failure.
export async function Until(check, what, timeout = wait) {
  const deadline = Date.now() + timeout;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error('gave up waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

// Opens the main page's menu entry of that id, showing the menu first when it is hidden.
export async function OpenNavigation(page, id) {
  const entry = page.locator('#nav-' + id);
  if (!(await entry.isVisible())) await page.locator('#navigation-toggle').click();
  await entry.click();
}

// Logs in through the main page's administrator dialog; a refusal is tried again, since a
// wrong password before makes the device wait about a second before the next check.
export async function Login(page, password) {
  await page.locator('#admin-button').click();
  await Until(async () => {
    await page.locator('#admin-password').fill(password);
    await page.locator('#admin-login').click();
    await page.waitForFunction(() => !document.querySelector('#admin-login') ||
      document.querySelector('#admin-login').disabled === false);
    return page.locator('#admin-state').isVisible();
  }, 'the administrator state');
  await page.locator('#admin-password').waitFor({ state: 'hidden' });
}

// Picks an entry of a selection field (the field of this input id).
export async function Choose(page, id, text) {
  await page.locator('#' + id).locator('xpath=ancestor::div[contains(@class, "v-select__slot")]').click();
  await page.locator('.v-menu__content.menuable__content__active .v-list-item').filter({ hasText: text }).click();
}

// Holds back the reply to the page's next request of this route: the device answers it at
// once, the page gets the reply only after Release(). `answered` is a promise of the held
// reply's JSON; `later` one that a request sent after the release has had its reply
// delivered too (the held one reaches the page first).
export async function HoldNextReply(page, route) {
  const hold = {};
  let release = null;
  const released = new Promise((resolve) => { release = resolve; });
  let answer = null;
  hold.answered = new Promise((resolve) => { answer = resolve; });
  let passed = null;
  hold.later = new Promise((resolve) => { passed = resolve; });
  let holding = true;
  let releasedYet = false;
  hold.Release = () => {
    releasedYet = true;
    release();
  };
  await page.route((url) => url.pathname === route, async (request) => {
    if (holding) {
      holding = false;
      const reply = await request.fetch();
      answer(await reply.json());
      await released;
      await request.fulfill({ response: reply });
    } else if (!releasedYet) {
      await request.continue();
    } else {
      const reply = await request.fetch();
      await request.fulfill({ response: reply });
      passed();
    }
  });
  return hold;
}

// Clicks `button` while the page's next reply of `route` is held back: the device answers
// it before the click, the page gets it after the element of `selector` has shown
// `expected` (the click's own refresh) and before a later reply. `old` is the held reply's
// JSON, `shown` every text the element showed from the first `expected` on.
export async function ClickWithAnOldReplyHeldBack(page, { route, button, selector, expected }) {
  const hold = await HoldNextReply(page, route);
  const old = await hold.answered;
  await page.evaluate((selector) => {
    const shown = (window.shownTexts = []);
    const field = document.querySelector(selector);
    new MutationObserver(() => shown.push(field.textContent.trim())).observe(field,
      { childList: true, characterData: true, subtree: true });
  }, selector);
  await page.locator(button).click();
  await page.waitForFunction(([selector, expected]) =>
    document.querySelector(selector).textContent.trim() === expected, [selector, expected]);
  hold.Release();
  await hold.later;
  const shown = await page.evaluate(() => window.shownTexts);
  return { old, shown: shown.slice(shown.indexOf(expected)) };
}
