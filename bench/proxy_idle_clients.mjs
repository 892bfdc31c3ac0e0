// How long a new client of `proxy` waits for its answer while idle clients
// hold more connections than the proxy has descriptors: the proxy runs under
// `ulimit -n LIMIT`, IDLE clients connect and send nothing, then one new
// client sends a request line and times its answer. The goal is the request
// deadline (10 s) plus 1 s. Runs TRIALS rounds (default 3), each on a fresh
// proxy; prints the figures and writes them to RESULT_FILE (default
// build/proxy_idle_clients.txt). By default the new client comes once the
// idle clients' handshakes are done (up to 3 s); NEW_AFTER_MS=N starts it N
// ms after the idle clients instead, while the backlog is still full.
//
//   node bench/proxy_idle_clients.mjs [IDLE] [LIMIT]
//
// Uses the optimised build (scripts/build default). Only 127.0.0.1 is used;
// the proxy and every socket are closed at the end.
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const program = process.env.PROGRAM ?? path.join(here, 'build/default/kelmarion_mcp_inspector');
const resultFile = process.env.RESULT_FILE ?? path.join(here, 'build/proxy_idle_clients.txt');
const idleCount = Number(process.argv[2] ?? 400);
const limit = Number(process.argv[3] ?? 256);
// PROXY_PORT picks the port (say, for a build whose listening line shows 0).
const fixedPort = process.env.PROXY_PORT ?? '0';
const deadlineMs = Number(process.env.KMI_TEST_PROXY_DEADLINE_MS) || 10000;
const newAfterMs = process.env.NEW_AFTER_MS === undefined ? null : Number(process.env.NEW_AFTER_MS);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts the proxy on a port of the system's choice and resolves with that port.
function startProxy() {
  const child = spawn('bash', ['-c', `ulimit -n ${limit} && exec "$0" proxy -p ${fixedPort}`, program], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, NO_COLOR: '1' },
  });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('no listening line within 30 s')), 30000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /listening on: http:\/\/127\.0\.0\.1:(\d+)\n/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve({ child, port: Number(fixedPort) || Number(match[1]) });
      }
    });
    child.on('exit', () => reject(new Error(`the proxy ended early: ${out}`)));
  });
}

// Resolves with the milliseconds from connecting until the whole answer has
// arrived, or with null when no answer came within `limitMs`.
function timeOneRequest(port, limitMs) {
  return new Promise((resolve) => {
    const start = performance.now();
    let answer = '';
    const socket = net.connect(port, '127.0.0.1', () => socket.write('GET /new HTTP/1.1\r\n\r\n'));
    const timer = setTimeout(() => { socket.destroy(); resolve(null); }, limitMs);
    socket.on('data', (chunk) => { answer += chunk; });
    socket.on('error', () => {});
    socket.on('close', () => {
      clearTimeout(timer);
      resolve(answer.startsWith('HTTP/1.1 200 OK') ? performance.now() - start : null);
    });
  });
}

// One round on a fresh proxy: the idle clients connect (waiting up to 3 s
// for their handshakes, or NEW_AFTER_MS), then the new client is timed.
async function trial() {
  const { child, port } = await startProxy();
  const idle = [];
  let connected = 0;
  for (let i = 0; i < idleCount; i++) {
    const socket = net.connect(port, '127.0.0.1', () => { connected++; });
    socket.on('error', () => {});
    idle.push(socket);
  }
  if (newAfterMs !== null) await sleep(newAfterMs);
  else for (let waited = 0; connected < idleCount && waited < 3000; waited += 100) await sleep(100);
  const seen = connected;
  const elapsed = await timeOneRequest(port, 60000);
  for (const socket of idle) socket.destroy();
  child.kill('SIGKILL');
  return { seen, elapsed };
}

const trials = Number(process.env.TRIALS) || 3;
const goal = deadlineMs + 1000;
const lines = [
  `proxy_idle_clients: proxy under ulimit -n ${limit}, ${idleCount} idle clients, then one new client ` +
    (newAfterMs === null ? 'once they have connected' : `${newAfterMs} ms after them`) +
    `; goal: deadline ${deadlineMs / 1000} s + 1 s = ${goal / 1000} s`,
];
for (let i = 1; i <= trials; i++) {
  const { seen, elapsed } = await trial();
  lines.push(
    `trial ${i}: ${seen} idle clients connected when the new one started; ` +
      (elapsed === null
        ? 'new client: no answer within 60 s'
        : `new client answered after ${(elapsed / 1000).toFixed(2)} s (${elapsed <= goal ? 'met' : 'missed'})`),
  );
  console.log(lines[lines.length - 1]);
}
mkdirSync(path.dirname(resultFile), { recursive: true });
writeFileSync(resultFile, lines.join('\n') + '\n');
process.exit(0);
