// A small MCP server over Streamable HTTP for tests, with misbehaviours chosen by
// --mode. It prints "listening on http://127.0.0.1:PORT" first; GET /_log answers every
// request received so far (method, headers, body).
//   json      replies as one JSON body (the default)
//   sse       replies as an event stream with numbered events
//   garbage   answers tools/call with an HTML page
//   slow      never answers tools/call
//   cut       tools/call: one progress event, then the connection is cut; no resuming
//   resume    like cut, but a GET with Last-Event-ID replays the reply
//   refuse    answers every POST with 500
// It answers "initialize" with the older revision 2025-03-26 and the session "s-1".
import http from 'node:http';

const argv = process.argv.slice(2);
const mode = argv.includes('--mode') ? argv[argv.indexOf('--mode') + 1] : 'json';
const log = [];
let eventNo = 0;
let pendingReply = null;

const tools = [{ name: 'echo', description: 'Echoes', inputSchema: { type: 'object' } }];

function sse(res, status = 200) {
  res.writeHead(status, { 'Content-Type': 'text/event-stream', 'Mcp-Session-Id': 's-1' });
}
function event(res, msg) {
  res.write(`id: e${++eventNo}\ndata: ${JSON.stringify(msg)}\n\n`);
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    if (req.url === '/_log') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify(log));
    }
    log.push({ method: req.method, headers: req.headers, body });
    if (req.method === 'DELETE') return res.writeHead(200).end();
    if (req.method === 'GET') {
      if (mode === 'resume' && req.headers['last-event-id'] && pendingReply) {
        sse(res);
        event(res, pendingReply);
        return res.end();
      }
      return res.writeHead(405).end();
    }
    if (mode === 'refuse') {
      res.writeHead(500, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32603, message: '服务器内部错误' } }));
    }
    let msg;
    try {
      msg = JSON.parse(body);
    } catch {
      return res.writeHead(400).end();
    }
    if (msg.id === undefined) return res.writeHead(202).end();
    const reply = (result) => ({ jsonrpc: '2.0', id: msg.id, result });
    let answer;
    if (msg.method === 'initialize') {
      answer = reply({ protocolVersion: '2025-03-26', capabilities: { tools: {} }, serverInfo: { name: 'http-fake', version: '1' } });
    } else if (msg.method === 'tools/list') {
      answer = reply({ tools });
    } else if (msg.method === 'tools/call') {
      const token = msg.params._meta?.progressToken;
      if (mode === 'garbage') {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        return res.end('<html>oops</html>');
      }
      if (mode === 'slow') return;
      if (mode === 'cut' || mode === 'resume') {
        pendingReply = reply({ content: [{ type: 'text', text: 'resumed answer' }] });
        sse(res);
        event(res, { jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: token, progress: 1 } });
        return setTimeout(() => res.socket.destroy(), 50);
      }
      answer = reply({ content: [{ type: 'text', text: `echo: ${msg.params.arguments.message}` }] });
    } else {
      answer = { jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'unknown method' } };
    }
    if (mode === 'sse') {
      sse(res);
      event(res, answer);
      return res.end();
    }
    res.writeHead(200, { 'Content-Type': 'application/json', 'Mcp-Session-Id': 's-1' });
    res.end(JSON.stringify(answer));
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening on http://127.0.0.1:${server.address().port}\n`);
});
