import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer,
  launchBrowser,
  openPage,
  ok,
  fail,
  calls,
  waitCall,
  answer,
  setAuto,
  title,
  waitTitle,
  waitFor,
  text,
  texts,
  buttons,
  clickButton,
  focused,
  settle,
  record,
} from './harness.mjs';

const NEUTRAL = 'Paste the key your administrator gave you.';
const INCOMPLETE = 'That does not look complete yet \u2014 an Ingrove key starts with "qtx_".';
const NO_UPDATE = ok({ latest: '0.1.3', available: false, url: null, notes: null });
const QUIET = { app_version: ok('0.1.3'), check_for_update: NO_UPDATE };

const ALPHA = record('a1b2c3d4-0000-4000-8000-000000000001', 'Alpha');
const BETA = record('b1b2c3d4-0000-4000-8000-000000000002', 'Beta');

let server;
let browser;
const pages = [];

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function open(options) {
  const page = await openPage(browser, server, options);
  pages.push(page);
  return page;
}

async function done(page) {
  const violations = await page.evaluate(() => window.__bridge.violations);
  assert.deepEqual(violations, [], 'content security policy violations');
  assert.deepEqual(page.errors, [], 'page errors');
  await page.context().close();
}

/** Goes from an empty list to the sign-in screen for `path`. */
async function toSignIn(page, path = '/home/ana/code/site') {
  await waitTitle(page, 'Add a project');
  await setAuto(page, 'dialog.pickFolder', ok(path));
  await clickButton(page, 'Choose folder\u2026');
  await waitTitle(page, 'Sign in');
}

describe('start-up and transitions', () => {
  test('shows the loading screen until the list arrives, then the list or the add screen', async () => {
    for (const [list, expected, back] of [
      [[], 'Add a project', false],
      [[ALPHA, BETA], 'Your projects', null],
    ]) {
      const page = await open({ auto: QUIET });
      assert.equal(await page.title(), 'Ingrove Reraduz');
      assert.equal(await page.evaluate(() => document.querySelectorAll('#root').length), 1);
      await waitTitle(page, 'Starting up');
      assert.equal(await text(page, '.subtitle'), 'One moment.');
      assert.equal(await text(page, '.brand'), 'Ingrove Reraduz');
      const img = await page.evaluate(() => {
        const i = document.querySelector('.brand img');
        return { w: i.getBoundingClientRect().width, h: i.getBoundingClientRect().height, ok: i.naturalWidth > 0 };
      });
      assert.deepEqual(img, { w: 28, h: 28, ok: true });
      const listCall = await waitCall(page, 'list_projects');
      assert.deepEqual(listCall.message, { cmd: 'list_projects', args: {} });
      await answer(page, listCall, ok(list));
      await waitTitle(page, expected);
      if (back !== null) {
        assert.equal((await buttons(page)).some((b) => b.text === 'Back'), back);
        assert.equal(await focused(page), 'Choose folder\u2026');
      } else {
        assert.deepEqual(await texts(page, '.entry-name'), ['Alpha', 'Beta']);
        assert.equal(await focused(page), 'Open');
      }
      await done(page);
    }
  });

  test('the add screen reached from the list offers Back, which refreshes', async () => {
    const page = await open({ auto: { ...QUIET, list_projects: ok([ALPHA]) } });
    await waitTitle(page, 'Your projects');
    await clickButton(page, 'Add a project folder');
    await waitTitle(page, 'Add a project');
    assert.equal(
      await text(page, '.subtitle'),
      'Pick the folder you want to work in. Ingrove Reraduz only reads and edits files inside it.',
    );
    assert.deepEqual(
      (await buttons(page)).map((b) => b.text),
      ['Choose folder\u2026', 'Back'],
    );
    // Back with a failing refresh leaves the screen as it is.
    await setAuto(page, 'list_projects', fail('The project list could not be read.'));
    await clickButton(page, 'Back');
    await waitCall(page, 'list_projects', 1);
    await settle(page);
    assert.equal(await title(page), 'Add a project');
    assert.equal(await page.locator('[role=alert]').count(), 0);
    // Back again, now the list comes back.
    await setAuto(page, 'list_projects', ok([ALPHA, BETA]));
    await clickButton(page, 'Back');
    await waitTitle(page, 'Your projects');
    assert.deepEqual(await texts(page, '.entry-name'), ['Alpha', 'Beta']);
    // From the list the chosen folder keeps Back on the next screens.
    await clickButton(page, 'Add a project folder');
    await setAuto(page, 'dialog.pickFolder', ok('/srv/x'));
    await clickButton(page, 'Choose folder\u2026');
    await waitTitle(page, 'Sign in');
    await clickButton(page, 'Back');
    await waitTitle(page, 'Add a project');
    assert.ok((await buttons(page)).some((b) => b.text === 'Back'));
    await done(page);
  });

  test('first start: picking a folder leads to sign-in, whose Back returns without Back', async () => {
    const page = await open({ auto: { ...QUIET, list_projects: ok([]) } });
    await toSignIn(page, '/home/ana/code/site');
    const pick = (await calls(page, 'dialog.pickFolder'))[0];
    assert.deepEqual(pick.message, { op: 'dialog.pickFolder', title: 'Choose a project folder' });
    assert.equal(await text(page, '.subtitle'), '/home/ana/code/site');
    assert.equal(await text(page, 'label'), 'Ingrove API key');
    const field = await page.evaluate(() => {
      const i = document.querySelector('#api-key');
      return {
        type: i.type,
        placeholder: i.placeholder,
        autocomplete: i.getAttribute('autocomplete'),
        spellcheck: i.spellcheck,
      };
    });
    assert.deepEqual(field, { type: 'password', placeholder: 'qtx_\u2026', autocomplete: 'off', spellcheck: false });
    assert.equal(await text(page, '.hint'), NEUTRAL);
    assert.deepEqual(await buttons(page), [
      { text: 'Continue', disabled: true },
      { text: 'Back', disabled: false },
    ]);
    assert.equal(await focused(page), '#api-key');
    await clickButton(page, 'Back');
    await waitTitle(page, 'Add a project');
    assert.deepEqual((await buttons(page)).map((b) => b.text), ['Choose folder\u2026']);
    await done(page);
  });

  test('a cancelled folder picker changes nothing', async () => {
    const page = await open({ auto: { ...QUIET, list_projects: ok([]) } });
    await waitTitle(page, 'Add a project');
    const before = await page.evaluate(() => document.querySelector('#root').innerHTML);
    await setAuto(page, 'dialog.pickFolder', ok(null));
    await clickButton(page, 'Choose folder\u2026');
    await waitCall(page, 'dialog.pickFolder');
    await settle(page);
    assert.equal(await page.evaluate(() => document.querySelector('#root').innerHTML), before);
    assert.deepEqual(
      (await calls(page)).map((c) => c.name).sort(),
      ['app_version', 'check_for_update', 'dialog.pickFolder', 'list_projects'],
    );
    await done(page);
  });
});

describe('keyboard', () => {
  test('Escape leaves every secondary screen, and only those', async () => {
    const CHECK = ok({ bound: false, project_required: true, projects: [{ identifier: 'p', name: 'P' }], organization: null });
    const auto = { ...QUIET, key_looks_valid: ok(true), validate_key: CHECK, 'dialog.pickFolder': ok('/srv/x') };
    const cases = [
      // [from, list at start, how to get there, title after Escape (null: stays)]
      ['add-folder, first start', [], async () => {}, null],
      ['add-folder from the list', [ALPHA], (p) => clickButton(p, 'Add a project folder'), 'Your projects'],
      ['sign-in', [], (p) => clickButton(p, 'Choose folder\u2026'), 'Add a project'],
      ['choose-project', [], async (p) => {
        await clickButton(p, 'Choose folder\u2026');
        await waitTitle(p, 'Sign in');
        await p.fill('#api-key', 'qtx_x');
        await waitFor(p, () => !document.querySelector('.primary').disabled);
        await p.press('#api-key', 'Enter');
        await waitTitle(p, 'Which project is this?');
      }, 'Add a project'],
      ['projects', [ALPHA], async () => {}, null],
    ];
    for (const [from, list, go, after] of cases) {
      const page = await open({ auto: { ...auto, list_projects: ok(list) } });
      await waitFor(page, () => !['Starting up'].includes(document.querySelector('h1').textContent));
      await go(page);
      await settle(page);
      const before = await title(page);
      await page.keyboard.press('Escape');
      await settle(page);
      if (after === null) assert.equal(await title(page), before, from);
      else await waitTitle(page, after);
      assert.notEqual(await focused(page), null, `${from}: focus on the page body`);
      await done(page);
    }
  });

  test('after every failure focus is on the error, never on the page body', async () => {
    const page = await open({
      auto: {
        ...QUIET,
        list_projects: ok([ALPHA]),
        key_looks_valid: ok(true),
        validate_key: fail('This key was revoked.'),
        'dialog.pickFolder': ok('/srv/x'),
        open_project: fail('The harness did not start.'),
      },
    });
    await waitTitle(page, 'Your projects');
    await clickButton(page, 'Open');
    await waitFor(page, () => document.querySelector('[role=alert]'));
    assert.equal(await focused(page), 'The harness did not start.');
    await clickButton(page, 'Add a project folder');
    await clickButton(page, 'Choose folder\u2026');
    await waitTitle(page, 'Sign in');
    await page.fill('#api-key', 'qtx_revoked');
    await waitFor(page, () => !document.querySelector('.primary').disabled);
    await page.press('#api-key', 'Enter');
    await waitFor(page, () => document.querySelector('[role=alert]').textContent !== '');
    assert.equal(await focused(page), 'This key was revoked.');
    // Shift+Tab goes back to the field to fix; the order follows the screen.
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), '#api-key');
    await done(page);
  });

  test('a re-render that removes the focused error box moves focus to the screen, not the body', async () => {
    const page = await open({
      auto: { app_version: ok('0.1.3'), list_projects: ok([ALPHA, BETA]), open_project: fail('No.') },
    });
    await waitTitle(page, 'Your projects');
    await clickButton(page, 'Open');
    await waitFor(page, () => document.querySelector('[role=alert]'));
    assert.equal(await focused(page), 'No.');
    await answer(page, await waitCall(page, 'check_for_update'), NO_UPDATE);
    await waitFor(page, () => !document.querySelector('[role=alert]'));
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Open Alpha');
    await done(page);
  });
});

describe('sign-in', () => {
  test('the hint follows key_looks_valid answers in the order they arrive', async () => {
    const page = await open({ auto: { ...QUIET, list_projects: ok([]) } });
    await toSignIn(page);
    const continueState = async () => (await buttons(page)).find((b) => b.text === 'Continue').disabled;

    // Typing and deleting everything again ends with the neutral hint.
    await page.fill('#api-key', 'q');
    const c0 = await waitCall(page, 'key_looks_valid', 0);
    assert.deepEqual(c0.message, { cmd: 'key_looks_valid', args: { candidate: 'q' } });
    await answer(page, c0, ok(false));
    await waitFor(page, (t) => document.querySelector('.hint').textContent === t, INCOMPLETE, 'incomplete hint');
    assert.equal(await continueState(), true);
    await page.fill('#api-key', '');
    const c1 = await waitCall(page, 'key_looks_valid', 1);
    assert.equal(c1.message.args.candidate, '');
    await answer(page, c1, ok(false));
    await waitFor(page, (t) => document.querySelector('.hint').textContent === t, NEUTRAL, 'neutral hint');
    assert.equal(await continueState(), true);

    // A valid key enables Continue.
    await page.fill('#api-key', 'qtx_live_0123456789');
    await answer(page, await waitCall(page, 'key_looks_valid', 2), ok(true));
    await waitFor(page, () => !document.querySelector('.primary').disabled, null, 'Continue enabled');
    assert.equal(await text(page, '.hint'), NEUTRAL);

    // Two answers out of order: the one arriving last decides.
    for (const [first, second, enabled, hint] of [
      [3, 4, true, NEUTRAL], // the valid key's answer arrives last
      [4, 3, false, INCOMPLETE], // the incomplete key's answer arrives last
    ]) {
      const base = (await calls(page, 'key_looks_valid')).length;
      await page.fill('#api-key', 'qtx_live_0123456789'); // base + 0: looks valid
      await page.fill('#api-key', 'qtx_live_0123456789!'); // base + 1: does not
      const valid = await waitCall(page, 'key_looks_valid', base);
      const invalid = await waitCall(page, 'key_looks_valid', base + 1);
      const byNumber = { 3: [invalid, ok(false)], 4: [valid, ok(true)] };
      await answer(page, ...byNumber[first]);
      await settle(page);
      await answer(page, ...byNumber[second]);
      await settle(page);
      assert.equal(await continueState(), !enabled);
      assert.equal(await text(page, '.hint'), hint);
    }
    await done(page);
  });

  test('a failing key_looks_valid is not shown', async () => {
    const page = await open({ auto: { ...QUIET, list_projects: ok([]), key_looks_valid: fail('broken') } });
    await toSignIn(page);
    await page.fill('#api-key', 'qtx_x');
    await waitCall(page, 'key_looks_valid');
    await settle(page);
    assert.equal(await text(page, '.hint'), NEUTRAL);
    assert.equal(await page.locator('.error:not(:empty)').count(), 0);
    await done(page);
  });

  test('a bound key or a key needing no project skips the choice; otherwise the choice follows', async () => {
    const cases = [
      ['bound', { bound: true, project_required: true }, null],
      ['no project needed', { bound: false, project_required: false }, null],
      ['project needed', { bound: false, project_required: true }, 'Which project is this?'],
    ];
    for (const [name, check, nextTitle] of cases) {
      const page = await open({
        auto: { ...QUIET, list_projects: ok([]), key_looks_valid: ok(true) },
      });
      await toSignIn(page, '/p');
      await page.fill('#api-key', 'qtx_good');
      await waitFor(page, () => !document.querySelector('.primary').disabled, null, 'Continue enabled');
      await page.press('#api-key', 'Enter');
      const v = await waitCall(page, 'validate_key');
      assert.deepEqual(v.message, { cmd: 'validate_key', args: { apiKey: 'qtx_good' } }, name);
      assert.equal(await text(page, '.hint'), 'Checking your key\u2026');
      assert.equal((await buttons(page))[0].disabled, true);
      await answer(page, v, ok({ ...check, projects: [{ identifier: 'p1', name: 'Web' }], organization: 'Acme' }));
      if (nextTitle) {
        await waitTitle(page, nextTitle);
        assert.equal((await calls(page, 'add_project')).length, 0, name);
      } else {
        const add = await waitCall(page, 'add_project');
        assert.deepEqual(
          add.message.args,
          { request: { path: '/p', api_key: 'qtx_good', project_identifier: null, display_name: null } },
          name,
        );
        assert.equal(await title(page), 'Opening');
        assert.equal(await text(page, '.subtitle'), 'Saving your key securely\u2026');
      }
      await done(page);
    }
  });

  test('Enter does nothing while Continue is disabled', async () => {
    const page = await open({ auto: { ...QUIET, list_projects: ok([]), key_looks_valid: ok(false) } });
    await toSignIn(page);
    await page.fill('#api-key', 'qtx');
    await waitCall(page, 'key_looks_valid');
    await settle(page);
    await page.press('#api-key', 'Enter');
    await settle(page);
    assert.equal((await calls(page, 'validate_key')).length, 0);
    await done(page);
  });

  test('a failing validate_key shows its sentence and lets the user try again', async () => {
    const page = await open({
      auto: { ...QUIET, list_projects: ok([]), key_looks_valid: ok(true), validate_key: fail('This key was revoked.') },
    });
    await toSignIn(page);
    await page.fill('#api-key', 'qtx_revoked');
    await waitFor(page, () => !document.querySelector('.primary').disabled, null, 'Continue enabled');
    await clickButton(page, 'Continue');
    await waitFor(page, () => document.querySelector('[role=alert]').textContent !== '', null, 'error');
    assert.equal(await text(page, '[role=alert]'), 'This key was revoked.');
    assert.equal(await text(page, '.hint'), NEUTRAL);
    assert.equal((await buttons(page))[0].disabled, false);
    assert.equal(await title(page), 'Sign in');
    await done(page);
  });
});

describe('choosing a project and adding', () => {
  async function toChoice(page, organization) {
    await toSignIn(page, '/home/ana/code/site');
    await page.fill('#api-key', 'qtx_team');
    await waitFor(page, () => !document.querySelector('.primary').disabled, null, 'Continue enabled');
    await clickButton(page, 'Continue');
    await answer(
      page,
      await waitCall(page, 'validate_key'),
      ok({
        bound: false,
        project_required: true,
        projects: [
          { identifier: 'prj_1', name: 'Web shop' },
          { identifier: 'prj_2', name: '<b>Mobile</b>' },
        ],
        organization,
      }),
    );
    await waitTitle(page, 'Which project is this?');
  }

  test('the subtitle names the organisation, or falls back', async () => {
    for (const [organization, expected] of [
      ['Acme & Co', 'Acme & Co'],
      [null, 'your organisation'],
    ]) {
      const page = await open({ auto: { ...QUIET, list_projects: ok([]), key_looks_valid: ok(true) } });
      await toChoice(page, organization);
      assert.equal(
        await text(page, '.subtitle'),
        `Work in this folder will be recorded against the project you choose, for ${expected}.`,
      );
      assert.deepEqual(
        await page.evaluate(() => [...document.querySelectorAll('option')].map((o) => [o.value, o.textContent])),
        [
          ['', 'Choose a project\u2026'],
          ['prj_1', 'Web shop'],
          ['prj_2', '<b>Mobile</b>'],
        ],
      );
      assert.deepEqual(await buttons(page), [{ text: 'Continue', disabled: true }]);
      assert.equal(await focused(page), '#gateway-project');
      await done(page);
    }
  });

  test('a failed add returns to the choice with the selection kept and the error shown', async () => {
    const page = await open({
      auto: { ...QUIET, list_projects: ok([]), key_looks_valid: ok(true) },
    });
    await toChoice(page, 'Acme');
    await page.selectOption('select', 'prj_2');
    assert.equal((await buttons(page))[0].disabled, false);
    await clickButton(page, 'Continue');
    const add = await waitCall(page, 'add_project');
    assert.deepEqual(add.message.args.request, {
      path: '/home/ana/code/site',
      api_key: 'qtx_team',
      project_identifier: 'prj_2',
      display_name: null,
    });
    await waitTitle(page, 'Opening');
    await answer(page, add, fail('The key could not be saved \u2014 the keychain is locked.'));
    await waitTitle(page, 'Which project is this?');
    assert.equal(await page.inputValue('select'), 'prj_2');
    assert.equal(await text(page, '[role=alert] .error-text'), 'The key could not be saved \u2014 the keychain is locked.');
    assert.equal(await focused(page), await text(page, '[role=alert]'));
    const continueDisabled = async () => (await buttons(page)).find((b) => b.text === 'Continue').disabled;
    assert.equal(await continueDisabled(), false);
    // Selecting the empty entry disables Continue again.
    await page.selectOption('select', '');
    assert.equal(await continueDisabled(), true);
    await done(page);
  });

  test('after a failed add the choice offers a way back to the list: the link in the error, or Escape', async () => {
    for (const [how, leave] of [
      ['link', (page) => page.locator('[role=alert] button', { hasText: 'Back to the project list' }).click()],
      ['Escape', (page) => page.keyboard.press('Escape')],
    ]) {
      const page = await open({
        auto: {
          ...QUIET,
          list_projects: [ok([]), ok([ALPHA])],
          key_looks_valid: ok(true),
          add_project: fail('The folder could not be opened.'),
        },
      });
      await toChoice(page, 'Acme');
      // No Back button, and no way out offered before anything failed.
      assert.deepEqual((await buttons(page)).map((b) => b.text), ['Continue']);
      await page.selectOption('select', 'prj_1');
      await clickButton(page, 'Continue');
      await waitTitle(page, 'Which project is this?');
      await waitFor(page, () => document.querySelector('[role=alert] button'), null, 'the way out');
      await leave(page);
      await waitTitle(page, 'Your projects');
      assert.equal((await calls(page, 'add_project')).length, 1, how);
      await done(page);
    }
  });

  test('a failed add returns to sign-in with the key kept and the error shown', async () => {
    const page = await open({
      auto: {
        ...QUIET,
        list_projects: ok([]),
        key_looks_valid: ok(true),
        validate_key: ok({ bound: true, project_required: true, projects: [], organization: null }),
        add_project: fail('This folder is already in your list.'),
      },
    });
    await toSignIn(page);
    await page.fill('#api-key', 'qtx_kept');
    await waitFor(page, () => !document.querySelector('.primary').disabled, null, 'Continue enabled');
    await clickButton(page, 'Continue');
    await waitCall(page, 'add_project');
    await waitFor(page, () => document.querySelector('h1').textContent === 'Sign in', null, 'back on sign-in');
    assert.equal(await page.inputValue('#api-key'), 'qtx_kept');
    assert.equal(await text(page, '[role=alert]'), 'This folder is already in your list.');
    assert.equal(await text(page, '.hint'), NEUTRAL);
    assert.equal((await buttons(page))[0].disabled, false);
    assert.equal(await text(page, '.subtitle'), '/home/ana/code/site');
    // Back keeps the first-start rule (no Back on the add screen).
    await clickButton(page, 'Back');
    await waitTitle(page, 'Add a project');
    assert.deepEqual((await buttons(page)).map((b) => b.text), ['Choose folder\u2026']);
    await done(page);
  });

  test('a successful add opens the new project using its renamed fields', async () => {
    const fresh = record('c0ffee00-1111-4222-8333-444444444444', 'Site', {
      nested: [{ inner_key: { deep_value: 1 } }],
    });
    const page = await open({
      auto: {
        ...QUIET,
        list_projects: [ok([]), ok([fresh])],
        key_looks_valid: ok(true),
        validate_key: ok({ bound: false, project_required: false, projects: [], organization: null }),
        add_project: ok(fresh),
        open_project: ok('http://127.0.0.1:40123/'),
        'window.exists': ok(false),
        'window.create': ok(null),
        'window.hide': ok(null),
      },
    });
    await toSignIn(page);
    await page.fill('#api-key', 'qtx_new');
    await waitFor(page, () => !document.querySelector('.primary').disabled, null, 'Continue enabled');
    await clickButton(page, 'Continue');
    await waitTitle(page, 'Your projects');
    const create = (await calls(page, 'window.create'))[0];
    assert.deepEqual(create.message, {
      op: 'window.create',
      label: 'reraduz-c0ffee00',
      url: 'http://127.0.0.1:40123/',
      title: 'Site \u2014 Ingrove Reraduz',
      width: 1280,
      height: 860,
    });
    assert.deepEqual(await texts(page, '.entry-name'), ['Site']);
    await done(page);
  });
});

describe('opening a project', () => {
  const OPENED = {
    ...QUIET,
    list_projects: ok([ALPHA, BETA]),
    open_project: ok('http://127.0.0.1:41234/'),
    'window.focus': ok(null),
    'window.create': ok(null),
    'window.hide': ok(null),
  };

  test('Open creates a window, or focuses the one already open, then hides the launcher', async () => {
    for (const exists of [false, true]) {
      const page = await open({ auto: { ...OPENED, 'window.exists': ok(exists) } });
      await waitTitle(page, 'Your projects');
      await clickButton(page, 'Open', 1);
      await waitCall(page, 'window.hide');
      await waitFor(page, () => window.__bridge.calls.filter((c) => c.name === 'list_projects').length === 2);
      await waitTitle(page, 'Your projects');
      const sequence = (await calls(page))
        .filter((c) => !['app_version', 'check_for_update'].includes(c.name))
        .map((c) => c.message);
      const label = 'reraduz-b1b2c3d4';
      assert.deepEqual(sequence, [
        { cmd: 'list_projects', args: {} },
        { cmd: 'open_project', args: { id: BETA.id } },
        { op: 'window.exists', label },
        exists
          ? { op: 'window.focus', label }
          : {
              op: 'window.create',
              label,
              url: 'http://127.0.0.1:41234/',
              title: 'Beta \u2014 Ingrove Reraduz',
              width: 1280,
              height: 860,
            },
        { op: 'window.hide', label: 'setup' },
        { cmd: 'list_projects', args: {} },
      ]);
      assert.equal(await page.locator('[role=alert]').count(), 0);
      await done(page);
    }
  });

  test('a failed window creation is not reported', async () => {
    const page = await open({
      auto: { ...OPENED, 'window.exists': ok(false), 'window.create': fail('no display') },
    });
    await waitTitle(page, 'Your projects');
    await clickButton(page, 'Open');
    await waitCall(page, 'list_projects', 1);
    await waitTitle(page, 'Your projects');
    await settle(page);
    assert.equal(await page.locator('[role=alert]').count(), 0);
    await done(page);
  });

  test('failures during Open show the sentence below the list, in view and focused, until the next render', async () => {
    const fifty = Array.from({ length: 50 }, (_, i) => record(`e${String(i).padStart(7, '0')}-x`, `Project ${i}`));
    for (const [name, auto, list, nth] of [
      ['open_project', { open_project: fail('The harness did not start \u2014 see the log') }, [ALPHA, BETA], 0],
      ['window.exists', { 'window.exists': fail('The harness did not start \u2014 see the log') }, [ALPHA, BETA], 0],
      ['window.hide', { 'window.exists': ok(true), 'window.hide': fail('The harness did not start \u2014 see the log') }, [ALPHA, BETA], 0],
      ['open_project, 50 projects', { open_project: fail('The harness did not start \u2014 see the log') }, fifty, 3],
    ]) {
      const page = await open({
        auto: { ...OPENED, list_projects: ok(list), 'window.exists': ok(false), ...auto, check_for_update: undefined },
      });
      await waitTitle(page, 'Your projects');
      await clickButton(page, 'Open', nth);
      await waitCall(page, 'list_projects', 1);
      await waitTitle(page, 'Your projects');
      await waitFor(page, () => document.querySelector('[role=alert]'), null, `alert after ${name}`);
      assert.equal(await text(page, '[role=alert]'), 'The harness did not start \u2014 see the log', name);
      // The box sits right below the list, in view, with keyboard focus.
      const where = await page.evaluate(() => {
        const box = document.querySelector('[role=alert]');
        const r = box.getBoundingClientRect();
        return {
          after: box.previousElementSibling.className,
          focused: document.activeElement === box,
          inView: r.top >= 0 && r.bottom <= innerHeight,
        };
      });
      assert.deepEqual(where, { after: 'project-list', focused: true, inView: true }, name);
      // The next re-render (here: the update answer arriving) removes it.
      await answer(page, await waitCall(page, 'check_for_update'), NO_UPDATE);
      await waitFor(page, () => !document.querySelector('[role=alert]'), null, 'alert gone');
      await done(page);
    }
  });

  test('Try again after the list fails at start-up and in the recovery of a failed Open', async () => {
    // At start-up.
    const page = await open({ auto: { ...QUIET, list_projects: fail('projects.json is not valid JSON.') } });
    await waitFor(page, () => document.querySelector('[role=alert]'), null, 'start-up alert');
    assert.equal(await title(page), 'Starting up');
    assert.equal(await text(page, '[role=alert]'), 'projects.json is not valid JSON.');
    assert.equal(await focused(page), 'projects.json is not valid JSON.');
    await clickButton(page, 'Try again');
    await waitCall(page, 'list_projects', 1);
    await waitFor(page, () => document.querySelector('[role=alert]'), null, 'alert again');
    assert.equal(await title(page), 'Starting up');
    await setAuto(page, 'list_projects', ok([ALPHA]));
    await clickButton(page, 'Try again');
    await waitTitle(page, 'Your projects');
    assert.equal(await page.locator('[role=alert]').count(), 0);

    // In the recovery of a failed Open.
    await setAuto(page, 'open_project', fail('The folder no longer exists.'));
    await setAuto(page, 'list_projects', fail('projects.json is not valid JSON.'));
    await clickButton(page, 'Open');
    await waitFor(page, () => document.querySelectorAll('[role=alert]').length === 2, null, 'two alerts');
    assert.equal(await title(page), 'Opening');
    assert.equal(await text(page, '.subtitle'), 'Opening Alpha');
    assert.deepEqual(await texts(page, '[role=alert]'), [
      'The folder no longer exists.',
      'projects.json is not valid JSON.',
    ]);
    assert.equal(await page.locator('.spinner').count(), 0);
    await setAuto(page, 'list_projects', ok([ALPHA, BETA]));
    await clickButton(page, 'Try again');
    await waitTitle(page, 'Your projects');
    assert.deepEqual(await texts(page, '[role=alert]'), ['The folder no longer exists.']);
    assert.equal((await calls(page, 'open_project')).length, 1, 'Try again does not open again');
    await done(page);
  });

  test('the counter starts at 3s and the slow-first-open hint at 20 s', async () => {
    const page = await open({ clock: true, auto: { ...QUIET, list_projects: ok([ALPHA]) } });
    await waitTitle(page, 'Your projects');
    await page.clock.pauseAt(new Date('2026-03-01T10:00:00Z'));
    await clickButton(page, 'Open');
    const openCall = await waitCall(page, 'open_project');
    await waitTitle(page, 'Opening');
    const shown = async () => ({
      subtitle: await text(page, '.subtitle'),
      elapsed: await text(page, '.elapsed'),
      slow: await text(page, '.slow'),
    });
    const SLOW = 'The first open on a machine is the slow one \u2014 later ones are much quicker.';
    assert.deepEqual(await shown(), { subtitle: 'Opening Alpha', elapsed: null, slow: null });
    let at = 0;
    for (const [advanceTo, elapsed, slow] of [
      [2999, null, null],
      [3000, '3s', null],
      [4000, '4s', null],
      [19999, '19s', null],
      [20000, '20s', SLOW],
      [61000, '61s', SLOW],
    ]) {
      await page.clock.runFor(advanceTo - at);
      at = advanceTo;
      assert.deepEqual(await shown(), { subtitle: 'Opening Alpha', elapsed, slow }, `at ${advanceTo} ms`);
    }
    // Leaving the state stops the timer: an answer ends it, no more ticks.
    await answer(page, openCall, fail('Stopped.'));
    await waitTitle(page, 'Your projects');
    await page.evaluate(() => {
      window.__main = document.querySelector('main');
    });
    await page.clock.runFor(5000);
    assert.ok(await page.evaluate(() => window.__main === document.querySelector('main')), 'no re-render');
    await done(page);
  });
});

describe('project list', () => {
  test('entries show name, path and meta line with empty parts left out', async () => {
    const list = [
      record('00000001-x', 'Full'),
      record('00000002-x', 'Partial', { project_name: '', environment: null }),
      record('00000003-x', 'Bare', { project_name: null, environment: '', key_prefix: null }),
      record('00000004-x', 'Gone', { missing: true }),
    ];
    const page = await open({ auto: { ...QUIET, list_projects: ok(list) } });
    await waitTitle(page, 'Your projects');
    assert.equal(await text(page, '.subtitle'), 'Choose a project to work on, or add another folder.');
    assert.deepEqual(await texts(page, '.entry-meta'), [
      'Platform \u00b7 production \u00b7 qtx_ab12',
      'qtx_ab12',
      '',
      'Platform \u00b7 production \u00b7 qtx_ab12',
    ]);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.entry-path')].map((e) => e.title)), list.map((p) => p.path));
    assert.deepEqual(await texts(page, '.entry-path .visually-hidden'), list.map((p) => p.path));
    // The empty meta line still takes its line.
    const heights = await page.evaluate(() =>
      [...document.querySelectorAll('.entry-meta')].map((m) => m.getBoundingClientRect().height),
    );
    assert.ok(heights[2] > 0 && heights[2] === heights[0], `meta heights ${heights}`);
    assert.deepEqual(await buttons(page), [
      { text: 'Open', disabled: false },
      { text: 'Remove', disabled: false },
      { text: 'Open', disabled: false },
      { text: 'Remove', disabled: false },
      { text: 'Open', disabled: false },
      { text: 'Remove', disabled: false },
      { text: 'Folder missing', disabled: true },
      { text: 'Remove', disabled: false },
      { text: 'Add a project folder', disabled: false },
    ]);
    const opacity = await page.evaluate(() =>
      [...document.querySelectorAll('.entry')].map((e) => getComputedStyle(e).opacity),
    );
    assert.deepEqual(opacity, ['1', '1', '1', '0.6']);
    await done(page);
  });

  test('a long path is cut in the middle on one line, keeping its last folder; short ones are whole', async () => {
    const deep = '/home/ana/' + 'very-long-folder-name/'.repeat(20) + 'payments-service';
    const list = [
      record('00000001-x', 'Deep', { path: deep }),
      record('00000002-x', 'Short', { path: '/srv/site' }),
      record('00000003-x', 'Bare', { path: 'relative' }),
    ];
    const page = await open({ auto: { ...QUIET, list_projects: ok(list) } });
    await waitTitle(page, 'Your projects');
    const lines = await page.evaluate(() =>
      [...document.querySelectorAll('.entry-path')].map((p) => {
        const head = p.querySelector('.path-head');
        const tail = p.querySelector('.path-tail');
        return {
          oneLine: p.getBoundingClientRect().height < 25,
          headCut: head.scrollWidth > head.clientWidth,
          headEllipsis: getComputedStyle(head).textOverflow,
          tail: tail.scrollWidth <= tail.clientWidth ? tail.textContent : 'cut',
          fits: p.scrollWidth <= p.clientWidth,
        };
      }),
    );
    assert.deepEqual(lines, [
      { oneLine: true, headCut: true, headEllipsis: 'ellipsis', tail: '/payments-service', fits: true },
      { oneLine: true, headCut: false, headEllipsis: 'ellipsis', tail: '/site', fits: true },
      { oneLine: true, headCut: false, headEllipsis: 'ellipsis', tail: 'relative', fits: true },
    ]);
    // Assistive technology gets the whole path once, not the cut pieces.
    const tree = await page.locator('.entry').first().ariaSnapshot();
    assert.ok(tree.includes(deep), tree);
    assert.ok(!tree.includes('payments-service payments-service'), tree);
    await done(page);
  });

  test('names, paths, errors and notes that look like HTML are shown literally', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const page = await open({
      auto: {
        app_version: ok('0.1.3'),
        check_for_update: ok({ latest: '0.2.0', available: true, url: null, notes: `<b>${evil}</b>` }),
        list_projects: ok([record('00000001-x', evil, { path: `/tmp/${evil}`, project_name: '<i>p</i>' })]),
        open_project: fail(`<script>alert(1)</script>${evil}`),
      },
    });
    await waitTitle(page, 'Your projects');
    await waitFor(page, () => document.querySelector('.notes'), null, 'notes');
    assert.equal(await text(page, '.entry-name'), evil);
    assert.equal(await text(page, '.entry-path .visually-hidden'), `/tmp/${evil}`);
    assert.equal(await text(page, '.entry-meta'), '<i>p</i> \u00b7 production \u00b7 qtx_ab12');
    assert.equal(await text(page, '.notes'), `<b>${evil}</b>`);
    await clickButton(page, 'Open');
    await waitFor(page, () => document.querySelector('[role=alert]'), null, 'alert');
    assert.equal(await text(page, '[role=alert]'), `<script>alert(1)</script>${evil}`);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#root img:not(.brand img), #root b, #root i, #root script').length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await done(page);
  });

  test('Remove asks in the row first; Cancel (the default), Escape and a second look keep the project', async () => {
    const page = await open({ auto: { ...QUIET, list_projects: ok([ALPHA, BETA]), remove_project: ok(null) } });
    await waitTitle(page, 'Your projects');
    const before = await page.evaluate(() => document.querySelector('#root').innerHTML);
    for (const [how, leave] of [
      ['Enter on the focused default', () => page.keyboard.press('Enter')],
      ['Escape', () => page.keyboard.press('Escape')],
      ['the Cancel button', () => clickButton(page, 'Cancel')],
    ]) {
      await page.getByRole('button', { name: 'Remove Beta' }).focus();
      await page.keyboard.press('Enter');
      const asked = await page.evaluate(() => {
        const group = document.querySelector('.entry[data-id^="b1"] [role=group]');
        return {
          question: group?.querySelector('.confirm-question').textContent,
          named: group?.getAttribute('aria-labelledby') === group?.querySelector('.confirm-question').id,
          focus: document.activeElement.textContent,
          otherRow: document.querySelector('.entry[data-id^="a1"] .confirm') === null,
        };
      });
      assert.deepEqual(asked, {
        question: 'Remove Beta from your projects? Its saved key will be deleted from this computer.',
        named: true,
        focus: 'Cancel',
        otherRow: true,
      }, how);
      await leave();
      await settle(page);
      assert.equal(await page.evaluate(() => document.querySelector('#root').innerHTML), before, how);
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Remove Beta', how);
    }
    assert.equal((await calls(page, 'remove_project')).length, 0);
    // Tab from Cancel reaches the confirming Remove, named after the project.
    await clickButton(page, 'Remove', 1);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Remove Beta');
    await page.keyboard.press('Enter');
    const remove = await waitCall(page, 'remove_project');
    assert.deepEqual(remove.message, { cmd: 'remove_project', args: { id: BETA.id } });
    await done(page);
  });

  test('a confirmed Remove refreshes the list; a failing remove_project changes nothing', async () => {
    const page = await open({
      auto: { ...QUIET, list_projects: ok([ALPHA, BETA]), remove_project: fail('Could not delete the key.') },
    });
    await waitTitle(page, 'Your projects');
    const before = await page.evaluate(() => document.querySelector('#root').innerHTML);
    const removeAndConfirm = async (nth) => {
      await clickButton(page, 'Remove', nth);
      await page.locator('.confirm button', { hasText: 'Remove' }).click();
    };
    await removeAndConfirm(1);
    const remove = await waitCall(page, 'remove_project');
    assert.deepEqual(remove.message, { cmd: 'remove_project', args: { id: BETA.id } });
    await settle(page);
    assert.equal(await page.evaluate(() => document.querySelector('#root').innerHTML), before);
    assert.equal((await calls(page, 'list_projects')).length, 1);

    await setAuto(page, 'remove_project', ok(null));
    await setAuto(page, 'list_projects', ok([ALPHA]));
    await removeAndConfirm(1);
    await waitFor(page, () => document.querySelectorAll('.entry').length === 1, null, 'one entry');
    assert.deepEqual(await texts(page, '.entry-name'), ['Alpha']);

    // Removing the last one leads to the first-start screen.
    await setAuto(page, 'list_projects', ok([]));
    await removeAndConfirm(0);
    await waitTitle(page, 'Add a project');
    assert.deepEqual((await buttons(page)).map((b) => b.text), ['Choose folder\u2026']);
    await done(page);
  });

  test('a re-render keeps keyboard focus where the user put it', async () => {
    const page = await open({ auto: { app_version: ok('0.1.3'), list_projects: ok([ALPHA, BETA]) } });
    await waitTitle(page, 'Your projects');
    await page.locator('#root button', { hasText: 'Remove' }).nth(1).focus();
    await answer(page, await waitCall(page, 'check_for_update'), ok({ latest: '0.2.0', available: true, url: null, notes: null }));
    await waitFor(page, () => document.querySelector('.update'), null, 'update line');
    assert.equal(
      await page.evaluate(() => document.activeElement.dataset.key),
      `remove:${BETA.id}`,
    );
    await done(page);
  });
});

describe('long lists', () => {
  const many = (n) => Array.from({ length: n }, (_, i) =>
    record(`f${String(i).padStart(7, '0')}-0000-4000-8000-000000000000`, `Service ${i + 1}`, {
      path: `/home/ana/code/team-${i % 7}/service-${i + 1}`,
    }),
  );

  test('a filter field appears above lists of more than 8 projects', async () => {
    for (const [count, field] of [[8, false], [9, true]]) {
      const page = await open({ auto: { ...QUIET, list_projects: ok(many(count)) } });
      await waitTitle(page, 'Your projects');
      assert.equal(await page.locator('#filter').count(), field ? 1 : 0, `${count} projects`);
      if (field) {
        assert.equal(await page.evaluate(() => document.querySelector('#filter').nextElementSibling.nextElementSibling.id), 'project-list');
        assert.equal(await focused(page), '#filter');
      }
      await done(page);
    }
  });

  test('typing filters by name or folder; Enter opens the single match only', async () => {
    const list = many(40);
    const page = await open({ auto: { ...QUIET, list_projects: ok(list), open_project: fail('stop here') } });
    await waitTitle(page, 'Your projects');
    const shown = () => page.evaluate(() => [...document.querySelectorAll('.entry')].filter((e) => e.getClientRects().length > 0).map((e) => e.querySelector('.entry-name').textContent));
    for (const [typed, expected, status] of [
      ['service 3', ['Service 3', 'Service 30', 'Service 31', 'Service 32', 'Service 33', 'Service 34', 'Service 35', 'Service 36', 'Service 37', 'Service 38', 'Service 39'], '11 of 40 projects'],
      ['TEAM-6/', ['Service 7', 'Service 14', 'Service 21', 'Service 28', 'Service 35'], '5 of 40 projects'],
      ['nothing like it', [], 'No project matches.'],
      ['', list.map((p) => p.display_name), ''],
    ]) {
      await page.fill('#filter', typed);
      assert.deepEqual(await shown(), expected, typed);
      assert.equal(await text(page, '#filter-status'), status, typed);
    }
    // Enter with several matches does nothing; with one it opens that project.
    await page.fill('#filter', 'service 3');
    await page.press('#filter', 'Enter');
    await settle(page);
    assert.equal((await calls(page, 'open_project')).length, 0);
    await page.fill('#filter', 'service-17');
    await page.press('#filter', 'Enter');
    const opened = await waitCall(page, 'open_project');
    assert.deepEqual(opened.message.args, { id: list[16].id });
    await done(page);
  });

  test('the filter survives a re-render and Escape empties it', async () => {
    const page = await open({ auto: { app_version: ok('0.1.3'), list_projects: ok(many(20)) } });
    await waitTitle(page, 'Your projects');
    await page.fill('#filter', 'service 1');
    await answer(page, await waitCall(page, 'check_for_update'), ok({ latest: '0.2.0', available: true, url: null, notes: null }));
    await waitFor(page, () => document.querySelector('.update'));
    assert.equal(await page.inputValue('#filter'), 'service 1');
    assert.equal(await focused(page), '#filter');
    assert.equal(await page.locator('.entry:not([hidden])').count(), 11);
    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue('#filter'), '');
    assert.equal(await page.locator('.entry:not([hidden])').count(), 20);
    await done(page);
  });

  test('5,000 projects render once, however often the screen re-renders', async () => {
    const page = await open({ auto: { app_version: ok('0.1.3'), list_projects: ok(many(5000)) } });
    await waitTitle(page, 'Your projects');
    // The first rows come at once, the rest in slices right after.
    assert.ok((await page.locator('.entry').count()) < 5000);
    await waitFor(page, () => document.querySelectorAll('.entry').length === 5000, null, 'all rows');
    await page.evaluate(() => {
      window.__first = document.querySelector('.entry');
    });
    await answer(page, await waitCall(page, 'check_for_update'), NO_UPDATE);
    await settle(page);
    assert.equal(await page.evaluate(() => document.querySelector('.entry') === window.__first), true);
    assert.equal(await page.locator('.entry').count(), 5000);
    await done(page);
  });

  test('every control says which project it acts on', async () => {
    const gone = record('c1b2c3d4-0000-4000-8000-000000000003', 'Gone', { missing: true });
    const page = await open({ auto: { ...QUIET, list_projects: ok([ALPHA, gone]) } });
    await waitTitle(page, 'Your projects');
    const names = await page.evaluate(() =>
      [...document.querySelectorAll('.entry button')].map((b) => b.getAttribute('aria-label')),
    );
    assert.deepEqual(names, ['Open Alpha', 'Remove Alpha', 'Folder missing: Gone', 'Remove Gone']);
    await done(page);
  });
});

describe('footer', () => {
  const LIST = { list_projects: ok([ALPHA]) };
  const cases = [
    {
      name: 'nothing when both calls fail',
      auto: { app_version: fail('x'), check_for_update: fail('y') },
      lines: [],
    },
    {
      name: 'version only, no update available',
      auto: QUIET,
      lines: ['Version 0.1.3'],
    },
    {
      name: 'available but latest null',
      auto: { app_version: ok('0.1.3'), check_for_update: ok({ latest: null, available: true, url: null, notes: 'x' }) },
      lines: ['Version 0.1.3'],
    },
    {
      name: 'update with an https url and notes',
      auto: {
        app_version: ok('0.1.3'),
        check_for_update: ok({
          latest: '0.2.0',
          available: true,
          url: 'https://example.test/get/0.2.0',
          notes: 'Faster opening.',
        }),
      },
      lines: ['Version 0.1.3', 'Version 0.2.0 is available', 'Faster opening.'],
      opens: 'https://example.test/get/0.2.0',
    },
    {
      name: 'url null opens the download page of the configured site',
      auto: { app_version: ok('0.1.3'), check_for_update: ok({ latest: '0.2.0', available: true, url: null, notes: '' }) },
      makerSite: 'https://maker.example',
      lines: ['Version 0.1.3', 'Version 0.2.0 is available'],
      opens: 'https://maker.example/download.html',
    },
    {
      name: 'a non-https url falls back to the download page',
      auto: {
        app_version: fail('x'),
        check_for_update: ok({ latest: '0.2.0', available: true, url: 'javascript:alert(1)', notes: null }),
      },
      lines: ['Version 0.2.0 is available'],
      opens: 'https://ingrove.io/download.html',
    },
    {
      name: 'a plain http url falls back too',
      auto: {
        app_version: ok('0.1.3'),
        check_for_update: ok({ latest: '0.2.0', available: true, url: 'http://example.test/x', notes: null }),
      },
      makerSite: 'https://maker.example/',
      lines: ['Version 0.1.3', 'Version 0.2.0 is available'],
      opens: 'https://maker.example/download.html',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await open({ auto: { ...c.auto, ...LIST }, makerSite: c.makerSite });
      await waitTitle(page, 'Your projects');
      await waitFor(page, () => window.__bridge.calls.filter((x) => x.name === 'check_for_update' && x.settled).length === 1);
      await settle(page);
      assert.deepEqual(await texts(page, 'footer p'), c.lines);
      assert.deepEqual(
        (await calls(page)).filter((x) => ['app_version', 'check_for_update'].includes(x.name)).map((x) => x.message),
        [
          { cmd: 'app_version', args: {} },
          { cmd: 'check_for_update', args: {} },
        ],
      );
      if (c.opens) {
        await setAuto(page, 'opener.openUrl', ok(null));
        await clickButton(page, 'is available');
        const openUrl = await waitCall(page, 'opener.openUrl');
        assert.deepEqual(openUrl.message, { op: 'opener.openUrl', url: c.opens });
        assert.equal(await page.locator('footer [role=alert]').count(), 0);
        // When the browser cannot be opened, the footer says so and where the update is.
        await setAuto(page, 'opener.openUrl', fail('No application handles https.'));
        await clickButton(page, 'is available');
        await waitFor(page, () => document.querySelector('footer [role=alert]'), null, 'footer error');
        assert.equal(
          await text(page, 'footer [role=alert]'),
          `Your browser could not be opened (No application handles https.). The new version is at ${c.opens}`,
        );
        assert.equal(await focused(page), await text(page, 'footer [role=alert]'));
        await setAuto(page, 'opener.openUrl', ok(null));
        await clickButton(page, 'is available');
        await waitFor(page, () => !document.querySelector('footer [role=alert]'), null, 'footer error gone');
      }
      // The footer belongs to the list screen only.
      await clickButton(page, 'Add a project folder');
      await waitTitle(page, 'Add a project');
      assert.equal(await page.locator('footer').count(), 0);
      await done(page);
    });
  }
});
