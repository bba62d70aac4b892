// vorx-view's web side under load and misuse, and its takes and subjects:
// raw sockets and WebSockets from node (the tool's messages as they are
// sent), and Debian's Chromium where a real page must still work. Each test
// runs its own simulator and viewer on addresses of this run's loopback
// block (support.mjs). Started by run-browser-tests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileFixture, rawPage, start, stop, until } from './support.mjs';

const SIM = path.resolve(process.env.VORX_SIM_PATH);
const VIEW = path.resolve(process.env.VORX_VIEW_PATH);
const RECORD = path.join(path.dirname(VIEW), 'vorx-record');
const CLIP = path.join(process.env.VORX_SOURCE_DIR, 'data/bvh/cmu_131_01_mixed_eol.bvh');
const SMALL_CLIP = path.join(process.env.VORX_SOURCE_DIR, 'data/bvh/cmu_small_clip_75f.bvh');
const WAIT = { timeout: 60000 };
const PORT = 8161;

const fx = fileFixture({ before, after });
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vorx-view-server-'));
const { started } = fx;
const startSim = (address, clip = CLIP, extra = []) =>
  started(start(SIM, ['--bvh', clip, '--bind', address, ...extra], 'listening on'));
const startView = (hosts, listen, extra = [], env = {}) =>
  started(start(VIEW, [...hosts, '--listen', `${listen}:${PORT}`, ...extra], 'serving the page on', env));

// A simulator and a viewer of its own on two fresh addresses.
async function setup(extra = [], env = {}) {
  const simAddress = fx.claim.next(), viewAddress = fx.claim.next();
  const sim = await startSim(simAddress, CLIP);
  const view = await startView([simAddress], viewAddress, extra, env);
  return { sim, view, simAddress, viewAddress };
}

const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

// One HTTP/1.1 request written as given; resolves to {status, headers, body}.
function rawRequest(address, text) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(PORT, address);
    let data = Buffer.alloc(0);
    const timer = setTimeout(() => { socket.destroy(); reject(new Error(`no answer to ${JSON.stringify(text)}`)); }, 60000);
    socket.on('connect', () => socket.write(text));
    socket.on('data', (d) => { data = Buffer.concat([data, d]); });
    socket.on('error', () => {});
    socket.on('close', () => {
      clearTimeout(timer);
      const s = data.toString('latin1');
      const end = s.indexOf('\r\n\r\n');
      const lines = s.slice(0, end).split('\r\n');
      const headers = {};
      for (const line of lines.slice(1)) {
        const colon = line.indexOf(':');
        headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
      }
      resolve({ status: Number(lines[0].split(' ')[1]), headers, body: s.slice(end + 4) });
    });
  });
}
const get = (address, p, host = `${address}:${PORT}`) =>
  rawRequest(address, `GET ${p} HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);

const openPage = (url) => fx.openPage(url, { width: 800, height: 600 });
const waitForFrames = (p, after = null) => p.waitForFunction((f0) => {
  const v = window.vorxView;
  return v && v.viewerConnected && v.frame !== null && v.jointNames.length > 0 && (f0 === null || v.frame > f0 + 10);
}, after, WAIT);

after(() => {
  fs.rmSync(scratch, { recursive: true, force: true });
});

test('errors forbid framing too, paths are looked up as sent, and one Host only', async () => {
  const { view, viewAddress } = await setup();
  const own = `${viewAddress}:${PORT}`;
  const cases = [
    { request: `GET /view.js HTTP/1.1\r\nHost: ${own}\r\n`, status: 200 },
    { request: `GET /view.js?v=2 HTTP/1.1\r\nHost: ${own}\r\n`, status: 200 },
    { request: `GET /view.js%00.png HTTP/1.1\r\nHost: ${own}\r\n`, status: 404 },
    { request: `GET /%76iew.js HTTP/1.1\r\nHost: ${own}\r\n`, status: 404 },
    { request: `GET /nothing HTTP/1.1\r\nHost: ${own}\r\n`, status: 404 },
    { request: `POST / HTTP/1.1\r\nHost: ${own}\r\nContent-Length: 0\r\n`, status: 405 },
    { request: `GET / HTTP/1.1\r\nHost: evil.example:${PORT}\r\n`, status: 403 },
    { request: `GET / HTTP/1.1\r\nHost: ${own}\r\nHost: evil.example:${PORT}\r\n`, status: 403 },
    { request: `GET / HTTP/1.1\r\nHost: evil.example:${PORT}\r\nHost: ${own}\r\n`, status: 403 },
    { request: `GET / HTTP/1.1\r\nHost: ${own}\r\nhost: ${own}\r\n`, status: 403 },
  ];
  for (const c of cases) {
    const r = await rawRequest(viewAddress, `${c.request}Connection: close\r\n\r\n`);
    assert.equal(r.status, c.status, c.request);
    assert.equal(r.headers['x-frame-options'], 'DENY', c.request);
    assert.match(r.headers['content-security-policy'] || '', /frame-ancestors 'none'/, c.request);
    assert.equal(r.headers['x-content-type-options'], 'nosniff', c.request);
  }
  assert.deepEqual(await stop(view, 'SIGINT'), { code: 0, signal: null });
});

test('a text message that is not UTF-8 closes its page with the reason, and Ctrl-C closes pages with "stopping"', async () => {
  const { view, viewAddress } = await setup();
  const broken = await rawPage(viewAddress);
  broken.send(Buffer.from([0x6d, 0x61, 0x72, 0x6b, 0x20, 0xff, 0xfe]));
  await until(() => broken.closed !== null, 'the close frame');
  assert.equal(broken.closed.code, 1007);
  assert.match(broken.closed.reason, /not valid UTF-8/);

  const open = await rawPage(viewAddress);
  await until(() => open.frames.length > 0, 'a frame');
  assert.deepEqual(await stop(view, 'SIGINT'), { code: 0, signal: null });
  await until(() => open.ended, 'the socket to close');
  assert.deepEqual(open.closed, { code: 1001, reason: 'the viewer is stopping' });
});

test('a mark flood leaves new pages working, the replayed marks bounded, and the viewer\'s memory too', async () => {
  // In a sanitizer build, what is freed is held back for a while (the
  // quarantine), which would read as growth.
  const asan = [process.env.ASAN_OPTIONS, 'quarantine_size_mb=0'].filter(Boolean).join(':');
  const { view, viewAddress } = await setup([], { ASAN_OPTIONS: asan });
  const flooder = await rawPage(viewAddress);
  // A page that reads nothing meanwhile: what it is sent piles up until the
  // kernel's buffers are full, then in its queue until that passes 8 MiB.
  const stalled = await rawPage(viewAddress, PORT, { ack: false, reading: false });
  await until(() => flooder.frames.length > 5, 'frames');
  const before = rssKiB(view.pid);
  const maxBuffer = (name) => Number(fs.readFileSync(`/proc/sys/net/ipv4/${name}`, 'utf8').trim().split(/\s+/)[2]);
  const beyondQueue = (8 << 20) + maxBuffer('tcp_wmem') + maxBuffer('tcp_rmem') + (2 << 20);
  // As the flood of the field: 22 marks of 32,000 "é", and marks of plain
  // text that alone would fill a replay of 200 marks many times over, and
  // overflow the stalled page's queue.
  const marks = [];
  for (let i = 0; i < 22; ++i) marks.push('é'.repeat(32000));
  for (let i = 0; i < Math.max(150, Math.ceil(beyondQueue / 60000)); ++i) marks.push('a'.repeat(60000));
  // A few at a time, so that the simulator's own limit on what it queues
  // for a client (4 MiB) stays out of it.
  const last = 1000 + marks.length - 1;
  const back = () => flooder.of('mark').length;
  for (let i = 0; i < marks.length; ++i) {
    flooder.send(`mark start ${1000 + i} ${marks[i]}`);
    if (i >= 4) await until(() => back() > i - 4, () => `mark ${1000 + i - 4} back from the server`);
  }
  await until(() => flooder.of('mark').some((m) => m.number === last), `mark ${last} back from the server`);
  assert.equal(flooder.of('mark').find((m) => m.number === 1000).name, marks[0]);

  // New pages get the newest marks, at most 200 and 256 KiB of them, and stay.
  const late = [];
  for (let i = 0; i < 10; ++i) late.push(await rawPage(viewAddress));
  for (const p of late) await until(() => p.frames.length > 3, 'frames on a new page');
  const history = late[0].of('mark').filter((m) => m.history);
  assert.ok(history.length > 0 && history.length <= 200, `${history.length} marks replayed`);
  assert.equal(history.at(-1).number, last);
  const bytes = history.reduce((n, m) => n + Buffer.byteLength(JSON.stringify(m)), 0);
  assert.ok(bytes <= 256 * 1024, `${bytes} bytes replayed`);
  const page = await openPage(`http://${viewAddress}:${PORT}/`);
  await waitForFrames(page);
  const f = await page.evaluate(() => window.vorxView.frame);
  await waitForFrames(page, f);
  for (const p of late) assert.equal(p.closed, null);
  assert.deepEqual(page.errors, []);
  // The stalled page is told why it was closed once it reads again.
  stalled.resume();
  await until(() => stalled.closed !== null, 'the stalled page\'s close frame');
  assert.equal(stalled.closed.code, 4000);
  assert.match(stalled.closed.reason, /fell behind/);
  const grown = rssKiB(view.pid) - before;
  assert.ok(grown < 48 * 1024, `the viewer grew by ${grown} KiB`);
  await page.close();
  for (const p of [flooder, stalled, ...late]) p.close();
  await stop(view, 'SIGINT');
});

test('a mark name in UTF-8 comes back unchanged, to the tool\'s messages and the page', async () => {
  const { view, viewAddress } = await setup();
  const name = 'take 7 – naïve ünïcode 🎬 漢字';
  const page = await openPage(`http://${viewAddress}:${PORT}/`);
  await waitForFrames(page);
  const raw = await rawPage(viewAddress);
  raw.send(`mark start 7 ${name}`);
  await until(() => raw.of('mark').length > 0, 'the mark');
  assert.equal(raw.of('mark')[0].name, name);
  await page.waitForFunction((n) => window.vorxView.marks.some((m) => m.name === n), name, WAIT);
  // A page that opens later gets it as it was.
  const later = await rawPage(viewAddress);
  await until(() => later.of('mark').length > 0, 'the replayed mark');
  assert.equal(later.of('mark')[0].name, name);
  await page.close();
  raw.close();
  later.close();
  await stop(view, 'SIGINT');
});

test('200 pages at once, while a browser\'s page and plain requests are still served', async () => {
  const { view, viewAddress } = await setup();
  const pages = [];
  for (let i = 0; i < 200; ++i) pages.push(rawPage(viewAddress));
  const open = await Promise.all(pages);
  for (const p of open) await until(() => p.frames.length >= 2 && p.of('skeleton').length > 0, 'frames on every page');
  const page = await openPage(`http://${viewAddress}:${PORT}/`);
  await waitForFrames(page);
  const answers = await Promise.all(Array.from({ length: 20 }, () => get(viewAddress, '/view.js')));
  assert.deepEqual(answers.map((a) => a.status), new Array(20).fill(200));
  // Every one of them still follows the stream.
  const counts = open.map((p) => p.frames.length);
  for (const [i, p] of open.entries()) await until(() => p.frames.length > counts[i] + 2, 'frames on every page');
  for (const p of open) assert.equal(p.closed, null);
  await page.close();
  for (const p of open) p.close();
  await stop(view, 'SIGINT');
});

test('hundreds of slow or idle sockets do not keep the page from a new visitor', async () => {
  const { view, viewAddress } = await setup();
  // 300 sockets that send a request a byte a second and come back when
  // dropped, and 100 that say nothing, for as long as the visitor takes.
  let running = true;
  const sockets = new Set();
  let connected = 0;
  const slow = (idle) => {
    if (!running) return;
    const s = net.connect(PORT, viewAddress);
    sockets.add(s);
    const text = `GET / HTTP/1.1\r\nHost: ${viewAddress}:${PORT}\r\nX-Slow: ${'a'.repeat(200)}\r\n\r\n`;
    let sent = 0, timer = null;
    s.on('connect', () => {
      ++connected;
      if (idle) return;
      timer = setInterval(() => { if (sent < text.length) s.write(text[sent++]); }, 1000);
    });
    s.on('error', () => {});
    s.on('close', () => { clearInterval(timer); sockets.delete(s); setTimeout(() => slow(idle), 100); });
  };
  for (let i = 0; i < 400; ++i) slow(i >= 300);
  await until(() => connected >= 400, 'the slow sockets to connect');
  await new Promise((resolve) => setTimeout(resolve, 1000));
  try {
    const page = await openPage(`http://${viewAddress}:${PORT}/`);
    await waitForFrames(page);
    assert.equal((await get(viewAddress, '/')).status, 200);
    await page.close();
  } finally {
    running = false;
    for (const s of sockets) s.destroy();
  }
  await stop(view, 'SIGINT');
});

// The BVH or CSV a take and vorx-record wrote: the part before the frames,
// and one line per frame. A CSV's time column (arrival times, the recorder's
// own) is left out.
function readRecording(file) {
  const lines = fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.length > 0);
  if (file.endsWith('.bvh')) {
    const motion = lines.indexOf('MOTION');
    return { head: lines.slice(0, motion + 1).join('\n'), frameTime: Number(lines[motion + 2].split(':')[1]),
      rows: lines.slice(motion + 3) };
  }
  const header = lines[0].split(',');
  const keep = header.map((h, k) => (h === 'time' ? -1 : k)).filter((k) => k >= 0);
  const pick = (l) => { const cells = l.split(','); return keep.map((k) => cells[k]).join(','); };
  const t = header.indexOf('time');
  return { head: pick(lines[0]), frameTime: null, rows: lines.slice(1).map(pick),
    times: lines.slice(1).map((l) => Number(l.split(',')[t])) };
}

for (const format of ['bvh', 'csv']) {
  test(`a take records into --record-dir what vorx-record records for the same frames (${format})`, async () => {
    const dir = fs.mkdtempSync(path.join(scratch, `take-${format}-`));
    const { sim, view, simAddress, viewAddress } = await setup(['--record-dir', dir, '--take-format', format]);
    const recorded = path.join(scratch, `record-${format}.${format}`);
    const recorder = spawn(RECORD, [simAddress, '-o', recorded], { stdio: ['ignore', 'ignore', 'pipe'] });
    fx.children.push(recorder);
    recorder.exited = new Promise((resolve) => recorder.once('exit', (code, signal) => resolve({ code, signal })));
    let recorderText = '';
    recorder.stderr.on('data', (d) => { recorderText += d; });

    const page = await rawPage(viewAddress);
    await until(() => page.frames.length > 0 && page.of('take').length > 0, 'a frame and the take state');
    assert.equal(page.of('hello')[0].takes, true);
    const next = page.last('markNumber').next;
    page.send('take start');
    await until(() => page.last('take').recording, 'the take to start');
    const take = page.last('take').number;
    await until(() => page.last('take').recording && page.last('take').files[0].frames >= 100, 'frames in the take');
    page.send('take stop');
    await until(() => !page.last('take').recording, 'the take to end');
    const result = page.last('take');
    assert.equal(result.number, take);
    assert.equal(result.mark, next);
    assert.equal(result.files.length, 1);
    assert.equal(result.files[0].error, null);
    assert.match(result.files[0].file, new RegExp(`^take-${String(take).padStart(4, '0')}-\\d{8}-\\d{6}\\.${format}$`));
    // The start and end marks went to the server, and came back.
    await until(() => page.of('mark').filter((m) => m.number === next && m.name === `take ${take}`).length === 2, 'both marks');
    await until(() => (recorderText.match(new RegExp(`mark ${next} "take ${take}"`, 'g')) || []).length === 2, 'vorx-record to see both marks');
    assert.deepEqual(await stop(recorder, 'SIGINT'), { code: 0, signal: null });

    assert.deepEqual(fs.readdirSync(dir), [result.files[0].file]);
    const a = readRecording(path.join(dir, result.files[0].file)), b = readRecording(recorded);
    assert.equal(a.rows.length, result.files[0].frames);
    assert.equal(a.head, b.head);
    if (format === 'bvh') assert.ok(Math.abs(a.frameTime - b.frameTime) <= 0.01 * b.frameTime, `${a.frameTime} ${b.frameTime}`);
    const at = b.rows.indexOf(a.rows[0]);
    assert.ok(at >= 0, 'the take\'s first frame is not in what vorx-record wrote');
    assert.deepEqual(b.rows.slice(at, at + a.rows.length), a.rows);
    if (format === 'csv') {
      // Seconds since the take's first frame, as vorx-record counts from its own.
      assert.equal(a.times[0], 0);
      assert.ok(a.times.every((x, k) => k === 0 || x >= a.times[k - 1]), 'times go back');
      assert.ok(a.times[a.times.length - 1] > 0, 'every time is 0');
    }

    // Another take gets the next number and its own file.
    page.send('take start');
    await until(() => page.last('take').recording && page.last('take').number === take + 1, 'the second take');
    page.send('take stop');
    await until(() => !page.last('take').recording, 'the second take to end');
    assert.equal(fs.readdirSync(dir).length, 2);
    page.close();
    await stop(view, 'SIGINT');
    await stop(sim);
  });
}

test('without --record-dir no take is offered and nothing is recorded', async () => {
  const simAddress = fx.claim.next(), viewAddress = fx.claim.next();
  await startSim(simAddress);
  const cwd = fs.mkdtempSync(path.join(scratch, 'no-takes-'));
  const view = await started(new Promise((resolve, reject) => {
    const child = spawn(VIEW, [simAddress, '--listen', `${viewAddress}:${PORT}`], { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    child.exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
    child.stdout.on('data', (d) => { if (String(d).includes('serving the page on')) resolve(child); });
    child.once('exit', (code) => reject(new Error(`vorx-view exited ${code}`)));
  }));
  const page = await rawPage(viewAddress);
  await until(() => page.frames.length > 0, 'a frame');
  assert.equal(page.of('hello')[0].takes, false);
  page.send('take start');
  page.send('mark start 5 after');
  await until(() => page.of('mark').some((m) => m.name === 'after'), 'the mark after it');
  assert.deepEqual(page.of('take'), []);
  assert.deepEqual(fs.readdirSync(cwd), []);
  page.close();
  await stop(view, 'SIGINT');
});

test('two servers on one viewer: each message names its subject, and both subjects flow', async () => {
  const a = fx.claim.next(), b = fx.claim.next(), viewAddress = fx.claim.next();
  await startSim(a, CLIP);
  await startSim(b, SMALL_CLIP);
  const view = await startView([a, b], viewAddress);
  const page = await rawPage(viewAddress);
  await until(() => (page.framesBySubject[0] || 0) >= 20 && (page.framesBySubject[1] || 0) >= 20, 'frames of both subjects');
  assert.deepEqual(page.of('hello')[0].subjects, [{ host: a }, { host: b }]);
  const skeletons = [page.last('skeleton', 0), page.last('skeleton', 1)];
  const joints = (file) => (fs.readFileSync(file, 'utf8').match(/\b(ROOT|JOINT|End Site)\b/g) || []).length;
  assert.equal(skeletons[0].jointNames.length, joints(CLIP));
  assert.equal(skeletons[1].jointNames.length, joints(SMALL_CLIP));
  for (const s of [0, 1]) {
    assert.equal(page.last('status', s).host, s === 0 ? a : b);
    await until(() => page.last('status', s).streaming && page.of('health', s).length > 0, `status and health of subject ${s}`);
  }
  assert.ok(page.messages.filter((m) => !['hello', 'markNumber', 'take'].includes(m.type)).every((m) => m.subject === 0 || m.subject === 1));
  // A request for one subject goes to its server only.
  page.send('end 1');
  await until(() => !page.last('status', 1).streaming, 'subject 1 to stop');
  const n0 = page.framesBySubject[0], n1 = page.framesBySubject[1];
  await until(() => page.framesBySubject[0] > n0 + 20, 'subject 0 to go on');
  assert.ok(page.framesBySubject[1] <= n1 + 2);
  assert.ok(page.last('status', 0).streaming);
  page.close();
  await stop(view, 'SIGINT');
});

test('a server that stops for 400 ms shows as a stall of about that length, at the frame that ended it', async () => {
  const { sim, view, viewAddress } = await setup();
  const page = await rawPage(viewAddress);
  await until(() => page.of('health').some((h) => h.frameTimeMs !== null), 'the measured frame time');
  const health = page.last('health');
  assert.ok(Math.abs(health.frameTimeMs - 1000 / 120) < 0.5, `frame time ${health.frameTimeMs} ms of a 120 fps clip`);
  const before = page.of('health').length;
  const lastBefore = page.frames.at(-1).frame;
  const stoppedAt = Date.now();
  sim.kill('SIGSTOP');
  await new Promise((resolve) => setTimeout(resolve, 400));
  sim.kill('SIGCONT');
  const stallOf = () => page.of('health').slice(before).flatMap((h) => h.stalls).find((s) => s.durationMs >= 350);
  await until(() => stallOf() !== undefined, 'the stall');
  const stall = stallOf();
  assert.ok(stall.durationMs < 30000, JSON.stringify(stall));
  // The frame that ended it came after the pause, and when it arrived.
  assert.ok(stall.frame > lastBefore, JSON.stringify(stall));
  assert.ok(stall.atMs >= stoppedAt + 300 && stall.atMs <= Date.now() + 1000, JSON.stringify({ stall, stoppedAt }));
  assert.ok(page.last('health').stallCount >= 1);
  assert.ok(page.last('health').max >= 350);
  page.close();
  await stop(view, 'SIGINT');
});
