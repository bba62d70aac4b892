// vorx-view in a real browser: Debian's Chromium, driven headless by
// playwright-core, against vorx-sim streaming a bundled clip, on a loopback
// block this run claims (support.mjs). Started by run-browser-tests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileFixture, rawPage, start, stop, until, newPage } from './support.mjs';

const SIM = process.env.VORX_SIM_PATH;
const VIEW = process.env.VORX_VIEW_PATH;
const CLIP = path.join(process.env.VORX_SOURCE_DIR, 'data/bvh/cmu_131_01_mixed_eol.bvh');
const SMALL_CLIP = path.join(process.env.VORX_SOURCE_DIR, 'data/bvh/cmu_small_clip_75f.bvh');
// Generous: CI runs this on a loaded machine.
const WAIT = { timeout: 60000 };

// ---- the clip and its forward kinematics, independently of the tools ---
function parseBvh(text) {
  const tokens = text.split(/\s+/).filter(Boolean);
  const joints = [];
  let i = 0;
  const stack = [];
  while (tokens[i] !== 'MOTION') {
    const t = tokens[i++];
    if (t === 'ROOT' || t === 'JOINT') {
      joints.push({ name: tokens[i++], parent: stack.length ? stack[stack.length - 1] : -1, channels: [] });
    } else if (t === 'End') {
      ++i;  // "Site"
      const parent = stack[stack.length - 1];
      joints.push({ name: `${joints[parent].name}_End`, parent, channels: [] });
    } else if (t === '{') {
      stack.push(joints.length - 1);
    } else if (t === '}') {
      stack.pop();
    } else if (t === 'OFFSET') {
      joints[joints.length - 1].offset = [0, 1, 2].map((k) => Number(tokens[i + k]));
      i += 3;
    } else if (t === 'CHANNELS') {
      const n = Number(tokens[i++]);
      joints[joints.length - 1].channels = tokens.slice(i, i + n);
      i += n;
    }
  }
  i += 2;  // "MOTION Frames:"
  const nFrames = Number(tokens[i++]);
  i += 3;  // "Frame Time: t"
  const nChannels = joints.reduce((n, j) => n + j.channels.length, 0);
  const frames = [];
  for (let f = 0; f < nFrames; ++f) frames.push(tokens.slice(i + f * nChannels, i + (f + 1) * nChannels).map(Number));
  return { joints, frames };
}

const mul = (a, b) => {
  const m = new Array(16).fill(0);
  for (let r = 0; r < 4; ++r) for (let c = 0; c < 4; ++c) for (let k = 0; k < 4; ++k) m[r * 4 + c] += a[r * 4 + k] * b[k * 4 + c];
  return m;
};
const translation = (x, y, z) => [1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1];
function rotation(axis, degrees) {
  const t = degrees * Math.PI / 180, c = Math.cos(t), s = Math.sin(t);
  if (axis === 'X') return [1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0, 0, 0, 0, 1];
  if (axis === 'Y') return [c, 0, s, 0, 0, 1, 0, 0, -s, 0, c, 0, 0, 0, 0, 1];
  return [c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1];
}

// Each joint: its parent's matrix x translation by OFFSET plus position
// channels x the rotation channels in the order the file lists them.
function forwardKinematics(bvh, values) {
  const world = [], positions = [];
  let c = 0;
  for (const j of bvh.joints) {
    const t = [...j.offset];
    let r = translation(0, 0, 0);
    for (const channel of j.channels) {
      const v = values[c++];
      if (channel.endsWith('position')) t['XYZ'.indexOf(channel[0])] += v;
      else r = mul(r, rotation(channel[0], v));
    }
    const local = mul(translation(...t), r);
    const m = j.parent < 0 ? local : mul(world[j.parent], local);
    world.push(m);
    positions.push(m[3], m[7], m[11]);
  }
  return positions;
}

// ---- processes ---------------------------------------------------------
// One sim, one view and one page for the tests that only look.
const fx = fileFixture({ before, after }, async () => {
  bvh = parseBvh(fs.readFileSync(CLIP, 'utf8'));
  simAddress = fx.claim.next();
  viewAddress = fx.claim.next();
  sim = await startSim(simAddress);
  view = await startView(simAddress, viewAddress);
  page = await openPage(viewUrl());
  await waitForFrames(page);
});
const { started, openPage } = fx;
const startSim = (address) => started(start(SIM, ['--bvh', CLIP, '--bind', address], 'listening on'));
const startView = (host, listen, extra = []) =>
  started(start(VIEW, [host, '--listen', `${listen}:8161`, ...extra], 'serving the page on'));

let bvh, sim, simAddress, view, viewAddress, page;
const viewUrl = () => `http://${viewAddress}:8161/`;

// Until the page holds a frame and has drawn one.
const waitForFrames = (p) => p.waitForFunction(() => {
  const v = window.vorxView;
  return v && v.frame !== null && v.drawnFrame !== null && v.positions.length === 3 * v.jointNames.length &&
    v.jointNames.length > 0;
}, null, WAIT);


test('the page holds the clip\'s skeleton, a frame of it and that frame\'s forward kinematics', async () => {
  const v = await page.evaluate(() => {
    const s = window.vorxView;
    return { jointNames: s.jointNames, parents: s.parents, values: s.values, positions: s.positions, frame: s.frame,
      connected: s.connected, onLine: s.onLine, streaming: s.streaming };
  });
  assert.deepEqual(v.jointNames, bvh.joints.map((j) => j.name));
  assert.deepEqual(v.parents, bvh.joints.map((j) => j.parent));
  assert.ok(v.connected && v.onLine && v.streaming);
  // The values are one frame line of the clip (as float32)...
  const distance = (line) => Math.max(...line.map((x, k) => Math.abs(x - v.values[k]) / (1 + Math.abs(x))));
  assert.equal(v.values.length, bvh.frames[0].length);
  assert.ok(Math.min(...bvh.frames.map(distance)) < 1e-5, 'the values are not a frame of the clip');
  // ...and the positions are its forward kinematics.
  const want = forwardKinematics(bvh, v.values);
  want.forEach((x, k) => assert.ok(Math.abs(x - v.positions[k]) <= 1e-3 * (1 + Math.abs(x)),
    `joint ${v.jointNames[Math.floor(k / 3)]}: ${v.positions[k]} where ${x}`));
});

// Decodes a PNG in the page and counts pixels: unlike the background inside
// box, and different from the other image anywhere in the canvas.
// (In a blank page of its own: the viewer's page allows no data: images.)
async function pixelCounts(pngA, pngB, box) {
  const p = await newPage(fx.browser);
  const counts = await p.evaluate(async ({ a, b, box }) => {
    const load = async (data) => {
      const img = new Image();
      img.src = `data:image/png;base64,${data}`;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width; c.height = img.height;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      return g.getImageData(0, 0, img.width, img.height);
    };
    const A = await load(a), B = await load(b);
    const at = (im, x, y) => 4 * (y * im.width + x);
    const bg = [0x15, 0x18, 0x1c];
    let drawn = 0, changed = 0;
    for (let y = Math.max(0, Math.floor(box.canvas.top)); y < Math.min(A.height, box.canvas.bottom); ++y) {
      for (let x = Math.max(0, Math.floor(box.canvas.left)); x < Math.min(A.width, box.canvas.right); ++x) {
        const i = at(A, x, y);
        const inBox = x >= box.left - 4 && x <= box.right + 4 && y >= box.top - 4 && y <= box.bottom + 4;
        const d = Math.abs(A.data[i] - bg[0]) + Math.abs(A.data[i + 1] - bg[1]) + Math.abs(A.data[i + 2] - bg[2]);
        if (inBox && d > 60) ++drawn;
        if (Math.abs(A.data[i] - B.data[i]) + Math.abs(A.data[i + 1] - B.data[i + 1]) + Math.abs(A.data[i + 2] - B.data[i + 2]) > 30) ++changed;
      }
    }
    return { drawn, changed };
  }, { a: pngA.toString('base64'), b: pngB.toString('base64'), box });
  await p.close();
  return counts;
}

test('the skeleton is drawn where its joints project, and it moves', async () => {
  const box = await page.evaluate(() => window.vorxView.screenBox());
  assert.ok(box.right - box.left > 20 && box.bottom - box.top > 50, JSON.stringify(box));
  const first = await page.screenshot();
  const frame = await page.evaluate(() => window.vorxView.frame);
  await page.waitForTimeout(1000);
  await page.waitForFunction((f) => window.vorxView.frame > f, frame, WAIT);
  const second = await page.screenshot();
  const { drawn, changed } = await pixelCounts(first, second, box);
  assert.ok(drawn > 300, `only ${drawn} pixels of the skeleton drawn`);
  assert.ok(changed > 100, `only ${changed} pixels changed in a second`);
  assert.deepEqual(page.errors, []);
});

test('two pages at once both follow the stream', async () => {
  const other = await openPage(viewUrl());
  await waitForFrames(other);
  for (const p of [page, other]) {
    const f = await p.evaluate(() => window.vorxView.frame);
    await p.waitForFunction((f0) => window.vorxView.frame >= f0 + 10, f, WAIT);
  }
  await other.close();
});

test('a page that stops reading holds up no other, and nothing piles up for it', async () => {
  const stalled = await rawPage(viewAddress, 8161, { ack: false, reading: false });
  const f = await page.evaluate(() => window.vorxView.frame);
  await page.waitForFunction((f0) => window.vorxView.frame > f0 + 10, f, WAIT);
  await page.waitForTimeout(3000);  // seconds of stream it does not take
  assert.ok(await page.evaluate((f0) => window.vorxView.frame > f0 + 10, f));
  // It is sent its state and the frames it may hold unacknowledged (two),
  // not the stream it missed, however long it was away.
  stalled.resume();
  await until(() => stalled.frames.length > 0 && stalled.of('skeleton').length > 0, 'the stalled page\'s first frame');
  await page.waitForTimeout(1000);
  assert.ok(stalled.frames.length <= 2, `${stalled.frames.length} frames`);
  stalled.close();
});

test('the buttons go through the SDK: end and begin streaming, a mark comes back', async () => {
  await page.click('#end');
  await page.waitForFunction(() => !window.vorxView.streaming, null, WAIT);
  await page.waitForFunction(() => document.querySelector('#st-streaming b').textContent === 'no', null, WAIT);
  await page.click('#begin');
  await page.waitForFunction(() => window.vorxView.streaming, null, WAIT);
  await page.fill('#mark-number', '4242');
  await page.fill('#mark-name', 'browser mark');
  await page.click('#start-mark');
  await page.waitForFunction(() => window.vorxView.marks.some((m) => m.number === 4242 && m.name === 'browser mark'), null, WAIT);
  assert.match(await page.textContent('#marks'), /4242 .browser mark./);
});

test('pointing at a joint names it; clicking it shows its channel values', async () => {
  await page.click('#end');  // a still pose to point at
  await page.waitForFunction(() => !window.vorxView.streaming, null, WAIT);
  await page.keyboard.press('f');
  await page.waitForTimeout(200);
  const j = bvh.joints.findIndex((joint) => joint.name === 'LeftElbow');
  const [x, y] = (await page.evaluate(() => window.vorxView.screenBox())).points[j];
  await page.mouse.move(x, y);
  await page.waitForFunction(() => !document.querySelector('#tooltip').hidden, null, WAIT);
  assert.equal(await page.textContent('#tooltip'), 'LeftElbow');
  await page.mouse.click(x, y);
  await page.waitForFunction(() => document.querySelector('#joint-name').textContent === 'LeftElbow', null, WAIT);
  const rows = await page.$$eval('#joint-values tr', (trs) => trs.map((tr) => tr.textContent));
  assert.deepEqual(rows.map((r) => r.replace(/[-0-9.]+$/, '')), bvh.joints[j].channels);
  await page.mouse.move(x + 40, y + 40);
  await page.click('#begin');
  await page.waitForFunction(() => window.vorxView.streaming, null, WAIT);
  await page.keyboard.press('f');
  await page.waitForTimeout(300);
  if (process.env.VORX_VIEW_SCREENSHOT) fs.writeFileSync(process.env.VORX_VIEW_SCREENSHOT, await page.screenshot());
});

// An upgrade request made outside a browser, with the headers a browser on
// another site would send. Resolves to the HTTP status, 101 when accepted.
function upgrade(headers) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: viewAddress, port: 8161, path: '/ws', headers: {
      Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', ...headers } });
    request.on('upgrade', (response, socket) => { socket.destroy(); resolve(response.statusCode); });
    request.on('response', (response) => { response.resume(); resolve(response.statusCode); });
    request.on('error', (e) => (e.code === 'ECONNRESET' ? resolve('reset') : reject(e)));
    request.setTimeout(60000, () => { request.destroy(); resolve('timeout'); });
    request.end();
  });
}

test('only the viewer\'s own Origin may open the socket', async () => {
  const own = `${viewAddress}:8161`;
  assert.equal(await upgrade({ Host: own, Origin: `http://${own}` }), 101);
  for (const headers of [
    { Host: own, Origin: 'http://evil.example' },
    { Host: own, Origin: `https://${own}` },
    { Host: own },
    { Host: 'evil.example:8161', Origin: 'http://evil.example:8161' },  // a rebound name
  ]) assert.notEqual(await upgrade(headers), 101, JSON.stringify(headers));

  // A page of another site in the same browser cannot open it either.
  const site = http.createServer((req, res) => { res.setHeader('Content-Type', 'text/html'); res.end('<p>elsewhere</p>'); });
  const siteAddress = fx.claim.next();
  await new Promise((resolve) => site.listen(8161, siteAddress, resolve));
  const foreign = await newPage(fx.browser);
  await foreign.goto(`http://${siteAddress}:8161/`);
  const outcome = await foreign.evaluate((url) => new Promise((resolve) => {
    const ws = new WebSocket(url);
    ws.onopen = () => resolve('open');
    ws.onclose = () => resolve('refused');
    setTimeout(() => resolve('timeout'), 60000);
  }), `ws://${own}/ws`);
  assert.equal(outcome, 'refused');
  await foreign.close();
  site.close();
});

function get(pathText, host = `${viewAddress}:8161`) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: viewAddress, port: 8161, path: pathText, headers: { Host: host } }, (response) => {
      let body = '';
      response.on('data', (d) => { body += d; });
      response.on('end', () => resolve({ status: response.statusCode, body }));
    });
    request.on('error', reject);
    request.end();
  });
}

test('only the page\'s own files are served: no path reaches the file system', async () => {
  assert.equal((await get('/view.js')).status, 200);
  for (const p of ['/../../../../../../etc/passwd', '/%2e%2e/%2e%2e/%2e%2e/etc/passwd', '/view.js/../../../etc/passwd',
    '/..%2f..%2f..%2fetc%2fpasswd', '/page/view.js', '/tools/view/page/index.html', '/vendor/LICENSE', '//etc/passwd']) {
    const { status, body } = await get(p);
    assert.equal(status, 404, p);
    assert.ok(!body.includes('root:'), p);
  }
  assert.equal((await get('/', 'evil.example:8161')).status, 403);
});

test('--no-controls serves a view-only page that cannot drive the server', async () => {
  const address = fx.claim.next();
  const readOnly = await startView(simAddress, address, ['--no-controls']);
  const p = await openPage(`http://${address}:8161/`);
  await waitForFrames(p);
  assert.equal(await p.isVisible('#controls'), false);
  await p.evaluate(() => new Promise((resolve) => {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    ws.onopen = () => { ws.send('end'); ws.send('mark start 1 sneaky'); setTimeout(() => { ws.close(); resolve(); }, 1500); };
  }));
  const f = await p.evaluate(() => window.vorxView.frame);
  await p.waitForFunction((f0) => window.vorxView.streaming && window.vorxView.frame > f0 + 10, f, WAIT);
  assert.ok(!(await page.evaluate(() => window.vorxView.marks.some((m) => m.name === 'sneaky'))));
  await p.close();
  assert.deepEqual(await stop(readOnly, 'SIGINT'), { code: 0, signal: null });
});

test('the page says when the server goes away, and --reconnect follows it back with a new skeleton', async () => {
  const address = fx.claim.next();
  const follower = await startView(simAddress, address, ['--reconnect']);
  const p = await openPage(`http://${address}:8161/`);
  try {
    await waitForFrames(p);

    await stop(sim);
    // The follower's first retry, a second later, may already have replaced
    // "closed" with why it cannot connect: either says the server went away.
    // The text is drawn after the state arrives: both are waited for together.
    for (const [q, said] of [[page, 'closed'], [p, 'closed|cannot connect']]) {
      await q.waitForFunction((re) => !window.vorxView.connected && !window.vorxView.streaming &&
        new RegExp(re).test(document.querySelector('#st-message').textContent) &&
        document.querySelector('#st-connected b').textContent === 'no', said, WAIT);
    }
    // The server comes back with another skeleton.
    const small = parseBvh(fs.readFileSync(SMALL_CLIP, 'utf8'));
    sim = await started(start(SIM, ['--bvh', SMALL_CLIP, '--bind', simAddress], 'listening on'));
    await p.waitForFunction(() => window.vorxView.connected && window.vorxView.streaming, null, WAIT);
    await p.waitForFunction((n) => window.vorxView.positions.length === 3 * n, small.joints.length, WAIT);
    assert.deepEqual(await p.evaluate(() => window.vorxView.jointNames), small.joints.map((j) => j.name));
    const f = await p.evaluate(() => window.vorxView.frame);
    await p.waitForFunction((f0) => window.vorxView.frame !== f0, f, WAIT);
    assert.deepEqual(await stop(follower, 'SIGINT'), { code: 0, signal: null });
    // Its page now says the viewer is gone.
    await p.waitForFunction(() => !window.vorxView.viewerConnected, null, WAIT);
  } finally {
    // A failure leaves nothing running that would crowd the tests after it.
    await p.close();
    await stop(follower, 'SIGKILL');
  }
});

test('the page follows the server off-line and back, and shows its other events', async () => {
  const simAt = fx.claim.next(), viewAt = fx.claim.next();
  const busy = await started(start(SIM, ['--bvh', CLIP, '--bind', simAt, '--events', '0.2'], 'listening on'));
  const follower = await startView(simAt, viewAt);
  const p = await openPage(`http://${viewAt}:8161/`);
  await waitForFrames(p);
  // The text is drawn after the state arrives, and the server is off-line for
  // only 0.2 s of each 1.2 s: wait for both together.
  await p.waitForFunction(() => window.vorxView.connected && !window.vorxView.onLine &&
    /off-line/.test(document.querySelector('#st-message').textContent), null, WAIT);
  // Back on-line, the tool asks for streaming again.
  await p.waitForFunction(() => window.vorxView.onLine && window.vorxView.streaming, null, WAIT);
  const f = await p.evaluate(() => window.vorxView.frame);
  await p.waitForFunction((f0) => window.vorxView.frame > f0, f, WAIT);
  await p.waitForFunction(() => ['attach joint', 'joint property'].every((t) => window.vorxView.events.some((e) => e.startsWith(t))), null, WAIT);
  await p.waitForFunction(() => window.vorxView.marks.length > 0, null, WAIT);
  await p.close();
  assert.deepEqual(await stop(follower, 'SIGINT'), { code: 0, signal: null });
  await stop(busy);
});

test('Ctrl-C stops the viewer cleanly with a page open', async () => {
  assert.deepEqual(await stop(view, 'SIGINT'), { code: 0, signal: null });
});
