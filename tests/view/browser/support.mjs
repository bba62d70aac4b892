// What vorx-view's browser tests and its benchmark share: a loopback block of
// this process's own, starting the programs, and Debian's Chromium.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

// playwright-core, from the folder where npm ci installed it.
export const { chromium } = createRequire(path.resolve(process.env.VORX_NODE_MODULES, 'package.json'))('playwright-core');

// Claims 127.X.Y.0/24 by listening on 127.X.Y.1 port 4160, as every test of
// the project does; the claim holds while the returned server listens.
// (Node sets SO_REUSEADDR, which on Linux still refuses a second listener.)
export async function claimBlock() {
  for (let attempt = 0; attempt < 2000; ++attempt) {
    const x = 2 + Math.floor(Math.random() * 253), y = Math.floor(Math.random() * 256);
    const server = net.createServer();
    const ok = await new Promise((resolve) => {
      server.once('error', () => resolve(false));
      server.listen({ host: `127.${x}.${y}.1`, port: 4160, backlog: 1 }, () => resolve(true));
    });
    if (ok) {
      let host = 1;
      return { server, next: () => `127.${x}.${y}.${++host}` };
    }
  }
  throw new Error('no free loopback block');
}

// Stops a program started with start(); one that has not ended within a
// minute is killed. Resolves to its {code, signal}.
export async function stop(child, signal = 'SIGTERM') {
  if (child.exitCode !== null || child.signalCode !== null) return child.exited;
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
  const result = await child.exited;
  clearTimeout(timer);
  return result;
}

// Starts a program; resolves once its output holds readyText. child.exited
// resolves to {code, signal}. env: variables to add.
export function start(program, args, readyText, env = {}) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  child.output = '';
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${program} did not start: ${child.output}`)), 60000);
    const look = (data) => {
      child.output += data;
      if (child.output.includes(readyText)) { clearTimeout(timer); resolve(child); }
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`${program} exited ${code}: ${child.output}`)); });
  });
}

// Debian's Chromium from the PATH, headless, reaching nothing but loopback.
export function launchChromium() {
  const dir = (process.env.PATH || '').split(':').find((d) => fs.existsSync(path.join(d, 'chromium')));
  if (!dir) throw new Error('no chromium on PATH');
  return chromium.launch({
    executablePath: path.join(dir, 'chromium'),
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--disable-quic', '--enable-unsafe-swiftshader', '--use-angle=swiftshader'],
  });
}

// A new page whose every action (a click, a selector) waits as long as the
// tests' conditions do: a loaded machine can hold a page up for seconds.
export async function newPage(browser, options = {}) {
  const p = await browser.newPage(options);
  p.setDefaultTimeout(60000);
  return p;
}

// What a test file holds while its tests run: a loopback block, one Chromium
// and the programs it started (through started()), all let go after its last
// test, the programs killed, as a failed test may have left any running. Give
// it node:test's before and after, and what else the file's tests need
// first (ready, run once the block and the browser are there).
export function fileFixture({ before, after }, ready = async () => {}) {
  const fx = { claim: null, browser: null, children: [] };
  fx.started = async (p) => { const child = await p; fx.children.push(child); return child; };
  // A page at url in that browser, its uncaught errors gathered in p.errors.
  fx.openPage = async (url, viewport = { width: 1280, height: 800 }) => {
    const p = await newPage(fx.browser, { viewport });
    p.errors = [];
    p.on('pageerror', (e) => p.errors.push(String(e)));
    await p.goto(url);
    return p;
  };
  before(async () => {
    fx.claim = await claimBlock();
    fx.browser = await launchChromium();
    await ready();
  });
  after(async () => {
    if (fx.browser) await fx.browser.close();
    for (const child of fx.children) await stop(child, 'SIGKILL');
    if (fx.claim) fx.claim.server.close();
  });
  return fx;
}

// Resolves once predicate() holds, checking every 20 ms; rejects after
// timeout ms with what().
export async function until(predicate, what, timeout = 60000) {
  const end = Date.now() + timeout;
  while (!predicate()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Splits server-to-client WebSocket frames (unmasked) off the front of buf:
// [{fin, opcode, payload}], and the bytes of an incomplete frame.
export function splitFrames(buf) {
  const frames = [];
  for (;;) {
    if (buf.length < 2) break;
    let length = buf[1] & 127, offset = 2;
    if (length === 126) { if (buf.length < 4) break; length = buf.readUInt16BE(2); offset = 4; }
    else if (length === 127) { if (buf.length < 10) break; length = Number(buf.readBigUInt64BE(2)); offset = 10; }
    if (buf.length < offset + length) break;
    frames.push({ fin: (buf[0] & 0x80) !== 0, opcode: buf[0] & 15, payload: buf.subarray(offset, offset + length) });
    buf = buf.subarray(offset + length);
  }
  return { frames, rest: buf };
}

// A client frame: masked unless told otherwise, as the protocol requires.
export function clientFrame(payload, { opcode = 1, mask = true } = {}) {
  const data = Buffer.isBuffer(payload) ? payload : Buffer.from(payload, 'utf8');
  const n = data.length;
  const head = n < 126 ? Buffer.from([0x80 | opcode, (mask ? 0x80 : 0) | n])
    : n < 65536 ? Buffer.from([0x80 | opcode, (mask ? 0x80 : 0) | 126, n >> 8, n & 255])
      : Buffer.concat([Buffer.from([0x80 | opcode, (mask ? 0x80 : 0) | 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; })()]);
  if (!mask) return Buffer.concat([head, data]);
  const key = crypto.randomBytes(4);
  const body = Buffer.alloc(n);
  for (let i = 0; i < n; ++i) body[i] = data[i] ^ key[i & 3];
  return Buffer.concat([head, key, body]);
}

// A page as the tool sees it, without a browser: a WebSocket of its own to
// ws://host:port/ws with the viewer's own Origin. It keeps every text
// message parsed (messages), counts binary frames per subject, acknowledges
// each frame at once when ack is set, and records the close frame (closed:
// {code, reason}). reading: false leaves the socket unread until resume().
export function rawPage(address, port = 8161, { ack = true, reading = true } = {}) {
  const own = `${address}:${port}`;
  const key = crypto.randomBytes(16).toString('base64');
  const page = { messages: [], frames: [], framesBySubject: {}, textBytes: 0, bytes: 0, closed: null, ended: false, socket: null };
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, address);
    page.socket = socket;
    let head = Buffer.alloc(0), upgraded = false, rest = Buffer.alloc(0);
    const timer = setTimeout(() => { socket.destroy(); reject(new Error(`no WebSocket from ${own}`)); }, 60000);
    const take = (data) => {
      page.bytes += data.length;
      const split = splitFrames(Buffer.concat([rest, data]));
      rest = Buffer.from(split.rest);
      for (const f of split.frames) {
        if (f.opcode === 1) {
          page.textBytes += f.payload.length;
          page.messages.push(JSON.parse(f.payload.toString('utf8')));
        } else if (f.opcode === 2) {
          const subject = f.payload.readUInt16LE(2), frame = f.payload.readInt32LE(4);
          page.frames.push({ subject, frame, size: f.payload.length });
          page.framesBySubject[subject] = (page.framesBySubject[subject] || 0) + 1;
          if (ack) page.send(`ack ${frame} ${subject}`);
        } else if (f.opcode === 8) {
          page.closed = { code: f.payload.length >= 2 ? f.payload.readUInt16BE(0) : null, reason: f.payload.subarray(2).toString('utf8') };
        }
      }
    };
    page.send = (text, options) => { if (!socket.destroyed) socket.write(clientFrame(text, options)); };
    page.resume = () => socket.resume();
    page.close = () => socket.destroy();
    page.of = (type, subject) => page.messages.filter((m) => m.type === type && (subject === undefined || m.subject === subject));
    page.last = (type, subject) => page.of(type, subject).at(-1);
    socket.on('error', () => {});
    socket.on('close', () => { page.ended = true; });
    socket.on('connect', () => socket.write(`GET /ws HTTP/1.1\r\nHost: ${own}\r\nOrigin: http://${own}\r\n` +
      `Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${key}\r\n\r\n`));
    socket.on('data', (data) => {
      if (upgraded) return take(data);
      head = Buffer.concat([head, data]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      clearTimeout(timer);
      if (!head.subarray(0, end).toString().startsWith('HTTP/1.1 101')) {
        socket.destroy();
        reject(new Error(`refused: ${head.subarray(0, end)}`));
        return;
      }
      upgraded = true;
      if (!reading) socket.pause();
      resolve(page);
      take(head.subarray(end + 4));
    });
  });
}
