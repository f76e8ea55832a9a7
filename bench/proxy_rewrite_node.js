// The same rewrite in Node.js: JSON.parse, set "model", drop "thinking", and a key-sorting
// JSON.stringify. Prints the median of `runs` like bench_proxy_rewrite.
'use strict';
const fs = require('fs');
const [file, runsArg, outFlag, outFile] = process.argv.slice(2);
const runs = Number(runsArg || 15);
const text = fs.readFileSync(file, 'utf8');
const bytes = Buffer.byteLength(text);
const sorted = (key, value) => {
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    const out = {};
    for (const k of Object.keys(value).sort()) out[k] = value[k];
    return out;
  }
  return value;
};
const times = [];
const cpu = [];
let last = '';
for (let i = 0; i < runs + 2; i++) {
  const c0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  const body = JSON.parse(text);
  body.model = 'claude-pinned';
  delete body.thinking;
  last = JSON.stringify(body, sorted);
  const t1 = process.hrtime.bigint();
  const c1 = process.cpuUsage(c0);
  if (i >= 2) {
    times.push(Number(t1 - t0) / 1e9);
    cpu.push((c1.user + c1.system) / 1e6);  // the process: the collector's threads included
  }
}
times.sort((a, b) => a - b);
cpu.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
const cpuMedian = cpu[Math.floor(cpu.length / 2)];
if (outFlag === '--out') fs.writeFileSync(outFile, last);
console.log(JSON.stringify({bytes, runs, median_ms: +(median * 1e3).toFixed(2),
                            gb_per_s: +(bytes / median / 1e9).toFixed(3),
                            cpu_median_ms: +(cpuMedian * 1e3).toFixed(2),
                            cpu_gb_per_s: +(bytes / cpuMedian / 1e9).toFixed(3)}));
