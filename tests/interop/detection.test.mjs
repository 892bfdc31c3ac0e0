// Real servers from npm through `inspect --record`: the detection rules stay
// quiet on what they list (tools, prompts, resources and their templates),
// on the resources they serve and on a few ordinary tool calls. Any finding
// here is a false positive; the test prints each one.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const program = process.env.KMI_PROGRAM;
assert.ok(program, 'KMI_PROGRAM names the built program');

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, 'node_modules', '@modelcontextprotocol');

// Each server: its entry point, the arguments it needs, and the calls to
// make (with arguments made in the scratch directory).
const servers = [
  {
    name: 'server-everything',
    entry: 'server-everything/dist/index.js',
    args: () => [],
    calls: () => [
      ['echo', { message: 'hello' }],
      ['get-sum', { a: 2, b: 40 }],
      ['get-tiny-image', {}],
      ['get-annotated-message', { messageType: 'success', includeImage: false }],
    ],
  },
  {
    name: 'server-filesystem',
    entry: 'server-filesystem/dist/index.js',
    args: (dir) => [dir],
    calls: (dir) => [
      ['list_allowed_directories', {}],
      ['list_directory', { path: dir }],
      ['read_text_file', { path: path.join(dir, 'notes.md') }],
      ['get_file_info', { path: path.join(dir, 'notes.md') }],
    ],
  },
  {
    name: 'server-memory',
    entry: 'server-memory/dist/index.js',
    args: () => [],
    calls: () => [
      ['create_entities', { entities: [{ name: 'Ada', entityType: 'person', observations: ['writes programs'] }] }],
      ['read_graph', {}],
      ['search_nodes', { query: 'Ada' }],
    ],
  },
  {
    name: 'server-sequential-thinking',
    entry: 'server-sequential-thinking/dist/index.js',
    args: () => [],
    calls: () => [
      ['sequentialthinking', { thought: 'First, list the files.', nextThoughtNeeded: false, thoughtNumber: 1, totalThoughts: 1 }],
    ],
  },
];

async function listAll(client, method) {
  const items = [];
  let cursor;
  do {
    const page = await method.call(client, cursor ? { cursor } : undefined);
    items.push(...(page.tools ?? page.prompts ?? page.resources ?? page.resourceTemplates ?? []));
    cursor = page.nextCursor;
  } while (cursor);
  return items;
}

for (const server of servers) {
  const entry = path.join(modules, server.entry);
  test(`${server.name}: no findings`, { skip: !existsSync(entry) && 'not installed' }, async () => {
    const dir = await mkdtemp(path.join(tmpdir(), 'kmi-interop-detection-'));
    try {
      await writeFile(path.join(dir, 'notes.md'), '# Notes\n\nBuy milk. ✅ Café 👨‍👩‍👧\n');
      const trace = path.join(dir, 'trace.jsonl');
      const env = { ...process.env, MEMORY_FILE_PATH: path.join(dir, 'memory.jsonl') };
      const transport = new StdioClientTransport({
        command: program,
        args: ['inspect', '--record', trace, 'node', entry, ...server.args(dir)],
        env,
        stderr: 'pipe',
      });
      transport.stderr.on('data', () => {});
      const client = new Client({ name: 'kmi-interop', version: '1.0.0' });
      client.onerror = () => {};
      await client.connect(transport);
      const exited = new Promise((resolve) => transport._process.once('exit', (code) => resolve(code)));
      const capabilities = client.getServerCapabilities() ?? {};

      await listAll(client, client.listTools);
      if (capabilities.prompts) {
        for (const prompt of await listAll(client, client.listPrompts)) {
          const args = {};
          for (const a of prompt.arguments ?? []) if (a.required) args[a.name] = 'x';
          await client.getPrompt({ name: prompt.name, arguments: args }).catch(() => {});
        }
      }
      if (capabilities.resources) {
        const resources = await listAll(client, client.listResources);
        for (const resource of resources.slice(0, 20)) {
          await client.readResource({ uri: resource.uri }).catch(() => {});
        }
        await listAll(client, client.listResourceTemplates).catch(() => {});
      }
      for (const [name, args] of server.calls(dir)) {
        await client.callTool({ name, arguments: args }).catch(() => {});
      }
      await client.close();
      await exited;

      const records = (await readFile(trace, 'utf8')).trimEnd().split('\n').map((l) => JSON.parse(l));
      const findings = records.flatMap((r) =>
        (r.findings ?? []).map((f) => `${r.method ?? r.kind}: ${f.rule} at ${f.where}: ${f.excerpt}`));
      assert.ok(records.filter((r) => r.kind === 'response').length > 2, 'the server answered');
      assert.deepEqual(findings, [], findings.join('\n'));
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });
}
