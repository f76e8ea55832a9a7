// Test harness: serves the built page with the launcher's content security
// policy, drives Debian's Chromium through playwright-core, and installs a
// scripted stand-in for the native bridge that records every message.

import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { extname, join, normalize, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const distDir = join(here, '..', 'dist');
export const artifactsDir = join(here, '..', 'test-artifacts');

export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
  "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:*";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

export async function startServer() {
  if (!existsSync(join(distDir, 'index.html'))) {
    throw new Error('dist/index.html is missing: run `npm run build` first');
  }
  const server = createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://localhost');
    if (url.pathname === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    const rel = url.pathname === '/' ? '/index.html' : url.pathname;
    const file = normalize(join(distDir, decodeURIComponent(rel)));
    if (!file.startsWith(distDir)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': CSP,
        'Cache-Control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export const ok = (value) => ({ ok: true, value });
export const fail = (error) => ({ ok: false, error });

// Runs in the page before its own script. `auto` maps a command or operation
// name to an envelope answered at once, or to a list of envelopes used one per
// call (the last one repeats). Names without an entry stay pending until the
// test answers them with `answer`.
function installBridge(config) {
  const bridge = { calls: [], auto: config.auto ?? {}, resolvers: [], violations: [] };
  window.__bridge = bridge;
  if (config.makerSite !== undefined) window.reraduzConfig = { makerSite: config.makerSite };
  document.addEventListener('securitypolicyviolation', (e) => {
    bridge.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  bridge.answer = (index, envelope) => bridge.resolvers[index](envelope);
  window.webkit = {
    messageHandlers: {
      reraduz: {
        postMessage(message) {
          const name = message.cmd ?? message.op;
          const index = bridge.calls.length;
          const call = { index, name, message: JSON.parse(JSON.stringify(message)), settled: false };
          bridge.calls.push(call);
          return new Promise((resolve) => {
            bridge.resolvers[index] = (envelope) => {
              if (call.settled) throw new Error(`call ${index} (${name}) answered twice`);
              call.settled = true;
              resolve(envelope);
            };
            let auto = bridge.auto[name];
            if (Array.isArray(auto)) auto = auto.length > 1 ? auto.shift() : auto[0];
            if (auto !== undefined) bridge.resolvers[index](auto);
          });
        },
      },
    },
  };
}

/**
 * Opens the page with a scripted bridge.
 * options: auto (see installBridge), makerSite, colorScheme, reducedMotion, clock (install a fake clock).
 */
export async function openPage(browser, server, options = {}) {
  const context = await browser.newContext({
    viewport: { width: 940, height: 680 },
    colorScheme: options.colorScheme ?? 'light',
    reducedMotion: options.reducedMotion ?? 'no-preference',
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  if (options.clock) await page.clock.install({ time: new Date('2026-03-01T09:00:00Z') });
  await page.addInitScript(installBridge, {
    auto: options.auto ?? {},
    makerSite: options.makerSite,
  });
  await page.goto(server.url);
  page.errors = errors;
  return page;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls from node (independent of the page's possibly faked clock). */
export async function waitFor(page, fn, arg, what = 'condition') {
  const deadline = Date.now() + 5000;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(15);
  }
}

/** All recorded bridge messages, optionally only those of one name. */
export async function calls(page, name) {
  const all = await page.evaluate(() => window.__bridge.calls);
  return name === undefined ? all : all.filter((c) => c.name === name);
}

/** Waits for the nth (0-based) call of `name` and returns it. */
export async function waitCall(page, name, nth = 0) {
  await waitFor(
    page,
    ([n, k]) => window.__bridge.calls.filter((c) => c.name === n).length > k,
    [name, nth],
    `call ${nth} of ${name}`,
  );
  return (await calls(page, name))[nth];
}

export async function answer(page, call, envelope) {
  await page.evaluate(([i, e]) => window.__bridge.answer(i, e), [call.index, envelope]);
}

/** Sets (or replaces) an automatic answer while the page runs. */
export async function setAuto(page, name, envelope) {
  await page.evaluate(([n, e]) => {
    window.__bridge.auto[n] = e;
  }, [name, envelope]);
}

export async function title(page) {
  return page.evaluate(() => document.querySelector('h1')?.textContent ?? null);
}

export async function waitTitle(page, text) {
  await waitFor(page, (t) => document.querySelector('h1')?.textContent === t, text, `title "${text}"`);
}

export async function text(page, selector) {
  return page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
}

export async function texts(page, selector) {
  return page.evaluate((s) => [...document.querySelectorAll(s)].map((n) => n.textContent), selector);
}

export async function buttons(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#root button')].map((b) => ({ text: b.textContent, disabled: b.disabled })),
  );
}

export async function clickButton(page, label, nth = 0) {
  const list = page.locator('#root button', { hasText: label });
  await list.nth(nth).click();
}

export async function focused(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return null;
    return a.id ? `#${a.id}` : a.textContent;
  });
}

/** Lets pending page work (promise chains from bridge answers) settle. */
export async function settle(page) {
  await page.evaluate(() => new Promise((r) => queueMicrotask(() => queueMicrotask(r))));
  await sleep(20);
}

// Project records as the native side sends them (snake_case).
export function record(id, name, extra = {}) {
  return {
    id,
    display_name: name,
    path: `/home/ana/code/${name.toLowerCase()}`,
    project_name: 'Platform',
    environment: 'production',
    key_prefix: 'qtx_ab12',
    missing: false,
    last_opened_at: null,
    ...extra,
  };
}

// axe-core, run inside the page. It is evaluated through the browser's
// debugging channel, so the page's content security policy stays as it is.
const axeSource = await readFile(join(here, '..', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

/** The serious and critical accessibility violations on the page as it is now. */
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const result = await page.evaluate(() =>
    window.axe.run(document, { resultTypes: ['violations'], runOnly: ['wcag2a', 'wcag2aa', 'wcag21aa', 'best-practice'] }),
  );
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}
