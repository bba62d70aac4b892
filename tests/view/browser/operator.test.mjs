// What an operator of vorx-view reads at a glance, in Debian's Chromium driven
// headless by playwright-core: a take that would leave a subject out asks
// first, the take's badge on each view, a stall shown in its own view while
// it lasts, the health colours, "–" for what a closed subject cannot know,
// reconnecting from the page, pause on every view, the joint panel's subject,
// thinned names and the timeline's marks. Started by run-browser-tests; the
// README's pictures are saved beside VORX_VIEW_SCREENSHOT.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileFixture, start, stop, rawPage, until } from './support.mjs';

const SIM = process.env.VORX_SIM_PATH;
const VIEW = process.env.VORX_VIEW_PATH;
const CLIP = path.join(process.env.VORX_SOURCE_DIR, 'data/bvh/cmu_131_01_mixed_eol.bvh');
const SMALL_CLIP = path.join(process.env.VORX_SOURCE_DIR, 'data/bvh/cmu_small_clip_75f.bvh');
const WAIT = { timeout: 60000 };
const PICTURES = process.env.VORX_VIEW_SCREENSHOT ? path.dirname(process.env.VORX_VIEW_SCREENSHOT) : null;

const fx = fileFixture({ before, after });
const { started, openPage } = fx;
const startSim = (address, clip = CLIP) => started(start(SIM, ['--bvh', clip, '--bind', address], 'listening on'));
const startView = (hosts, listen, extra = []) =>
  started(start(VIEW, [...hosts, '--listen', `${listen}:8161`, ...extra], 'serving the page on'));

const waitForFrames = (p, index = 0) => p.waitForFunction((i) => {
  const s = window.vorxView && window.vorxView.subjects[i];
  return s && s.frame !== null && s.drawnFrame !== null && s.jointNames.length > 0;
}, index, WAIT);
const read = (p, f, arg) => p.evaluate(f, arg);
const picture = async (p, name) => { if (PICTURES) fs.writeFileSync(path.join(PICTURES, name), await p.screenshot()); };
// A figure of a view's status line, as shown.
const shown = (p, index, cls) => p.$$eval(`.subject .${cls}`, (els, i) => els[i].textContent, index);
// Until a figure of a view's status line reads as pattern has it (the line
// is written ten times a second).
const showing = (p, index, cls, pattern) => p.waitForFunction(([i, c, source]) =>
  new RegExp(source).test(document.querySelectorAll(`.subject .${c}`)[i].textContent), [index, cls, pattern.source], WAIT);

test('a take that would leave a subject out asks first; its badges count per view and turn red while a subject stalls', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorx-view-operator-'));
  // The second host has no server: it never gets a skeleton.
  const [a, missing, at] = [fx.claim.next(), fx.claim.next(), fx.claim.next()];
  const sim = await startSim(a);
  const view = await startView([a, missing], at, ['--record-dir', dir, '--reconnect']);
  const page = await openPage(`http://${at}:8161/`);
  try {
    await waitForFrames(page, 0);
    await page.waitForSelector('#take', { state: 'visible', ...WAIT });
    await page.waitForFunction(() => window.vorxView.frameTimeMs > 0, null, WAIT);
    await page.waitForFunction((m) => document.querySelector('#take-plan').textContent.includes(`no skeleton yet: ${m}`), missing, WAIT);
    assert.deepEqual(await read(page, () => window.vorxView.takePlan()), { ready: [a], missing: [missing] });

    // Start take asks; nothing records until the operator says so.
    await page.click('#take-start');
    await page.waitForSelector('#take-ask', { state: 'visible', ...WAIT });
    assert.match(await page.textContent('#take-ask-text'), new RegExp(`No skeleton from ${missing.replaceAll('.', '\\.')} yet`));
    assert.equal(await read(page, () => !!(window.vorxView.take && window.vorxView.take.recording)), false);
    await picture(page, 'vorx-view-take.png');
    await page.click('#take-cancel');
    assert.equal(await page.isVisible('#take-ask'), false);
    // The tool refuses a plain take too, whoever asks.
    const raw = await rawPage(at);
    raw.send('take start');
    await until(() => raw.of('take').some((m) => /^take not started: no skeleton from /.test(m.message)), 'the refusal');
    assert.deepEqual(fs.readdirSync(dir), []);
    raw.close();

    await page.click('#take-start');
    await page.click('#take-anyway');
    await page.waitForFunction(() => window.vorxView.take && window.vorxView.take.recording, null, WAIT);
    // Both badges as shown at one moment (a loaded machine may stall the
    // stream a moment and redden the first for as long).
    await page.waitForFunction(() => {
      const [a, b] = [...document.querySelectorAll('.subject .badge')];
      const r = window.vorxView.subjects[0].recording;
      return r && r.frames > 0 && !r.bad && !a.hidden && !a.classList.contains('bad') &&
        /^● REC take \d+ · \d+:\d\d\.\d · [1-9]\d* frames$/.test(a.textContent) &&
        !b.hidden && b.classList.contains('bad') && /not recorded/.test(b.textContent);
    }, null, WAIT);
    // Streaming (a loaded machine may add gaps of its own: amber).
    await page.waitForFunction(() => ['green', 'amber'].includes(window.vorxView.subjects[0].healthColor), null, WAIT);

    // A stall while recording: told in its own view as it lasts, the badge
    // red, the plot and the view's strip drawing it. The server stays
    // stopped until the page has shown all of it.
    process.kill(sim.pid, 'SIGSTOP');
    try {
      await page.waitForFunction(() => {
        const s = window.vorxView.subjects[0];
        return s.gapMs !== null && s.gapMs > 300 && s.recording && s.recording.bad && s.healthColor === 'red';
      }, null, WAIT);
      const gap = await shown(page, 0, 'st-gap');
      assert.match(gap, /^no frames for \d+ ms$/);
      assert.ok(Number(gap.match(/\d+/)[0]) > 2 * (await read(page, () => window.vorxView.frameTimeMs)), gap);
      assert.match(await page.$$eval('.subject .badge', (els) => els[0].textContent), /no frames for \d+\.\d s$/);
      assert.equal(await read(page, () => window.vorxView.subjects[0].healthWord), 'stall');
      // As drawn: the badge red, the running gap's bar at the plot's right
      // end ("now") and the stall reaching the right end of the view's strip.
      await page.waitForFunction(() => {
        const stall = [255, 74, 61];
        const at = (canvas, x, y) => Array.from(canvas.getContext('2d').getImageData(x, y, 1, 1).data).slice(0, 3);
        const same = (p) => p.every((v, k) => Math.abs(v - stall[k]) <= 2);
        const plot = document.querySelectorAll('.health-box .health')[0];
        const strip = document.querySelectorAll('.subject .strip')[0];
        const badge = document.querySelectorAll('.subject .badge')[0];
        return same(at(plot, plot.width - 5, plot.height - 17)) && same(at(strip, strip.width - 2, strip.height >> 1)) &&
          getComputedStyle(badge).backgroundColor === 'rgb(255, 74, 61)';
      }, null, WAIT);
      await picture(page, 'vorx-view-stall.png');
    } finally {
      process.kill(sim.pid, 'SIGCONT');
    }
    // Frames again: the stall is listed and stays marked; the colour says
    // there was trouble lately.
    await page.waitForFunction(() => {
      const s = window.vorxView.subjects[0];
      return s.gapMs === null && s.stalls.length > 0 && s.recording && !s.recording.bad;
    }, null, WAIT);
    await showing(page, 0, 'st-gap', /^$/);
    await page.waitForFunction(() => window.vorxView.subjects[0].healthColor === 'amber', null, WAIT);

    await page.click('#take-stop');
    await page.waitForFunction(() => window.vorxView.take && !window.vorxView.take.recording, null, WAIT);
    const take = await read(page, () => window.vorxView.take);
    assert.equal(take.files.length, 1);
    assert.ok(take.files[0].frames > 0 && take.files[0].error === null, JSON.stringify(take));
    assert.deepEqual(fs.readdirSync(dir), [take.files[0].file]);
    // The take's own marks: a start and an end, told apart in the list.
    await page.waitForFunction((n) => window.vorxView.marks.filter((m) => m.name === `take ${n}`).length === 2, take.number, WAIT);
    assert.deepEqual(await read(page, (n) => window.vorxView.marks.filter((m) => m.name === `take ${n}`).map((m) => m.kind), take.number), ['start', 'end']);
    const listed = await page.textContent('#marks');
    assert.match(listed, new RegExp(`▶ start ${take.mark} “take ${take.number}”`));
    assert.match(listed, new RegExp(`■ end ${take.mark} “take ${take.number}”`));
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
    await stop(view, 'SIGKILL');
    await stop(sim, 'SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a closed subject shows "–" for what it cannot know, and the page reconnects it without --reconnect', async () => {
  const [a, b, at] = [fx.claim.next(), fx.claim.next(), fx.claim.next()];
  await startSim(a);
  let simB = await startSim(b, SMALL_CLIP);
  const view = await startView([a, b], at);
  const page = await openPage(`http://${at}:8161/`);
  try {
    await waitForFrames(page, 0);
    await waitForFrames(page, 1);
    // The latency the page can vouch for: arrival at the tool to drawn here.
    await page.waitForFunction(() => window.vorxView.subjects.every((s) => s.latency && s.latency.samples > 0), null, WAIT);
    await showing(page, 1, 'st-latency', /^\d+$/);
    await showing(page, 1, 'st-fps', /^\d+\.\d$/);
    assert.equal(await page.isVisible('.subject:nth-child(2) .reconnect'), false);

    await stop(simB, 'SIGKILL');
    await page.waitForFunction(() => !window.vorxView.subjects[1].connected && window.vorxView.subjects[1].statusKnown, null, WAIT);
    await page.waitForFunction(() => window.vorxView.subjects[1].healthColor === 'red', null, WAIT);
    for (const cls of ['st-fps', 'st-latency']) await showing(page, 1, cls, /^–$/);
    assert.equal(await read(page, () => window.vorxView.subjects[1].healthWord), 'closed');
    await page.waitForFunction(() => /frame time –/.test(document.querySelectorAll('.health-box .h-frametime')[1].textContent), null, WAIT);
    // The other subject goes on.
    await page.waitForFunction(() => window.vorxView.subjects[0].connected && window.vorxView.subjects[0].healthWord !== 'closed', null, WAIT);

    // Asked while the server is still down: it says why and stays closed.
    await page.click('.subject:nth-child(2) .reconnect');
    await page.waitForFunction(() => /^cannot connect to /.test(window.vorxView.subjects[1].message), null, WAIT);
    assert.equal(view.exitCode, null);
    simB = await startSim(b, SMALL_CLIP);
    await page.click('.subject:nth-child(2) .reconnect');
    await page.waitForFunction(() => { const s = window.vorxView.subjects[1]; return s.connected && s.streaming; }, null, WAIT);
    const before = await read(page, () => window.vorxView.subjects[1].framesReceived);
    await page.waitForFunction((n) => window.vorxView.subjects[1].framesReceived > n + 10, before, WAIT);
    await page.waitForSelector('.subject:nth-child(2) .reconnect', { state: 'hidden', ...WAIT });
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
    await stop(view, 'SIGKILL');
  }
});

test('pause marks every view with how far behind live it is; the joint panel names its subject; names and mark numbers never overlap', async () => {
  const [a, b, at] = [fx.claim.next(), fx.claim.next(), fx.claim.next()];
  await startSim(a);
  await startSim(b, SMALL_CLIP);
  const view = await startView([a, b], at);
  const page = await openPage(`http://${at}:8161/`);
  const overlaps = (boxes) => boxes.some((p, i) => boxes.some((q, k) => k > i && p[0] < q[2] && q[0] < p[2] && p[1] < q[3] && q[1] < p[3]));
  try {
    await waitForFrames(page, 0);
    await waitForFrames(page, 1);
    // Marks sent quickly, start and end: each number readable, none on another.
    for (let k = 0; k < 4; ++k) {
      await page.click('#start-mark');
      await page.click('#end-mark');
    }
    await page.waitForFunction(() => window.vorxView.subjects.every((s) => s.marks.length >= 8), null, WAIT);
    await page.waitForFunction(() => (window.vorxView.timelineMarks || []).length >= 16, null, WAIT);
    const marks = await read(page, () => window.vorxView.timelineMarks);
    assert.ok(marks.some((m) => m.label), JSON.stringify(marks));
    assert.equal(overlaps(marks.filter((m) => m.label).map((m) => m.box)), false, JSON.stringify(marks));
    assert.deepEqual([...new Set(marks.map((m) => m.kind))].sort(), ['end', 'start']);

    // Names on: every label drawn stands clear of the others.
    await page.keyboard.press('n');
    await page.waitForFunction(() => window.vorxView.subjects[0].labelsDrawn.length > 0, null, WAIT);
    const labels = await read(page, () => window.vorxView.subjects[0].labelsDrawn);
    assert.equal(overlaps(labels.map((l) => l.slice(1))), false);
    await page.keyboard.press('n');

    // Both subjects have joints; the panel says whose.
    // The subject moves between reading where a joint is and the click: a
    // few tries.
    for (let attempt = 0; attempt < 20; ++attempt) {
      const point = await read(page, () => window.vorxView.screenBox(1).points[0]);
      await page.mouse.click(point[0], point[1]);
      if (await read(page, () => window.vorxView.focus === 1 && window.vorxView.selected >= 0)) break;
    }
    await page.waitForFunction(() => window.vorxView.focus === 1 && window.vorxView.selected >= 0, null, WAIT);
    assert.equal(await page.textContent('#joint-name'), await read(page, () => window.vorxView.subjects[1].jointNames[window.vorxView.selected]));
    assert.equal(await page.textContent('#joint-subject'), `of ${b}`);

    await page.keyboard.press(' ');
    await page.waitForFunction(() => window.vorxView.paused, null, WAIT);
    // The stream goes on behind the pause: each view says it is paused and
    // how far behind live it is.
    await page.waitForFunction(() => [...document.querySelectorAll('.subject .paused-overlay')].every((o) => !o.hidden &&
      /^❚❚ paused · \d+\.\d s behind live$/.test(o.textContent) && Number(o.textContent.match(/(\d+\.\d) s/)[1]) >= 1), null, WAIT);
    for (const i of [0, 1]) await showing(page, i, 'st-play', /^paused · \d+\.\d s behind live$/);
    await page.mouse.move(1, 1);  // no joint's tooltip in the picture
    await picture(page, 'vorx-view-paused.png');
    await page.keyboard.press('End');
    await page.waitForFunction(() => [...document.querySelectorAll('.subject .paused-overlay')].every((o) => o.hidden), null, WAIT);
    await showing(page, 0, 'st-play', /^$/);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
    await stop(view, 'SIGKILL');
  }
});
