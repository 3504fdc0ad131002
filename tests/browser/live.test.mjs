// Browser test of the live view, its dialogs and the event-video page against the program
// on the virtual camera: Chromium, driven by playwright-core, watches the console and the
// network while it clicks as a user does.
//
//   node tests/browser/live.test.mjs http://127.0.0.1:8080/
//
// The live card and its dialogs have no menu entry of their own here: the test opens the
// main page, whose scripts register every component of the resource table, and mounts the
// registered "card-live" by its tag in place of the page's own frame. The event-video page hosts its card.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { base, wait, Ask, ClickWithAnOldReplyHeldBack, UseBrowser, OpenWatched as OpenPage } from './chromium.mjs';

const held = UseBrowser();

function OpenWatched() {
  // An image request that the next refresh replaces is cancelled by the browser.
  return OpenPage(held.browser, {
    ignoreFailure: (request, failure) =>
      failure === 'net::ERR_ABORTED' && new URL(request.url()).pathname === '/image/Live.jpg',
  });
}

// A digest of the pixels the live image shows now.
function ShownPixels(page) {
  return page.evaluate(() => {
    const image = document.querySelector('#live-image');
    if (!image || !image.complete || image.naturalWidth === 0) return '';
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let hash = 0;
    for (let i = 0; i < data.length; i += 7) hash = (hash * 31 + data[i]) >>> 0;
    return String(hash);
  });
}

async function TextOf(page, selector) {
  return (await page.locator(selector).textContent()).trim();
}

// The main page with the live card mounted in place of its own frame.
async function OpenCard(page) {
  await page.goto(new URL('/main', base).href);
  await page.locator('#main-ready').waitFor({ state: 'visible' });
  await page.evaluate(() => {
    // The main page's own frame (drawer, bars, footer) is set aside for the card, and its
    // dialogs open in the card's frame.
    const frame = document.querySelector('[data-app]');
    frame.style.display = 'none';
    frame.removeAttribute('data-app');
    const host = document.createElement('div');
    document.body.appendChild(host);
    new Vue({
      vuetify: QuorixShell.CreateVuetify(),
      i18n: QuorixLocale.CreateI18n(),
      render: (h) => h('v-app', { attrs: { id: 'live-app' } }, [h('card-live')]),
    }).$mount(host);
  });
  await page.locator('#card-live').waitFor({ state: 'visible' });
}

test('the live card shows new images, rates, start, stop, trigger, steps and saves the image', async () => {
  const { context, page, problems } = await OpenWatched();
  await OpenCard(page);

  // Opening the interface stopped grabbing; the start button starts it again.
  await page.locator('#live-start').click();
  await page.waitForFunction(() => document.querySelector('#live-state').textContent.trim() === 'on');
  await page.waitForFunction(() => parseFloat(document.querySelector('#live-grab-rate').textContent) > 0);
  await page.waitForFunction(() => parseFloat(document.querySelector('#live-shown-rate').textContent) > 0);

  // New images over a second.
  await page.locator('#live-image').waitFor({ state: 'visible' });
  let first = '';
  for (const end = Date.now() + wait; first === '' && Date.now() < end;) first = await ShownPixels(page);
  await page.waitForTimeout(1000);
  let changed = false;
  for (const end = Date.now() + wait; !changed && Date.now() < end;) {
    const now = await ShownPixels(page);
    changed = now !== '' && now !== first;
    if (!changed) await page.waitForTimeout(100);
  }
  assert.ok(changed, 'the live image did not change');

  // Stop and start.
  await page.locator('#live-stop').click();
  await page.waitForFunction(() => document.querySelector('#live-state').textContent.trim() === 'off');
  await page.locator('#live-start').click();
  await page.waitForFunction(() => document.querySelector('#live-state').textContent.trim() === 'on');

  // The software trigger: one image per click.
  await page.evaluate(() => QuorixShell.Post('/TriggerMode', { triggerMode: 0 }));
  await page.waitForFunction(() => !document.querySelector('#live-trigger').disabled);
  const before = Number(await TextOf(page, '#live-images'));
  await page.locator('#live-trigger').click();
  await page.waitForFunction((count) => Number(document.querySelector('#live-images').textContent) > count, before);
  await page.evaluate(() => QuorixShell.Post('/TriggerMode', { triggerMode: 2 }));

  // Processing step 0 off and on.
  const step = page.locator('#live-step-0');
  await step.click();
  await page.waitForFunction(() => document.querySelector('#live-step-0').textContent.includes('radio_button_unchecked'));
  const off = await page.evaluate(() => QuorixShell.Post('/UseProcessing', {}));
  assert.equal(off.useProcessing[0], false);
  await step.click();
  await page.waitForFunction(() => document.querySelector('#live-step-0').textContent.includes('check_circle'));
  const on = await page.evaluate(() => QuorixShell.Post('/UseProcessing', {}));
  assert.equal(on.useProcessing[0], true);

  // Saving the live image, then again under the same name: the dialog asks first.
  await page.locator('#live-save').click();
  await page.locator('#save-image-name').fill('browser');
  await page.locator('#save-image-save').click();
  await page.locator('#save-image-saved').waitFor({ state: 'visible' });
  assert.match(await TextOf(page, '#save-image-saved'), /browser\.png/);
  await page.locator('#save-image-save').click();
  await page.locator('.quorix-overwrite-text').waitFor({ state: 'visible' });
  await page.locator('#overwrite-yes').click();
  await page.locator('#save-image-saved').waitFor({ state: 'visible' });

  await page.locator('.quorix-dialog').filter({ has: page.locator('#save-image-name') })
    .locator('.quorix-dialog-close').click();
  await page.locator('#save-image-name').waitFor({ state: 'hidden' });

  // The digital I/O: the inputs of the I/O box and a switch per output.
  await page.locator('#live-digital-io').click();
  await page.locator('.digital-output').first().waitFor({ state: 'visible' });
  assert.ok((await page.locator('.digital-input').count()) > 0);
  await page.locator('.digital-output label').first().click();
  await page.waitForFunction(() =>
    document.querySelector('.digital-output').classList.contains('v-input--is-label-active'));

  assert.deepEqual(problems, []);
  await context.close();
});

test('a poll of the live card answered after the stop\'s own does not show grabbing again', async () => {
  const { context, page, problems } = await OpenWatched();
  await OpenCard(page);
  await Ask('/LiveStart');
  await page.waitForFunction(() => document.querySelector('#live-state').textContent.trim() === 'on');
  // The card's next poll is answered while grabbing, and reaches the page after the stop's
  // own poll has shown the camera stopped.
  const { old, shown } = await ClickWithAnOldReplyHeldBack(page,
    { route: '/IsGrabbing', button: '#live-stop', selector: '#live-state', expected: 'off' });
  assert.equal(old.isGrabbing, true);
  assert.deepEqual(shown.filter((text) => text !== 'off'), [], 'after the stop the card showed ' + JSON.stringify(shown));
  await Ask('/LiveStart');
  assert.deepEqual(problems, []);
  await context.close();
});

test('the event-video page counts an event', async () => {
  const { context, page, problems } = await OpenWatched();
  await page.goto(new URL('/dashcam', base).href);
  await page.locator('#card-dashcam').waitFor({ state: 'visible' });
  await page.evaluate(() => QuorixShell.Post('/LiveStart', {}));
  await page.waitForFunction(() => document.querySelector('#dashcam-state').textContent.trim() === 'recording');
  await page.waitForFunction(() => document.querySelector('#dashcam-counter').textContent.trim() !== '');
  const before = Number(await TextOf(page, '#dashcam-counter'));
  await page.locator('#dashcam-event').click();
  await page.waitForFunction((count) => Number(document.querySelector('#dashcam-counter').textContent) > count,
    before);

  // Reset while the card's next poll, answered with the count of before, is held back: from
  // the reset on the counter starts at 0 and only counts up (an event of the recorder's own
  // may follow), it never goes back to the count of before.
  const { old, shown } = await ClickWithAnOldReplyHeldBack(page,
    { route: '/KvrGetVideoCount', button: '#dashcam-reset', selector: '#dashcam-counter', expected: '0' });
  assert.ok(old.counter > 0);
  const counts = shown.map(Number);
  assert.ok(counts.every((count, i) => i === 0 || count >= counts[i - 1]),
    'after the reset the card showed ' + JSON.stringify(shown));
  assert.deepEqual(problems, []);
  await context.close();
});

// The pages beside the main page take the device's theme (and language) from "/GetInitial".
for (const [path, card] of [['/production', '#card-production'], ['/dashcam', '#card-dashcam']]) {
  test('the page ' + path + ' shows the device\'s dark theme', async () => {
    const { context, page, problems } = await OpenWatched();
    const stored = (await Ask('/GetInitial')).isDark === true;
    await Ask('/SetTheme', { isDark: true });
    try {
      await page.goto(new URL(path, base).href);
      await page.locator(card).waitFor({ state: 'visible' });
      await page.waitForFunction(() => document.querySelector('.v-application').classList.contains('theme--dark'));
    } finally {
      await Ask('/SetTheme', { isDark: stored });
    }
    assert.deepEqual(problems, []);
    await context.close();
  });
}
