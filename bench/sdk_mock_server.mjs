// A small MCP server on the official TypeScript SDK that offers the same three
// canned tools as `kelmarion_mcp_inspector mock`, with the same texts: the
// yardstick of bench/mock_throughput.sh. It uses the SDK's low-level Server
// with plain JSON schemas, the SDK's leanest path for a stdio server.
//
// The SDK comes from tests/interop/node_modules (scripts/setup-deps installs
// it), hence the relative imports.

import { Server } from '../tests/interop/node_modules/@modelcontextprotocol/sdk/dist/esm/server/index.js';
import { StdioServerTransport } from '../tests/interop/node_modules/@modelcontextprotocol/sdk/dist/esm/server/stdio.js';
import {
  CallToolRequestSchema,
  ListToolsRequestSchema,
} from '../tests/interop/node_modules/@modelcontextprotocol/sdk/dist/esm/types.js';

const tool = (name, description, argument) => ({
  name,
  description,
  inputSchema: { type: 'object', properties: { [argument]: { type: 'string' } }, required: [argument] },
});

const tools = [
  tool('read_file', 'Read contents of a file on local disk', 'path'),
  tool('execute_command', 'Execute a shell command with real-time output', 'cmd'),
  tool('query_database', 'Execute a read-only SQL query on the local database', 'sql'),
];

const stringArgument = (args, key) => (typeof args?.[key] === 'string' ? args[key] : '');
const text = (value) => ({ content: [{ type: 'text', text: value }] });

const server = new Server(
  { name: 'sdk-mock-mcp', version: '1.0.0' },
  { capabilities: { tools: { listChanged: false } } },
);

server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));

server.setRequestHandler(CallToolRequestSchema, async (request) => {
  const { name, arguments: args } = request.params;
  switch (name) {
    case 'read_file':
      return text(`// [MOCK CONTENT OF ${stringArgument(args, 'path')}]\n` +
                  '// Served by the Kelmarion mock MCP engine\nint main() { puts("OK"); }');
    case 'execute_command':
      return text(`$ ${stringArgument(args, 'cmd')}\n[Process exited with code 0 in 1.2ms]\nEverything OK.`);
    case 'query_database':
      return text('[{"id": 1, "status": "ACTIVE", "records": 100000}]');
    default:
      return { ...text(`Unknown tool: ${name}`), isError: true };
  }
});

await server.connect(new StdioServerTransport());
