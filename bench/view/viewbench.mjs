// vorx-view's figures: how long a frame takes from the server to a page, and
// how much of a core the tool uses serving a 300-channel stream at 240 frames
// a second to four pages. A relay between the simulator and the tool notes
// when each frame packet leaves the server; the first page notes when
// window.vorxView.frame takes it. Everything runs on loopback addresses of a
// block this process claims. Started by scripts/bench-view.
import { execSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { claimBlock, launchChromium, start } from '../../tests/view/browser/support.mjs';

const [SIM, VIEW] = [process.env.VORX_SIM_PATH, process.env.VORX_VIEW_PATH];
const SECONDS = Number(process.env.VORX_VIEW_BENCH_SECONDS || 10);
const PAGES = Number(process.env.VORX_VIEW_BENCH_PAGES || 4), FPS = 240, TARGET_SHARE = 5;
const now = () => performance.timeOrigin + performance.now();

// A clip of 300 channels: a root with 6 and 98 joints with 3, in 7 chains.
function clip(dir) {
  let text = 'HIERARCHY\nROOT Root\n{\n OFFSET 0 0 0\n CHANNELS 6 Xposition Yposition Zposition Zrotation Yrotation Xrotation\n';
  for (let c = 0; c < 7; ++c) {
    for (let k = 0; k < 14; ++k) text += `JOINT J${c}_${k}\n{\n OFFSET ${c - 3} 2 ${k % 2}\n CHANNELS 3 Zrotation Yrotation Xrotation\n`;
    text += 'End Site\n{\n OFFSET 0 1 0\n}\n' + '}\n'.repeat(14);
  }
  text += '}\nMOTION\nFrames: 240\nFrame Time: 0.0041667\n';
  for (let f = 0; f < 240; ++f) {
    const line = [0, 0, 0, 0, 0, 0];
    for (let j = 0; j < 98 * 3; ++j) line.push((10 * Math.sin(f / 20 + j)).toFixed(4));
    text += line.join(' ') + '\n';
  }
  const file = path.join(dir, 'bench300.bvh');
  fs.writeFileSync(file, text);
  return file;
}

// Forwards the simulator's bytes and notes when each frame packet passed.
function relay(listenHost, serverHost, sent) {
  const server = net.createServer((client) => {
    const upstream = net.connect(4161, serverHost);
    upstream.setNoDelay(true);
    client.setNoDelay(true);
    let pending = Buffer.alloc(0), header = 4;
    upstream.on('data', (data) => {
      const t = now();
      client.write(data);
      pending = Buffer.concat([pending, data]);
      if (header > 0) { const n = Math.min(header, pending.length); header -= n; pending = pending.subarray(n); }
      while (pending.length >= 2 && pending.length >= 2 + pending.readUInt16BE(0)) {
        const size = pending.readUInt16BE(0);
        if (pending[2] === 0x66 && size >= 5) sent.set(pending.readInt32BE(3), t);  // 'f'
        pending = pending.subarray(2 + size);
      }
    });
    client.on('data', (data) => upstream.write(data));
    const end = () => { client.destroy(); upstream.destroy(); };
    client.on('error', end); upstream.on('error', end); client.on('close', end); upstream.on('close', end);
  });
  return new Promise((resolve) => server.listen(4161, listenHost, () => resolve(server)));
}

function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / Number(execSync('getconf CLK_TCK').toString());
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorx-view-bench-'));
const children = [];
let browser, claim, relayServer;
try {
  claim = await claimBlock();
  const [simHost, relayHost, viewHost] = [claim.next(), claim.next(), claim.next()];
  children.push(await start(SIM, ['--bvh', clip(work), '--bind', simHost, '--fps', String(FPS), '--quiet'], 'listening on'));
  const sent = new Map();
  relayServer = await relay(relayHost, simHost, sent);
  const view = await start(VIEW, [relayHost, '--listen', `${viewHost}:8161`], 'serving the page on');
  children.push(view);
  browser = await launchChromium();
  const pages = [];
  for (let i = 0; i < PAGES; ++i) {
    const p = await browser.newPage({ viewport: { width: 800, height: 500 } });
    await p.goto(`http://${viewHost}:8161/`);
    await p.waitForFunction(() => window.vorxView && window.vorxView.frame !== null, null, { timeout: 20000 });
    pages.push(p);
  }
  await pages[0].evaluate(() => {
    window.benchArrivals = [];
    window.addEventListener('vorxview:frame', (e) => window.benchArrivals.push([e.detail, performance.timeOrigin + performance.now()]));
  });
  const firstCounts = await Promise.all(pages.map((p) => p.evaluate(() => window.vorxView.framesReceived)));
  const cpu0 = cpuSeconds(view.pid), t0 = now();
  await new Promise((resolve) => setTimeout(resolve, SECONDS * 1000));
  const cpu1 = cpuSeconds(view.pid), t1 = now();
  const counts = await Promise.all(pages.map((p) => p.evaluate(() => window.vorxView.framesReceived)));
  const arrivals = await pages[0].evaluate(() => window.benchArrivals);
  const latencies = arrivals.filter(([f]) => sent.has(f)).map(([f, t]) => t - sent.get(f)).sort((a, b) => a - b);
  const share = 100 * (cpu1 - cpu0) / ((t1 - t0) / 1000);
  const taken = counts.map((c, i) => (c - firstCounts[i]) / ((t1 - t0) / 1000));
  const ms = (v) => `${v.toFixed(2)} ms`;
  console.log(`\nvorx-view: ${FPS} frames/s of 300 channels to ${PAGES} pages for ${SECONDS} s (binary frames)`);
  console.log(`  frame latency, server -> page (through a relay)  median ${ms(quantile(latencies, 0.5))}  p99 ${ms(quantile(latencies, 0.99))}  (${latencies.length} frames)`);
  console.log(`  frames per second each page took                 ${taken.map((t) => t.toFixed(0)).join(', ')}`);
  console.log(`  vorx-view's share of one core                    ${share.toFixed(2)} %  target <= ${TARGET_SHARE} %  ${share <= TARGET_SHARE ? 'ok' : 'OVER'}`);
} finally {
  if (browser) await browser.close();
  for (const c of children) c.kill('SIGKILL');
  if (relayServer) relayServer.close();
  if (claim) claim.server.close();
  fs.rmSync(work, { recursive: true, force: true });
}
