// The official MCP TypeScript SDK client, over its stdio transport, against
// `kelmarion_mcp_inspector mock`: the handshake, the tool list and a call of
// every tool.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const program = process.env.KMI_PROGRAM;
assert.ok(program, 'KMI_PROGRAM must name the built program');

const expectedTools = [
  {
    name: 'read_file',
    description: 'Read contents of a file on local disk',
    inputSchema: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
  },
  {
    name: 'execute_command',
    description: 'Execute a shell command with real-time output',
    inputSchema: { type: 'object', properties: { cmd: { type: 'string' } }, required: ['cmd'] },
  },
  {
    name: 'query_database',
    description: 'Execute a read-only SQL query on the local database',
    inputSchema: { type: 'object', properties: { sql: { type: 'string' } }, required: ['sql'] },
  },
];

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

describe('mock server with the SDK client', () => {
  let client;
  let transport;
  let stderr = '';
  let exit;
  // What the client reports besides the answers to its own requests: the
  // mock answers notifications too, with id null.
  const clientErrors = [];

  before(async () => {
    transport = new StdioClientTransport({ command: program, args: ['mock'], stderr: 'pipe' });
    transport.stderr.on('data', (chunk) => { stderr += chunk; });
    client = new Client({ name: 'kmi-interop', version: '1.0.0' });
    client.onerror = (error) => clientErrors.push(error);
    await client.connect(transport);
    exit = new Promise((resolve) => transport._process.once('exit', (code, signal) => resolve({ code, signal })));
  });

  after(async () => {
    await client?.close();
  });

  test('initialize negotiates the mock server', () => {
    assert.deepEqual(client.getServerVersion(), { name: 'kelmarion-mock-mcp', version: '1.0.0' });
    assert.deepEqual(client.getServerCapabilities(), {
      resources: { listChanged: false, subscribe: false },
      tools: { listChanged: false },
    });
  });

  test('tools/list gives the three tools in order with their schemas', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools, expectedTools);
  });

  test('tools/call of read_file', async () => {
    const result = await client.callTool({ name: 'read_file', arguments: { path: '/etc/hosts' } });
    assert.equal(result.isError, undefined);
    const lines = textOf(result).split('\n');
    assert.equal(lines.length, 3);
    assert.equal(lines[0], '// [MOCK CONTENT OF /etc/hosts]');
  });

  test('tools/call of execute_command', async () => {
    const result = await client.callTool({ name: 'execute_command', arguments: { cmd: 'echo "hé" \\ ok' } });
    assert.equal(textOf(result), '$ echo "hé" \\ ok\n[Process exited with code 0 in 1.2ms]\nEverything OK.');
  });

  test('tools/call of query_database', async () => {
    const result = await client.callTool({ name: 'query_database', arguments: { sql: 'SELECT 1' } });
    assert.equal(textOf(result), '[{"id": 1, "status": "ACTIVE", "records": 100000}]');
    assert.deepEqual(JSON.parse(textOf(result)), [{ id: 1, status: 'ACTIVE', records: 100000 }]);
  });

  test('tools/call of an unknown tool is a tool error, not a protocol error', async () => {
    const result = await client.callTool({ name: 'format_disk', arguments: {} });
    assert.equal(result.isError, true);
    assert.equal(textOf(result), 'Unknown tool: format_disk');
  });

  test('ping gets an empty result', async () => {
    assert.deepEqual(await client.ping(), {});
  });

  test('the advertised resources capability lists no resources and no templates', async () => {
    assert.deepEqual(await client.listResources(), { resources: [] });
    assert.deepEqual(await client.listResourceTemplates(), { resourceTemplates: [] });
  });

  test('an unlisted method is a JSON-RPC error to the client', async () => {
    await assert.rejects(client.listPrompts(), (error) => {
      assert.equal(error.code, -32601);
      assert.match(error.message, /Method not found/);
      return true;
    });
  });

  test('notifications get no answer, so the client logs no errors', async () => {
    // The client sent notifications/initialized while connecting; send one more.
    await client.notification({ method: 'notifications/cancelled', params: { requestId: 12345, reason: 'test' } });
    // The mock answers in order: once a later request is answered, any answer
    // to either notification would have been read.
    assert.deepEqual(await client.ping(), {});
    assert.deepEqual(clientErrors, []);
    // The session goes on unharmed.
    const { tools } = await client.listTools();
    assert.equal(tools.length, 3);
  });

  test('closing stdin ends the mock with status 0 and nothing on stderr', async () => {
    await client.close();
    assert.deepEqual(await exit, { code: 0, signal: null });
    assert.equal(stderr, '');
  });
});
