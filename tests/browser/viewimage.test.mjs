// Browser test of the image and video browser against the whole running program on the
// virtual camera with PinCheck as processing step 0: opened from the main page's menu, it
// shows a ring image, processes it again with another input, saves the rings as files,
// downloads a ZIP of two of them and steps through the frames of a recorded video.
//
//   node tests/browser/viewimage.test.mjs http://127.0.0.1:8080/
//
// The event video is recorded first, while the camera grabs: opening the main page takes
// the device over and stops grabbing, which processing a stored image needs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { base, Ask, Until, UseBrowser, OpenWatched, OpenNavigation } from './chromium.mjs';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const held = UseBrowser();

// The picture has arrived and decoded.
async function Decoded(page, selector) {
  await page.waitForFunction((s) => {
    const image = document.querySelector(s);
    return image && image.complete && image.naturalWidth > 0;
  }, selector);
}

test('the image browser shows rings, processes again, zips two images and steps through a video', async () => {
  // An event video, recorded while the camera grabs.
  await Ask('/KvrDoEvent', {});
  await Until(async () => (await Ask('/GetLoadVideo', {})).files !== null, 'the event video');

  const { context, page, problems } = await OpenWatched(held.browser, { contextOptions: { acceptDownloads: true } });
  await page.goto(new URL('/', base).href);
  await OpenNavigation(page, 'view-image');
  await page.locator('#view-image-tab-images').waitFor({ state: 'visible' });

  // The rings: the bad one first, then an image of a ring that holds some.
  await page.locator('#view-image-tab-rings').click();
  const ringSwitch = page.locator('#view-image-ring-good');
  await ringSwitch.waitFor({ state: 'attached' });
  await ringSwitch.click({ force: true });
  await page.waitForFunction(() => document.querySelector('#view-image-ring-good').getAttribute('aria-checked') === 'false');
  await page.waitForFunction(() => document.querySelector('.view-image-ring, .view-image-ring-none'));
  if ((await page.locator('.view-image-ring').count()) === 0) {
    await ringSwitch.click({ force: true });
    await page.locator('.view-image-ring').first().waitFor({ state: 'visible' });
  }
  await page.locator('.view-image-ring').first().click();
  await Decoded(page, '#view-image-picture');
  assert.match(await page.locator('#view-image-facts').textContent(), /\d+ × \d+/);

  // Processed again with another input: the result table shows the step's outputs.
  const input = page.locator('.view-image-input input').first();
  await input.waitFor({ state: 'visible' });
  await input.fill('1');
  const [processed] = await Promise.all([
    page.waitForResponse((response) => /\/Process(Buffer|Image)$/.test(new URL(response.url()).pathname)),
    page.locator('#view-image-process').click(),
  ]);
  const reply = await processed.json();
  assert.equal(reply.result, true, JSON.stringify(reply));
  assert.ok(reply.output.flat().length > 0, JSON.stringify(reply));
  await page.locator('#view-image-result .view-image-output').first().waitFor({ state: 'visible' });
  assert.ok((await page.locator('#view-image-result .view-image-output').count()) > 0);

  // The rings saved as files, two of them downloaded as one ZIP.
  await page.locator('#view-image-save-ring').click();
  await page.locator('#view-image-rings-saved').waitFor({ state: 'visible' });
  await page.locator('#view-image-tab-images').click();
  await page.locator('#view-image-refresh').click();
  const rows = page.locator('.view-image-files tr.view-image-file');
  await rows.nth(1).waitFor({ state: 'visible' });
  const names = [];
  for (const index of [0, 1]) {
    const row = rows.nth(index);
    names.push((await row.locator('td').nth(1).textContent()).trim());
    await row.locator('.v-simple-checkbox').click();
  }
  const downloading = page.waitForEvent('download');
  const [zipped] = await Promise.all([
    page.waitForResponse((response) => new URL(response.url()).pathname === '/CreateZipFile'),
    page.locator('#view-image-zip').click(),
  ]);
  assert.equal((await zipped.json()).result, true, JSON.stringify(names) + ' ' + zipped.request().postData());
  const download = await downloading;
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-viewimage-'));
  const archive = path.join(folder, 'Imagelist.zip');
  await download.saveAs(archive);
  const listed = execFileSync('/usr/bin/unzip', ['-Z1', archive], { encoding: 'utf8' }).split('\n').filter(Boolean);
  fs.rmSync(folder, { recursive: true, force: true });
  assert.deepEqual(listed.sort(), names.sort());

  // The video: converted on the device, three frames stepped through.
  await page.locator('#view-image-tab-videos').click();
  await page.locator('#view-video-open').click();
  await page.locator('.dlg-select-file-row').first().click();
  await Decoded(page, '#view-video-frame');
  await page.waitForFunction(() => /\/ ([4-9]|\d\d+)$/.test(document.querySelector('#view-video-frame-number').textContent.trim()));
  const seen = [];
  for (let step = 0; step < 3; ++step) {
    await page.locator('#view-video-next').click();
    await page.waitForFunction((n) => document.querySelector('#view-video-frame').getAttribute('src').endsWith('curr=' + n), step + 1);
    await Decoded(page, '#view-video-frame');
    seen.push(await page.locator('#view-video-frame').getAttribute('src'));
  }
  assert.deepEqual(seen, ['/image/Video.jpg?curr=1', '/image/Video.jpg?curr=2', '/image/Video.jpg?curr=3']);
  // The frame is a JPEG of the size the video's facts give.
  const facts = Object.fromEntries(await page.locator('.view-video-facts tr').evaluateAll((rows) =>
    rows.map((row) => [row.cells[0].textContent.trim(), row.cells[1].textContent.trim()])));
  const size = await page.locator('#view-video-frame').evaluate((image) => [image.naturalWidth, image.naturalHeight]);
  assert.ok(Number(facts.width) > 0, JSON.stringify(facts));
  assert.deepEqual(size, [Number(facts.width), Number(facts.height)]);
  const frame = await page.request.get(new URL('/image/Video.jpg?curr=3', base).href);
  assert.equal(frame.status(), 200);
  assert.match(frame.headers()['content-type'], /^image\/jpeg/);
  assert.deepEqual([...(await frame.body()).subarray(0, 3)], [0xff, 0xd8, 0xff]);

  assert.deepEqual(problems, []);
  await context.close();
});
