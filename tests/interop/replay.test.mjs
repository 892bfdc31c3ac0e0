// `replay` with the real peers: the official MCP TypeScript SDK client and
// server-everything. A session recorded through `inspect --record` is
// answered again by `replay serve` with the same results and the server's
// progress; `replay verify` passes against server-everything and fails,
// naming the pointer, against a wrapper that alters one tool's text.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const program = process.env.KMI_PROGRAM;
assert.ok(program, 'KMI_PROGRAM names the built program');

const here = path.dirname(fileURLToPath(import.meta.url));
const serverEverything =
  path.join(here, 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');

// The same session every time: what the client got, in order.
async function session(command, args) {
  const transport = new StdioClientTransport({ command, args, stderr: 'pipe' });
  const stderr = [];
  transport.stderr.on('data', (chunk) => stderr.push(chunk));
  const client = new Client({ name: 'kmi-interop-replay', version: '1.0.0' });
  await client.connect(transport);
  const exited = new Promise((resolve) => transport._process.once('exit', (code) => resolve(code)));
  const results = {};
  results.tools = (await client.listTools()).tools.map((t) => t.name).sort();
  results.echo = await client.callTool({ name: 'echo', arguments: { message: 'hello ⚡' } });
  results.sum = await client.callTool({ name: 'get-sum', arguments: { a: 2, b: 40 } });
  let progress = 0;
  results.long = await client.callTool(
    { name: 'trigger-long-running-operation', arguments: { duration: 0.3, steps: 3 } },
    undefined, { onprogress: () => { progress += 1; } });
  results.echo2 = await client.callTool({ name: 'echo', arguments: { message: 'hello ⚡' } });
  await client.close();
  return { results, progress, code: await exited, stderr: Buffer.concat(stderr).toString('utf8') };
}

// Runs the program to its end; its status and output.
function run(args) {
  return new Promise((resolve) => {
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (c) => out.push(c));
    child.stderr.on('data', (c) => err.push(c));
    child.on('close', (code) => resolve({
      code, out: Buffer.concat(out).toString('utf8'), err: Buffer.concat(err).toString('utf8'),
    }));
  });
}

test('a recorded session served again, verified, and a changed server caught', async () => {
  const dir = await mkdtemp(path.join(tmpdir(), 'kmi-interop-replay-'));
  try {
    const trace = path.join(dir, 'trace.jsonl');
    const live = await session(program, ['inspect', '--record', trace, 'node', serverEverything]);
    assert.equal(live.code, 0, live.stderr);
    assert.ok(live.progress > 0);

    // The client against the trace alone: the same results, the progress too.
    const served = await session(program, ['replay', 'serve', trace]);
    assert.deepEqual(served.results, live.results);
    assert.ok(served.progress > 0, 'progress notifications were replayed');
    assert.match(served.stderr, /\[\*\] Replayed .*: \d+ requests answered, 0 missed/);
    assert.equal(served.code, 0, served.stderr);

    const verified = await run(['replay', 'verify', trace, '--', 'node', serverEverything]);
    assert.equal(verified.code, 0, verified.out + verified.err);
    assert.match(verified.out, /same +#\d+ tools\/call echo/);
    assert.match(verified.out, /changed: 0 {2}\| {2}error shape changed: 0 {2}\| {2}missing: 0 {2}\| {2}extra: 0/);

    // A server whose echo answers in capitals: a wrapper around the real one.
    const wrapper = path.join(dir, 'shouting.mjs');
    await writeFile(wrapper, `
      import { spawn } from 'node:child_process';
      import readline from 'node:readline';
      const server = spawn(process.execPath, [${JSON.stringify(serverEverything)}], { stdio: ['pipe', 'pipe', 'inherit'] });
      process.stdin.pipe(server.stdin);
      readline.createInterface({ input: server.stdout }).on('line', (line) => {
        process.stdout.write(line.replace('Echo: ', 'ECHO: ') + '\\n');
      });
      server.on('exit', (code) => process.exit(code ?? 1));
    `);
    const changed = await run(['replay', 'verify', '--json', trace, '--', 'node', wrapper]);
    assert.equal(changed.code, 1, changed.out + changed.err);
    const report = JSON.parse(changed.out);
    const echoes = report.requests.filter((r) => r.request === 'tools/call echo');
    assert.equal(echoes.length, 2);
    for (const echo of echoes) {
      assert.equal(echo.verdict, 'changed');
      assert.equal(echo.differences[0].pointer, '/result/content/0/text');
      assert.match(echo.differences[0].live, /ECHO: hello ⚡/);
    }
    assert.equal(report.totals.changed, 2);
    assert.equal(report.totals.same, report.totals.requests - 2);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});
