// What the vorx-view page does with the stream, in Debian's Chromium driven
// headless by playwright-core: stalls, pause/step/scrub, the follow camera,
// axes and names, the shortcuts, several subjects, takes and how the page
// tells a viewer that closed it from one that is gone. Each test starts the
// programs it needs on addresses of a loopback block this run claims
// (support.mjs). Started by run-browser-tests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileFixture, start, stop, newPage } from './support.mjs';

const SIM = process.env.VORX_SIM_PATH;
const VIEW = process.env.VORX_VIEW_PATH;
const CLIP = path.join(process.env.VORX_SOURCE_DIR, 'data/bvh/cmu_131_01_mixed_eol.bvh');
const SMALL_CLIP = path.join(process.env.VORX_SOURCE_DIR, 'data/bvh/cmu_small_clip_75f.bvh');
// A loaded machine runs this beside everything else: wait for conditions,
// long.
const WAIT = { timeout: 60000 };
const SCREENSHOT = process.env.VORX_VIEW_SCREENSHOT
  ? path.join(path.dirname(process.env.VORX_VIEW_SCREENSHOT), 'vorx-view-page.png') : null;


// ---- the clip's own kinematics, independently of the tools --------------
// Each joint: its parent's matrix x translation by OFFSET plus position
// channels x the rotation channels in the order the file lists them.
function parseBvh(text) {
  const tokens = text.split(/\s+/).filter(Boolean);
  const joints = [], stack = [];
  let i = 0;
  while (tokens[i] !== 'MOTION') {
    const t = tokens[i++];
    if (t === 'ROOT' || t === 'JOINT') joints.push({ name: tokens[i++], parent: stack.length ? stack[stack.length - 1] : -1, channels: [] });
    else if (t === 'End') { ++i; joints.push({ name: `${joints[stack[stack.length - 1]].name}_End`, parent: stack[stack.length - 1], channels: [] }); }
    else if (t === '{') stack.push(joints.length - 1);
    else if (t === '}') stack.pop();
    else if (t === 'OFFSET') { joints[joints.length - 1].offset = [0, 1, 2].map((k) => Number(tokens[i + k])); i += 3; }
    else if (t === 'CHANNELS') { const n = Number(tokens[i++]); joints[joints.length - 1].channels = tokens.slice(i, i + n); i += n; }
  }
  return { joints };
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
function worldMatrices(bvh, values) {
  const world = [];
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
    world.push(j.parent < 0 ? local : mul(world[j.parent], local));
  }
  return world;
}
const fx = fileFixture({ before, after });
const { started, openPage } = fx;
const startSim = (address, clip = CLIP, extra = []) =>
  started(start(SIM, ['--bvh', clip, '--bind', address, ...extra], 'listening on'));
const startView = (hosts, listen, extra = []) =>
  started(start(VIEW, [...hosts, '--listen', `${listen}:8161`, ...extra], 'serving the page on'));

// A simulator, a viewer of it and a page of that viewer.
async function setUp({ clip = CLIP, viewArgs = [] } = {}) {
  const simAt = fx.claim.next(), viewAt = fx.claim.next();
  const sim = await startSim(simAt, clip);
  const view = await startView([simAt], viewAt, viewArgs);
  const page = await openPage(`http://${viewAt}:8161/`);
  await waitForFrames(page);
  return { sim, view, page, simAt, viewAt };
}
async function tearDown({ sim, view, page }) {
  if (page) await page.close();
  if (view) await stop(view, 'SIGKILL');
  if (sim) await stop(sim, 'SIGKILL');
}

const waitForFrames = (p, index = 0) => p.waitForFunction((i) => {
  const s = window.vorxView && window.vorxView.subjects[i];
  return s && s.frame !== null && s.drawnFrame !== null && s.jointNames.length > 0 && s.positions.length === 3 * s.jointNames.length;
}, index, WAIT);
const read = (p, f, arg) => p.evaluate(f, arg);
// Until the page has received `count` more frames.
async function receive(p, count) {
  const n = await read(p, () => window.vorxView.framesReceived);
  await p.waitForFunction(([n0, k]) => window.vorxView.framesReceived >= n0 + k, [n, count], WAIT);
}

test('a server paused for 400 ms shows as one stall of about that length, listed with when and how long', async () => {
  const run = await setUp();
  const { page } = run;
  try {
    // The tool has measured the stream's frame time before it can tell a stall.
    await page.waitForFunction(() => window.vorxView.frameTimeMs > 0, null, WAIT);
    await receive(page, 30);
    const before = await read(page, () => window.vorxView.stalls.length);
    const t0 = performance.now();
    process.kill(run.sim.pid, 'SIGSTOP');
    await new Promise((resolve) => setTimeout(resolve, 400));
    process.kill(run.sim.pid, 'SIGCONT');
    const paused = performance.now() - t0;
    await page.waitForFunction(([n, ms]) => window.vorxView.stalls.slice(n).some((s) => s.durationMs >= 0.75 * ms), [before, paused], WAIT);
    const { stalls, max, listed } = await read(page, (n) => ({ stalls: window.vorxView.stalls.slice(n),
      max: window.vorxView.maxIntervalMs, listed: document.querySelector('#stalls').textContent }), before);
    // Other stalls may come from a loaded machine; the pause is the longest,
    // one stall of about its length, not split.
    const long = stalls.filter((s) => s.durationMs >= 0.75 * paused);
    assert.ok(long.length >= 1, JSON.stringify(stalls));
    const stall = long.reduce((a, b) => (b.durationMs > a.durationMs ? b : a));
    assert.ok(stall.durationMs >= 0.75 * paused && stall.durationMs <= paused + 2000, `${stall.durationMs} ms for a ${paused} ms pause`);
    assert.ok(max >= stall.durationMs * 0.99, `max ${max}`);
    assert.ok(Math.abs(stall.atMs - Date.now()) < 60000, `at ${stall.atMs}`);
    assert.match(listed, new RegExp(`${Math.round(stall.durationMs)} ms`));
    assert.equal(await read(page, () => window.vorxView.subjects[0].stalls.length >= 1), true);
    // Its entry shows the moment it ended: the frame that ended it, or the
    // newest kept before it.
    await page.click(`#stalls li:has-text("${Math.round(stall.durationMs)} ms")`);
    // The frame changes at the next drawing, after the cursor has moved.
    await page.waitForFunction((at) => window.vorxView.paused && window.vorxView.cursorMs === at &&
      window.vorxView.sentAt <= at && window.vorxView.drawnFrame === window.vorxView.frame, stall.atMs, WAIT);
    const shown = await read(page, () => window.vorxView.frame);
    assert.ok(shown <= stall.frame && shown > stall.frame - 120, `frame ${shown} for a stall ended by ${stall.frame}`);
    await page.click('#live');
    assert.deepEqual(page.errors, []);
    // The docs' picture: axes on, the stall in the plot and on the timeline.
    if (SCREENSHOT) {
      await page.click('#start-mark');
      await page.waitForFunction(() => window.vorxView.marks.length > 0, null, WAIT);
      await page.keyboard.press('a');
      await page.click('#joint-tree button:text-is("LeftElbow")');
      // (Where the clip's subject walks upright.)
      await page.waitForFunction(() => window.vorxView.frame % 994 >= 560, null, WAIT);
      fs.writeFileSync(SCREENSHOT, await page.screenshot());
    }
  } finally {
    await tearDown(run);
  }
});

test('pause keeps the frame shown while the stream goes on; steps and the timeline show the frame asked for', async () => {
  const run = await setUp();
  const { page } = run;
  try {
    await receive(page, 60);
    await page.keyboard.press(' ');
    await page.waitForFunction(() => window.vorxView.paused, null, WAIT);
    const shown = await read(page, () => window.vorxView.frame);
    await receive(page, 60);  // the tool keeps sending and the page keeps them
    const s = await read(page, () => ({ frame: window.vorxView.frame, streaming: window.vorxView.streaming,
      buffered: window.vorxView.bufferedFrames, list: window.vorxView.bufferedList() }));
    assert.equal(s.frame, shown);
    assert.ok(s.streaming);
    assert.equal(s.buffered, s.list.length);
    assert.ok(s.list.length > 60);
    // Steps go through the kept frames one at a time.
    const at = s.list.findIndex(([f]) => f === shown);
    assert.ok(at > 0, `frame ${shown} is not kept`);
    for (const [key, to] of [['ArrowRight', at + 1], ['ArrowRight', at + 2], ['ArrowLeft', at + 1], ['ArrowLeft', at], ['ArrowLeft', at - 1]]) {
      await page.keyboard.press(key);
      await page.waitForFunction((f) => window.vorxView.frame === f && window.vorxView.drawnFrame === f, s.list[to][0], WAIT);
    }
    // Home: the oldest kept.
    await page.keyboard.press('Home');
    await page.waitForFunction(() => window.vorxView.frame === window.vorxView.bufferedList()[0][0], null, WAIT);
    // Values and positions are those of the frame shown.
    const kept = await read(page, () => window.vorxView.subjects[0].shown.positions.length === window.vorxView.positions.length);
    assert.ok(kept);
    // A click on the timeline shows the newest frame kept at that time.
    const target = s.list[Math.floor(s.list.length / 3)][1];
    const box = await page.locator('#timeline').boundingBox();
    const x = await read(page, (ms) => window.vorxView.timelineX(ms), target);
    await page.mouse.click(x, box.y + box.height / 2);
    const scrub = await read(page, () => ({ cursor: window.vorxView.cursorMs, list: window.vorxView.bufferedList() }));
    // One pixel is 200 ms of the minute shown, and time moves on meanwhile.
    assert.ok(Math.abs(scrub.cursor - target) < 2000, `cursor ${scrub.cursor - target} ms from the target`);
    const want = scrub.list.filter(([, t]) => t <= scrub.cursor).pop();
    await page.waitForFunction((f) => window.vorxView.frame === f && window.vorxView.drawnFrame === f, want[0], WAIT);
    assert.match(await page.textContent('#play-state'), /paused/);
    // Back to live: the newest frames again.
    await page.click('#live');
    const last = scrub.list[scrub.list.length - 1][0];
    await page.waitForFunction((f) => !window.vorxView.paused && window.vorxView.frame > f, last, WAIT);
    assert.deepEqual(page.errors, []);
  } finally {
    await tearDown(run);
  }
});

test('the follow camera keeps every joint on screen through a walking clip; L leaves the camera where it is', async () => {
  const run = await setUp();
  const { page } = run;
  try {
    assert.equal(await read(page, () => window.vorxView.follow), true);
    // The clip walks about 45 units in its 8.3 s and loops: sample a whole pass.
    const samples = [];
    const t0 = Date.now();
    while (Date.now() - t0 < 9000 && samples.length < 400) {
      samples.push(await read(page, () => {
        const b = window.vorxView.screenBox();
        const c = b.canvas;
        const out = b.points.filter(([x, y]) => !(x >= c.left && x <= c.right && y >= c.top && y <= c.bottom)).length;
        return { frame: window.vorxView.drawnFrame, out, target: window.vorxView.view().target };
      }));
      await page.waitForTimeout(50);
    }
    // (A loaded machine may draw only a few frames a second; the camera's
    // travel below shows the walk was covered.)
    const frames = new Set(samples.map((x) => x.frame));
    assert.ok(frames.size > 5, `only ${frames.size} frames seen`);
    const off = samples.filter((x) => x.out > 0);
    assert.equal(off.length, 0, `${off.length} of ${samples.length} samples had joints off screen`);
    // The camera moved with the subject.
    const zs = samples.map((x) => x.target[2]);
    assert.ok(Math.max(...zs) - Math.min(...zs) > 10, `the camera's target moved ${Math.max(...zs) - Math.min(...zs)} units`);
    // The floor is the stream's y = 0, not the lowest joint.
    const v = await read(page, () => window.vorxView.view());
    assert.equal(v.floorY, 0);

    await page.keyboard.press('l');
    await page.waitForFunction(() => !window.vorxView.follow, null, WAIT);
    const still = await read(page, () => window.vorxView.view().target);
    await receive(page, 30);
    assert.deepEqual(await read(page, () => window.vorxView.view().target), still);
    assert.equal(await page.isChecked('#opt-follow'), false);
  } finally {
    await tearDown(run);
  }
});

// The small clip with every length scaled, and lifted by `lift` in y.
function scaledClip(dir, scale, lift) {
  const lines = fs.readFileSync(SMALL_CLIP, 'utf8').split('\n');
  const positions = [];
  let nChannels = 0, motion = -1;
  const out = lines.map((line, i) => {
    const t = line.trim().split(/\s+/);
    if (motion < 0 && t[0] === 'OFFSET') return `OFFSET ${t.slice(1).map((v) => Number(v) * scale).join(' ')}`;
    if (motion < 0 && t[0] === 'CHANNELS') {
      t.slice(2).forEach((c, k) => { if (c.endsWith('position')) positions.push([nChannels + k, c[0]]); });
      nChannels += Number(t[1]);
    }
    if (t[0] === 'Frame' && t[1] === 'Time:') { motion = i; return line; }
    if (motion < 0 || i <= motion || t.length !== nChannels) return line;
    for (const [k, axis] of positions) t[k] = String(Number(t[k]) * scale + (axis === 'Y' ? lift : 0));
    return t.join(' ');
  });
  const file = path.join(dir, `clip-${scale}-${lift}.bvh`);
  fs.writeFileSync(file, out.join('\n'));
  return file;
}

test('the floor is the stream\'s y = 0 and its units are those the skeleton\'s height suggests', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorx-view-units-'));
  try {
    // The clip's subject is about 30 units tall.
    for (const [scale, lift, unit] of [[0.057, 0, 'm'], [5.7, 0, 'cm'], [57, 0, 'mm'], [1, 93, 'units']]) {
      const run = await setUp({ clip: scaledClip(dir, scale, lift) });
      try {
        const v = await read(run.page, () => window.vorxView.view());
        assert.equal(v.unit, unit, `scale ${scale}`);
        assert.equal(v.floorY, 0);  // lifted too: not under the lowest joint
        await run.page.waitForFunction((u) => document.querySelector('#scene .bar-label').textContent.includes(` ${u} `), unit, WAIT);
      } finally {
        await tearDown(run);
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Pixels of the scene that differ between two screenshots by more than a
// little, and those of them that are mostly one primary colour.
async function compare(a, b, rect) {
  const p = await newPage(fx.browser);
  const counts = await p.evaluate(async ({ a, b, rect }) => {
    const load = async (data) => {
      const img = new Image();
      img.src = `data:image/png;base64,${data}`;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width; c.height = img.height;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      return g.getImageData(0, 0, img.width, img.height).data;
    };
    const A = await load(a), B = await load(b);
    let changed = 0;
    const primary = [0, 0, 0];
    for (let y = Math.ceil(rect.top); y < Math.floor(rect.bottom); ++y) {
      for (let x = Math.ceil(rect.left); x < Math.floor(rect.right); ++x) {
        const i = 4 * (y * 1280 + x);
        if (Math.abs(A[i] - B[i]) + Math.abs(A[i + 1] - B[i + 1]) + Math.abs(A[i + 2] - B[i + 2]) <= 60) continue;
        ++changed;
        const c = [B[i], B[i + 1], B[i + 2]];
        const k = c.indexOf(Math.max(...c));
        if (c[k] > 150 && c.every((v, j) => j === k || v < c[k] - 70)) ++primary[k];
      }
    }
    return { changed, primary };
  }, { a: a.toString('base64'), b: b.toString('base64'), rect });
  await p.close();
  return counts;
}

test('the keys and toggles: axes and names draw, F frames, the light theme', async () => {
  const run = await setUp();
  const { page } = run;
  try {
    await page.keyboard.press(' ');  // a still pose
    await page.waitForFunction(() => window.vorxView.paused, null, WAIT);
    const rect = await read(page, () => window.vorxView.screenBox().canvas);
    const plain = await page.screenshot();

    await page.keyboard.press('a');
    await page.waitForFunction(() => window.vorxView.axes && window.vorxView.view().axesDrawn > 0, null, WAIT);
    await page.waitForTimeout(200);
    const withAxes = await page.screenshot();
    const axes = await compare(plain, withAxes, rect);
    // Red, green and blue strokes at the joints.
    assert.ok(axes.primary.every((n) => n > 20), JSON.stringify(axes));

    await page.keyboard.press('n');
    await page.waitForFunction(() => window.vorxView.names, null, WAIT);
    await page.waitForTimeout(200);
    const inked = await read(page, () => {
      const c = document.querySelector('#scene canvas.labels');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i] > 128) ++n;
      return n;
    });
    assert.ok(inked > 500, `${inked} pixels of names`);

    // Each key toggles its state back, and the check boxes follow.
    for (const [key, field, box] of [['a', 'axes', '#opt-axes'], ['n', 'names', '#opt-names'], ['l', 'follow', '#opt-follow'], ['l', 'follow', '#opt-follow']]) {
      const was = await read(page, (f) => window.vorxView[f], field);
      await page.keyboard.press(key);
      await page.waitForFunction(([f, w]) => window.vorxView[f] === !w, [field, was], WAIT);
      assert.equal(await page.isChecked(box), !was, key);
    }
    await page.keyboard.press(' ');
    await page.waitForFunction(() => !window.vorxView.paused, null, WAIT);

    // F frames: after orbiting far away the skeleton fills the view again.
    const s0 = await read(page, () => window.vorxView.view());
    await page.keyboard.press('l');  // no follow, so only F moves the camera
    await page.mouse.move(500, 400);
    for (let i = 0; i < 15; ++i) await page.mouse.wheel(0, 400);
    await page.waitForFunction((d0) => {
      const v = window.vorxView.view();
      return Math.hypot(...v.camera.map((c, k) => c - v.target[k])) > 1.5 * d0;
    }, Math.hypot(...s0.camera.map((c, k) => c - s0.target[k])), WAIT);
    await page.keyboard.press('f');
    await page.waitForFunction(() => {
      const b = window.vorxView.screenBox();
      return b.bottom - b.top > 0.4 * (b.canvas.bottom - b.canvas.top);
    }, null, WAIT);

    await page.check('#opt-light');
    assert.equal(await read(page, () => window.vorxView.theme), 'light');
    const background = await read(page, () => getComputedStyle(document.body).backgroundColor);
    assert.match(background, /rgb\((2[0-9][0-9]), (2[0-9][0-9]), (2[0-9][0-9])\)/);
    assert.deepEqual(page.errors, []);
  } finally {
    await tearDown(run);
  }
});

test('the local axes are each joint\'s frame after its rotation, as the clip\'s own kinematics has it', async () => {
  const run = await setUp();
  const { page } = run;
  try {
    const bvh = parseBvh(fs.readFileSync(CLIP, 'utf8'));
    await page.keyboard.press(' ');
    await page.waitForFunction(() => window.vorxView.paused, null, WAIT);
    const { values, axes } = await read(page, () => ({ values: window.vorxView.values, axes: window.vorxView.axesOf() }));
    const world = worldMatrices(bvh, values);
    world.forEach((m, j) => {
      for (let a = 0; a < 3; ++a) {
        const want = [m[a], m[4 + a], m[8 + a]];
        assert.ok(want.every((w, k) => Math.abs(w - axes[j][a][k]) < 1e-3),
          `${bvh.joints[j].name} axis ${'xyz'[a]}: ${axes[j][a]} where ${want}`);
      }
    });
  } finally {
    await tearDown(run);
  }
});

test('a joint is picked near where it is drawn or from the tree, and its panel shows units, order and position', async () => {
  const run = await setUp();
  const { page } = run;
  try {
    await page.keyboard.press(' ');
    await page.waitForFunction(() => window.vorxView.paused, null, WAIT);
    const names = await read(page, () => window.vorxView.jointNames);
    const j = names.indexOf('LeftKnee');
    const [x, y] = (await read(page, () => window.vorxView.screenBox())).points[j];
    // Well off the dot itself, yet nearer to it than to any other joint.
    await page.mouse.click(x + 9, y + 6);
    await page.waitForFunction(() => document.querySelector('#joint-name').textContent === 'LeftKnee', null, WAIT);
    // Each channel's value with its unit (drawn by the style sheet).
    const rows = await page.$$eval('#joint-values tr', (trs) => trs.map((tr) =>
      `${tr.cells[0].textContent} ${tr.cells[1].textContent}${getComputedStyle(tr.cells[1], '::after').content}`));
    assert.equal(rows.length, 3);
    for (const r of rows) assert.match(r, /^[XYZ]rotation -?[0-9.]+"°"$/);
    assert.match(await page.textContent('#joint-info'), /world position\s*-?[0-9.]+, -?[0-9.]+, -?[0-9.]+ units/);
    // The order the server gave for the joint, not one guessed from its channels.
    assert.match(await page.textContent('#joint-info'), /rotation order\s*[XYZ], [XYZ], [XYZ] \([XYZ] acts first\)/);

    await page.click('#joint-tree button:text-is("RightWrist")');
    await page.waitForFunction(() => document.querySelector('#joint-name').textContent === 'RightWrist', null, WAIT);
    assert.equal(await read(page, () => window.vorxView.selected), names.indexOf('RightWrist'));
    // A hand's joints are drawn apart: no two dots of a bone touch.
    const { radii, parents, positions } = await read(page, () => ({ radii: window.vorxView.view().radii,
      parents: window.vorxView.parents, positions: window.vorxView.positions }));
    const touching = parents.map((q, k) => {
      if (q < 0) return null;
      const d = Math.hypot(...[0, 1, 2].map((c) => positions[3 * k + c] - positions[3 * q + c]));
      return d > 1e-3 && radii[k] + radii[q] >= d ? `${names[q]}-${names[k]}` : null;
    }).filter(Boolean);
    assert.deepEqual(touching, []);
    assert.deepEqual(page.errors, []);
  } finally {
    await tearDown(run);
  }
});

test('two servers on one page: one skeleton each, side by side, each with its own status and health', async () => {
  const [a, b, at] = [fx.claim.next(), fx.claim.next(), fx.claim.next()];
  await startSim(a, CLIP);
  await startSim(b, SMALL_CLIP);
  const view = await startView([a, b], at);
  const page = await openPage(`http://${at}:8161/`);
  try {
    await waitForFrames(page, 0);
    await waitForFrames(page, 1);
    const subjects = await read(page, () => window.vorxView.subjects.map((s) => ({ host: s.host, names: s.jointNames,
      streaming: s.streaming, frame: s.frame, health: s.health, stalls: s.stalls, paused: s.paused, follow: s.follow,
      bufferedFrames: s.bufferedFrames, marks: s.marks })));
    assert.equal(subjects.length, 2);
    assert.deepEqual(subjects.map((s) => s.host), [a, b]);
    assert.notDeepEqual(subjects[0].names, subjects[1].names);
    assert.ok(subjects.every((s) => s.streaming && s.bufferedFrames > 0 && Array.isArray(s.stalls) && s.follow === true));
    // Side by side, each in its own view with its own status line.
    const boxes = await page.$$eval('.subject', (els) => els.map((e) => { const r = e.getBoundingClientRect(); return [r.left, r.right, r.width]; }));
    assert.equal(boxes.length, 2);
    assert.ok(boxes[0][1] <= boxes[1][0] + 1 && boxes.every(([, , w]) => w > 200), JSON.stringify(boxes));
    assert.equal(await page.locator('.health-box').count(), 2);
    assert.deepEqual(await page.$$eval('.subject .st-streaming b', (bs) => bs.map((b) => b.textContent)), ['yes', 'yes']);
    const boxB = await read(page, () => window.vorxView.screenBox(1));
    assert.ok(boxB.left >= boxes[1][0] - 1, JSON.stringify(boxB));
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
    await stop(view, 'SIGKILL');
  }
});

test('the take control shows only when the viewer offers takes, and follows a take from start to stop', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorx-view-takes-'));
  const plain = await setUp();
  const offered = await setUp({ viewArgs: ['--record-dir', dir] });
  try {
    assert.equal(await plain.page.isVisible('#take'), false);
    const { page } = offered;
    await page.waitForSelector('#take', { state: 'visible', ...WAIT });
    await page.click('#take-start');
    await page.waitForFunction(() => window.vorxView.take && window.vorxView.take.recording, null, WAIT);
    await receive(page, 30);
    await page.click('#take-stop');
    await page.waitForFunction(() => window.vorxView.take && !window.vorxView.take.recording, null, WAIT);
    const take = await read(page, () => window.vorxView.take);
    assert.ok(take.files.length === 1 && take.files[0].frames > 0 && take.files[0].error === null, JSON.stringify(take));
    assert.match(await page.textContent('#take-state'), /written/);
    // The take's marks came back with numbers that count up.
    await page.waitForFunction(() => window.vorxView.marks.length >= 2, null, WAIT);
    assert.ok(fs.existsSync(path.join(dir, take.files[0].file)));
  } finally {
    await tearDown(plain);
    await tearDown(offered);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the page tells a viewer that closed it, with why, from a viewer it cannot reach', async () => {
  for (const [signal, want] of [['SIGINT', /^closed by the viewer: the viewer is stopping/], ['SIGKILL', /^the viewer is not reachable; retrying$/]]) {
    const run = await setUp();
    try {
      await stop(run.view, signal);
      await run.page.waitForFunction(() => !window.vorxView.viewerConnected, null, WAIT);
      // Through the retries that follow too.
      await run.page.waitForTimeout(1500);
      assert.match(await run.page.textContent('#st-viewer-message'), want, signal);
      assert.equal(await read(run.page, () => window.vorxView.closedReason), signal === 'SIGINT' ? 'the viewer is stopping' : null);
    } finally {
      await tearDown(run);
    }
  }
});
