// Browser test of the network and time dialogs, opened from the main page's menu, against
// the whole running program in its sandbox root: a static address with a bad net mask is
// refused in the form and never sent, a good one is recorded; the time dialog shows the
// zone list and the status of the time services, and sets the device time from the
// browser's (the sandbox's time program records it).
//
//   node tests/browser/network-time.test.mjs http://127.0.0.1:8080/ <file of the administrator password>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { base, Ask, Until, UseBrowser, OpenWatched, OpenNavigation } from './chromium.mjs';

const passwordFile = process.argv[3] || process.env.QUORIX_PASSWORD_FILE || '';
const password = passwordFile ? fs.readFileSync(passwordFile, 'utf8').split(/\r?\n/)[0] : '';
const held = UseBrowser();
// One page for both dialogs: the main page guards against a second window.
let opened = null;

async function MainPage() {
  if (opened) return opened;
  opened = await OpenWatched(held.browser);
  opened.sentIp = Record(opened.page, '/SetIpSettings');
  opened.sentSync = Record(opened.page, '/SyncTime');
  await opened.page.goto(new URL('/main', base).href);
  await opened.page.locator('#main-ready').waitFor({ state: 'visible' });
  return opened;
}

// Logs in through the administrator dialog when the device asked for it (the request is
// then sent again), else goes on with what the request showed.
async function LoginWhenAsked(page, shown) {
  await page.locator('#admin-password, ' + shown).first().waitFor({ state: 'visible' });
  if (!(await page.locator('#admin-password').isVisible())) return;
  await page.locator('#admin-password').fill(password);
  await page.locator('#admin-login').click();
  await page.locator('#admin-password').waitFor({ state: 'hidden' });
}

// The dialog frame that holds the element.
function Dialog(page, inside) {
  return page.locator('.quorix-dialog').filter({ has: page.locator(inside) });
}

// The requests of this route the page sent, with their bodies.
function Record(page, route) {
  const sent = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === route) sent.push(JSON.parse(request.postData() || '{}'));
  });
  return sent;
}

test('the network dialog refuses a bad net mask in the form and records a good static address', async () => {
  assert.ok(password, 'the administrator password file is given');
  const { page, problems, sentIp: sent } = await MainPage();
  const loaded = page.waitForResponse((response) => new URL(response.url()).pathname === '/GetIpSettings');
  await OpenNavigation(page, 'setup-ip');
  await loaded;
  await page.locator('#setup-ip-reconnect').waitFor({ state: 'visible' });

  // Static once the dialog shows the device's values: the address fields open for input.
  await page.locator('label[for="setup-ip-static"]').click();
  await page.waitForFunction(() => !document.querySelector('#setup-ip-address').disabled);
  await page.locator('#setup-ip-address').fill('10.20.30.40');
  await page.locator('#setup-ip-netmask').fill('255.0.255.0');
  await page.locator('#setup-ip-save').click();
  await page.getByText('Not a net mask').waitFor({ state: 'visible' });
  assert.equal(sent.length, 0, 'a bad mask is not sent');

  await page.locator('#setup-ip-netmask').fill('255.255.255.0');
  await page.locator('#setup-ip-gateway').fill('10.20.30.1');
  await page.locator('#setup-ip-save').click();
  await LoginWhenAsked(page, '#setup-ip-recorded, .quorix-dialog-error');
  // The device records the wish only once it has read a live address of its interface.
  const live = await Ask('/GetIpSettings');
  if (live.data.ip) await page.locator('#setup-ip-recorded').waitFor({ state: 'visible' });
  else await Dialog(page, '#setup-ip-address').locator('.quorix-dialog-error').waitFor({ state: 'visible' });
  assert.equal(sent.length >= 1, true);
  assert.deepEqual(sent[sent.length - 1].data,
    { mode: 1, ip: '10.20.30.40', netmask: '255.255.255.0', gateway: '10.20.30.1', dns0: live.data.dns0 || '',
      dns1: live.data.dns1 || '' });
  assert.deepEqual(problems, []);
  await Dialog(page, '#setup-ip-address').locator('.quorix-dialog-close').click();
  await page.locator('#setup-ip-address').waitFor({ state: 'hidden' });
});

test('the time dialog shows the zones and the status and sets the device time from the browser', async () => {
  const { context, page, problems, sentSync: sent } = await MainPage();
  await OpenNavigation(page, 'setup-time');
  await page.locator('#setup-time-status strong').first().waitFor({ state: 'visible' });
  assert.match(await page.locator('#setup-time-status').textContent(), /timedatectl status/);
  assert.match(await page.locator('#setup-time-device').textContent(), /\d/);

  // The zone list holds the 39 zones; the device's zone is chosen.
  const slot = page.locator('#setup-time-zone').locator('xpath=ancestor::div[contains(@class, "v-select__slot")]');
  assert.equal((await slot.locator('.v-select__selection').textContent()).trim(), 'Europe/Berlin');
  await slot.click();
  // The list adds its entries as it is scrolled down: scrolled to its end until the last
  // zone is there, whether or not the list scrolled to the chosen zone on its own.
  const menu = page.locator('.v-menu__content.menuable__content__active');
  const last = menu.locator('.v-list-item').filter({ hasText: 'Pacific/Kiritimati' });
  await Until(async () => {
    if ((await last.count()) > 0) return true;
    await menu.evaluate((content) => { content.scrollTop = content.scrollHeight; });
    return false;
  }, 'the last zone in the list');
  assert.equal(await menu.locator('.v-list-item').count(), 39);
  await page.keyboard.press('Escape');

  await page.locator('#setup-time-sync').click();
  await LoginWhenAsked(page, '#setup-time-synced');
  await page.locator('#setup-time-synced').waitFor({ state: 'visible' });
  const body = sent[sent.length - 1];
  assert.equal(body.timezone, 'Europe/Berlin');
  assert.equal(body.offset, new Date().getTimezoneOffset());
  assert.deepEqual(problems, []);
  await context.close();
});
