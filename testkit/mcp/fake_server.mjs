// A small MCP server over stdio for tests, with misbehaviours chosen by flags:
//   --banner          print a banner and a blank line on stdout before anything else
//   --silent          read everything, answer nothing
//   --exit            exit at once (after --stderr, when given)
//   --stderr N        write N characters to stderr at start: 'a's, then the last 1500 as 'b's
//   --version V       answer "initialize" with protocol version V
//   --noise           before each reply: a notification, a request of our own, the same
//                     id as a string, and a reply to an earlier id
//   --ignore-term     ignore the terminate signal
//   --launch          act as a launcher: run the server as a child and wait for it
//   --number-line     print the JSON number 42 on a line before the first reply
//   --tool NAME       offer a plain tool NAME instead of the standard set (repeatable)
//   --label L         plain tools answer "called NAME by L"
//   --pages           hand out tools/list one tool per page, with cursors
//   --log FILE        append every line received to FILE as it comes
// Standard tools: echo, mixed, empty, env, big, pid, exit, fail, fail_plain, bad_result,
// received, chatty, nodesc, long, grow (adds the tool "grown" and says the list changed),
// progress (progress every 100 ms for `ms`, then the answer), hang (never answers).
// Not listed but callable: deep (a reply nested 150000
// levels deep, then the real one), halfway (a text of `size` characters whose reply line
// stops in the middle until the file `gate` exists).
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync } from 'node:fs';
import readline from 'node:readline';

const argv = process.argv.slice(2);
const has = (flag) => argv.includes(flag);
const value = (flag) => argv[argv.indexOf(flag) + 1];

if (has('--launch')) {
  const rest = argv.filter((a) => a !== '--launch');
  const child = spawn(process.execPath, [process.argv[1], ...rest], { stdio: 'inherit' });
  child.on('exit', (code) => process.exit(code ?? 1));
} else {
  serve();
}

function serve() {
  if (has('--ignore-term')) process.on('SIGTERM', () => {});
  if (has('--stderr')) {
    const n = parseInt(value('--stderr'), 10);
    process.stderr.write('a'.repeat(Math.max(0, n - 1500)) + 'b'.repeat(Math.min(n, 1500)));
  }
  if (has('--exit')) process.exit(3);
  if (has('--banner')) process.stdout.write('fake server starting\n\n');
  if (has('--number-line')) process.stdout.write('42\n');

  const send = (msg) => process.stdout.write(JSON.stringify(msg) + '\n');
  const received = [];
  const plain = argv.flatMap((a, i) => (argv[i - 1] === '--tool' ? [a] : []));
  const tools = plain.length
    ? plain.map((name) => ({ name, description: `tool ${name}`, inputSchema: { type: 'object' } }))
    : [
        { name: 'echo', description: 'Echoes the message', inputSchema: { type: 'object', properties: { message: { type: 'string' } } } },
        { name: 'mixed', description: 'text, image, bare string' },
        { name: 'empty', description: 'no content' },
        { name: 'env', description: 'a variable of our environment' },
        { name: 'big', description: 'a text of `size` characters' },
        { name: 'pid', description: 'our process id' },
        { name: 'exit', description: 'exits in the middle of the call' },
        { name: 'fail', description: 'an error reply' },
        { name: 'fail_plain', description: 'an error reply without message' },
        { name: 'bad_result', description: 'a result that is no object' },
        { name: 'received', description: 'every line received so far' },
        { name: 'chatty', description: 'log lines every 100 ms for `ms`, then the answer' },
        { name: 'nodesc' },
        { name: 'long', description: 'd'.repeat(1000) },
        { name: 'grow', description: 'adds a tool' },
        { name: 'progress', description: 'reports progress' },
        { name: 'hang', description: 'never answers' },
      ];

  const text = (t) => ({ content: [{ type: 'text', text: String(t) }] });
  const calls = {
    echo: (a) => text(a.message),
    mixed: () => ({ content: [{ type: 'text', text: 'a' }, { type: 'image', data: '', mimeType: 'image/png' }, 'b', 7, { x: 1 }] }),
    empty: () => ({ content: [], isError: false, note: '说明' }),
    env: (a) => text(process.env[a.name] ?? '(unset)'),
    big: (a) => text('x'.repeat(a.size)),
    pid: () => text(process.pid),
    exit: () => process.exit(4),
    bad_result: () => 5,
    received: () => text(received.join('\n')),
  };

  const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  let lastId = null;
  rl.on('line', (line) => {
    received.push(line);
    if (has('--log')) appendFileSync(value('--log'), line + '\n');
    if (has('--silent')) return;
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    if (msg.id === undefined) return;
    if (has('--noise')) {
      send({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info', data: 'hello' } });
      send({ jsonrpc: '2.0', id: 'srv-1', method: 'roots/list', params: {} });
      send({ jsonrpc: '2.0', id: String(msg.id), result: { content: [{ type: 'text', text: 'wrong: string id' }] } });
      if (lastId !== null) send({ jsonrpc: '2.0', id: lastId, result: { content: [{ type: 'text', text: 'wrong: late' }] } });
      process.stdout.write('not json at all\n');
    }
    lastId = msg.id;
    const reply = (result) => send({ jsonrpc: '2.0', id: msg.id, result });
    if (msg.method === 'initialize') {
      reply({ protocolVersion: value('--version') ?? msg.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'fake', version: '1' } });
    } else if (msg.method === 'tools/list') {
      if (!has('--pages')) return reply({ tools });
      const at = msg.params?.cursor ? parseInt(msg.params.cursor.slice(1), 10) : 0;
      reply(at + 1 < tools.length ? { tools: [tools[at]], nextCursor: `c${at + 1}` } : { tools: tools.slice(at) });
    } else if (msg.method === 'tools/call') {
      const { name, arguments: args } = msg.params;
      if (name === 'fail') {
        send({ jsonrpc: '2.0', id: msg.id, error: { code: -32000, message: '工具坏了' } });
      } else if (name === 'fail_plain') {
        send({ jsonrpc: '2.0', id: msg.id, error: { code: -32001 } });
      } else if (name === 'chatty') {
        const timer = setInterval(() => process.stdout.write('still working\n'), 100);
        setTimeout(() => {
          clearInterval(timer);
          reply(text('done'));
        }, args.ms);
      } else if (name === 'grow') {
        tools.push({ name: 'grown', description: 'added later' });
        reply(text('grew'));
        send({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' });
      } else if (name === 'progress') {
        const token = msg.params._meta?.progressToken;
        let n = 0;
        const timer = setInterval(() => send({ jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: token, progress: ++n, total: 10, message: `step ${n}` } }), 100);
        setTimeout(() => {
          clearInterval(timer);
          reply(text(`done after ${n}`));
        }, args.ms);
      } else if (name === 'hang') {
        // never answers
      } else if (name === 'deep') {
        // Written by hand: JSON.stringify itself cannot nest this deep.
        const n = 150000;
        process.stdout.write(`{"jsonrpc":"2.0","id":${msg.id},"result":{"content":` + '['.repeat(n) + ']'.repeat(n) + '}}\n');
        reply(text('after the deep line'));
      } else if (name === 'halfway') {
        const half = Math.floor(args.size / 2);
        process.stdout.write(`{"jsonrpc":"2.0","id":${msg.id},"result":{"content":[{"type":"text","text":"` + 'x'.repeat(half));
        const timer = setInterval(() => {
          if (!existsSync(args.gate)) return;
          clearInterval(timer);
          process.stdout.write('x'.repeat(args.size - half) + '"}]}}\n');
        }, 10);
      } else if (calls[name]) {
        reply(calls[name](args ?? {}));
      } else {
        reply(text(`called ${name}` + (has('--label') ? ` by ${value('--label')}` : '')));
      }
    } else {
      send({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'unknown method' } });
    }
  });
}
