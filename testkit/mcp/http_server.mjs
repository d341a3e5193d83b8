// A small MCP server over Streamable HTTP for tests, with misbehaviours chosen by
// --mode. It prints "listening on http://127.0.0.1:PORT" first (https:// with
// --tls CERT KEY); GET /_log answers every request received so far (method, headers,
// body), and the end of each standing stream as {method: "CLOSED"}.
//   json      replies as one JSON body (the default)
//   sse       replies as an event stream with numbered events
//   garbage   answers tools/call with an HTML page
//   slow      never answers tools/call
//   cut       tools/call: one progress event, then the connection is cut; no resuming
//   resume    like cut, but a GET with Last-Event-ID replays the reply
//   resume2   like resume, but the first resumed stream is cut too, after one more
//             progress event
//   refuse    answers every POST with 500
//   listen    offers a standing stream (GET): the first one is cut after a numbered
//             event without a message, later ones stay open
//   drop      offers a standing stream, but every one is cut after a numbered event
// Other modes answer a standing GET with 405.
// Tools: echo {message}; work {steps, ms}, which reports progress each step and answers
// as an event stream; grow, which adds the tool "grown" and says so on the standing
// stream before it answers.
// It answers "initialize" with the older revision 2025-03-26 and the session "s-1".
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

const argv = process.argv.slice(2);
const mode = argv.includes('--mode') ? argv[argv.indexOf('--mode') + 1] : 'json';
const tls = argv.includes('--tls') ? argv.slice(argv.indexOf('--tls') + 1, argv.indexOf('--tls') + 3) : null;
const log = [];
let eventNo = 0;
let pendingReply = null;
let pendingToken = null;
let resumes = 0;
let standing = null;        // the open standing stream's response
let standingCount = 0;
const unsent = [];          // messages for the standing stream while none is open

const tools = [
  { name: 'echo', description: 'Echoes', inputSchema: { type: 'object' } },
  { name: 'work', description: 'Works in steps', inputSchema: { type: 'object' } },
  { name: 'grow', description: 'Adds a tool', inputSchema: { type: 'object' } },
];

function sse(res, status = 200) {
  res.writeHead(status, { 'Content-Type': 'text/event-stream', 'Mcp-Session-Id': 's-1' });
}
function event(res, msg, done) {
  res.write(`id: e${++eventNo}\ndata: ${JSON.stringify(msg)}\n\n`, done);
}

function openStanding(req, res) {
  standingCount++;
  sse(res);
  res.on('close', () => {
    log.push({ method: 'CLOSED' });
    if (standing === res) standing = null;
  });
  if (mode === 'drop' || (mode === 'listen' && standingCount === 1)) {
    // A numbered event without a message, then the connection goes.
    res.write(`id: e${++eventNo}\ndata: \n\n`);
    return setTimeout(() => res.socket.destroy(), 20);
  }
  standing = res;
  res.write(': open\n\n');
  while (unsent.length) event(res, unsent.shift());
}

function toStanding(msg, done) {
  if (standing) return event(standing, msg, done);
  unsent.push(msg);
  done();
}

const handler = (req, res) => {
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
      if (mode.startsWith('resume') && req.headers['last-event-id'] && pendingReply) {
        sse(res);
        if (mode === 'resume2' && ++resumes === 1) {
          event(res, { jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: pendingToken, progress: 2 } });
          return setTimeout(() => res.socket.destroy(), 50);
        }
        event(res, pendingReply);
        return res.end();
      }
      if (mode === 'listen' || mode === 'drop') return openStanding(req, res);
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
    const text = (t) => reply({ content: [{ type: 'text', text: t }] });
    let answer;
    if (msg.method === 'initialize') {
      answer = reply({ protocolVersion: '2025-03-26', capabilities: { tools: { listChanged: true } }, serverInfo: { name: 'http-fake', version: '1' } });
    } else if (msg.method === 'tools/list') {
      answer = reply({ tools });
    } else if (msg.method === 'tools/call') {
      const token = msg.params._meta?.progressToken;
      const args = msg.params.arguments || {};
      if (msg.params.name === 'work') {
        const steps = args.steps ?? 3;
        sse(res);
        let step = 0;
        const tick = () => {
          if (++step > steps) return event(res, text(`做完了 ${steps} 步`), () => res.end());
          event(res, { jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: token, progress: step, total: steps, message: `第 ${step} 步` } });
          setTimeout(tick, args.ms ?? 100);
        };
        return setTimeout(tick, args.ms ?? 100);
      }
      if (msg.params.name === 'grow') {
        if (!tools.some((t) => t.name === 'grown')) tools.push({ name: 'grown', description: 'Grown', inputSchema: { type: 'object' } });
        // The news goes out first, so that it is read before the answer.
        return toStanding({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' }, () =>
          setTimeout(() => {
            res.writeHead(200, { 'Content-Type': 'application/json', 'Mcp-Session-Id': 's-1' });
            res.end(JSON.stringify(text('grew')));
          }, 100));
      }
      if (mode === 'garbage') {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        return res.end('<html>oops</html>');
      }
      if (mode === 'slow') return;
      if (mode === 'cut' || mode.startsWith('resume')) {
        pendingReply = text('resumed answer');
        pendingToken = token;
        sse(res);
        event(res, { jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: token, progress: 1 } });
        return setTimeout(() => res.socket.destroy(), 50);
      }
      answer = text(`echo: ${args.message}`);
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
};

const server = tls
  ? https.createServer({ cert: fs.readFileSync(tls[0]), key: fs.readFileSync(tls[1]) }, handler)
  : http.createServer(handler);
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening on ${tls ? 'https' : 'http'}://127.0.0.1:${server.address().port}\n`);
});
