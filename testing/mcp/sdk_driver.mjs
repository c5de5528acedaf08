// Drives one MCP session through the official TypeScript SDK client, for the C++ tests: the
// client starts the orvel-mcp bridge over stdio, and the test sends one JSON command a line on
// standard input and reads one JSON answer a line on standard output.
//
//   node sdk_driver.mjs <sdk package dir> <orvel-mcp> <socket>   (ORVEL_MCP_TOKEN in the env)
//   node sdk_driver.mjs <sdk package dir> <entry>                 (an mcpServers entry, as JSON)
//
// With an entry, the bridge is started as an outside client's configuration says: its
// command, its arguments and its environment over the driver's own.
//
// Commands: {"op":"connect"}, {"op":"list"}, {"op":"call","name":...,"arguments":...,
// "progress":bool}, {"op":"abort","name":...,"arguments":...,"afterMs":n},
// {"op":"closed","ms":n}, {"op":"errors"}. Every answer carries the command's "id" back.
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';
import { join } from 'node:path';

const [sdkDir, bridge, socket] = process.argv.slice(2);
const entry = bridge.startsWith('{') ? JSON.parse(bridge) : null;
const load = (file) => import(pathToFileURL(join(sdkDir, 'dist/esm', file)).href);
const { Client } = await load('client/index.js');
const { StdioClientTransport } = await load('client/stdio.js');

const transport = new StdioClientTransport(
  entry
    ? {
        command: entry.command,
        args: entry.args ?? [],
        env: { ...process.env, ...(entry.env ?? {}) },
        stderr: 'inherit',
      }
    : {
        command: bridge,
        args: ['--socket', socket],
        env: { ...process.env },
        stderr: 'inherit',
      },
);
let negotiated = null;
transport.setProtocolVersion = (version) => {
  negotiated = version;
};
const client = new Client({ name: 'orvel-sdk-test', version: '1.0.0' });
const errors = [];
let closed = false;
const closeWaiters = [];
client.onerror = (error) => errors.push(String(error?.message ?? error));
client.onclose = () => {
  closed = true;
  for (const wake of closeWaiters.splice(0)) wake();
};

const thrown = (error) => ({ thrown: String(error?.message ?? error), code: error?.code ?? null });

async function run(command) {
  switch (command.op) {
    case 'connect':
      await client.connect(transport);
      return {
        server: client.getServerVersion(),
        capabilities: client.getServerCapabilities(),
        instructions: client.getInstructions(),
        protocolVersion: negotiated,
      };
    case 'list': {
      const listed = await client.listTools();
      return { tools: listed.tools };
    }
    case 'call': {
      let progressed = 0;
      const options = command.progress ? { onprogress: () => progressed++ } : {};
      try {
        const result = await client.callTool(
          { name: command.name, arguments: command.arguments ?? {} },
          undefined,
          options,
        );
        return { result, progressed };
      } catch (error) {
        return thrown(error);
      }
    }
    case 'abort': {
      const controller = new AbortController();
      const call = client.callTool(
        { name: command.name, arguments: command.arguments ?? {} },
        undefined,
        { signal: controller.signal },
      );
      setTimeout(() => controller.abort('stopped by the test'), command.afterMs ?? 200);
      try {
        return { result: await call };
      } catch (error) {
        return thrown(error);
      }
    }
    case 'closed': {
      if (!closed) {
        await Promise.race([
          new Promise((wake) => closeWaiters.push(wake)),
          new Promise((wake) => setTimeout(wake, command.ms ?? 5000)),
        ]);
      }
      return { closed };
    }
    case 'errors':
      return { errors };
    default:
      return { thrown: `unknown command ${command.op}` };
  }
}

const input = createInterface({ input: process.stdin });
for await (const line of input) {
  if (!line.trim()) continue;
  const command = JSON.parse(line);
  let answer;
  try {
    answer = await run(command);
  } catch (error) {
    answer = thrown(error);
  }
  process.stdout.write(JSON.stringify({ id: command.id ?? null, ...answer }) + '\n');
}
await client.close().catch(() => {});
process.exit(0);
