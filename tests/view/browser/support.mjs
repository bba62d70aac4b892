// What vorx-view's browser tests and its benchmark share: a loopback block of
// this process's own, starting the programs, and Debian's Chromium.
import { spawn } from 'node:child_process';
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

// Starts a program; resolves once its output holds readyText. child.exited
// resolves to {code, signal}.
export function start(program, args, readyText) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${program} did not start: ${child.output}`)), 15000);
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
