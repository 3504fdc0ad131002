// Browser walk through the whole interface of the running program, as a new user goes
// through it: the main page, the administrator login, every entry of the main page's menu
// with the dialog it opens used once and closed (a value changed and cancelled, nothing that
// ends the program or changes the machine's network or clock confirmed), the dialogs reached
// from those dialogs, the production and event-video pages, the REST documentation and the
// data API's help page. The walk runs in English and again in German, switched in the
// general settings as a user switches it.
//
//   node tests/browser/walk.test.mjs http://127.0.0.1:8080/ <file of the administrator password> <folder>
//
// A screenshot of every dialog and page goes to <folder>/<language>-<nn>-<name>.png, and
// <folder>/walked.txt lists them. The walk fails on a console error, a script error, a failed
// request, an entry that opens nothing and on untranslated text (see Untranslated below).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { base, wait, Choose, UseBrowser, OpenWatched, OpenNavigation, Ask, Until, Login } from './chromium.mjs';

const passwordFile = process.argv[3] || process.env.QUORIX_PASSWORD_FILE || '';
const password = passwordFile ? fs.readFileSync(passwordFile, 'utf8').split(/\r?\n/)[0] : '';
const folder = process.argv[4] || process.env.QUORIX_WALK_FOLDER || path.join(process.cwd(), 'browser-walk');
const held = UseBrowser();
const walked = [];

// What one language's walk holds: the page, its problems and the texts found untranslated.
class Walk {
  constructor(language, page, problems) {
    this.language = language;
    this.page = page;
    this.problems = problems;
    this.untranslated = new Set();
    this.shots = 0;
    // The interface reports a text it has no translation for as a warning.
    page.on('console', (message) => {
      if (message.type() === 'warning' && message.text().startsWith('Untranslated text'))
        this.untranslated.add(message.text());
    });
  }

  // A screenshot of what the user sees now, once the scope's transitions have ended; the
  // scope's visible texts are checked for raw text keys.
  async Shoot(name, scope) {
    const where = scope || this.page.locator('body');
    await Settled(where);
    const file = this.language + '-' + String(++this.shots).padStart(2, '0') + '-' + name + '.png';
    await this.page.screenshot({ path: path.join(folder, file) });
    walked.push(file);
    for (const text of await RawKeys(where)) this.untranslated.add(name + ': "' + text + '"');
    for (const text of await MarkupShown(where)) this.problems.push('markup shown as text in ' + name + ': ' + text);
    if (this.language !== 'en')
      for (const text of await VuetifyEnglish(where)) this.untranslated.add(name + ': "' + text + '"');
  }
}

// Waits for the transitions of the element's dialog or page to end (endless ones, like a
// busy bar, aside).
async function Settled(scope) {
  await scope.first().evaluate((element) => {
    const root = element.closest('.v-dialog__content') || document.body;
    const running = root.getAnimations({ subtree: true })
      .filter((animation) => animation.effect && animation.effect.getTiming().iterations !== Infinity);
    return Promise.all(running.map((animation) => animation.finished.catch(() => {})));
  });
}

// Untranslated: a visible text (or tooltip) that is a text key of the interface's own
// tables rather than its text: a dotted key whose first part is one of the tables' groups
// ("generalSetup.title"), or a single camel-case word that is a key ("saveImage"). Proper
// names, units and numbers are no keys: they start with a capital, hold a space, a digit
// first or a unit sign, and are never dotted with a group's name.
async function RawKeys(scope) {
  return scope.first().evaluate((element) => {
    // Pages outside the interface's shell (the REST document, the help page) hold no keys.
    if (typeof QuorixLocale === 'undefined') return [];
    const english = QuorixLocale.messages.en;
    const groups = Object.keys(english).filter((key) => typeof english[key] === 'object');
    const keys = new Set();
    (function Collect(table, prefix) {
      for (const key of Object.keys(table)) {
        if (typeof table[key] === 'object') Collect(table[key], prefix + key + '.');
        else keys.add(prefix + key);
      }
    })(english, '');
    const IsKey = (text) => {
      if (/^[a-z][A-Za-z0-9]*(\.[A-Za-z0-9]+)+$/.test(text)) return groups.includes(text.split('.')[0]);
      return /^[a-z]+[A-Z][A-Za-z0-9]*$/.test(text) && keys.has(text);
    };
    const found = [];
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim();
      if (text && node.parentElement && node.parentElement.offsetParent !== null && IsKey(text)) found.push(text);
    }
    for (const titled of element.querySelectorAll('[title], [placeholder], [aria-label]')) {
      for (const name of ['title', 'placeholder', 'aria-label']) {
        const text = (titled.getAttribute(name) || '').trim();
        if (IsKey(text)) found.push(text);
      }
    }
    return found;
  });
}

// Visible texts that show HTML tags or entities instead of what they stand for (a
// description with line breaks shown as "<br />", "&times;"), in the interface's own pages.
async function MarkupShown(scope) {
  return scope.first().evaluate((element) => {
    if (typeof QuorixLocale === 'undefined') return [];
    const tag = /<\/?(br|span|p|div|b|i|u|em|strong|font|a|sup|sub|ul|ol|li|table|tr|td)(\s[^<>]*)?\/?>/i;
    const entity = /&(#\d+|#x[0-9a-f]+|[a-z]+);/i;
    const found = [];
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim();
      if (node.parentElement && node.parentElement.offsetParent !== null && (tag.test(text) || entity.test(text)))
        found.push(text);
    }
    return found;
  });
}

// Texts of Vuetify's own components (a table's footer, an empty list) left in English in
// another language: visible texts that are one of Vuetify's English texts, with its
// placeholders filled, and not the same in the language shown.
async function VuetifyEnglish(scope) {
  return scope.first().evaluate((element) => {
    const app = document.querySelector('.v-application');
    if (!app || !app.__vue__) return [];
    const lang = app.__vue__.$vuetify.lang;
    const language = app.__vue__.$i18n.locale;
    const patterns = [];
    (function Collect(english, shown) {
      for (const key of Object.keys(english)) {
        const other = shown ? shown[key] : undefined;
        if (typeof english[key] === 'object') Collect(english[key], other);
        else if (english[key] !== other) {
          const escaped = english[key].replace(/[.*+?^$()|[\]\\]/g, '\\$&').replace(/\\?\{\d\}/g, '.+');
          patterns.push(new RegExp('^' + escaped + '$'));
        }
      }
    })(lang.locales.en, lang.locales[language] || {});
    const found = [];
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim();
      if (text && node.parentElement && node.parentElement.offsetParent !== null &&
        patterns.some((pattern) => pattern.test(text))) found.push(text);
    }
    return found;
  });
}

// The topmost open dialog, marked with a number of its own the first time it is seen.
async function TopDialog(page) {
  const mark = await page.evaluate(() => {
    let top = null;
    let highest = -1;
    for (const content of document.querySelectorAll('.v-dialog__content.v-dialog__content--active')) {
      const z = parseInt(getComputedStyle(content).zIndex, 10) || 0;
      if (z >= highest) {
        highest = z;
        top = content;
      }
    }
    if (!top) return '';
    if (!top.dataset.walk) top.dataset.walk = String((window.walkMarks = (window.walkMarks || 0) + 1));
    return top.dataset.walk;
  });
  return page.locator('.v-dialog__content[data-walk="' + mark + '"] .v-dialog').first();
}

function ActiveDialogs(page) {
  return page.locator('.v-dialog__content--active').count();
}

// Runs `open` and answers the dialog it opened; `what` names it when none opens.
async function Opened(page, open, what) {
  const before = await ActiveDialogs(page);
  await open();
  await Until(async () => (await ActiveDialogs(page)) > before, what + ' to open a dialog', wait);
  const dialog = await TopDialog(page);
  await dialog.waitFor({ state: 'visible' });
  return dialog;
}

// Closes the dialog the way a user leaves it unchanged: its own Cancel where it has one,
// else the frame's close button.
async function Close(dialog) {
  const cancel = dialog.locator('button[id$="-cancel"]:visible, button[id$="-back"]:visible');
  if (await cancel.count()) await cancel.first().click();
  else await dialog.locator('.quorix-dialog-close').first().click();
  await dialog.waitFor({ state: 'hidden' });
}

// Opens a dialog of this dialog through `button`, takes its picture and closes it.
async function SubDialog(walk, name, button, use) {
  const { page } = walk;
  const dialog = await Opened(page, () => page.locator(button).first().click(), name);
  if (use) await use(dialog);
  await walk.Shoot(name, dialog);
  await Close(dialog);
}

async function Visible(page, selector) {
  const found = page.locator(selector);
  return (await found.count()) > 0 && (await found.first().isVisible());
}

// What a user does in the dialog of a menu entry besides opening and closing it; entries
// not named here are opened, pictured and closed.
const Uses = {
  'setup-general': async (walk, dialog) => {
    const { page } = walk;
    const name = (await Ask('/GetGeneralSettings', {})).data.systemName;
    await page.locator('#general-system-name').fill(name + ' (not kept)');
    for (const tab of await page.locator('[id^="general-tab-"]').all()) {
      const id = (await tab.getAttribute('id')).replace('general-tab-', '');
      await tab.click();
      if (id === 'camera') {
        if (await Visible(page, '#general-sensor-choose'))
          await SubDialog(walk, 'setup-general-sensor', '#general-sensor-choose');
        if (await Visible(page, '#general-so')) await SubDialog(walk, 'setup-general-so', '#general-so');
      } else if (id === 'processing') {
        await SubDialog(walk, 'setup-general-procedure', '.general-step-procedure');
        await SubDialog(walk, 'setup-general-input', '.general-step-inputs');
      } else if (id === 'overlay') {
        await SubDialog(walk, 'setup-general-overlay-edit', '#general-overlay-edit', async (overlay) => {
          const box = overlay.locator('input[type="checkbox"][id^="overlay-"]').first();
          const on = await box.isChecked();
          await box.locator('xpath=ancestor::div[contains(@class, "v-input--selection-controls")]//label').click();
          await Until(async () => (await box.isChecked()) !== on, 'the overlay switch toggled');
        });
      }
      if (id !== 'system') await walk.Shoot('setup-general-' + id, dialog);
    }
    // Cancel keeps the device's name.
    await Close(dialog);
    assert.equal((await Ask('/GetGeneralSettings', {})).data.systemName, name);
    return true;
  },
  'setup-rectify': async (walk) => {
    await SubDialog(walk, 'setup-rectify-create', '#setup-rectify-create');
  },
  'setup-camera': async (walk) => {
    if (await Visible(walk.page, '#setup-camera-shading'))
      await SubDialog(walk, 'setup-camera-shading', '#setup-camera-shading');
  },
  'setup-illumination': async (walk) => {
    const { page } = walk;
    if (await Visible(page, '#setup-illumination-add')) await page.locator('#setup-illumination-add').click();
  },
  'setup-ip': async (walk) => {
    const { page } = walk;
    if (await Visible(page, '#setup-ip-static')) await page.locator('label[for="setup-ip-static"]').click();
  },
  'setup-files': async (walk) => {
    await walk.page.locator('#setup-files-new').fill('walk-not-created');
  },
  'save-image': async (walk) => {
    await walk.page.locator('#save-image-name').fill('walk-not-saved');
  },
  'save-results': async (walk) => {
    await walk.page.locator('#results-name').fill('walk-not-saved');
  },
  'view-image': async (walk, dialog) => {
    for (const tab of ['rings', 'videos']) {
      await walk.page.locator('#view-image-tab-' + tab).click();
      await walk.Shoot('view-image-' + tab, dialog);
    }
  },
  'log': async (walk, dialog) => {
    for (const tab of ['changes', 'copies']) {
      await walk.page.locator('#log-tab-' + tab).click();
      await walk.Shoot('log-' + tab, dialog);
    }
  },
  'info': async (walk, dialog) => {
    const { page } = walk;
    for (const tab of ['versions', 'licenses', 'changes']) {
      await page.locator('#info-tab-' + tab).click();
      if (tab === 'licenses') await Until(async () => (await page.locator('#info-license-text').textContent()).trim() !== '', 'a licence text');
      if (tab === 'changes') await Until(async () => (await page.locator('#info-changelog').textContent()).trim() !== '', 'the changes');
      await walk.Shoot('info-' + tab, dialog);
    }
  },
  'admin': async (walk, dialog) => {
    await walk.page.locator('#admin-tab-password').click();
    await walk.Shoot('admin-password', dialog);
  },
  'digital-io': async (walk) => {
    // An output switched on and off again.
    const output = walk.page.locator('.digital-output input');
    if (await output.count()) {
      const on = await output.first().isChecked();
      for (const state of [!on, on]) {
        await output.first().locator('xpath=ancestor::div[contains(@class, "v-input--selection-controls")]//label').click();
        await Until(async () => (await output.first().isChecked()) === state, 'the output switched');
      }
    }
  },
  'exit': async (walk) => {
    // A way to end is chosen, never confirmed.
    const mode = walk.page.locator('[id^="exit-mode-"]');
    if (await mode.count()) await walk.page.locator('label[for="' + (await mode.first().getAttribute('id')) + '"]').click();
  },
};

// The menu's entries as the menu shows them: id, what they open.
async function MenuEntries(page) {
  return page.evaluate(() => {
    let menu = document.querySelector('#navigation-main').__vue__;
    while (menu && !menu.groups) menu = menu.$parent;
    return menu.groups.flatMap((group) => group.items)
      .map((item) => ({ id: item.id, component: item.component || '', href: item.href || '' }));
  });
}

// The main page, taken over by this window (a window before it may still hold the device
// until the device learns that it went: the user takes it over here).
async function OpenMain(walk) {
  const { page } = walk;
  await page.goto(new URL('/main', base).href);
  const ready = page.locator('#main-ready');
  const other = page.locator('#other-window-use');
  await Until(async () => (await ready.isVisible()) || (await other.isVisible()), 'the main page');
  if (!(await ready.isVisible())) await other.click();
  await ready.waitFor({ state: 'visible' });
}

async function WalkEntry(walk, entry) {
  const { page } = walk;
  const what = 'the menu entry "' + entry.id + '"';
  if (entry.href) {
    await OpenNavigation(page, entry.id);
    await page.waitForURL((url) => url.pathname === entry.href, { timeout: wait });
    await page.waitForLoadState('load');
    await walk.Shoot(entry.id);
    if (entry.href !== '/main') await OpenMain(walk);
    return;
  }
  const tag = entry.component ? await page.evaluate((file) => QuorixShell.TagOf(file), entry.component) : '';
  if (tag.startsWith('card-')) {
    await OpenNavigation(page, entry.id);
    const card = page.locator('#' + tag);
    await Until(() => card.isVisible(), what + ' to show its card');
    await walk.Shoot(entry.id, card);
    return;
  }
  const dialog = await Opened(page, () => OpenNavigation(page, entry.id), what);
  await walk.Shoot(entry.id, dialog);
  const use = Uses[entry.id];
  if (use && (await use(walk, dialog)) === true) return;
  await Close(dialog);
}

async function WalkPage(walk, name, route, shown) {
  const { page } = walk;
  await page.goto(new URL(route, base).href);
  await shown(page);
  await walk.Shoot(name);
}

// Every text of the English table has a German one and the other way round: a missing one
// shows the English text (or the key) in the German interface.
async function TableGaps(page) {
  return page.evaluate(() => {
    const gaps = [];
    (function Compare(one, other, prefix, name) {
      for (const key of Object.keys(one)) {
        if (!(key in other)) gaps.push(prefix + key + ' has no ' + name + ' text');
        else if (typeof one[key] === 'object') Compare(one[key], other[key], prefix + key + '.', name);
      }
    })(QuorixLocale.messages.en, QuorixLocale.messages.de, '', 'German');
    (function Compare(one, other, prefix) {
      for (const key of Object.keys(one)) {
        if (!(key in other)) gaps.push(prefix + key + ' has no English text');
        else if (typeof one[key] === 'object') Compare(one[key], other[key], prefix + key + '.');
      }
    })(QuorixLocale.messages.de, QuorixLocale.messages.en, '');
    return gaps;
  });
}

async function SwitchLanguage(walk, code) {
  const { page } = walk;
  const dialog = await Opened(page, () => OpenNavigation(page, 'setup-general'), 'the general settings');
  await Choose(page, 'general-language', code === 'de' ? 'Deutsch' : 'English');
  await page.locator('#general-ok').click();
  await dialog.waitFor({ state: 'hidden' });
  await page.waitForFunction((language) =>
    document.querySelector('.v-application').__vue__.$i18n.locale === language, code);
}

async function WalkAll(language) {
  fs.mkdirSync(folder, { recursive: true });
  const { context, page, problems } = await OpenWatched(held.browser, {
    contextOptions: { viewport: { width: 1280, height: 900 }, locale: 'en-GB' },
    // The notice of a window that goes may be cut off with it; the device has it.
    ignoreFailure: (request) => new URL(request.url()).pathname === '/Unload',
  });
  try {
    await WalkLanguage(new Walk(language, page, problems));
  } finally {
    await context.close();
  }
}

async function WalkLanguage(walk) {
  const { language, page, problems } = walk;
  await OpenMain(walk);
  await walk.Shoot('main');
  await Login(page, password);
  if (language !== 'en') await SwitchLanguage(walk, language);
  assert.equal(await page.evaluate(() => document.querySelector('.v-application').__vue__.$i18n.locale), language);

  const entries = await MenuEntries(page);
  assert.ok(entries.length > 10, 'the menu lists its entries: ' + JSON.stringify(entries));
  for (const entry of entries) {
    const started = Date.now();
    await WalkEntry(walk, entry);
    console.log('# ' + language + ' ' + entry.id + ': ' + (Date.now() - started) + ' ms');
    assert.deepEqual(problems, [], 'after ' + entry.id);
  }
  await WalkPage(walk, 'production-page', '/production', (shown) => shown.locator('#card-production').waitFor());
  await WalkPage(walk, 'dashcam-page', '/dashcam', (shown) => shown.locator('#card-dashcam').waitFor());
  // The REST document loads and shows the routes' operations.
  await WalkPage(walk, 'rest-api', '/rest-api/rest-api.html', (shown) =>
    Until(async () => (await shown.locator('rapi-doc .nav-bar-path').count()) > 10,
      'the REST document showing its operations'));
  await WalkPage(walk, 'help', '/help', (shown) => shown.locator('h1').first().waitFor());
  // Back to the main page, so that the device is left by this window when it closes.
  await OpenMain(walk);
  if (language !== 'en') await SwitchLanguage(walk, 'en');

  assert.deepEqual(problems, []);
  assert.deepEqual([...walk.untranslated].concat(language !== 'en' ? await TableGaps(page) : []), []);
}

test('the whole interface in English', async () => {
  assert.ok(password, 'the administrator password file is given');
  await WalkAll('en');
});

test('the whole interface in German', async () => {
  await WalkAll('de');
  fs.writeFileSync(path.join(folder, 'walked.txt'), walked.join('\n') + '\n');
});
