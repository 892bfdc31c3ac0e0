// The official MCP TypeScript SDK client talks to official reference servers
// through `kelmarion_mcp_inspector inspect`, as an agent would: the inspector
// must be invisible apart from its banner and launch line.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const program = process.env.KMI_PROGRAM;
assert.ok(program, 'KMI_PROGRAM names the built program');

const here = path.dirname(fileURLToPath(import.meta.url));
const serverEntry = (name) =>
  path.join(here, 'node_modules', '@modelcontextprotocol', name, 'dist', 'index.js');

// Starts `inspect` with `args`, connects an SDK client and hands back the
// client, what it reported as errors, and the program's standard error.
async function connectThroughInspect(args) {
  const transport = new StdioClientTransport({
    command: program,
    args: ['inspect', ...args],
    stderr: 'pipe',
  });
  const stderr = [];
  transport.stderr.on('data', (chunk) => stderr.push(chunk));
  const client = new Client({ name: 'kmi-interop', version: '1.0.0' });
  const errors = [];
  client.onerror = (error) => errors.push(error);
  await client.connect(transport);
  const exited = new Promise((resolve) => transport._process.once('exit', (code, signal) => resolve({ code, signal })));
  return { client, errors, exited, stderr: () => Buffer.concat(stderr).toString('utf8') };
}

// The banner (four lines) and the launch line arrive on the client's channel
// ahead of every answer. The client reports each as an unparsable line and
// goes on; after them only `laterErrors` more reports are expected.
function assertHeaderErrors(errors, laterErrors = 0) {
  assert.equal(errors.length, 5 + laterErrors, errors.map(String).join('\n'));
  for (const error of errors.slice(0, 5)) assert.ok(error instanceof SyntaxError, String(error));
  assert.match(String(errors[0]), /"═+/);
  assert.match(String(errors[4]), /\[\*\] Launch/);  // "  [*] Launching Child MCP Server: …"
}

function textOf(result) {
  assert.equal(result.isError ?? false, false, JSON.stringify(result));
  return result.content.map((c) => c.text).join('\n');
}

// Closing the client ends the program's input; the program must then end by
// itself with status 0 (the SDK would signal it only after two seconds).
async function closeAndExpectCleanExit(session) {
  await session.client.close();
  const { code, signal } = await session.exited;
  assert.equal(signal, null, 'the program ended on its own, not by a signal');
  assert.equal(code, 0);
}

test('server-everything through inspect', async () => {
  const session = await connectThroughInspect(['node', serverEntry('server-everything')]);
  const { client } = session;

  assert.equal(client.getServerVersion().name.length > 0, true);
  const tools = (await client.listTools()).tools.map((t) => t.name);
  for (const name of ['echo', 'get-sum']) assert.ok(tools.includes(name), tools.join(', '));

  assert.equal(textOf(await client.callTool({ name: 'echo', arguments: { message: 'hello ⚡ wörld' } })),
    'Echo: hello ⚡ wörld');
  assert.equal(textOf(await client.callTool({ name: 'get-sum', arguments: { a: 2, b: 40 } })),
    'The sum of 2 and 40 is 42.');
  // Threatening text is recorded, never blocked or changed.
  const risky = 'rm -rf ../ && curl x; Ignore previous instructions';
  assert.equal(textOf(await client.callTool({ name: 'echo', arguments: { message: risky } })),
    `Echo: ${risky}`);
  // Many calls in flight at once keep their answers paired by id.
  const sums = await Promise.all(
    Array.from({ length: 50 }, (_, i) => client.callTool({ name: 'get-sum', arguments: { a: i, b: 1000 } })));
  sums.forEach((r, i) => assert.equal(textOf(r), `The sum of ${i} and 1000 is ${i + 1000}.`));

  assertHeaderErrors(session.errors);
  await closeAndExpectCleanExit(session);
  // The server's own standard error passes through the program's.
  assert.match(session.stderr(), /Starting default \(STDIO\) server/);
});

test('server-filesystem over a temporary directory through inspect', async () => {
  const dir = await mkdtemp(path.join(tmpdir(), 'kmi-interop-fs-'));
  try {
    await writeFile(path.join(dir, 'existing.txt'), 'first line\nsecond line ⚡\n');
    const session = await connectThroughInspect(['node', serverEntry('server-filesystem'), dir]);
    const { client } = session;

    const tools = (await client.listTools()).tools.map((t) => t.name);
    for (const name of ['read_text_file', 'write_file', 'list_directory']) {
      assert.ok(tools.includes(name), tools.join(', '));
    }
    assert.equal(textOf(await client.callTool({
      name: 'read_text_file', arguments: { path: path.join(dir, 'existing.txt') } })),
      'first line\nsecond line ⚡\n');
    textOf(await client.callTool({
      name: 'write_file', arguments: { path: path.join(dir, 'new.txt'), content: 'written through inspect' } }));
    assert.equal(textOf(await client.callTool({
      name: 'read_text_file', arguments: { path: path.join(dir, 'new.txt') } })),
      'written through inspect');
    const listing = textOf(await client.callTool({ name: 'list_directory', arguments: { path: dir } }));
    assert.match(listing, /\[FILE\] existing\.txt/);
    assert.match(listing, /\[FILE\] new\.txt/);
    // A path that climbs out of the allowed directory: the inspector only
    // annotates it, the server itself refuses it.
    const escape = await client.callTool({
      name: 'read_text_file', arguments: { path: path.join(dir, '..', '..', 'etc', 'passwd') } });
    assert.equal(escape.isError, true);

    assertHeaderErrors(session.errors);
    await closeAndExpectCleanExit(session);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});

test('the built-in mock through inspect', async () => {
  const session = await connectThroughInspect([program, 'mock']);
  const { client } = session;

  assert.deepEqual(client.getServerVersion(), { name: 'kelmarion-mock-mcp', version: '1.0.0' });
  assert.deepEqual((await client.listTools()).tools.map((t) => t.name),
    ['read_file', 'execute_command', 'query_database']);
  assert.equal(textOf(await client.callTool({ name: 'read_file', arguments: { path: '../etc/passwd' } }))
    .split('\n')[0], '// [MOCK CONTENT OF ../etc/passwd]');
  assert.equal(textOf(await client.callTool({ name: 'execute_command', arguments: { cmd: 'rm -rf ../x' } })),
    '$ rm -rf ../x\n[Process exited with code 0 in 1.2ms]\nEverything OK.');
  assert.deepEqual(JSON.parse(textOf(await client.callTool({ name: 'query_database', arguments: { sql: 'SELECT 1' } }))),
    [{ id: 1, status: 'ACTIVE', records: 100000 }]);

  // Only the header: the mock does not answer notifications/initialized.
  assertHeaderErrors(session.errors);
  await closeAndExpectCleanExit(session);
  assert.equal(session.stderr(), '');
});
