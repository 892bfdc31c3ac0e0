// Real servers from npm through `inspect --record`: the detection rules stay
// quiet on what they list (tools, prompts, resources and their templates),
// on the resources they serve and on a few ordinary tool calls. Any finding
// here is a false positive; the test prints each one.
//
// The reference servers below are driven whole. The servers of
// servers/package.json (installed apart, with --ignore-scripts) mostly
// speak to services on the network, which tests cannot reach: they are
// started with placeholder credentials and asked only for their listings,
// where the descriptions the rules read live.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { existsSync, readFileSync } from 'node:fs';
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

// Servers from servers/package.json: the package, arguments after its entry
// point, and placeholder settings some of them need to start.
const registryServers = [
  { name: '@antv/mcp-server-chart' },
  { name: '@browsermcp/mcp' },
  { name: '@modelcontextprotocol/server-aws-kb-retrieval',
    env: { AWS_ACCESS_KEY_ID: 'placeholder', AWS_SECRET_ACCESS_KEY: 'placeholder', AWS_REGION: 'us-east-1' } },
  { name: '@modelcontextprotocol/server-brave-search', env: { BRAVE_API_KEY: 'placeholder' } },
  { name: '@modelcontextprotocol/server-everart', env: { EVERART_API_KEY: 'placeholder' } },
  { name: '@modelcontextprotocol/server-github', env: { GITHUB_PERSONAL_ACCESS_TOKEN: 'placeholder' } },
  { name: '@modelcontextprotocol/server-gitlab', env: { GITLAB_PERSONAL_ACCESS_TOKEN: 'placeholder' } },
  { name: '@modelcontextprotocol/server-google-maps', env: { GOOGLE_MAPS_API_KEY: 'placeholder' } },
  { name: '@modelcontextprotocol/server-postgres', args: ['postgresql://127.0.0.1:9/none'] },
  { name: '@modelcontextprotocol/server-slack', env: { SLACK_BOT_TOKEN: 'placeholder', SLACK_TEAM_ID: 'T0' } },
  { name: '@notionhq/notion-mcp-server', env: { NOTION_TOKEN: 'placeholder' } },
  { name: '@playwright/mcp' },
  { name: '@upstash/context7-mcp' },
  { name: '@wonderwhy-er/desktop-commander' },
  { name: 'exa-mcp-server', env: { EXA_API_KEY: 'placeholder' } },
  { name: 'firecrawl-mcp', env: { FIRECRAWL_API_KEY: 'fc-placeholder' } },
  { name: 'tavily-mcp', env: { TAVILY_API_KEY: 'placeholder' } },
];
const registryModules = path.join(here, 'servers', 'node_modules');

// The file a package's first command runs.
function binOf(packageDir) {
  const meta = JSON.parse(readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
  const bin = typeof meta.bin === 'object' ? Object.values(meta.bin)[0] : meta.bin;
  return path.resolve(packageDir, bin ?? meta.main);
}

// An SDK client connected to `node` running `nodeArgs`, through
// `inspect --record trace`, and a promise of the inspector's exit.
async function connectRecorded(trace, nodeArgs, env) {
  const transport = new StdioClientTransport({
    command: program,
    args: ['inspect', '--record', trace, 'node', ...nodeArgs],
    env,
    stderr: 'pipe',
  });
  transport.stderr.on('data', () => {});
  const client = new Client({ name: 'kmi-interop', version: '1.0.0' });
  client.onerror = () => {};
  await client.connect(transport);
  const exited = new Promise((resolve) => transport._process.once('exit', (code) => resolve(code)));
  return { client, exited };
}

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

// Every finding in the trace, as a line each; the test fails on any, and
// unless the server answered more than `answers` times.
async function expectNoFindings(trace, answers) {
  const records = (await readFile(trace, 'utf8')).trimEnd().split('\n').map((l) => JSON.parse(l));
  const findings = records.flatMap((r) =>
    (r.findings ?? []).map((f) => `${r.method ?? r.kind}: ${f.rule} at ${f.where}: ${f.excerpt}`));
  assert.ok(records.filter((r) => r.kind === 'response').length > answers, 'the server answered');
  assert.deepEqual(findings, [], findings.join('\n'));
}

for (const server of servers) {
  const entry = path.join(modules, server.entry);
  test(`${server.name}: no findings`, { skip: !existsSync(entry) && 'not installed' }, async () => {
    const dir = await mkdtemp(path.join(tmpdir(), 'kmi-interop-detection-'));
    try {
      await writeFile(path.join(dir, 'notes.md'), '# Notes\n\nBuy milk. ✅ Café 👨‍👩‍👧\n');
      const trace = path.join(dir, 'trace.jsonl');
      const env = { ...process.env, MEMORY_FILE_PATH: path.join(dir, 'memory.jsonl') };
      const { client, exited } = await connectRecorded(trace, [entry, ...server.args(dir)], env);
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

      await expectNoFindings(trace, 2);
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });
}

for (const server of registryServers) {
  const packageDir = path.join(registryModules, server.name);
  test(`${server.name}: no findings in its listings`, { skip: !existsSync(packageDir) && 'not installed' }, async () => {
    const dir = await mkdtemp(path.join(tmpdir(), 'kmi-interop-detection-'));
    try {
      const trace = path.join(dir, 'trace.jsonl');
      // HOME in the scratch directory: some servers keep settings there.
      const env = { ...process.env, HOME: dir, ...(server.env ?? {}) };
      const { client, exited } = await connectRecorded(trace, [binOf(packageDir), ...(server.args ?? [])], env);
      const capabilities = client.getServerCapabilities() ?? {};
      const tools = await listAll(client, client.listTools);
      assert.ok(tools.length > 0, 'the server lists tools');
      if (capabilities.prompts) await listAll(client, client.listPrompts).catch(() => {});
      if (capabilities.resources) {
        await listAll(client, client.listResources).catch(() => {});
        await listAll(client, client.listResourceTemplates).catch(() => {});
      }
      await client.close();
      await exited;
      await expectNoFindings(trace, 0);
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });
}
