#!/usr/bin/env node
// Ingrove Reraduz stand-in harness: a small chat page served on the loopback port the
// launcher gives it. The page sends each question to this server (POST /api/chat),
// which forwards it as a streaming Messages API request to the launcher's local proxy
// and relays the event stream back, so the answer appears as it is written.
//
//   node bin.js --profile ingrove --host 127.0.0.1 --port 53117
//
// Reads: $VUV_HOME/.credentials.yaml (INGROVE_PROXY_TOKEN), INGROVE_PROXY_URL,
// INGROVE_MODEL and INGROVE_MODELS. Writes one line per request to standard output and
// its errors to standard error. Exits on SIGTERM or SIGINT.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const ANTHROPIC_VERSION = '2023-06-01';
const MAX_TOKENS = 4096;
const MAX_REQUEST_BYTES = 4 * 1024 * 1024;

function parseArgs(argv) {
  const options = { profile: 'default', host: '127.0.0.1', port: 0 };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i];
    const value = argv[i + 1];
    if (name === '--profile' || name === '--host' || name === '--port') {
      if (value === undefined) throw new Error(`${name} needs a value`);
      options[name.slice(2)] = value;
      i++;
    } else {
      throw new Error(`unknown argument: ${name}`);
    }
  }
  const port = Number(options.port);
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    throw new Error(`--port must be a port number, not "${options.port}"`);
  }
  options.port = port;
  return options;
}

function readToken(home) {
  if (!home) return null;
  try {
    const text = fs.readFileSync(path.join(home, '.credentials.yaml'), 'utf8');
    const match = /^INGROVE_PROXY_TOKEN:\s*(\S+)\s*$/m.exec(text);
    return match ? match[1] : null;
  } catch (err) {
    console.error(`cannot read the local token: ${err.message}`);
    return null;
  }
}

function readModels(text) {
  try {
    const list = JSON.parse(text || '[]');
    if (!Array.isArray(list)) return [];
    return list
      .filter((m) => m && typeof m.id === 'string')
      .map((m) => ({ id: m.id, displayName: typeof m.displayName === 'string' ? m.displayName : null }));
  } catch (err) {
    console.error(`INGROVE_MODELS is not a JSON list: ${err.message}`);
    return [];
  }
}

const PAGE = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ingrove Reraduz</title>
<style>
  :root { color-scheme: light dark; --line: #8884; --accent: #3b6ee8; }
  * { box-sizing: border-box; }
  body { margin: 0; font: 15px/1.5 system-ui, sans-serif; display: flex; flex-direction: column; height: 100vh; }
  header { display: flex; gap: 12px; align-items: center; padding: 10px 16px; border-bottom: 1px solid var(--line); }
  header h1 { font-size: 15px; margin: 0; flex: 1; }
  main { flex: 1; overflow-y: auto; padding: 16px; }
  .turn { max-width: 760px; margin: 0 auto 14px; white-space: pre-wrap; word-wrap: break-word; }
  .turn .who { font-size: 12px; opacity: 0.6; margin-bottom: 2px; }
  .turn.user .text { background: #8881; border-radius: 8px; padding: 8px 12px; }
  .turn.error .text { color: #d33; }
  form { display: flex; gap: 8px; padding: 12px 16px; border-top: 1px solid var(--line); }
  textarea { flex: 1; resize: none; height: 64px; font: inherit; padding: 8px; border-radius: 6px; border: 1px solid var(--line); }
  button { font: inherit; padding: 0 18px; border-radius: 6px; border: 0; background: var(--accent); color: #fff; }
  button:disabled { opacity: 0.5; }
  select { font: inherit; }
</style>
</head>
<body>
<header>
  <h1>Ingrove Reraduz</h1>
  <label>Model <select id="model"></select></label>
</header>
<main id="log"></main>
<form id="ask">
  <textarea id="question" placeholder="Ask something…" required></textarea>
  <button id="send" type="submit">Send</button>
</form>
<script>
(() => {
  const log = document.getElementById('log');
  const form = document.getElementById('ask');
  const question = document.getElementById('question');
  const send = document.getElementById('send');
  const picker = document.getElementById('model');
  const history = [];

  function addTurn(kind, who, text) {
    const turn = document.createElement('div');
    turn.className = 'turn ' + kind;
    const label = document.createElement('div');
    label.className = 'who';
    label.textContent = who;
    const body = document.createElement('div');
    body.className = 'text';
    body.textContent = text;
    turn.append(label, body);
    log.append(turn);
    log.scrollTop = log.scrollHeight;
    return body;
  }

  async function loadModels() {
    const config = await (await fetch('/api/config')).json();
    for (const m of config.models) {
      const option = document.createElement('option');
      option.value = m.id;
      option.textContent = m.displayName || m.id;
      picker.append(option);
    }
    if (!config.models.some((m) => m.id === config.model) && config.model) {
      const option = document.createElement('option');
      option.value = config.model;
      option.textContent = config.model;
      picker.prepend(option);
    }
    picker.value = config.model;
  }

  // Reads the relayed event stream and hands every text delta to onText.
  async function readEvents(response, onText) {
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffered = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buffered += decoder.decode(value, { stream: true });
      let end;
      while ((end = buffered.indexOf('\\n\\n')) >= 0) {
        const block = buffered.slice(0, end);
        buffered = buffered.slice(end + 2);
        const data = block.split('\\n').filter((l) => l.startsWith('data:')).map((l) => l.slice(5).trim()).join('\\n');
        if (!data) continue;
        let event;
        try { event = JSON.parse(data); } catch { continue; }
        if (event.type === 'content_block_delta' && event.delta && event.delta.type === 'text_delta') {
          onText(event.delta.text);
        } else if (event.type === 'error') {
          throw new Error((event.error && event.error.message) || 'The model reported an error.');
        }
      }
    }
  }

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const text = question.value.trim();
    if (!text) return;
    question.value = '';
    send.disabled = true;
    addTurn('user', 'You', text);
    history.push({ role: 'user', content: text });
    const answer = addTurn('assistant', picker.value, '');
    let reply = '';
    try {
      const response = await fetch('/api/chat', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ model: picker.value, messages: history }),
      });
      if (!response.ok) {
        let message = 'The request failed with status ' + response.status + '.';
        try { const body = await response.json(); message = (body.error && body.error.message) || message; } catch {}
        throw new Error(message);
      }
      await readEvents(response, (delta) => {
        reply += delta;
        answer.textContent = reply;
        log.scrollTop = log.scrollHeight;
      });
      history.push({ role: 'assistant', content: reply });
    } catch (err) {
      history.pop();
      answer.parentElement.className = 'turn error';
      answer.textContent = err.message;
    } finally {
      send.disabled = false;
      question.focus();
    }
  });

  question.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); form.requestSubmit(); }
  });

  loadModels().catch((err) => addTurn('error', 'Error', 'Cannot load the models: ' + err.message));
})();
</script>
</body>
</html>
`;

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

function sendError(res, status, message) {
  sendJson(res, status, { type: 'error', error: { type: 'harness_error', message } });
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_REQUEST_BYTES) {
        reject(new Error('request too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function main() {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (err) {
    console.error(err.message);
    process.exit(2);
  }
  const proxyUrl = (process.env.INGROVE_PROXY_URL || '').replace(/\/+$/, '');
  const models = readModels(process.env.INGROVE_MODELS);
  const defaultModel = process.env.INGROVE_MODEL || (models[0] && models[0].id) || '';
  const token = readToken(process.env.VUV_HOME);
  const self = `${options.host}:${options.port}`;
  const active = new Set();

  // Only this page may talk to the server: the Host must be ours (no DNS rebinding) and
  // a browser's Origin, when sent, must be ours too (no other site posting questions).
  function fromOurPage(req) {
    if (req.headers.host !== self) return false;
    const origin = req.headers.origin;
    return origin === undefined || origin === `http://${self}`;
  }

  async function chat(req, res) {
    if (!fromOurPage(req)) return sendError(res, 403, 'This request did not come from the chat page.');
    if (!(req.headers['content-type'] || '').startsWith('application/json')) {
      return sendError(res, 415, 'Send the question as JSON.');
    }
    let request;
    try {
      request = JSON.parse(await readBody(req));
    } catch (err) {
      return sendError(res, 400, 'The question could not be read.');
    }
    if (!Array.isArray(request.messages) || request.messages.length === 0) {
      return sendError(res, 400, 'There is no question to send.');
    }
    if (!proxyUrl || !token) return sendError(res, 503, 'The harness has no connection to the model.');
    const model = typeof request.model === 'string' && request.model ? request.model : defaultModel;

    const abort = new AbortController();
    res.on('close', () => abort.abort());
    let upstream;
    try {
      upstream = await fetch(`${proxyUrl}/v1/messages`, {
        method: 'POST',
        headers: {
          'x-api-key': token,
          'anthropic-version': ANTHROPIC_VERSION,
          'content-type': 'application/json',
        },
        body: JSON.stringify({ model, max_tokens: MAX_TOKENS, stream: true, messages: request.messages }),
        signal: abort.signal,
      });
    } catch (err) {
      if (abort.signal.aborted) return;
      console.error(`model request failed: ${err.message}`);
      return sendError(res, 502, 'The model could not be reached.');
    }
    res.writeHead(upstream.status, {
      'content-type': upstream.headers.get('content-type') || 'application/octet-stream',
      'cache-control': 'no-cache',
    });
    try {
      for await (const chunk of upstream.body) res.write(chunk);
      res.end();
    } catch (err) {
      if (!abort.signal.aborted) console.error(`model answer cut short: ${err.message}`);
      res.destroy();
    }
  }

  const server = http.createServer((req, res) => {
    const started = Date.now();
    active.add(res);
    res.on('close', () => {
      active.delete(res);
      console.log(`${req.method} ${req.url} ${res.statusCode} ${Date.now() - started} ms`);
    });
    const url = req.url.split('?')[0];
    if (req.method === 'GET' && url === '/') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
      res.end(PAGE);
    } else if (req.method === 'GET' && url === '/api/config') {
      sendJson(res, 200, { model: defaultModel, models });
    } else if (req.method === 'POST' && url === '/api/chat') {
      chat(req, res).catch((err) => {
        console.error(`chat failed: ${err.message}`);
        if (!res.headersSent) sendError(res, 500, 'The harness failed to answer.');
        else res.destroy();
      });
    } else {
      sendError(res, 404, 'Not found.');
    }
  });

  server.on('error', (err) => {
    console.error(`cannot serve on ${self}: ${err.message}`);
    process.exit(1);
  });
  server.listen(options.port, options.host, () => {
    console.log(`Ingrove Reraduz stand-in (profile ${options.profile}) on http://${self}/`);
    if (!token) console.error('no local token in the profile; model requests will fail');
  });

  const shutdown = (signal) => {
    console.log(`${signal}: stopping`);
    server.close();
    for (const res of active) res.destroy();
    process.exit(0);
  };
  process.on('SIGTERM', () => shutdown('SIGTERM'));
  process.on('SIGINT', () => shutdown('SIGINT'));
}

main();
