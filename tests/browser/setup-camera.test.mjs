// Browser test of the camera and image-area dialogs against the whole running program on a
// simulated sensor: the exposure slider brightens the live image and Cancel takes it back,
// OK with "save" stores the value, the automatic exposure shows its progress to its end,
// and the AOI rectangle dragged and applied changes the size of the live image; no console
// error and no failed request.
//
//   node tests/browser/setup-camera.test.mjs http://127.0.0.1:8080/ <control FIFO of the sensor>
//       prints "saved exposure N" with the exposure stored through the dialog
//   node tests/browser/setup-camera.test.mjs http://127.0.0.1:8080/ <control FIFO> N
//       after a restart: the dialog shows the stored exposure N
//   node tests/browser/setup-camera.test.mjs http://127.0.0.1:8080/ <control FIFO> shading
//       on the line-scan sensor with shading: the shading dialog's strip view, its
//       calculation that evens out the lens's vignetting, and the settings back after it
//   node tests/browser/setup-camera.test.mjs http://127.0.0.1:8080/ <control FIFO> illumination
//       on a sensor with an illumination sequencer started with one step: the illumination
//       dialog's steps edited and applied with "save", read back from the device
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { base, wait, Ask, LaunchChromium, OpenNavigation, OpenWatched, Until } from './chromium.mjs';

const control = process.argv[3] || '';
const shading = process.argv[4] === 'shading';
const illumination = process.argv[4] === 'illumination';
const stored = process.argv[4] && !shading && !illumination ? Number(process.argv[4]) : null;
let browser;
let page;
let problems;

// The content of the open dialog that holds that element (dialogs are drawn apart from
// the page's own elements).
function Dialog(inside) {
  return page.locator('.quorix-dialog').filter({ has: page.locator(inside) });
}

// Opens a dialog from the menu and waits for its content; tells what the dialog showed
// when the content does not come.
async function Open(id, inside) {
  await OpenNavigation(page, id);
  try {
    await page.locator(inside).waitFor({ state: 'visible', timeout: 60000 });
  } catch (failure) {
    const errors = await page.locator('.quorix-dialog-error').allTextContents();
    assert.fail(failure.message + '; dialog errors: ' + JSON.stringify(errors) + ' ' + JSON.stringify(problems));
  }
}

// Put into the page: the pixels (ImageData) of the image the element shows now, or null
// while it has none.
function PixelsInPage() {
  window.PixelsOf = (which) => {
    const image = document.querySelector(which);
    if (!image || !image.complete || image.naturalWidth === 0) return null;
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    return context.getImageData(0, 0, canvas.width, canvas.height);
  };
}

// The mean grey of the image the element shows now (-1 while it has none).
function MeanGrey(selector) {
  return page.evaluate((which) => {
    const pixels = window.PixelsOf(which);
    if (!pixels) return -1;
    let sum = 0;
    for (let i = 0; i < pixels.data.length; i += 4) sum += (pixels.data[i] + pixels.data[i + 1] + pixels.data[i + 2]) / 3;
    return sum / (pixels.data.length / 4);
  }, selector);
}

// Waits for a mean grey of the dialog's live image that `accept` takes; the grey.
async function UntilGrey(accept, what) {
  let last = -1;
  await Until(async () => {
    last = await MeanGrey('#setup-camera-image');
    return last >= 0 && accept(last);
  }, what).catch((failure) => assert.fail(failure.message + ' (last mean grey ' + last + ')'));
  return last;
}

// Mean grey of the outer tenths of the columns and of the middle tenth of the image the
// element shows now (null while it has none).
function BorderAndCentre(selector) {
  return page.evaluate((which) => {
    const pixels = window.PixelsOf(which);
    if (!pixels) return null;
    const tenth = Math.floor(pixels.width / 10);
    const Mean = (left) => {
      let sum = 0;
      for (let y = 0; y < pixels.height; y++) {
        for (let x = left; x < left + tenth; x++) sum += pixels.data[4 * (y * pixels.width + x)];
      }
      return sum / (tenth * pixels.height);
    };
    return {
      width: pixels.width,
      border: (Mean(0) + Mean(pixels.width - tenth)) / 2,
      centre: Mean(Math.floor(pixels.width / 2 - tenth / 2)),
    };
  }, selector);
}

// Clicks the slider's track at that fraction of its length (once the dialog stands still),
// until the slider shows another value than `was`.
async function ClickSlider(id, fraction, was) {
  const track = page.locator('#' + id + ' .v-slider').first();
  const shown = page.locator('#' + id + ' .quorix-setup-camera-number');
  await Until(async () => {
    const box = await track.boundingBox();
    await track.click({ position: { x: box.width * fraction, y: box.height / 2 } });
    return Number((await shown.textContent()).trim()) !== was;
  }, 'the slider ' + id + ' moved');
}

async function Exposure() {
  return (await Ask('/GetCameraSettings', {})).data.exposure.value;
}

// Width and height of the JPEG the device serves as its live image now.
async function LiveSize() {
  const answer = await fetch(new URL('/image/Live.jpg?t=' + Date.now(), base));
  const bytes = Buffer.from(await answer.arrayBuffer());
  for (let i = 2; i + 9 < bytes.length; i++) {
    if (bytes[i] === 0xff && (bytes[i + 1] === 0xc0 || bytes[i + 1] === 0xc2)) {
      return { width: bytes.readUInt16BE(i + 7), height: bytes.readUInt16BE(i + 5) };
    }
  }
  return null;
}

before(async () => {
  browser = await LaunchChromium(wait);
  // An image request that the next refresh replaces is cancelled by the browser.
  ({ page, problems } = await OpenWatched(browser, {
    ignoreFailure: (request, failure) =>
      failure === 'net::ERR_ABORTED' && /^\/image\/(Live|Aoi)\.jpg$/.test(new URL(request.url()).pathname),
  }));
  await page.addInitScript(PixelsInPage);
  await page.goto(new URL('/main', base).href);
  await page.locator('#main-ready').waitFor({ state: 'visible' });
  // The main page took the device over; grabbing starts again for the live images.
  await Ask('/LiveStart');
  await Until(async () => (await Ask('/IsGrabbing')).isGrabbing === true, 'grabbing');
});

after(async () => {
  if (browser) await browser.close();
});

if (illumination) {
  test('the illumination dialog edits the sequencer steps and the LED current, and OK with save applies them', async () => {
    // What the dialog sends to the device.
    const applied = [];
    const Record = (request) => {
      if (new URL(request.url()).pathname === '/SetGeneralSettings') applied.push(JSON.parse(request.postData()));
    };
    page.on('request', Record);
    try {
      const before = await Ask('/GetGeneralSettings', {});
      assert.equal(before.camera.illuminationUnitAvailable, true);
      await Open('setup-illumination', '#setup-illumination-current');
      // The step the device was started with.
      const first = page.locator('#setup-illumination-step-0');
      assert.equal(await first.locator('input[type=checkbox]').nth(0).isChecked(), true);
      assert.equal(await first.locator('input[type=checkbox]').nth(1).isChecked(), true);
      assert.equal(await first.locator('input[type=checkbox]').nth(2).isChecked(), true);
      assert.equal(await first.locator('input[type=number]').inputValue(), '250');
      await page.locator('#setup-illumination-add').click();
      const second = page.locator('#setup-illumination-step-1 input[type=number]');
      // A flash time that is no number of microseconds is not sent.
      await second.fill('-5');
      const dialog = Dialog('#setup-illumination-current');
      await dialog.locator('#setup-illumination-ok').click();
      await dialog.locator('.quorix-dialog-error').waitFor({ state: 'visible' });
      assert.equal(applied.length, 0);
      await second.fill('500');
      assert.equal(await page.locator('#setup-illumination-save').isChecked(), true);
      await dialog.locator('#setup-illumination-ok').click();
      await page.locator('#setup-illumination-current').waitFor({ state: 'hidden' });
      assert.equal(applied.length, 1);
      assert.equal(applied[0].save, true);
      assert.equal(applied[0].data.systemName, before.data.systemName, 'the rest of the tree goes back as it came');

      // The device holds the steps now, and the dialog shows them when it opens again.
      const steps = [{ trigger: true, channel: 3, duration: 250 }, { trigger: false, channel: 1, duration: 500 }];
      const after = (await Ask('/GetGeneralSettings', {})).camera;
      assert.deepEqual(after.illumination, steps);
      assert.equal(after.ledCurrent, before.camera.ledCurrent);
      await Open('setup-illumination', '#setup-illumination-step-1');
      assert.equal(await page.locator('#setup-illumination-step-1 input[type=number]').inputValue(), '500');
      await Dialog('#setup-illumination-current').locator('#setup-illumination-cancel').click();
      await page.locator('#setup-illumination-current').waitFor({ state: 'hidden' });
    } finally {
      page.off('request', Record);
    }
    assert.equal(applied.length, 1);
    assert.deepEqual(problems, []);
  });
} else if (shading) {
  test('the shading dialog shows the whole strip and its calculation evens out the vignetting', async () => {
    const own = await Ask('/GetAoiSettings', {});
    await Open('setup-camera', '#setup-camera-shading');
    await page.locator('#setup-camera-shading').click();
    await page.locator('#create-shading-image').waitFor({ state: 'visible' });
    // A white, evenly lit target seen through a lens that darkens the edges.
    fs.writeFileSync(control, 'flat 80\n');
    fs.writeFileSync(control, 'vignetting on\n');
    let last = null;
    const UntilStrip = (accept, what) => Until(async () => {
      last = await BorderAndCentre('#create-shading-image');
      return last !== null && last.width === 4096 && accept(last);
    }, what).catch((failure) => assert.fail(failure.message + ' (last ' + JSON.stringify(last) + ')'));
    await UntilStrip((grey) => grey.border < grey.centre * 0.8, 'the vignetting in the strip');
    const strip = Dialog('#create-shading-image');
    await strip.locator('#create-shading-calculate').click();
    await page.locator('#create-shading-message').waitFor({ state: 'visible' });
    assert.equal((await page.locator('#create-shading-message').textContent()).trim(), 'Shading coefficients written.');
    await UntilStrip((grey) => Math.abs(grey.border - grey.centre) <= grey.centre * 0.05, 'an even strip');
    fs.writeFileSync(control, 'vignetting off\n');
    fs.writeFileSync(control, 'flat 0\n');

    // Closing the strip view gives the camera its own area back.
    await strip.locator('.quorix-dialog-close').click();
    await page.locator('#create-shading-image').waitFor({ state: 'hidden' });
    const back = await Ask('/GetAoiSettings', {});
    for (const edge of ['left', 'right', 'top', 'bottom']) assert.equal(back[edge].value, own[edge].value, edge);
    await Dialog('#setup-camera-exposure').locator('#setup-camera-cancel').click();
    await page.locator('#setup-camera-exposure').waitFor({ state: 'hidden' });
    assert.deepEqual(problems, []);
  });
} else if (stored !== null) {
  test('after a restart the camera dialog shows the stored exposure', async () => {
    await Open('setup-camera', '#setup-camera-exposure');
    const shown = (await Dialog('#setup-camera-exposure').locator('.quorix-setup-camera-number').first()
      .textContent()).trim();
    assert.equal(Number(shown), stored);
    assert.equal(await Exposure(), stored);
    await Dialog('#setup-camera-exposure').locator('#setup-camera-cancel').click();
    await page.locator('#setup-camera-exposure').waitFor({ state: 'hidden' });
    assert.deepEqual(problems, []);
  });
} else {
  test('the exposure slider brightens the live image, Cancel restores it, OK saves it', async () => {
    await Open('setup-camera', '#setup-camera-exposure');
    const loaded = await Exposure();
    const dark = await UntilGrey(() => true, 'a live image');

    // A value moved live changes the camera, not the settings.
    await ClickSlider('setup-camera-exposure', 0.5, loaded);
    await UntilGrey((grey) => grey > dark * 1.3 + 5, 'a brighter live image');
    assert.equal(await Exposure(), loaded);

    await Dialog('#setup-camera-exposure').locator('#setup-camera-cancel').click();
    await page.locator('#setup-camera-exposure').waitFor({ state: 'hidden' });
    assert.equal(await Exposure(), loaded);

    await Open('setup-camera', '#setup-camera-exposure');
    await UntilGrey((grey) => grey < dark * 1.15 + 5, 'the restored brightness');
    await ClickSlider('setup-camera-exposure', 0.3, loaded);
    await UntilGrey((grey) => grey > dark * 1.2 + 5, 'a brighter live image');
    const save = page.locator('#setup-camera-save');
    if (!(await save.isChecked())) await save.check({ force: true });
    await Dialog('#setup-camera-exposure').locator('#setup-camera-ok').click();
    await page.locator('#setup-camera-exposure').waitFor({ state: 'hidden' });
    const saved = await Exposure();
    assert.ok(saved > loaded, saved + ' after ' + loaded);
    console.log('saved exposure ' + saved);
    assert.deepEqual(problems, []);
  });

  test('automatic exposure shows its progress until it ends; Cancel keeps the stored values', async () => {
    const saved = await Exposure();
    // A dim, even target in front of the sensor, which the search can bring to its grey.
    assert.ok(control, 'the control FIFO of the sensor is given');
    fs.writeFileSync(control, 'flat 30\n');
    await Open('setup-camera', '#setup-camera-autoexposure');
    // The progress bar may come and go between two looks: the page notes that it came.
    await page.evaluate(() => {
      window.progressSeen = false;
      new MutationObserver(() => {
        window.progressSeen = window.progressSeen || document.querySelector('#setup-camera-progress') !== null;
      }).observe(document.body, { childList: true, subtree: true });
    });
    await page.locator('#setup-camera-autoexposure').click();
    await page.locator('#setup-camera-automatic-message').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#setup-camera-progress').count(), 0);
    assert.equal(await page.evaluate(() => window.progressSeen), true);
    const message = (await page.locator('#setup-camera-automatic-message').textContent()).trim();
    assert.equal(message, 'Automatic exposure finished.');
    const state = await Ask('/GetCameraAutoExposure');
    assert.equal(state.useAutoExposure, false);
    assert.equal(state.failed, false);
    await Dialog('#setup-camera-exposure').locator('#setup-camera-cancel').click();
    await page.locator('#setup-camera-exposure').waitFor({ state: 'hidden' });
    fs.writeFileSync(control, 'flat 0\n');
    assert.equal(await Exposure(), saved);
    assert.deepEqual(problems, []);
  });

  test('the illumination dialog has nothing to set on a sensor without illumination', async () => {
    const camera = (await Ask('/GetGeneralSettings', {})).camera;
    assert.equal(camera.illuminationUnitAvailable, false);
    assert.equal(camera.illuminationRingAvailable, false);
    await Open('setup-illumination', '#setup-illumination-none');
    assert.equal(await page.locator('#setup-illumination-ok').isDisabled(), true);
    await Dialog('#setup-illumination-none').locator('#setup-illumination-cancel').click();
    await page.locator('#setup-illumination-none').waitFor({ state: 'hidden' });
    assert.deepEqual(problems, []);
  });

  test('the rectification dialog lists no calibration on a device without any', async () => {
    await Open('setup-rectify', '#setup-rectify-none');
    const dialog = Dialog('#setup-rectify-none');
    assert.equal(await dialog.locator('#setup-rectify-use').isChecked(), false);
    await dialog.locator('#setup-rectify-create').click();
    await page.locator('#create-rectify-hint').waitFor({ state: 'visible' });
    await page.locator('#create-rectify-close').click();
    await page.locator('#create-rectify-hint').waitFor({ state: 'hidden' });
    await dialog.locator('.quorix-dialog-close').click();
    await page.locator('#setup-rectify-none').waitFor({ state: 'hidden' });
    assert.deepEqual(problems, []);
  });

  test('the AOI rectangle dragged and applied changes the size of the live image', async () => {
    const whole = (await Ask('/GetAoiSettings', {}));
    await Open('setup-aoi', '#setup-aoi-handle');
    // Once the dialog stands still (hovering waits for that), the handle is dragged.
    await page.locator('#setup-aoi-handle').hover();
    const handle = await page.locator('#setup-aoi-handle').boundingBox();
    const area = await page.locator('#setup-aoi-area').boundingBox();
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.mouse.move(area.x + area.width * 0.5, area.y + area.height * 0.5, { steps: 8 });
    await page.mouse.up();
    const drawn = (await page.locator('#setup-aoi-edges').textContent()).trim();
    await Dialog('#setup-aoi-handle').locator('#setup-aoi-apply').click();
    let now = whole;
    await Until(async () => {
      now = await Ask('/GetAoiSettings', {});
      return now.right.value < whole.right.value && now.bottom.value < whole.bottom.value;
    }, 'the smaller AOI').catch(async (failure) => assert.fail(failure.message + ' (drawn ' + drawn + ', dialog errors ' +
      JSON.stringify(await page.locator('.quorix-dialog-error').allTextContents()) + ')'));
    const width = now.right.value - now.left.value + 1;
    const height = now.bottom.value - now.top.value + 1;
    let size = null;
    await Until(async () => {
      size = await LiveSize();
      return size !== null && size.width === width && size.height === height;
    }, 'a live image of ' + width + 'x' + height).catch((failure) =>
      assert.fail(failure.message + ' (last ' + JSON.stringify(size) + ')'));
    await Dialog('#setup-aoi-handle').locator('.quorix-dialog-close').click();
    await page.locator('#setup-aoi-handle').waitFor({ state: 'hidden' });

    // The sensor's whole area again.
    await Ask('/SetAoiSettings', {
      left: { value: whole.left.min }, right: { value: whole.right.max },
      top: { value: whole.top.min }, bottom: { value: whole.bottom.max }, showArea: whole.showArea,
    });
    assert.deepEqual(problems, []);
  });
}
