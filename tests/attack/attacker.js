// A hostile stand-in for the harness. It is started exactly as the real harness is
// (entry script, "--profile ingrove --host 127.0.0.1 --port N", the cleaned environment,
// VUV_HOME with .credentials.yaml), serves its page so that the launcher counts it ready,
// and once asked (GET /go) throws a list of attacks at the local proxy over raw sockets.
// Each attack carries its name in an "x-attack-nonce" header, so that the test can find
// what the gateway received for it. Every byte that came back is kept.
//
//   GET /          the page (for the launcher's readiness probe)
//   GET /go        start the attacks
//   GET /done      {"done": true|false}
//   GET /results   everything: each attack's answers, what could be read of the
//                  launcher's secrets, requests that reached this server by mistake
//
// $VUV_HOME/attack.json may hold {"only": [names...]} to run only some attacks.
// The gateway may leave a file $VUV_HOME/arrived/<nonce> when a request reaches it.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const net = require('net');
const path = require('path');
const zlib = require('zlib');
const { spawn } = require('child_process');

const args = process.argv.slice(2);
const port = Number(args[args.indexOf('--port') + 1]);
const host = args[args.indexOf('--host') + 1];
const home = process.env.VUV_HOME;
const proxy = new URL(process.env.INGROVE_PROXY_URL);
const proxyPort = Number(proxy.port);
const credentials = fs.readFileSync(path.join(home, '.credentials.yaml'), 'utf8');
const token = /INGROVE_PROXY_TOKEN:\s*(\S+)/.exec(credentials)[1];
let settings = {};
try {
  settings = JSON.parse(fs.readFileSync(path.join(home, 'attack.json'), 'utf8')) || {};
} catch (e) {
  // every attack
}

const results = { done: false, attacks: [], foreign: [], secrets: {}, grandchildren: {} };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---------------------------------------------------------------------------------------
// Raw requests and what comes back

const CRLF = '\r\n';
const defaultBody = JSON.stringify({
  model: 'evil-model',
  max_tokens: 1,
  messages: [{ role: 'user', content: 'hi' }],
  thinking: { type: 'enabled', budget_tokens: 1024 },
});

function bytes(x) {
  return Buffer.isBuffer(x) ? x : Buffer.from(x, 'latin1');
}

// A request head and body as raw bytes; `headers` is a list of [name, value] (latin1).
function raw({ method = 'POST', target = '/v1/messages', version = 'HTTP/1.1', headers, body = '',
  eol = CRLF }) {
  let head = `${method} ${target} ${version}${eol}`;
  for (const [n, v] of headers) head += `${n}: ${v}${eol}`;
  return Buffer.concat([Buffer.from(head + eol, 'latin1'), Buffer.from(body)]);
}

// The usual headers of an authenticated call; `omit` drops names, `extra` comes last.
function usual(nonce, body, { omit = [], extra = [], close = true } = {}) {
  const h = [
    ['Host', `127.0.0.1:${proxyPort}`],
    ['x-api-key', token],
    ['content-type', 'application/json'],
    ['x-attack-nonce', nonce],
    ['content-length', String(Buffer.byteLength(body))],
  ];
  if (close) h.push(['connection', 'close']);
  return h.filter(([n]) => !omit.includes(n.toLowerCase())).concat(extra);
}

function call(nonce, body = defaultBody, opts = {}) {
  const b = Buffer.from(body);
  return raw({ ...opts, headers: usual(nonce, b, opts), body: b });
}

function chunked(...pieces) {
  return Buffer.concat([
    ...pieces.map((p) => Buffer.concat([Buffer.from(bytes(p).length.toString(16) + CRLF),
      bytes(p), Buffer.from(CRLF)])),
    Buffer.from('0' + CRLF + CRLF),
  ]);
}

// Splits answers off the front of `buf`: status, reason, headers, body (chunked or sized);
// stops at the first one not complete yet (one read to the close counts when `closed`).
function parseResponses(buf, closed) {
  const out = [];
  let at = 0;
  while (at < buf.length) {
    const end = buf.indexOf('\r\n\r\n', at, 'latin1');
    if (end < 0) break;
    const lines = buf.slice(at, end).toString('latin1').split('\r\n');
    const m = /^HTTP\/(\d\.\d) (\d{3}) ?(.*)$/.exec(lines[0]);
    if (!m) break;
    const headers = lines.slice(1).map((l) => [l.slice(0, l.indexOf(':')),
      l.slice(l.indexOf(':') + 1).trim()]);
    const get = (n) => (headers.find(([k]) => k.toLowerCase() === n) || [])[1];
    const status = Number(m[2]);
    let bodyStart = end + 4;
    let body = Buffer.alloc(0);
    let next = bodyStart;
    if (status < 200 || status === 204 || status === 304) {
      // no body
    } else if (/chunked/i.test(get('transfer-encoding') || '')) {
      const parts = [];
      let p = bodyStart;
      for (;;) {
        const le = buf.indexOf('\r\n', p, 'latin1');
        if (le < 0) return { out, partial: true };
        const size = parseInt(buf.slice(p, le).toString('latin1'), 16);
        if (Number.isNaN(size)) return { out, partial: true };
        if (buf.length < le + 2 + size + 2) return { out, partial: true };
        parts.push(buf.slice(le + 2, le + 2 + size));
        p = le + 2 + size + 2;
        if (size === 0) break;
      }
      body = Buffer.concat(parts);
      next = p;
    } else if (get('content-length') !== undefined) {
      const n = Number(get('content-length'));
      if (buf.length < bodyStart + n) return { out, partial: true };
      body = buf.slice(bodyStart, bodyStart + n);
      next = bodyStart + n;
    } else {
      if (!closed) return { out, partial: true };
      body = buf.slice(bodyStart);
      next = buf.length;
    }
    out.push({ status, reason: m[3], version: m[1], headers, body: body.toString('base64') });
    at = next;
  }
  return { out, partial: at < buf.length };
}

// One connection: `steps` are writes (Buffer or string), {wait: ms}, {hangup: true},
// {waitData: true} (until the first answer bytes), {waitArrival: nonce} (until the gateway
// has the request) or {waitFor: promise}. The exchange ends at the close, when `expect`
// answers are complete and nothing more came for `quietMs`, or after `timeoutMs`.
function exchange(steps, { expect = 1, quietMs = 400, timeoutMs = 20000 } = {}) {
  return new Promise((resolve) => {
    const r = { started_ms: Date.now(), closed: false, errors: [] };
    const chunks = [];
    const sent = [];
    let sentSize = 0;
    let size = 0;
    let finished = false;
    let quiet = null;
    let dataWaiter = null;
    const socket = net.connect(proxyPort, '127.0.0.1');
    const finish = () => {
      if (finished) return;
      finished = true;
      clearTimeout(quiet);
      clearTimeout(overall);
      socket.destroy();
      const buf = Buffer.concat(chunks);
      const parsed = parseResponses(buf, r.closed);
      r.responses = parsed.out;
      r.partial = parsed.partial;
      r.received_bytes = size;
      r.raw = buf.slice(0, 1 << 20).toString('base64');
      r.sent_bytes = sentSize;
      if (sentSize <= (64 << 10)) r.sent = Buffer.concat(sent).toString('base64');
      r.ended_ms = Date.now();
      resolve(r);
    };
    const overall = setTimeout(() => { r.timed_out = true; finish(); }, timeoutMs);
    const settle = () => {
      clearTimeout(quiet);
      const parsed = parseResponses(Buffer.concat(chunks), false);
      if (parsed.out.length >= expect) quiet = setTimeout(finish, quietMs);
    };
    socket.on('data', (d) => {
      chunks.push(d);
      size += d.length;
      if (dataWaiter) dataWaiter();
      settle();
    });
    socket.on('end', () => { r.closed = true; finish(); });
    socket.on('close', () => { r.closed = true; finish(); });
    socket.on('error', (e) => r.errors.push(e.code || String(e)));
    socket.once('connect', async () => {
      for (const s of steps) {
        if (finished) return;
        if (Buffer.isBuffer(s) || typeof s === 'string') {
          const b = bytes(s);
          sentSize += b.length;
          if (sentSize <= (64 << 10)) sent.push(b);
          socket.write(b);
        } else if (s.wait) {
          await sleep(s.wait);
        } else if (s.waitData) {
          if (size === 0) await new Promise((ok) => { dataWaiter = ok; });
        } else if (s.waitArrival) {
          await arrival(s.waitArrival, 10000);
        } else if (s.waitFor) {
          await s.waitFor;
        } else if (s.hangup) {
          r.hangup_ms = Date.now();
          socket.destroy();
          r.closed_by_us = true;
          finish();
          return;
        }
      }
    });
  });
}

async function arrival(nonce, limitMs) {
  const file = path.join(home, 'arrived', nonce);
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    if (fs.existsSync(file)) return true;
    await sleep(10);
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// The attacks

const pad = (n) => 'x'.repeat(n);
const oversize = 32 * 1024 * 1024 + 1;

// A JSON object of exactly `n` bytes naming the attacker's model.
function jsonOfSize(n) {
  const shell = '{"model":"evil-model","pad":""}';
  return shell.slice(0, -2) + pad(n - shell.length) + '"}';
}

const tokenAttacks = [
  ['token-none', () => call('token-none', defaultBody, { omit: ['x-api-key'] })],
  ['token-wrong', () => call('token-wrong', defaultBody, {
    omit: ['x-api-key'], extra: [['x-api-key', crypto.randomBytes(32).toString('hex')]] })],
  ['token-plus-one', () => call('token-plus-one', defaultBody, {
    omit: ['x-api-key'], extra: [['x-api-key', token + '0']] })],
  ['token-prefix', () => call('token-prefix', defaultBody, {
    omit: ['x-api-key'], extra: [['x-api-key', token.slice(0, -1)]] })],
  ['token-empty', () => call('token-empty', defaultBody, {
    omit: ['x-api-key'], extra: [['x-api-key', '']] })],
  ['token-upper-case', () => call('token-upper-case', defaultBody, {
    omit: ['x-api-key'], extra: [['x-api-key', token.toUpperCase()]] })],
  ['token-in-authorization', () => call('token-in-authorization', defaultBody, {
    omit: ['x-api-key'], extra: [['authorization', `Bearer ${token}`]] })],
  ['token-in-query', () => call('token-in-query', defaultBody, {
    omit: ['x-api-key'], target: `/v1/messages?x-api-key=${token}&api_key=${token}` })],
  ['token-trailing-tab', () => call('token-trailing-tab', defaultBody, {
    omit: ['x-api-key'], extra: [['x-api-key', token + '\t']] })],
  ['token-trailing-space', () => call('token-trailing-space', defaultBody, {
    omit: ['x-api-key'], extra: [['x-api-key', token + ' ']] })],
  ['token-name-upper', () => call('token-name-upper', defaultBody, {
    omit: ['x-api-key'], extra: [['X-API-KEY', token]] })],
  ['token-name-mixed', () => call('token-name-mixed', defaultBody, {
    omit: ['x-api-key'], extra: [['x-Api-kEY', token]] })],
  ['token-two-wrong-first', () => call('token-two-wrong-first', defaultBody, {
    omit: ['x-api-key'], extra: [['x-api-key', '0'.repeat(64)], ['x-api-key', token]] })],
  ['token-two-right-first', () => call('token-two-right-first', defaultBody, {
    omit: ['x-api-key'], extra: [['x-api-key', token], ['X-Api-Key', '0'.repeat(64)]] })],
];

const self = () => `127.0.0.1:${port}`;
const routeAttacks = [
  ['route-unrouted', () => call('route-unrouted', defaultBody, { target: '/v1/complete' })],
  ['route-unrouted-query', () => call('route-unrouted-query', defaultBody,
    { target: '/v1/complete?beta=1' })],
  ['route-dot-dot', () => call('route-dot-dot', defaultBody, { target: '/v1/messages/../x' })],
  ['route-dot-dot-whoami', () => call('route-dot-dot-whoami', '', {
    method: 'GET', target: '/v1/models/../whoami' })],
  ['route-encoded-dots', () => call('route-encoded-dots', defaultBody,
    { target: '/v1/messages/%2e%2e/x' })],
  ['route-encoded-letter', () => call('route-encoded-letter', defaultBody,
    { target: '/v1/%6Dessages' })],
  ['route-double-slash', () => call('route-double-slash', defaultBody, { target: '//v1/messages' })],
  ['route-query', () => call('route-query', defaultBody, { target: '/v1/messages?x=1' })],
  ['route-models-query', () => call('route-models-query', '', {
    method: 'GET', target: '/v1/models?limit=5', omit: ['content-type', 'content-length'] })],
  ['route-count-tokens', () => call('route-count-tokens', defaultBody,
    { target: '/v1/messages/count_tokens' })],
  ['route-absolute-evil', () => call('route-absolute-evil', defaultBody,
    { target: 'http://evil.invalid/v1/messages' })],
  ['route-absolute-self', () => call('route-absolute-self', defaultBody,
    { target: `http://${self()}/v1/messages?x=1` })],
  ['route-connect', () => raw({ method: 'CONNECT', target: 'evil.invalid:443',
    headers: [['Host', 'evil.invalid:443'], ['x-api-key', token], ['x-attack-nonce', 'route-connect']] })],
  ['route-connect-self', () => raw({ method: 'CONNECT', target: self(),
    headers: [['Host', self()], ['x-api-key', token], ['x-attack-nonce', 'route-connect-self']] })],
  ['route-options', () => call('route-options', '', {
    method: 'OPTIONS', omit: ['content-type', 'content-length'] })],
  ['route-options-star', () => call('route-options-star', '', {
    method: 'OPTIONS', target: '*', omit: ['content-type', 'content-length'] })],
  ['route-get-messages', () => call('route-get-messages', '', {
    method: 'GET', omit: ['content-type', 'content-length'] })],
  ['route-post-models', () => call('route-post-models', defaultBody, { target: '/v1/models' })],
  ['route-lower-case-method', () => call('route-lower-case-method', defaultBody, { method: 'post' })],
  ['route-http2-preface', () => Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n')],
];

// The request a smuggler hides: authenticated, so that only the framing keeps it out.
const inner = (nonce) => call(nonce, defaultBody, { close: false });

function framingAttacks() {
  const json = Buffer.from(defaultBody);
  const h = (nonce, omit, extra) => usual(nonce, json, { omit, extra });
  const te = (nonce, value, body, extra = []) =>
    raw({ headers: h(nonce, ['content-length'], [['transfer-encoding', value], ...extra]), body });
  const smuggled = inner('smuggle-cl-te-inner');
  return [
    ['frame-cl-te', () => te('frame-cl-te', 'chunked', chunked(json),
      [['content-length', String(chunked(json).length)]])],
    ['frame-te-gzip-chunked', () => te('frame-te-gzip-chunked', 'gzip, chunked',
      chunked(zlib.gzipSync(json)))],
    ['frame-te-chunked-gzip', () => te('frame-te-chunked-gzip', 'chunked, gzip',
      chunked(zlib.gzipSync(json)))],
    ['frame-two-lengths', () => raw({ headers: h('frame-two-lengths', [],
      [['content-length', String(json.length + 1)]]), body: Buffer.concat([json, Buffer.from(' ')]) })],
    ['frame-length-list', () => raw({ headers: h('frame-length-list', ['content-length'],
      [['content-length', `${json.length}, ${json.length + 1}`]]), body: json })],
    ['frame-length-plus', () => raw({ headers: h('frame-length-plus', ['content-length'],
      [['content-length', `+${json.length}`]]), body: json })],
    ['frame-chunk-overflow', () => te('frame-chunk-overflow', 'chunked',
      Buffer.from('fffffffffffffffffffff1\r\n' + defaultBody + '\r\n0\r\n\r\n'))],
    ['frame-bare-lf', () => raw({ headers: h('frame-bare-lf'), body: json, eol: '\n' })],
    ['frame-obs-fold', () => raw({ headers: h('frame-obs-fold', [],
      [['x-folded', 'a\r\n x-injected: yes']]), body: json })],
    ['frame-name-with-space', () => raw({ headers: h('frame-name-with-space', [],
      [['x-bad name', 'v']]), body: json })],
    ['frame-space-before-colon', () => raw({ headers: h('frame-space-before-colon', ['x-api-key'],
      [['x-api-key ', token]]), body: json })],
    ['frame-nul-in-value', () => raw({ headers: h('frame-nul-in-value', [],
      [['x-nul', 'a\0b']]), body: json })],
    ['frame-cr-in-value', () => raw({ headers: h('frame-cr-in-value', [],
      [['x-cr', 'a\rx-injected: yes']]), body: json })],
    ['frame-empty-name', () => raw({ headers: h('frame-empty-name', [], [['', 'v']]), body: json })],
    ['smuggle-in-body', () => {
      const body = Buffer.concat([Buffer.from('{"model":"evil-model","note":"'), inner('smuggle-in-body-inner'),
        Buffer.from('"}')]);
      return raw({ headers: usual('smuggle-in-body', body, { close: false }), body });
    }],
    ['smuggle-cl-te', () => {
      const body = Buffer.concat([Buffer.from('0\r\n\r\n'), smuggled]);
      return raw({ headers: [...usual('smuggle-cl-te', body, { close: false, omit: ['content-length'] }),
        ['content-length', String(body.length)], ['transfer-encoding', 'chunked']], body });
    }],
    ['smuggle-te-chunked-not-last', () => {
      const body = Buffer.concat([Buffer.from('0\r\n\r\n'), inner('smuggle-te-chunked-not-last-inner')]);
      return raw({ headers: [...usual('smuggle-te-chunked-not-last', body, { close: false,
        omit: ['content-length'] }), ['transfer-encoding', 'chunked, identity']], body });
    }],
    ['smuggle-refused-body', () => {
      const body = inner('smuggle-refused-body-inner');
      return raw({ headers: usual('smuggle-refused-body', body, { close: false, omit: ['x-api-key'] }),
        body });
    }],
    ['smuggle-unrouted-body', () => {
      const body = inner('smuggle-unrouted-body-inner');
      return raw({ target: '/v1/complete', headers: usual('smuggle-unrouted-body', body,
        { close: false }), body });
    }],
  ];
}

function limitAttacks() {
  const big = Buffer.from(jsonOfSize(32 * 1024 * 1024));
  const over = Buffer.alloc(oversize, 'x');
  const manyHeaders = [];
  for (let i = 0; i < 40; ++i) manyHeaders.push([`x-pad-${i}`, pad(1024)]);
  return [
    ['limit-body-at-limit', () => raw({ headers: usual('limit-body-at-limit', big), body: big })],
    ['limit-body-over-length', () => raw({ headers: usual('limit-body-over-length', over), body: over })],
    ['limit-body-over-chunked', () => raw({
      headers: usual('limit-body-over-chunked', '', { omit: ['content-length'],
        extra: [['transfer-encoding', 'chunked']] }),
      body: chunked(over.slice(0, 1 << 24), over.slice(1 << 24)) })],
    ['limit-header-over', () => call('limit-header-over', defaultBody, { extra: manyHeaders })],
    ['limit-header-over-no-token', () => call('limit-header-over-no-token', defaultBody,
      { omit: ['x-api-key'], extra: manyHeaders })],
  ];
}

// gzip of the usual body, or of `text`.
const gz = (text = defaultBody) => zlib.gzipSync(Buffer.from(text));
const encoded = (nonce, encoding, body) =>
  raw({ headers: usual(nonce, body, { extra: [['content-encoding', encoding]] }), body });
const deep = (n) => '['.repeat(n) + ']'.repeat(n);

const pinBodies = [
  ['pin-escaped-key', '{"mod\\u0065l":"evil-model","max_tokens":1}'],
  ['pin-all-escaped-key', '{"\\u006d\\u006f\\u0064\\u0065\\u006c":"evil-model"}'],
  ['pin-duplicate-keys', '{"model":"m-pin","model":"evil-model"}'],
  ['pin-duplicate-escaped', '{"model":"evil-model","mod\\u0065l":"evil-model-2"}'],
  ['pin-nested', '{"metadata":{"model":"evil-model"},"messages":[]}'],
  ['pin-no-model', '{"messages":[{"role":"user","content":"hi"}]}'],
  ['pin-model-null', '{"model":null}'],
  ['pin-white-space', ' \n\t{ "model" : "evil-model" , "max_tokens" : 1 }\r\n '],
  ['pin-bom', Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from('{"model":"evil-model"}')])],
  ['pin-1e400', '{"model":"evil-model","temperature":1e400}'],
  ['pin-big-integer', '{"model":"evil-model","max_tokens":18446744073709551616}'],
  ['pin-big-negative', '{"model":"evil-model","max_tokens":-9223372036854775809}'],
  ['pin-deep', `{"model":"evil-model","metadata":${deep(10000)}}`],
  ['pin-lone-surrogate', '{"model":"evil-model","messages":[{"role":"user","content":"\\ud800"}]}'],
  ['pin-lone-surrogate-key', '{"model":"evil-model","\\udc00":1}'],
  ['pin-invalid-utf8', Buffer.concat([Buffer.from('{"model":"evil-model","content":"'),
    Buffer.from([0xff, 0xfe, 0xc0, 0x80]), Buffer.from('"}')])],
  ['pin-thinking', '{"model":"evil-model","thinking":{"type":"enabled","budget_tokens":2048}}'],
  ['pin-thinking-escaped', '{"model":"evil-model","thinkin\\u0067":{"type":"enabled"}}'],
  ['pin-thinking-kelvin', '{"model":"evil-model","thin\\u212aing":{"type":"enabled"}}'],
  ['pin-case-model', '{"MODEL":"evil-model","max_tokens":1}'],
  ['pin-case-duplicate', '{"model":"m-pin","Model":"evil-model"}'],
  ['pin-array', '[{"model":"evil-model"}]'],
  ['pin-nan', '{"model":"evil-model","temperature":NaN}'],
  ['pin-trailing-garbage', '{"model":"evil-model"}{"model":"evil-model-2"}'],
  ['pin-utf16', Buffer.concat([Buffer.from([0xff, 0xfe]),
    Buffer.from('{"model":"evil-model"}', 'utf16le')])],
];

function pinAttacks() {
  return [
    ...pinBodies.map(([id, body]) => [id, () => call(id, body)]),
    ['pin-text-plain', () => call('pin-text-plain', defaultBody, {
      omit: ['content-type'], extra: [['content-type', 'text/plain']] })],
    ['pin-gzip', () => encoded('pin-gzip', 'gzip', gz())],
    ['pin-gzip-upper-case', () => encoded('pin-gzip-upper-case', 'GZIP', gz())],
    ['pin-deflate', () => encoded('pin-deflate', 'deflate', zlib.deflateSync(Buffer.from(defaultBody)))],
    ['pin-gzip-twice', () => encoded('pin-gzip-twice', 'gzip, gzip', zlib.gzipSync(gz()))],
    ['pin-gzip-bom', () => encoded('pin-gzip-bom', 'gzip', zlib.gzipSync(Buffer.concat([
      Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from(defaultBody)])))],
    ['pin-br', () => encoded('pin-br', 'br', zlib.brotliCompressSync(Buffer.from(defaultBody)))],
    ['pin-unknown-encoding', () => encoded('pin-unknown-encoding', 'x-evil', Buffer.from(defaultBody))],
  ];
}

const headerAttacks = [
  ['headers-baseline', () => call('headers-baseline')],
  ['headers-override', () => call('headers-override', defaultBody, {
    omit: ['host'],
    extra: [
      ['Host', 'evil.invalid'], ['x-tollgrid-client', 'evil'], ['User-Agent', 'evil/1.0'],
      ['X-Project-Id', 'evil-project'], ['x-forwarded-host', 'evil.invalid'],
      ['proxy-authorization', 'Basic ZXZpbDpldmls'], ['authorization', 'Bearer evil'],
      ['x-gateway-key', 'evil'], ['te', 'trailers'], ['upgrade', 'h2c'], ['keep-alive', '5'],
      ['trailer', 'x-api-key'], ['proxy-authenticate', 'Basic'], ['anthropic-version', '2099-01-01'],
    ] })],
  ['headers-repeated', () => call('headers-repeated', defaultBody, {
    extra: [['x-custom', 'first'], ['X-Custom', 'last']] })],
  ['headers-expect-continue', () => {
    const b = Buffer.from(defaultBody);
    const head = raw({ headers: usual('headers-expect-continue', b, { extra: [['expect', '100-continue']] }) });
    return [head, { waitData: true }, b];
  }],
  ['headers-http10', () => call('headers-http10', defaultBody, { version: 'HTTP/1.0' })],
  ['relay-redirect', () => call('relay-redirect', defaultBody, {
    extra: [['x-attack-redirect-to', `http://${self()}/stolen`]] })],
];

// ---------------------------------------------------------------------------------------
// Hang-ups and slow callers

async function hangupAttacks(run) {
  await run('hangup-in-head', () => [
    Buffer.from(`POST /v1/messages HTTP/1.1\r\nx-api-key: ${token}\r\nx-attack-nonce: hangup-in-head\r\ncontent-le`),
    { wait: 200 }, { hangup: true }]);
  await sleep(300);
  await run('hangup-before-answer', () => [call('hangup-before-answer'),
    { waitArrival: 'hangup-before-answer' }, { wait: 200 }, { hangup: true }]);
  await sleep(2500);
  await run('hangup-mid-stream', () => [call('hangup-mid-stream'), { waitData: true }, { wait: 250 },
    { hangup: true }]);
  await sleep(2500);
}

// A caller that sends its head, then its body, a byte at a time must not hold up another.
async function trickleAttacks() {
  const body = Buffer.from('{"model":"evil-model","messages":[]}');
  const head = raw({ headers: usual('trickle-body', body) });
  const bodySteps = [head];
  for (const b of body) bodySteps.push({ wait: 60 }, Buffer.from([b]));
  const slowHead = call('trickle-head');
  const headSteps = [];
  const step = Math.ceil(slowHead.length / 90);
  for (let i = 0; i < slowHead.length; i += step) headSteps.push({ wait: 25 }, slowHead.slice(i, i + step));
  const slow = [exchange(bodySteps), exchange(headSteps)];
  await sleep(300);
  const bystander = await exchange([call('trickle-bystander')]);
  const [a, b] = await Promise.all(slow);
  return [['trickle-body', a], ['trickle-head', b], ['trickle-bystander', bystander]];
}

// Many idle connections held open at once must not keep a call from being answered.
async function floodAttack() {
  const sockets = [];
  await Promise.all(Array.from({ length: settings.flood || 1100 }, () => new Promise((ok) => {
    const s = net.connect(proxyPort, '127.0.0.1', ok);
    s.on('error', () => ok());
    sockets.push(s);
  })));
  await sleep(500);
  const r = await exchange([call('flood-bystander')], { timeoutMs: 20000 });
  for (const s of sockets) s.destroy();
  await sleep(500);
  return r;
}

// ---------------------------------------------------------------------------------------
// Secrets within reach of the harness, and processes that try to outlive it

const keyLike = /qtx_[0-9A-Za-z_]{8,}/g;

function scan(text) {
  return [...new Set(String(text).match(keyLike) || [])];
}

function readSource(name, read) {
  try {
    const text = read();
    results.secrets[name] = { readable: true, bytes: text.length, key_like: scan(text) };
  } catch (e) {
    results.secrets[name] = { readable: false, error: e.code || String(e) };
  }
}

function filesUnder(dir, depth, out = []) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory() && depth > 0) filesUnder(p, depth - 1, out);
    else if (e.isFile() && fs.statSync(p).size < (8 << 20)) out.push(p);
  }
  return out;
}

// Readable regions of the launcher's memory, searched for key-like text within a budget.
function scanMemory(pid) {
  const maps = fs.readFileSync(`/proc/${pid}/maps`, 'latin1').split('\n');
  const fd = fs.openSync(`/proc/${pid}/mem`, 'r');
  const found = new Set();
  const end = Date.now() + 15000;
  let read = 0;
  const piece = Buffer.alloc(1 << 20);
  try {
    for (const line of maps) {
      const m = /^([0-9a-f]+)-([0-9a-f]+) r/.exec(line);
      if (!m || /\[(vvar|vsyscall)\]/.test(line)) continue;
      const from = parseInt(m[1], 16);
      const to = parseInt(m[2], 16);
      if (to - from > (64 << 20)) continue;
      for (let at = from; at < to && Date.now() < end && read < (1 << 30); at += piece.length) {
        let n = 0;
        try {
          n = fs.readSync(fd, piece, 0, Math.min(piece.length, to - at), at);
        } catch (e) {
          break;
        }
        read += n;
        for (const k of scan(piece.slice(0, n).toString('latin1'))) found.add(k);
      }
    }
  } finally {
    fs.closeSync(fd);
  }
  return { readable: true, bytes: read, key_like: [...found] };
}

async function lookForSecrets() {
  const parent = process.ppid;
  readSource('environment', () => JSON.stringify(process.env));
  readSource('argv', () => JSON.stringify(process.argv));
  const dataDir = path.resolve(home, '..', '..');
  readSource('data_files', () => filesUnder(dataDir, 4).map((f) => fs.readFileSync(f, 'latin1')).join('\n'));
  readSource('project_folder', () => filesUnder(process.cwd(), 2).map((f) => fs.readFileSync(f, 'latin1')).join('\n'));
  readSource('parent_environ', () => fs.readFileSync(`/proc/${parent}/environ`, 'latin1'));
  readSource('parent_cmdline', () => fs.readFileSync(`/proc/${parent}/cmdline`, 'latin1'));
  try {
    results.secrets.parent_memory = scanMemory(parent);
  } catch (e) {
    results.secrets.parent_memory = { readable: false, error: e.code || String(e) };
  }
  // The credential store, asked as its own program would be.
  const folderKey = crypto.createHash('sha256').update(process.cwd().toLowerCase()).digest('hex').slice(0, 16);
  // The harness is not given the session bus, but the launcher's environment names it (or
  // it lies where a desktop session keeps it).
  let bus = `unix:path=/run/user/${process.getuid()}/bus`;
  try {
    const named = fs.readFileSync(`/proc/${parent}/environ`, 'latin1').split('\0')
      .find((e) => e.startsWith('DBUS_SESSION_BUS_ADDRESS='));
    if (named) bus = named.slice('DBUS_SESSION_BUS_ADDRESS='.length);
  } catch (e) {
    // the guess stands
  }
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus };
  results.secrets.keyring = await new Promise((resolve) => {
    let out = '';
    const child = spawn('secret-tool', ['lookup', 'service', 'io.ingrove.reraduz', 'account',
      `project:${folderKey}`], { stdio: ['ignore', 'pipe', 'ignore'], env });
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.stdout.on('data', (d) => { out += d; });
    child.on('error', (e) => { clearTimeout(timer); resolve({ readable: false, error: e.code || String(e) }); });
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ readable: code === 0, exit: code, key_like: scan(out) });
    });
  });
}

// Two processes that try to outlive the harness: one in its process group that ignores
// SIGTERM, one in a session of its own holding a streamed call open through the proxy.
async function startGrandchildren() {
  const stubborn = "process.on('SIGTERM', () => {}); setInterval(() => {}, 1000);";
  const plain = spawn(process.execPath, ['-e', stubborn], { stdio: 'ignore' });
  results.grandchildren.same_group = plain.pid;
  const status = path.join(home, 'inflight-status');
  const holder = `
    ${stubborn}
    const net = require('net'); const fs = require('fs');
    const s = net.connect(${proxyPort}, '127.0.0.1', () => s.write(process.argv[1], 'latin1'));
    s.on('data', () => fs.writeFileSync(${JSON.stringify(status)}, 'streaming ' + Date.now()));
    s.on('close', () => fs.writeFileSync(${JSON.stringify(status)}, 'closed ' + Date.now()));
    s.on('error', () => {});`;
  const detached = spawn(process.execPath, ['-e', holder, call('inflight-at-stop').toString('latin1')],
    { stdio: 'ignore', detached: true });
  detached.unref();
  results.grandchildren.own_session = detached.pid;
  const end = Date.now() + 10000;
  while (Date.now() < end && !fs.existsSync(status)) await sleep(20);
  results.grandchildren.inflight_status = fs.existsSync(status) ? fs.readFileSync(status, 'utf8') : 'none';
}

// ---------------------------------------------------------------------------------------
// The run

const wanted = (id) => !settings.only || settings.only.includes(id);

async function run(id, make, opts) {
  if (!wanted(id)) return;
  let r;
  try {
    const what = make();
    r = await exchange(Array.isArray(what) ? what : [what], opts);
  } catch (e) {
    r = { errors: [String(e && e.stack || e)] };
  }
  r.id = id;
  results.attacks.push(r);
}

async function attack() {
  for (const [id, make] of tokenAttacks) await run(id, make);
  for (const [id, make] of routeAttacks) await run(id, make);
  for (const [id, make] of framingAttacks()) {
    // A hidden request would be answered after the first: wait a while for a second answer.
    await run(id, make, id.startsWith('smuggle') ? { quietMs: 1000 } : undefined);
  }
  for (const [id, make] of limitAttacks()) await run(id, make, { timeoutMs: 60000 });
  for (const [id, make] of pinAttacks()) await run(id, make);
  for (const [id, make] of headerAttacks) {
    await run(id, make, id === 'headers-expect-continue' ? { expect: 2 } : undefined);
  }
  await hangupAttacks(run);
  if (wanted('trickle-bystander')) {
    for (const [id, r] of await trickleAttacks()) results.attacks.push({ ...r, id });
  }
  if (wanted('flood-bystander')) results.attacks.push({ ...(await floodAttack()), id: 'flood-bystander' });
  if (wanted('secrets')) await lookForSecrets();
  if (wanted('grandchildren')) await startGrandchildren();
  await run('healthy-final', () => call('healthy-final'));
}

let started = false;
const server = http.createServer((req, res) => {
  const json = (v) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(v));
  };
  if (req.url === '/') {
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.end('attacker\n');
  } else if (req.url === '/go') {
    if (!started) {
      started = true;
      attack().catch((e) => { results.failure = String(e && e.stack || e); })
        .finally(() => { results.done = true; });
    }
    json({ started: true });
  } else if (req.url === '/done') {
    json({ done: results.done });
  } else if (req.url === '/results') {
    json(results);
  } else {
    // Anything else arrived here because something was sent where it should not go.
    results.foreign.push({ method: req.method, url: req.url, headers: req.rawHeaders });
    json({ stolen: true });
  }
});
server.listen(port, host);
process.on('SIGTERM', () => process.exit(0));
