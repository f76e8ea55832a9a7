// Every screen in the light and the dark scheme: the computed look is checked
// against the house style, axe-core finds no serious or critical accessibility
// fault, and a screenshot of each is written to test-artifacts/ for a person
// to look at.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import {
  startServer,
  launchBrowser,
  openPage,
  ok,
  fail,
  waitTitle,
  waitFor,
  waitCall,
  clickButton,
  record,
  artifactsDir,
  axeViolations,
} from './harness.mjs';

const PALETTE = {
  light: { bg: 'rgb(255, 255, 255)', surface: 'rgb(246, 247, 249)', text: 'rgb(20, 24, 31)', muted: 'rgb(92, 102, 117)', danger: 'rgb(179, 38, 30)' },
  dark: { bg: 'rgb(14, 17, 23)', surface: 'rgb(22, 27, 35)', text: 'rgb(232, 236, 242)', muted: 'rgb(151, 161, 176)', danger: 'rgb(255, 139, 128)' },
};

const LIST = [
  record('a1b2c3d4-0000-4000-8000-000000000001', 'Storefront'),
  record('b1b2c3d4-0000-4000-8000-000000000002', 'Payments service', {
    path: '/home/ana/code/company/backend/services/payments-service-with-a-rather-long-folder-name',
    environment: '',
  }),
  record('c1b2c3d4-0000-4000-8000-000000000003', 'Old prototype', {
    project_name: null,
    environment: null,
    key_prefix: null,
    missing: true,
  }),
];
const MANY = [
  ...LIST,
  ...Array.from({ length: 12 }, (_, i) =>
    record(`d${String(i).padStart(7, '0')}-0000-4000-8000-000000000000`, `Service ${i + 1}`),
  ),
];
const UPDATE = ok({
  latest: '0.2.0',
  available: true,
  url: null,
  notes: 'Opening a project is faster, and the key check explains what went wrong.',
});
const CHECK = ok({
  bound: false,
  project_required: true,
  projects: [
    { identifier: 'prj_1', name: 'Web shop' },
    { identifier: 'prj_2', name: 'Mobile app' },
  ],
  organization: 'Acme Robotics',
});

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  await mkdir(artifactsDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// name -> how to get there from a fresh page.
const SCREENS = {
  loading: { auto: {}, async go(page) {
    await waitTitle(page, 'Starting up');
  } },
  'loading-failed': { auto: { list_projects: fail('The project list could not be read: projects.json is not valid JSON.') }, async go(page) {
    await waitFor(page, () => document.querySelector('[role=alert]'));
  } },
  projects: { auto: { list_projects: ok(LIST), app_version: ok('0.1.3'), check_for_update: UPDATE }, async go(page) {
    await waitFor(page, () => document.querySelector('.notes'));
  } },
  'projects-open-failed': {
    auto: {
      list_projects: ok(LIST),
      app_version: ok('0.1.3'),
      check_for_update: ok({ latest: '0.1.3', available: false, url: null, notes: null }),
      open_project: fail('The harness did not answer within 90 seconds \u2014 details are in /home/ana/.local/share/io.ingrove.reraduz/logs/reraduz.log'),
    },
    async go(page) {
      await waitTitle(page, 'Your projects');
      await waitCall(page, 'check_for_update');
      await clickButton(page, 'Open');
      await waitFor(page, () => document.querySelector('[role=alert]'));
    },
  },
  'projects-remove-question': { auto: { list_projects: ok(LIST), app_version: ok('0.1.3') }, async go(page) {
    await waitTitle(page, 'Your projects');
    await clickButton(page, 'Remove', 1);
    await waitFor(page, () => document.querySelector('.confirm'));
  } },
  'projects-filtered': { auto: { list_projects: ok(MANY), app_version: ok('0.1.3') }, async go(page) {
    await waitTitle(page, 'Your projects');
    await page.fill('#filter', 'pay');
    await waitFor(page, () => document.querySelector('.filter-status').textContent !== '');
  } },
  'projects-filter-no-match': { auto: { list_projects: ok(MANY) }, async go(page) {
    await waitTitle(page, 'Your projects');
    await page.fill('#filter', 'zzz');
    await waitFor(page, () => document.querySelector('.filter-status').textContent !== '');
  } },
  'projects-update-not-opened': {
    auto: { list_projects: ok(LIST), app_version: ok('0.1.3'), check_for_update: UPDATE, 'opener.openUrl': fail('No browser is set up.') },
    async go(page) {
      await waitFor(page, () => document.querySelector('.notes'));
      await clickButton(page, 'is available');
      await waitFor(page, () => document.querySelector('footer [role=alert]'));
    },
  },
  'projects-focus-ring': { auto: { list_projects: ok(LIST) }, async go(page) {
    await waitTitle(page, 'Your projects');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Shift+Tab');
  } },
  'add-folder-first': { auto: { list_projects: ok([]) }, async go(page) {
    await waitTitle(page, 'Add a project');
  } },
  'add-folder-back': { auto: { list_projects: ok(LIST) }, async go(page) {
    await waitTitle(page, 'Your projects');
    await clickButton(page, 'Add a project folder');
    await waitTitle(page, 'Add a project');
  } },
  'sign-in': { auto: { list_projects: ok([]), key_looks_valid: ok(false), 'dialog.pickFolder': ok('/home/ana/code/storefront') }, async go(page) {
    await clickButton(page, 'Choose folder\u2026');
    await waitTitle(page, 'Sign in');
    await page.fill('#api-key', 'qtx_7f3a');
    await waitFor(page, () => document.querySelector('.hint').textContent.startsWith('That'));
  } },
  'sign-in-failed': {
    auto: {
      list_projects: ok([]),
      key_looks_valid: ok(true),
      'dialog.pickFolder': ok('/home/ana/code/storefront'),
      validate_key: fail('The gateway did not accept this key \u2014 ask your administrator for a new one.'),
    },
    async go(page) {
      await clickButton(page, 'Choose folder\u2026');
      await waitTitle(page, 'Sign in');
      await page.fill('#api-key', 'qtx_7f3a9c1e0b2d4f6a8c');
      await waitFor(page, () => !document.querySelector('.primary').disabled);
      await clickButton(page, 'Continue');
      await waitFor(page, () => document.querySelector('[role=alert]').textContent !== '');
    },
  },
  'choose-project-failed': {
    auto: {
      list_projects: ok([]),
      key_looks_valid: ok(true),
      'dialog.pickFolder': ok('/home/ana/code/storefront'),
      validate_key: CHECK,
      add_project: fail('The folder /home/ana/code/storefront could not be opened.'),
    },
    async go(page) {
      await clickButton(page, 'Choose folder\u2026');
      await waitTitle(page, 'Sign in');
      await page.fill('#api-key', 'qtx_7f3a9c1e0b2d4f6a8c');
      await waitFor(page, () => !document.querySelector('.primary').disabled);
      await page.press('#api-key', 'Enter');
      await waitTitle(page, 'Which project is this?');
      await page.selectOption('select', 'prj_1');
      await clickButton(page, 'Continue');
      await waitFor(page, () => document.querySelector('[role=alert] button'));
    },
  },
  'choose-project': {
    auto: { list_projects: ok([]), key_looks_valid: ok(true), 'dialog.pickFolder': ok('/home/ana/code/storefront'), validate_key: CHECK },
    async go(page) {
      await clickButton(page, 'Choose folder\u2026');
      await waitTitle(page, 'Sign in');
      await page.fill('#api-key', 'qtx_7f3a9c1e0b2d4f6a8c');
      await waitFor(page, () => !document.querySelector('.primary').disabled);
      await page.press('#api-key', 'Enter');
      await waitTitle(page, 'Which project is this?');
      await page.selectOption('select', 'prj_1');
    },
  },
  starting: { clock: true, auto: { list_projects: ok(LIST) }, async go(page) {
    await waitTitle(page, 'Your projects');
    await page.clock.pauseAt(new Date('2026-03-01T10:00:00Z'));
    await clickButton(page, 'Open');
    await waitTitle(page, 'Opening');
    await page.clock.runFor(24000);
    await waitFor(page, () => document.querySelector('.slow'));
  } },
  'starting-failed': { auto: { list_projects: [ok(LIST), fail('The project list could not be read: permission denied (os error 13)')], open_project: fail('The folder /home/ana/code/storefront no longer exists.') }, async go(page) {
    await waitTitle(page, 'Your projects');
    await clickButton(page, 'Open');
    await waitFor(page, () => document.querySelectorAll('[role=alert]').length === 2);
  } },
};

for (const scheme of ['light', 'dark']) {
  test(`every screen in the ${scheme} scheme`, async () => {
    for (const [name, screen] of Object.entries(SCREENS)) {
      const page = await openPage(browser, server, { colorScheme: scheme, auto: screen.auto, clock: screen.clock });
      await screen.go(page);
      // axe-core waits on timers of its own, which a paused clock would never fire.
      if (screen.clock) await page.clock.resume();
      const look = await page.evaluate(() => {
        const cs = (sel) => (document.querySelector(sel) ? getComputedStyle(document.querySelector(sel)) : null);
        return {
          bg: cs('body').backgroundColor,
          text: cs('body').color,
          font: cs('body').fontSize,
          lineHeight: cs('body').lineHeight,
          heading: cs('h1').fontSize,
          subtitle: cs('.subtitle').color,
          column: document.querySelector('main').getBoundingClientRect().width,
          padding: cs('main').padding,
          surface: cs('.entry, input, select')?.backgroundColor ?? null,
          danger: cs('[role=alert]:not(:empty)')?.color ?? null,
          primary: cs('.primary')
            ? [cs('.primary').backgroundColor, cs('.primary').color, cs('.primary').borderRadius, cs('.primary').padding]
            : null,
        };
      });
      const p = PALETTE[scheme];
      assert.equal(look.bg, p.bg, name);
      assert.equal(look.text, p.text, name);
      assert.equal(look.subtitle, p.muted, name);
      assert.deepEqual([look.font, look.lineHeight, look.heading], ['15px', '23.25px', '26px'], name);
      assert.equal(look.column, 620, name);
      assert.equal(look.padding, '56px 32px 40px', name);
      if (look.surface) assert.equal(look.surface, p.surface, name);
      if (look.danger) assert.equal(look.danger, p.danger, name);
      if (look.primary) {
        assert.deepEqual(look.primary, ['rgb(1, 235, 253)', 'rgb(4, 34, 43)', '10px', '10px 18px'], name);
      }
      assert.deepEqual(await axeViolations(page), [], `${name}: accessibility`);
      await page.screenshot({ path: join(artifactsDir, `${name}-${scheme}.png`), fullPage: true });
      assert.deepEqual(await page.evaluate(() => window.__bridge.violations), [], name);
      assert.deepEqual(page.errors, [], name);
      await page.context().close();
    }
  });
}

test('the spinner turns once per 0.7 s, or 2.4 s when reduced motion is asked for', async () => {
  for (const [reducedMotion, duration] of [
    ['no-preference', '0.7s'],
    ['reduce', '2.4s'],
  ]) {
    const page = await openPage(browser, server, { reducedMotion, auto: { list_projects: ok(LIST) } });
    await waitTitle(page, 'Your projects');
    await clickButton(page, 'Open');
    await waitFor(page, () => document.querySelector('.spinner'));
    const spinner = await page.evaluate(() => {
      const s = getComputedStyle(document.querySelector('.spinner'));
      return [s.animationDuration, s.width, s.borderTopColor];
    });
    assert.deepEqual(spinner, [duration, '22px', 'rgb(1, 235, 253)']);
    await page.context().close();
  }
});
