// The agent side of bench/soak.sh: the official MCP SDK client, connected
// through `inspect` (with its arguments from the command line) to
// server-everything, calling tools in a loop until SECONDS have passed. One
// session for the whole run, so that whatever the inspector keeps per message
// would pile up in the one process the soak watches.
//
//   node bench/soak_client.mjs SECONDS PROGRAM [INSPECT_ARGS...]
//
// Prints the calls made and any that failed, and exits non-zero on a failure.

import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, '..', 'tests', 'interop', 'node_modules');
const require = createRequire(path.join(modules, 'soak.js'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const [seconds, program, ...inspectArgs] = process.argv.slice(2);
const server = path.join(modules, '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');

const transport = new StdioClientTransport({
  command: program,
  args: ['inspect', ...inspectArgs, process.execPath, server],
  stderr: 'ignore',
});
const client = new Client({ name: 'kmi-soak', version: '1.0.0' });
// The inspector's banner reaches the client as lines it cannot parse.
client.onerror = () => {};
await client.connect(transport);
console.log(`inspect pid ${transport.pid}`);

const end = Date.now() + Number(seconds) * 1000;
let calls = 0;
let failures = 0;
for (let i = 0; Date.now() < end; ++i) {
  try {
    if (i % 100 === 0) await client.listTools();
    const batch = [];
    for (let k = 0; k < 10; ++k) {
      batch.push(client.callTool({ name: 'echo', arguments: { message: `soak ${i}.${k} token sk-${'x'.repeat(24)}` } }));
      batch.push(client.callTool({ name: 'get-sum', arguments: { a: i, b: k } }));
    }
    await Promise.all(batch);
    calls += batch.length;
  } catch (error) {
    ++failures;
    console.error(`call failed: ${error}`);
    if (failures > 10) break;
  }
}
await client.close();
console.log(`calls ${calls} failures ${failures}`);
process.exit(failures === 0 ? 0 : 1);
