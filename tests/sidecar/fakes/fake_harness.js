// A stand-in harness for the launcher's process tests. It reads what to do from
// $VUV_HOME/fake.json (written by the test before the start):
//   status        status of GET / (200 when absent)
//   output        text written to standard output at start (raw, no line end added)
//   errors        text written to standard error at start
//   ignore_term   when true, SIGTERM is recorded and otherwise ignored
//   term_delay_ms pause between a recorded SIGTERM and the exit (0 when absent)
//   exit_after_ms exit by itself this long after listening
//   grandchild    when set, start a child (`sleep 30` under sh) the way a tool or a dev
//                 server is started, and let it write its pid to grandchild.pid once it
//                 runs; "ignores_term" makes that child ignore SIGTERM first,
//                 "own_session" starts it in a session of its own (detached)
//   exit_code     leave with this code right after recording, without listening
//   listen_delay_ms  wait this long before listening
// It records its view of the start in $VUV_HOME/observed.json and every SIGTERM it
// receives as a line in $VUV_HOME/signals.log.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const { spawn } = require('child_process');

const home = process.env.VUV_HOME;
let config = {};
try {
  config = JSON.parse(fs.readFileSync(path.join(home, 'fake.json'), 'utf8')) || {};
} catch (e) {
  // no behaviour file: defaults
}

const args = process.argv.slice(2);
const port = Number(args[args.indexOf('--port') + 1]);
const host = args[args.indexOf('--host') + 1];

fs.writeFileSync(path.join(home, 'observed.json'), JSON.stringify({
  argv: process.argv.slice(1),
  env: process.env,
  cwd: process.cwd(),
  pid: process.pid,
}));

if (config.exit_code !== undefined) process.exit(config.exit_code);

if (config.output) process.stdout.write(Buffer.from(config.output, 'latin1'));
if (config.errors) process.stderr.write(config.errors);

if (config.grandchild) {
  // The pid file appears (by rename) only once the child is set up, signals included.
  const setup = config.grandchild === 'ignores_term' ? 'trap "" TERM; ' : '';
  const script = setup + 'echo $$ > "$1.tmp" && mv "$1.tmp" "$1" && exec sleep 30';
  const child = spawn('sh', ['-c', script, 'sh', path.join(home, 'grandchild.pid')],
                      { stdio: 'ignore', detached: config.grandchild === 'own_session' });
  child.unref();
}

process.on('SIGTERM', () => {
  fs.appendFileSync(path.join(home, 'signals.log'), 'TERM\n');
  if (config.ignore_term) return;
  setTimeout(() => process.exit(0), config.term_delay_ms || 0);
});

const server = http.createServer((req, res) => {
  res.writeHead(config.status || 200, { 'content-type': 'text/plain' });
  res.end('fake harness\n');
});
setTimeout(() => {
  server.listen(port, host, () => {
    if (config.exit_after_ms !== undefined) setTimeout(() => process.exit(0), config.exit_after_ms);
  });
}, config.listen_delay_ms || 0);
