// The official MCP TypeScript SDK client and server-everything through
// `kelmarion_mcp_inspector inspect --record`: the record pairs every request
// with its answer, in both directions, with a latency, and carries the
// notifications.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ListRootsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const program = process.env.KMI_PROGRAM;
assert.ok(program, 'KMI_PROGRAM names the built program');

const here = path.dirname(fileURLToPath(import.meta.url));
const serverEverything =
  path.join(here, 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');

test('server-everything through inspect --record', async () => {
  const dir = await mkdtemp(path.join(tmpdir(), 'kmi-interop-record-'));
  try {
    const trace = path.join(dir, 'trace.jsonl');
    const transport = new StdioClientTransport({
      command: program,
      args: ['inspect', '--record', trace, 'node', serverEverything],
      stderr: 'pipe',
    });
    const stderr = [];
    transport.stderr.on('data', (chunk) => stderr.push(chunk));
    // With roots, the server asks the client for them: requests the other way.
    const client = new Client({ name: 'kmi-interop', version: '1.0.0' },
      { capabilities: { roots: { listChanged: true } } });
    client.setRequestHandler(ListRootsRequestSchema, async () => ({
      roots: [{ uri: `file://${dir}`, name: 'scratch' }],
    }));
    client.onerror = () => {};  // the banner and launch line: checked in inspect.test.mjs
    await client.connect(transport);
    const exited = new Promise((resolve) => transport._process.once('exit', (code) => resolve(code)));

    const tools = (await client.listTools()).tools.map((t) => t.name);
    assert.ok(tools.includes('echo'), tools.join(', '));
    await client.callTool({ name: 'echo', arguments: { message: 'hello ⚡' } });
    await client.callTool({ name: 'get-sum', arguments: { a: 2, b: 40 } });
    let progress = 0;
    await client.callTool({ name: 'trigger-long-running-operation', arguments: { duration: 0.3, steps: 3 } },
      undefined, { onprogress: () => { progress += 1; } });
    if (tools.includes('get-roots-list')) {
      await client.callTool({ name: 'get-roots-list', arguments: {} });
    }
    await client.close();
    assert.equal(await exited, 0);

    assert.equal((await stat(trace)).mode & 0o777, 0o600);
    const records = (await readFile(trace, 'utf8')).trimEnd().split('\n').map((l) => JSON.parse(l));
    assert.equal(records[0].kind, 'start');
    assert.deepEqual(records[0].argv, ['node', serverEverything]);
    records.forEach((r, i) => assert.equal(r.seq, i + 1));

    // Every request the agent sent is answered by a paired, timed response.
    const requests = records.filter((r) => r.kind === 'request');
    const responses = records.filter((r) => r.kind === 'response');
    for (const request of requests) {
      const answer = responses.find((r) => r.req_seq === request.seq);
      assert.ok(answer, `no answer to ${JSON.stringify(request)}`);
      assert.equal(answer.method, request.method);
      assert.equal(answer.dir === 'to_agent', request.dir === 'to_server');
      assert.ok(Number.isInteger(answer.latency_us) && answer.latency_us >= 0, JSON.stringify(answer));
      assert.ok(request.seq < answer.seq);
    }
    assert.equal(responses.filter((r) => r.unmatched).length, 0);
    const methods = requests.filter((r) => r.dir === 'to_server').map((r) => r.method);
    for (const method of ['initialize', 'tools/list', 'tools/call']) {
      assert.ok(methods.includes(method), methods.join(', '));
    }
    const calls = requests.filter((r) => r.method === 'tools/call').map((r) => r.tool);
    for (const tool of ['echo', 'get-sum', 'trigger-long-running-operation']) {
      assert.ok(calls.includes(tool), calls.join(', '));
    }
    const sum = responses.find((r) => r.tool === 'get-sum');
    assert.match(JSON.stringify(sum.message), /The sum of 2 and 40 is 42/);

    // The notifications, both ways: the agent's initialized, the progress.
    const notifications = records.filter((r) => r.kind === 'notification');
    assert.ok(notifications.some((r) => r.dir === 'to_server' && r.method === 'notifications/initialized'));
    const progressed = notifications.filter((r) => r.dir === 'to_agent' && r.method === 'notifications/progress');
    // The client may hand on fewer than arrived (the last can race the answer).
    assert.ok(progressed.length > 0 && progressed.length >= progress, `${progressed.length} ${progress}`);

    // The server's standard error joined the record and still reached ours.
    assert.ok(records.some((r) => r.kind === 'stderr' && /Starting default/.test(r.text)));
    const err = Buffer.concat(stderr).toString('utf8');
    assert.match(err, /Starting default \(STDIO\) server/);
    assert.match(err, /\[\*\] Recorded \d+ messages to .*trace\.jsonl: \d+ tool calls/);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});
