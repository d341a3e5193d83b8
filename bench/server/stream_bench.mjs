// orvantis-server's streaming cost, run by hand:
//   node bench/server/stream_bench.mjs [BIN_DIR]
// 1. Added latency per event: the same scripted turn (EVENTS text chunks, sent as fast
//    as the upstream can) read directly from the scripted upstream and through the
//    server, alternately, ROUNDS times each; the difference of the median durations
//    divided by the events, and the difference in time to the first text.
// 2. Concurrency: STREAMS agent turns at once through the server, each EVENTS chunks
//    paced at PACE_MS; the server's resident memory before and at its peak (per
//    stream), its CPU time over the run (per event), and whether every stream ended
//    with its done event.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const BIN = path.resolve(process.argv[2] || path.join(import.meta.dirname, "../../build/release/bin"));
const EVENTS = Number(process.env.EVENTS || 200);
const ROUNDS = Number(process.env.ROUNDS || 15);
const STREAMS = Number(process.env.STREAMS || 200);
const PACE_MS = Number(process.env.PACE_MS || 20);
const root = fs.mkdtempSync(path.join(os.tmpdir(), "orvantis-bench-"));

function start(file, args, env = process.env) {
  const proc = spawn(file, args, { env, stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    proc.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/[\d.]+:\d+)/);
      if (m) resolve({ proc, url: m[1] });
    });
    proc.on("exit", () => reject(new Error(`${file} ended`)));
  });
}

function turn(pace) {
  return { text: Array.from({ length: EVENTS }, (_, i) => `第${i}段文字 `), usage: { prompt_tokens: 100, completion_tokens: EVENTS }, delay_ms: pace };
}

// Reads an event stream to its end: [ms to first data line, ms total, data lines].
async function read(url, body, headers) {
  const t0 = performance.now();
  const r = await fetch(url, { method: "POST", body: JSON.stringify(body), headers: { "Content-Type": "application/json", ...headers } });
  if (!r.ok) throw new Error(`${url}: ${r.status} ${await r.text()}`);
  const dec = new TextDecoder();
  let first = null, lines = 0, buf = "", done = false;
  for await (const chunk of r.body) {
    buf += dec.decode(chunk, { stream: true });
    let nl;
    while ((nl = buf.indexOf("\n")) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      if (!line.startsWith("data:")) continue;
      lines++;
      if (first === null) first = performance.now() - t0;
      if (line.includes('"type": "done"')) done = true;
    }
  }
  return { first, total: performance.now() - t0, lines, done };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function procStat(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  const ticks = Number(stat[11]) + Number(stat[12]);   // utime + stime
  const rss = Number(fs.readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+)/)[1]);
  return { cpu_ms: (ticks * 1000) / 100, rss_kb: rss };
}

const scriptFile = path.join(root, "script.json");
fs.writeFileSync(scriptFile, JSON.stringify([turn(0)]));
const up = await start(path.join(BIN, "orvantis-upstream"), ["--port", "0", "--script", scriptFile, "--loop"]);
const port = 20000 + Math.floor(Math.random() * 20000);
const config = path.join(root, "server.json");
fs.writeFileSync(config, JSON.stringify({
  listen: { port }, database: { path: "bench.db" }, signup_credits: 100000000,
  upstream: { base_url: up.url + "/v1", model: "bench-model" }, prices: { "*": { input: 0, output: 0 } },
}));
execFileSync(path.join(BIN, "orvantis-server"), ["--config", config, "init"], { stdio: "ignore" });
const srv = await start(path.join(BIN, "orvantis-server"), ["--config", config, "serve"]);
const reg = await (await fetch(srv.url + "/api/auth/register", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ email: "bench@example.com", password: "bench-pass" }) })).json();
const auth = { Authorization: "Bearer " + reg.token };
const runBody = { session_id: "bench", input: [{ role: "user", content: "hi" }], tools: [], system: "" };
const chatBody = { model: "bench-model", messages: [{ role: "user", content: "hi" }], stream: true, stream_options: { include_usage: true } };

try {
  // Warm both paths once.
  await read(up.url + "/v1/chat/completions", chatBody, {});
  await read(srv.url + "/api/agent/run", runBody, auth);
  const direct = [], through = [];
  for (let i = 0; i < ROUNDS; i++) {
    direct.push(await read(up.url + "/v1/chat/completions", chatBody, {}));
    through.push(await read(srv.url + "/api/agent/run", runBody, auth));
  }
  const dTotal = median(direct.map((r) => r.total)), sTotal = median(through.map((r) => r.total));
  const dFirst = median(direct.map((r) => r.first)), sFirst = median(through.map((r) => r.first));
  console.log(`latency: ${EVENTS} text events a turn, median of ${ROUNDS}`);
  console.log(`  direct from upstream: first ${dFirst.toFixed(2)} ms, whole ${dTotal.toFixed(2)} ms`);
  console.log(`  through the server:   first ${sFirst.toFixed(2)} ms, whole ${sTotal.toFixed(2)} ms`);
  console.log(`  added: ${(sFirst - dFirst).toFixed(2)} ms to the first event, ${(((sTotal - dTotal) / EVENTS) * 1000).toFixed(1)} µs per event`);

  await fetch(up.url + "/_test/script", { method: "POST", body: JSON.stringify([turn(PACE_MS)]) });
  const before = procStat(srv.proc.pid);
  let peak = before.rss_kb;
  const sampler = setInterval(() => { peak = Math.max(peak, procStat(srv.proc.pid).rss_kb); }, 20);
  const t0 = performance.now();
  const results = await Promise.all(Array.from({ length: STREAMS }, () => read(srv.url + "/api/agent/run", runBody, auth)));
  const wall = performance.now() - t0;
  clearInterval(sampler);
  const after = procStat(srv.proc.pid);
  const events = results.reduce((n, r) => n + r.lines, 0);
  console.log(`concurrency: ${STREAMS} streams at once, ${EVENTS} events each paced ${PACE_MS} ms`);
  console.log(`  all ended with done: ${results.every((r) => r.done)}, wall ${(wall / 1000).toFixed(2)} s, events ${events}`);
  console.log(`  memory: ${(before.rss_kb / 1024).toFixed(1)} MiB before, ${(peak / 1024).toFixed(1)} MiB at peak, ${((peak - before.rss_kb) / STREAMS).toFixed(0)} KiB per stream`);
  console.log(`  cpu: ${(after.cpu_ms - before.cpu_ms).toFixed(0)} ms over the run, ${(((after.cpu_ms - before.cpu_ms) / events) * 1000).toFixed(1)} µs per event`);
} finally {
  srv.proc.kill("SIGTERM");
  up.proc.kill("SIGTERM");
  fs.rmSync(root, { recursive: true, force: true });
}
