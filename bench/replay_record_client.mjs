// Records one session of the MCP SDK client with server-everything through
// `inspect --record`, for the replay benchmarks: tools listed, echo and
// get-sum called ROUNDS times each.
//
// Usage: node bench/replay_record_client.mjs PROGRAM TRACE [ROUNDS]
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, '..', 'tests', 'interop', 'node_modules');
const require = createRequire(path.join(modules, 'x.js'));
const { Client } = await import(require.resolve('@modelcontextprotocol/sdk/client/index.js'));
const { StdioClientTransport } = await import(require.resolve('@modelcontextprotocol/sdk/client/stdio.js'));

const [program, trace, rounds = '20'] = process.argv.slice(2);
const server = path.join(modules, '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');
const transport = new StdioClientTransport({
  command: program, args: ['inspect', '--record', trace, 'node', server], stderr: 'ignore',
});
const client = new Client({ name: 'kmi-bench', version: '1.0.0' });
await client.connect(transport);
await client.listTools();
for (let i = 0; i < Number(rounds); i++) {
  await client.callTool({ name: 'echo', arguments: { message: `hello ${i}` } });
  await client.callTool({ name: 'get-sum', arguments: { a: i, b: 40 } });
}
await client.close();
