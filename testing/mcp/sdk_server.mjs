// An outside MCP server built with the official TypeScript SDK (its low-level Server), for
// the C++ tests of the MCP client. It answers over stdio or over streamable HTTP on an https
// server with the tests' certificate, and leaves what it saw in files under --dir.
//
//   node sdk_server.mjs <sdk package dir> --transport stdio --dir <dir> [-- args...]
//   node sdk_server.mjs <sdk package dir> --transport https --dir <dir> --cert c --key k
//        [--json]      (https: the port is written to <dir>/port once it listens)
//
// Tools (tools/list pages two at a time):
//   structured   {structuredContent, content}; its schema grows a member when <dir>/flag exists
//   content_only a text content array only
//   fails        a result with isError
//   rpc_error    a JSON-RPC error answer
//   slow         answers after 30 s; an abort (the client's cancel) writes <dir>/aborted
//   chatty       progress and log notifications, then its result; writes to stderr too
//   exits        the process exits in the middle of the call
//   argv         the arguments after "--", each as the server received it
// Files: <dir>/calls (one line per tools/call: the tool name), <dir>/arguments.jsonl (its
// arguments), <dir>/headers.jsonl (https:
// the method, Authorization, User-Agent and Mcp-Session-Id of every request).
import { appendFileSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { randomUUID } from 'node:crypto';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [sdkDir, ...rest] = process.argv.slice(2);
const option = (name) => {
  const at = rest.indexOf(name);
  return at >= 0 ? rest[at + 1] : undefined;
};
const transportKind = option('--transport') ?? 'stdio';
const dir = option('--dir');
const extraAt = rest.indexOf('--');
const serverArgs = extraAt >= 0 ? rest.slice(extraAt + 1) : [];

const load = (file) => import(pathToFileURL(join(sdkDir, 'dist/esm', file)).href);
const { Server } = await load('server/index.js');
const types = await load('types.js');
const { ListToolsRequestSchema, CallToolRequestSchema, McpError, ErrorCode } = types;

const object = (properties) => ({ type: 'object', properties, required: Object.keys(properties) });
function tools() {
  const structured = { title: { type: 'string' } };
  if (existsSync(join(dir, 'flag'))) structured.extra = { type: 'number' };
  return [
    { name: 'structured', description: 'Files a record.', inputSchema: object(structured) },
    { name: 'content_only', inputSchema: { type: 'object' } },
    { name: 'fails', description: 'Always fails.', inputSchema: { type: 'object' } },
    { name: 'rpc_error', description: 'Refuses.', inputSchema: { type: 'object' } },
    { name: 'slow', description: 'Takes its time.', inputSchema: { type: 'object' } },
    { name: 'chatty', description: 'Talks first.', inputSchema: { type: 'object' } },
    { name: 'exits', description: 'Leaves.', inputSchema: { type: 'object' } },
    { name: 'argv', description: 'Its arguments.', inputSchema: { type: 'object' } },
  ];
}

function makeServer() {
  const server = new Server(
    { name: 'orvel-test-server', version: '1.0.0' },
    { capabilities: { tools: {}, logging: {} } },
  );
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    const all = tools();
    const start = Number(request.params?.cursor ?? 0);
    const page = all.slice(start, start + 2);
    const next = start + 2 < all.length ? String(start + 2) : undefined;
    return next ? { tools: page, nextCursor: next } : { tools: page };
  });
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    const { name, arguments: args } = request.params;
    appendFileSync(join(dir, 'calls'), `${name}\n`);
    appendFileSync(join(dir, 'arguments.jsonl'), `${JSON.stringify(args ?? null)}\n`);
    const text = (t) => [{ type: 'text', text: t }];
    switch (name) {
      case 'structured':
        return {
          content: text('filed'),
          structuredContent: { url: 'https://records.example/r/1', echo: args ?? null },
        };
      case 'content_only':
        return { content: text('plain words') };
      case 'fails':
        return { content: text('it went wrong'), isError: true };
      case 'rpc_error':
        throw new McpError(ErrorCode.InvalidParams, 'this tool refuses');
      case 'slow':
        return await new Promise((resolve) => {
          const timer = setTimeout(() => resolve({ content: text('late') }), 30000);
          extra.signal.addEventListener('abort', () => {
            clearTimeout(timer);
            writeFileSync(join(dir, 'aborted'), String(extra.requestId));
            resolve({ content: text('aborted') });
          });
        });
      case 'chatty':
        process.stderr.write('chatty: noise on standard error\n');
        await extra.sendNotification({
          method: 'notifications/progress',
          params: { progressToken: 'chatty', progress: 1, total: 2 },
        });
        await extra.sendNotification({
          method: 'notifications/message',
          params: { level: 'info', data: 'halfway there' },
        });
        return { content: text('done talking') };
      case 'exits':
        process.exit(3);
        return {};
      case 'argv':
        return { content: text('argv'), structuredContent: { argv: serverArgs } };
      default:
        throw new McpError(ErrorCode.MethodNotFound, `no tool ${name}`);
    }
  });
  return server;
}
if (transportKind === 'stdio') {
  const { StdioServerTransport } = await load('server/stdio.js');
  await makeServer().connect(new StdioServerTransport());
} else {
  const { StreamableHTTPServerTransport } = await load('server/streamableHttp.js');
  const json = rest.includes('--json');
  const sessions = new Map();
  const https = createServer(
    { cert: readFileSync(option('--cert')), key: readFileSync(option('--key')) },
    async (req, res) => {
      appendFileSync(
        join(dir, 'headers.jsonl'),
        `${JSON.stringify({
          method: req.method,
          authorization: req.headers.authorization ?? null,
          userAgent: req.headers['user-agent'] ?? null,
          session: req.headers['mcp-session-id'] ?? null,
          protocolVersion: req.headers['mcp-protocol-version'] ?? null,
        })}\n`,
      );
      const chunks = [];
      for await (const chunk of req) chunks.push(chunk);
      const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : undefined;
      const id = req.headers['mcp-session-id'];
      let transport = id ? sessions.get(id) : undefined;
      if (!transport) {
        if (id) {
          res.writeHead(404).end();
          return;
        }
        transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          enableJsonResponse: json,
          onsessioninitialized: (sid) => sessions.set(sid, transport),
          onsessionclosed: (sid) => sessions.delete(sid),
        });
        await makeServer().connect(transport);
      }
      await transport.handleRequest(req, res, body);
    },
  );
  https.listen(0, '127.0.0.1', () => writeFileSync(join(dir, 'port'), String(https.address().port)));
}

