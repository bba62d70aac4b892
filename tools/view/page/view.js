// The vorx-view page: one WebSocket to the tool, and for each subject (one
// server the tool follows) a three.js view of its skeleton at the positions
// the tool computed, its status and its stream's health. The last minute of
// frames each page received is kept, so the view can pause, step and scrub
// while the stream goes on. The state lives in window.vorxView for automation.
import * as THREE from './three.module.min.js';
import { OrbitControls } from './OrbitControls.js';

const FRAME_MESSAGE = 1;
const BUFFER_MS = 60000;
// A minute of frames at display rate is a few MB; the byte bound holds even
// when a page takes far more frames than that (every subject together).
const BUFFER_BYTES = 128 * 1024 * 1024;
const PLOT_MS = 10000;
const PLOT_POINTS = 4000;
const STALLS_KEPT = 1000, STALLS_LISTED = 8;
const MARKS_KEPT = 200;
const PICK_PIXELS = 18;
const INT32_MIN = -2147483648, INT32_MAX = 2147483647;

const $ = (id) => document.getElementById(id);
const subjects = [];

const state = {
  viewerConnected: false, viewerMessage: '', closedReason: null,
  controls: true, takesOffered: false, take: null,
  takeAsk: null,         // {missing, ready}: the hosts a take would leave out, asked about
  paused: false, follow: true, axes: false, names: false, theme: 'dark',
  cursorMs: null,        // the time shown while paused (tool clock, epoch ms)
  focus: 0,              // the subject the joint panel, tree and steps refer to
  selected: -1, events: [], subjects,
};
// Today's single-subject fields read subject 0.
for (const key of ['connected', 'onLine', 'streaming', 'message', 'frame', 'drawnFrame', 'timecode',
  'generation', 'jointNames', 'parents', 'channelNames', 'values', 'positions', 'framesReceived', 'fps',
  'health', 'marks', 'maxIntervalMs', 'stalls', 'bufferedFrames', 'frameTimeMs', 'sentAt']) {
  Object.defineProperty(state, key, { enumerable: true, get: () => (subjects[0] ? subjects[0][key] : undefined) });
}
window.vorxView = state;

let socket = null;
let clockOffset = null;  // tool clock minus this page's clock, ms

// The tool's clock now, as well as the page can tell.
const toolNow = () => Date.now() + (clockOffset === null ? 0 : clockOffset);

// ---- colours ------------------------------------------------------------
const THEMES = {
  dark: { clear: 0x15181c, bone: 0x8fd0ff, joint: 0xf5f7fa, selected: 0xffa040, grid: 0x4a5562, grid2: 0x2b323a,
    label: '#e8ecf0', labelShadow: '#000', plot: '#8fd0ff', axis: '#7d8690', text: '#aab3bc', stall: '#ff4a3d',
    median: '#6fcf7f', p99: '#e0b36b', mark: '#f0c36b', markEnd: '#c59cff', buffered: '#2a3a4c', cursor: '#ffffff', back: '#111417' },
  light: { clear: 0xf4f5f2, bone: 0x1f5f9f, joint: 0x20242a, selected: 0xd2600a, grid: 0x9aa3ad, grid2: 0xd0d5da,
    label: '#15181c', labelShadow: '#fff', plot: '#1f5f9f', axis: '#6a737c', text: '#3a424a', stall: '#d0180c',
    median: '#2f8f3f', p99: '#a0701b', mark: '#b07a00', markEnd: '#7040b0', buffered: '#d6e2ee', cursor: '#000000', back: '#ffffff' },
};
const colors = () => THEMES[state.theme];
const AXIS_COLORS = [0xff3b30, 0x34c759, 0x2f7bff];

// ---- units ----------------------------------------------------------------
// The unit a standing person's height suggests; a stream in none of these
// keeps its own units and says what one would be for a person of 1.7 m.
const UNITS = [
  { name: 'm', min: 1.0, max: 2.5, perMetre: 1 },
  { name: 'cm', min: 100, max: 250, perMetre: 100 },
  { name: 'mm', min: 1000, max: 2500, perMetre: 1000 },
  { name: 'in', min: 39, max: 99, perMetre: 39.37 },
  { name: 'ft', min: 3.3, max: 8.2, perMetre: 3.281 },
];
function unitsFor(height) {
  const unit = UNITS.find((u) => height >= u.min && height <= u.max);
  if (unit) return { name: unit.name, note: '' };
  if (!(height > 0)) return { name: 'units', note: '' };
  const cm = 170 / height;
  return { name: 'units', note: `1 unit ≈ ${cm < 10 ? cm.toFixed(1) : cm.toFixed(0)} cm for a 1.7 m subject` };
}
// 1, 2 or 5 times a power of ten, near v.
function niceStep(v) {
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  const m = v / p;
  return (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * p;
}
const lengthText = (v, unit) => `${Number(v.toPrecision(3))} ${unit}`;

// ---- rotations ----------------------------------------------------------
// Each joint's world rotation as the tool composes it (pose.cpp): with
// rotation order a, b, c the rotation about a acts on a vector first; the
// base rotation before the channel rotation; the parent's on the left.
const AXES = { X: new THREE.Vector3(1, 0, 0), Y: new THREE.Vector3(0, 1, 0), Z: new THREE.Vector3(0, 0, 1) };
function composeOrder(order, angles, out) {
  out.identity();
  const valid = typeof order === 'string' && order.length === 3 && new Set(order).size === 3 && /^[XYZ]+$/.test(order);
  const q = new THREE.Quaternion();
  for (let p = 0; p < 3; ++p) {
    const axis = valid ? order[p] : 'XYZ'[p];
    const a = angles['XYZ'.indexOf(axis)];
    if (a) out.premultiply(q.setFromAxisAngle(AXES[axis], THREE.MathUtils.degToRad(a)));
  }
  return out;
}
// A joint's rotation order as the tool sent it; from a tool that does not
// send it, the order a BVH stream implies: its rotation channels reversed.
function rotationOrder(s, j) {
  const sent = s.rotationOrders ? s.rotationOrders[j] : null;
  const text = Array.isArray(sent) ? sent.join('') : sent;
  if (typeof text === 'string' && /^[XYZ]{3}$/.test(text) && new Set(text).size === 3) return { order: text, guessed: false };
  const axes = (s.jointChannels[j] || []).filter(([label]) => label.endsWith('rotation')).map(([label]) => label[0]);
  const order = axes.reverse().join('');
  return { order: new Set(order).size === 3 && order.length === 3 ? order : 'XYZ', guessed: true };
}
function worldRotations(s, values) {
  const n = s.jointNames.length, out = new Array(n);
  const base = new THREE.Quaternion(), local = new THREE.Quaternion();
  const done = new Uint8Array(n);
  const visit = (j, depth) => {
    if (done[j]) return out[j];
    done[j] = 1;
    const angles = [0, 0, 0];
    for (const [label, channel] of s.jointChannels[j] || []) {
      if (label.endsWith('rotation')) angles['XYZ'.indexOf(label[0])] = values[channel] || 0;
    }
    const order = rotationOrder(s, j).order;
    composeOrder(order, (s.baseRotations && s.baseRotations[j]) || [0, 0, 0], base);
    composeOrder(order, angles, local);
    const r = base.clone().multiply(local);
    const p = s.parents[j];
    const parent = p >= 0 && p < n && depth < n ? visit(p, depth + 1) : null;
    out[j] = parent ? parent.clone().multiply(r) : r;
    return out[j];
  };
  for (let j = 0; j < n; ++j) visit(j, 0);
  return out;
}

// The world rotations of a frame's joints: those the tool sent, or composed
// here; only the frame last asked for is kept, so kept frames stay small.
function rotationsOf(s, rec) {
  if (s.rotationCache && s.rotationCache.rec === rec) return s.rotationCache.q;
  let q;
  if (rec.rotations) {
    const r = rec.rotations;
    q = Array.from({ length: r.length / 4 }, (_, j) => new THREE.Quaternion(r[4 * j], r[4 * j + 1], r[4 * j + 2], r[4 * j + 3]));
  } else q = worldRotations(s, rec.values);
  s.rotationCache = { rec, q };
  return q;
}

// ---- one subject ----------------------------------------------------------
function makeSubject(index, host) {
  const s = {
    index, host, active: false, connected: false, onLine: false, streaming: false, message: '',
    frame: null, drawnFrame: null, timecode: null, sentAt: null, generation: 0,
    jointNames: [], parents: [], channelNames: [], jointChannels: [], rotationOrders: null, baseRotations: null,
    rotationsInFrames: false, values: [], positions: [], framesReceived: 0, fps: 0,
    health: { median: null, p99: null, gaps: 0 }, maxIntervalMs: null, frameTimeMs: null,
    stalls: [], stallCount: 0, bufferedFrames: 0, marks: [], paused: false, follow: true,
    statusKnown: false, meanIntervalMs: null, lastArrivalMs: null,
    gapSince: null,      // tool ms of the last frame before a stall that is going on
    gapMs: null,         // how long that stall has lasted, as last shown
    healthColor: 'grey', healthWord: 'idle', troubleAt: null, latency: null,
    recording: null,     // {frames, elapsedMs, bad, reason} while a take records this subject
    labelsDrawn: [],     // the joint names drawn, [name, left, top, right, bottom] in CSS pixels
  };
  // Not enumerable: what tests read of a subject stays small.
  const hidden = {
    buffer: [],          // {frame, atMs, timecode, values, positions, rotations, bytes}, oldest first
    rotationCache: null, skeletonKey: null, bytes: 0, shown: null, unacknowledged: [], plot: [], plotEnd: null,
    units: { name: 'units', note: '' }, height: 0, radii: null, dirty: true, needsFraming: true,
    view: makeView(s, index),
  };
  for (const [k, v] of Object.entries(hidden)) Object.defineProperty(s, k, { value: v, writable: true, enumerable: false });
  Object.defineProperty(s, 'paused', { enumerable: true, get: () => state.paused });
  Object.defineProperty(s, 'follow', { enumerable: true, get: () => state.follow });
  return s;
}

function legacyIds(root, ids) {
  for (const [cls, id] of ids) { const el = root.querySelector(`.${cls}`); if (el) el.id = id; }
}

function makeView(s, index) {
  const section = $('subject-template').content.firstElementChild.cloneNode(true);
  const health = $('health-template').content.firstElementChild.cloneNode(true);
  if (index === 0) {
    legacyIds(section, [['st-connected', 'st-connected'], ['st-online', 'st-online'], ['st-streaming', 'st-streaming'],
      ['st-frame', 'st-frame'], ['st-timecode', 'st-timecode'], ['st-fps', 'st-fps'], ['st-message', 'st-message'],
      ['scene', 'scene']]);
    legacyIds(health, [['health', 'health'], ['h-median', 'h-median'], ['h-p99', 'h-p99'], ['h-gaps', 'h-gaps'],
      ['h-max', 'h-max'], ['h-stalls', 'h-stalls'], ['stalls', 'stalls']]);
  }
  $('views').appendChild(section);
  $('healths').appendChild(health);
  const container = section.querySelector('.scene');
  const renderer = new THREE.WebGLRenderer({ antialias: false });
  renderer.setPixelRatio(window.devicePixelRatio);
  renderer.setClearColor(colors().clear);
  container.prepend(renderer.domElement);
  const scene = new THREE.Scene();
  const camera = new THREE.PerspectiveCamera(45, 1, 0.01, 100000);
  camera.position.set(0, 100, 300);
  const orbit = new OrbitControls(camera, renderer.domElement);
  orbit.enableDamping = false;
  scene.add(new THREE.HemisphereLight(0xffffff, 0x334455, 2.2));
  const boneGeometry = new THREE.BufferGeometry();
  const bones = new THREE.LineSegments(boneGeometry, new THREE.LineBasicMaterial({ color: colors().bone }));
  bones.frustumCulled = false;
  scene.add(bones);
  const axisGeometry = new THREE.BufferGeometry();
  const axes = new THREE.LineSegments(axisGeometry, new THREE.LineBasicMaterial({ vertexColors: true, depthTest: false }));
  axes.frustumCulled = false;
  axes.renderOrder = 2;
  axes.visible = false;
  scene.add(axes);
  const view = { section, health, container, renderer, scene, camera, orbit, bones, boneGeometry, axes, axisGeometry,
    joints: null, grid: null, gridStep: 0, labels: section.querySelector('.labels'),
    strip: section.querySelector('.strip') };
  section.querySelector('.reconnect').addEventListener('click', (event) => {
    send(`reconnect ${s.index}`);
    event.currentTarget.blur();
  });
  // Only the user's orbiting asks for a drawing; the camera placed while
  // drawing must not ask for another.
  orbit.addEventListener('change', () => { if (!view.placing) s.dirty = true; });
  // Views share the width: another subject's arrival resizes this one.
  new ResizeObserver(() => resizeAll()).observe(container);
  renderer.domElement.addEventListener('pointermove', (event) => hover(s, event));
  renderer.domElement.addEventListener('pointerleave', () => { $('tooltip').hidden = true; });
  renderer.domElement.addEventListener('click', (event) => {
    const j = jointAt(s, event.clientX, event.clientY);
    if (j >= 0) select(s.index, j);
  });
  return view;
}

function dropSubject(s) {
  const v = s.view;
  v.orbit.dispose();
  v.renderer.dispose();
  v.section.remove();
  v.health.remove();
}

// A browser gives a page about 16 WebGL contexts; a view needs one.
const MAX_SUBJECTS = 16;
function ensureSubject(i, host) {
  if (!Number.isInteger(i) || i < 0 || i >= MAX_SUBJECTS) return null;
  const added = subjects.length <= i;
  while (subjects.length <= i) subjects.push(makeSubject(subjects.length, ''));
  const s = subjects[i];
  if (host !== undefined && host !== s.host) s.host = host;
  if (added || host !== undefined) labelSubjects();
  return s;
}
// Health boxes name their server once there are several.
function labelSubjects() {
  for (const s of subjects) {
    s.view.section.querySelector('.host').textContent = s.host;
    s.view.health.querySelector('.health-host').textContent = subjects.length > 1 ? s.host : '';
  }
}

function resizeAll() {
  for (const s of subjects) {
    const { container, renderer, camera } = s.view;
    const w = container.clientWidth, h = container.clientHeight;
    renderer.setSize(w, h, false);
    camera.aspect = w / Math.max(1, h);
    camera.updateProjectionMatrix();
    const dpr = window.devicePixelRatio || 1;
    s.view.labels.width = Math.max(1, Math.round(w * dpr));
    s.view.labels.height = Math.max(1, Math.round(h * dpr));
    s.view.strip.width = Math.max(1, Math.round(s.view.strip.clientWidth * dpr));
    s.view.strip.height = Math.max(1, Math.round(s.view.strip.clientHeight * dpr));
    s.dirty = true;
  }
}
window.addEventListener('resize', resizeAll);

function rebuildSkeleton(s) {
  const v = s.view;
  if (v.joints) { v.scene.remove(v.joints); v.joints.geometry.dispose(); v.joints.material.dispose(); v.joints = null; }
  const n = s.jointNames.length;
  let nBones = 0;
  for (const p of s.parents) if (p >= 0) ++nBones;
  v.boneGeometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array(nBones * 6), 3));
  v.boneGeometry.setDrawRange(0, 0);
  const axisColors = new Float32Array(n * 18), c = new THREE.Color();
  for (let j = 0; j < n; ++j) for (let a = 0; a < 3; ++a) {
    c.setHex(AXIS_COLORS[a]);
    for (let e = 0; e < 2; ++e) c.toArray(axisColors, j * 18 + a * 6 + e * 3);
  }
  v.axisGeometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array(n * 18), 3));
  v.axisGeometry.setAttribute('color', new THREE.BufferAttribute(axisColors, 3));
  v.axisGeometry.setDrawRange(0, 0);
  if (n > 0) {
    v.joints = new THREE.InstancedMesh(new THREE.SphereGeometry(1, 12, 8), new THREE.MeshLambertMaterial({ color: 0xffffff }), n);
    v.joints.count = 0;
    v.joints.frustumCulled = false;
    paintJoints(s);
    v.scene.add(v.joints);
  }
  s.radii = null;
  s.needsFraming = true;
  s.dirty = true;
  if (s.index === state.focus) buildTree();
}

function paintJoints(s) {
  const joints = s.view.joints;
  if (!joints) return;
  const normal = new THREE.Color(colors().joint), picked = new THREE.Color(colors().selected);
  for (let j = 0; j < s.jointNames.length; ++j) joints.setColorAt(j, s.index === state.focus && j === state.selected ? picked : normal);
  if (joints.instanceColor) joints.instanceColor.needsUpdate = true;
  s.dirty = true;
}

// A dot per joint no wider than a third of its shortest bone, so the joints
// of a hand stay apart instead of merging into one blob.
function jointRadii(s, p) {
  const n = s.jointNames.length;
  const box = boxOf(p);
  const size = box.isEmpty() ? 1 : Math.max(box.getSize(new THREE.Vector3()).length(), 1e-3);
  const big = size * 0.006;
  const shortest = new Array(n).fill(Infinity);
  for (let j = 0; j < n; ++j) {
    const q = s.parents[j];
    if (q < 0) continue;
    const d = Math.hypot(p[3 * j] - p[3 * q], p[3 * j + 1] - p[3 * q + 1], p[3 * j + 2] - p[3 * q + 2]);
    if (d > size * 1e-4) { shortest[j] = Math.min(shortest[j], d); shortest[q] = Math.min(shortest[q], d); }
  }
  return shortest.map((d) => Math.max(Math.min(big, d / 3), big * 0.25));
}

function boxOf(p) {
  const box = new THREE.Box3(), v = new THREE.Vector3();
  for (let i = 0; i + 2 < p.length; i += 3) box.expandByPoint(v.set(p[i], p[i + 1], p[i + 2]));
  return box;
}

function updatePose(s, rec) {
  const v = s.view, p = rec.positions, n = s.jointNames.length;
  if (!v.joints || p.length !== 3 * n) return;
  if (!s.radii) {
    s.radii = jointRadii(s, p);
    const box = boxOf(p);
    // The subject's own size (its height standing, its span in a T pose),
    // wherever it stands.
    const size = box.isEmpty() ? new THREE.Vector3() : box.getSize(new THREE.Vector3());
    s.height = Math.max(size.x, size.y, size.z);
    s.units = unitsFor(s.height);
  }
  const line = v.boneGeometry.getAttribute('position');
  let k = 0;
  for (let j = 0; j < n; ++j) {
    const q = s.parents[j];
    if (q < 0) continue;
    line.setXYZ(k++, p[3 * q], p[3 * q + 1], p[3 * q + 2]);
    line.setXYZ(k++, p[3 * j], p[3 * j + 1], p[3 * j + 2]);
  }
  line.needsUpdate = true;
  v.boneGeometry.setDrawRange(0, k);
  const m = new THREE.Matrix4();
  for (let j = 0; j < n; ++j) {
    const r = s.radii[j];
    m.makeScale(r, r, r).setPosition(p[3 * j], p[3 * j + 1], p[3 * j + 2]);
    v.joints.setMatrixAt(j, m);
  }
  v.joints.count = n;
  v.joints.instanceMatrix.needsUpdate = true;
  v.axes.visible = state.axes;
  if (state.axes) drawAxes(s, rec);
}

// Each joint's own frame after its rotation: x red, y green, z blue.
function drawAxes(s, rec) {
  const v = s.view, p = rec.positions, n = s.jointNames.length;
  const rotations = rotationsOf(s, rec);
  const attr = v.axisGeometry.getAttribute('position');
  const length = Math.max(s.height, 1e-3) * 0.05, e = new THREE.Vector3();
  for (let j = 0; j < n; ++j) {
    const q = rotations[j];
    for (let a = 0; a < 3; ++a) {
      e.set(a === 0 ? 1 : 0, a === 1 ? 1 : 0, a === 2 ? 1 : 0).applyQuaternion(q);
      const shortened = Math.min(length, s.radii ? s.radii[j] * 8 : length);
      attr.setXYZ(j * 6 + a * 2, p[3 * j], p[3 * j + 1], p[3 * j + 2]);
      attr.setXYZ(j * 6 + a * 2 + 1, p[3 * j] + e.x * shortened, p[3 * j + 1] + e.y * shortened, p[3 * j + 2] + e.z * shortened);
    }
  }
  attr.needsUpdate = true;
  v.axisGeometry.setDrawRange(0, n * 6);
}

// The floor is the stream's own y = 0, under the subject, in steps of its
// units; it moves by whole steps so its lines stay put in the world.
function placeFloor(s, center) {
  const v = s.view;
  const step = niceStep(Math.max(s.height, 1e-3) / 6);
  if (!v.grid || v.gridStep !== step) {
    if (v.grid) { v.scene.remove(v.grid); v.grid.geometry.dispose(); v.grid.material.dispose(); }
    v.grid = new THREE.GridHelper(step * 24, 24, colors().grid, colors().grid2);
    v.gridStep = step;
    v.scene.add(v.grid);
  }
  v.grid.position.set(Math.round(center.x / step) * step, 0, Math.round(center.z / step) * step);
}

// How far the camera must be for a sphere of this radius to fit the view.
function fitDistance(camera, radius) {
  const vertical = THREE.MathUtils.degToRad(camera.fov / 2);
  const horizontal = Math.atan(Math.tan(vertical) * camera.aspect);
  return radius / Math.sin(Math.min(vertical, horizontal)) * 1.15;
}

function placeCamera(s, rec, reframe) {
  const v = s.view, box = boxOf(rec.positions);
  if (box.isEmpty()) return;
  const center = box.getCenter(new THREE.Vector3());
  const radius = Math.max(box.getSize(new THREE.Vector3()).length() / 2, 1e-3);
  const need = fitDistance(v.camera, radius);
  if (reframe) {
    v.orbit.target.copy(center);
    v.camera.position.copy(center).add(new THREE.Vector3(0.45, 0.3, 1).normalize().multiplyScalar(need));
  } else {
    // Following: the camera keeps its direction and distance from the
    // subject, backing off only as far as the whole skeleton needs.
    const offset = v.camera.position.clone().sub(v.orbit.target);
    if (offset.length() < need) offset.setLength(need);
    v.orbit.target.copy(center);
    v.camera.position.copy(center).add(offset);
  }
  const distance = v.camera.position.distanceTo(center);
  v.camera.near = Math.max(distance / 1000, 1e-4);
  v.camera.far = distance * 100 + radius * 100;
  v.camera.updateProjectionMatrix();
  v.placing = true;
  v.orbit.update();
  v.placing = false;
  placeFloor(s, center);
}

function showScaleBar(s) {
  const v = s.view, bar = v.section.querySelector('.scalebar');
  if (!v.grid || !s.height) { bar.hidden = true; v.barText = null; return; }
  const h = v.container.clientHeight;
  const distance = v.camera.position.distanceTo(v.orbit.target);
  const perPixel = 2 * distance * Math.tan(THREE.MathUtils.degToRad(v.camera.fov / 2)) / Math.max(h, 1);
  const length = niceStep(perPixel * 90);
  const width = `${Math.round(length / perPixel)}px`;
  const text = `${lengthText(length, s.units.name)} · grid ${lengthText(v.gridStep, s.units.name)}` +
    (s.units.note ? ` · ${s.units.note}` : '');
  // Written only when it changes: the view is drawn at the display rate.
  if (v.barText !== text || v.barWidth !== width) {
    bar.hidden = false;
    bar.querySelector('.bar').style.width = width;
    bar.querySelector('.bar-label').textContent = text;
    v.barText = text; v.barWidth = width;
  }
}

function drawLabels(s, rec) {
  const canvas = s.view.labels, g = canvas.getContext('2d');
  if (s.view.labelled) g.clearRect(0, 0, canvas.width, canvas.height);
  s.view.labelled = state.names && !!rec;
  s.labelsDrawn = [];
  // Hidden, it costs the compositor nothing.
  canvas.hidden = !s.view.labelled;
  if (!s.view.labelled) return;
  const dpr = window.devicePixelRatio || 1, w = canvas.width, h = canvas.height, v = new THREE.Vector3();
  const p = rec.positions;
  g.font = `${11 * dpr}px system-ui, sans-serif`;
  g.textBaseline = 'middle';
  g.lineWidth = 3 * dpr;
  g.strokeStyle = colors().labelShadow;
  g.fillStyle = colors().label;
  // A label that would cover one already drawn is left out: the joint
  // picked first, then the joints nearest the root, whose names a crowded
  // hand or foot would otherwise bury.
  const depth = s.parents.map((_, j) => { let d = 0; for (let q = s.parents[j]; q >= 0 && d < s.parents.length; q = s.parents[q]) ++d; return d; });
  const order = s.jointNames.map((_, j) => j).sort((a, b) => (b === pickedJoint(s)) - (a === pickedJoint(s)) || depth[a] - depth[b] || a - b);
  const placed = [], pad = 2 * dpr, half = 7 * dpr;
  for (const j of order) {
    v.set(p[3 * j], p[3 * j + 1], p[3 * j + 2]).project(s.view.camera);
    if (v.z > 1) continue;
    const x = (v.x + 1) / 2 * w + 6 * dpr, y = (1 - v.y) / 2 * h;
    const box = [x - pad, y - half, x + g.measureText(s.jointNames[j]).width + pad, y + half];
    if (placed.some((b) => box[0] < b[2] && b[0] < box[2] && box[1] < b[3] && b[1] < box[3])) continue;
    placed.push(box);
    g.strokeText(s.jointNames[j], x, y);
    g.fillText(s.jointNames[j], x, y);
    s.labelsDrawn.push([s.jointNames[j], ...box.map((c) => c / dpr)]);
  }
}
const pickedJoint = (s) => (s.index === state.focus ? state.selected : -1);

// ---- the frame buffer and what is shown ------------------------------------
function bufferFrame(s, rec) {
  const b = s.buffer;
  b.push(rec);
  s.bytes += rec.bytes;
  let total = subjects.reduce((n, x) => n + x.bytes, 0);
  while (b.length > 1 && (b[0].atMs < rec.atMs - BUFFER_MS || total > BUFFER_BYTES)) {
    total -= b[0].bytes;
    s.bytes -= b.shift().bytes;
  }
  s.bufferedFrames = b.length;
}

// The newest buffered frame at or before ms (the oldest when none is).
function frameAt(s, ms) {
  const b = s.buffer;
  if (!b.length) return null;
  let lo = 0, hi = b.length - 1;
  if (b[0].atMs > ms) return b[0];
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (b[mid].atMs <= ms) lo = mid; else hi = mid - 1;
  }
  return b[lo];
}

let stepped = null;  // {index, rec}: the frame a step chose, even beside another of its time
function wanted(s) {
  if (!state.paused) return s.buffer.length ? s.buffer[s.buffer.length - 1] : null;
  if (stepped && stepped.index === s.index && stepped.rec.atMs === state.cursorMs && s.buffer.length &&
    s.buffer[0].atMs <= stepped.rec.atMs) return stepped.rec;
  return state.cursorMs === null ? s.shown : frameAt(s, state.cursorMs);
}

function show(s, rec) {
  s.shown = rec;
  if (!rec) return;
  s.frame = rec.frame;
  s.timecode = rec.timecode;
  s.sentAt = rec.atMs;
  s.values = Array.from(rec.values);
  s.positions = Array.from(rec.positions);
  s.dirty = true;
}

function pause() {
  if (state.paused) return;
  const s = subjects[state.focus];
  state.cursorMs = s && s.shown ? s.shown.atMs : toolNow();
  state.paused = true;
  showPlayback();
}
function goLive() {
  state.paused = false;
  state.cursorMs = null;
  stepped = null;
  showPlayback();
}
function step(direction) {
  pause();
  const s = subjects[state.focus];
  if (!s || !s.buffer.length) return;
  const b = s.buffer, current = s.shown ? b.indexOf(s.shown) : b.length - 1;
  const at = current < 0 ? (direction > 0 ? 0 : b.length - 1) : Math.max(0, Math.min(b.length - 1, current + direction));
  state.cursorMs = b[at].atMs;
  stepped = { index: s.index, rec: b[at] };
  showPlayback();
}
function scrubTo(ms) {
  pause();
  state.cursorMs = ms;
  stepped = null;
  showPlayback();
}

function render() {
  requestAnimationFrame(render);
  for (const s of subjects) {
    const rec = wanted(s);
    if (rec !== s.shown) show(s, rec);
    if (s.dirty && s.shown) {
      s.dirty = false;
      const v = s.view;
      updatePose(s, s.shown);
      if (s.needsFraming) { placeCamera(s, s.shown, true); s.needsFraming = false; } else if (state.follow) placeCamera(s, s.shown, false);
      v.renderer.render(v.scene, v.camera);
      drawLabels(s, s.shown);
      showScaleBar(s);
      s.drawnFrame = s.frame;
      if (s.index === state.focus) showJoint();
    } else if (s.dirty) {
      s.dirty = false;
      s.view.renderer.render(s.view.scene, s.view.camera);
    }
    acknowledge(s);
  }
  if (state.paused) showPlayback();
}

// Every frame received is acknowledged once: after the drawing that showed
// it or a later one, or at once when the view will not draw it.
function acknowledge(s) {
  if (!s.unacknowledged.length) return;
  if (socket && socket.readyState === WebSocket.OPEN) {
    for (const f of s.unacknowledged) socket.send(s.index === 0 ? `ack ${f}` : `ack ${f} ${s.index}`);
  }
  s.unacknowledged = [];
}

// Where the joints are on the screen (CSS pixels), as drawn, for tests.
function projected(s) {
  const rect = s.view.renderer.domElement.getBoundingClientRect();
  const p = s.shown ? s.shown.positions : [], v = new THREE.Vector3();
  const points = [];
  for (let i = 0; i + 2 < p.length; i += 3) {
    v.set(p[i], p[i + 1], p[i + 2]).project(s.view.camera);
    points.push([rect.left + (v.x + 1) / 2 * rect.width, rect.top + (1 - v.y) / 2 * rect.height, v.z]);
  }
  return { rect, points };
}
state.screenBox = (index = 0) => {
  const s = subjects[index];
  if (!s) return null;
  const { rect, points } = projected(s);
  let left = Infinity, top = Infinity, right = -Infinity, bottom = -Infinity;
  for (const [x, y] of points) {
    left = Math.min(left, x); right = Math.max(right, x); top = Math.min(top, y); bottom = Math.max(bottom, y);
  }
  return { left, top, right, bottom, points: points.map(([x, y]) => [x, y]),
    canvas: { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom } };
};
// The client x of a time on the timeline, for tests and for drawing.
state.timelineX = (ms) => {
  const rect = $('timeline').getBoundingClientRect();
  return rect.left + timelineFraction(ms) * rect.width;
};
// The floor and the camera of a subject's view, for tests.
state.view = (index = 0) => {
  const s = subjects[index];
  if (!s) return null;
  const v = s.view;
  return { floorY: v.grid ? v.grid.position.y : null, gridStep: v.gridStep, unit: s.units.name,
    target: v.orbit.target.toArray(), camera: v.camera.position.toArray(),
    axesDrawn: v.axes.visible ? v.axisGeometry.drawRange.count : 0, radii: s.radii };
};
// Each joint's axes in the world, unit x, y and z, of the frame shown.
state.axesOf = (index = 0) => {
  const s = subjects[index];
  if (!s || !s.shown) return null;
  return rotationsOf(s, s.shown).map((q) => [[1, 0, 0], [0, 1, 0], [0, 0, 1]].map((e) => new THREE.Vector3(...e).applyQuaternion(q).toArray()));
};
state.bufferedList = (index = 0) => (subjects[index] ? subjects[index].buffer.map((r) => [r.frame, r.atMs]) : []);

// ---- hover and selection -----------------------------------------------
// The nearest joint of the pose as drawn within a generous radius, so a
// joint in motion is as easy to hit as one at rest.
function jointAt(s, clientX, clientY) {
  const { points } = projected(s);
  let best = -1, bestD = PICK_PIXELS;
  points.forEach(([x, y, z], j) => {
    const d = Math.hypot(x - clientX, y - clientY);
    if (z <= 1 && d <= bestD) { best = j; bestD = d; }
  });
  return best;
}
function hover(s, event) {
  const j = jointAt(s, event.clientX, event.clientY), tip = $('tooltip');
  if (j < 0) { tip.hidden = true; return; }
  tip.textContent = s.jointNames[j];
  tip.style.left = `${event.clientX + 12}px`;
  tip.style.top = `${event.clientY + 12}px`;
  tip.hidden = false;
}
function select(index, j) {
  const before = subjects[state.focus];
  state.focus = index;
  state.selected = j;
  if (before && before !== subjects[index]) paintJoints(before);
  if (before !== subjects[index]) buildTree();
  paintJoints(subjects[index]);
  for (const li of $('joint-tree').querySelectorAll('button')) li.classList.toggle('selected', Number(li.dataset.joint) === j);
  showJoint();
}

function buildTree() {
  const s = subjects[state.focus], root = $('joint-tree');
  root.replaceChildren();
  if (!s) return;
  const items = s.jointNames.map((name, j) => {
    const li = document.createElement('li');
    const b = document.createElement('button');
    b.textContent = name;
    b.dataset.joint = String(j);
    b.className = j === state.selected ? 'selected' : '';
    b.addEventListener('click', () => { select(s.index, j); b.blur(); });
    li.appendChild(b);
    return li;
  });
  items.forEach((li, j) => {
    const p = s.parents[j];
    if (p >= 0 && p < items.length) {
      let ul = items[p].querySelector(':scope > ul');
      if (!ul) { ul = document.createElement('ul'); items[p].appendChild(ul); }
      ul.appendChild(li);
    } else root.appendChild(li);
  });
}

let jointShown = null, jointShownAt = 0, jointTimer = 0;
function showJoint() {
  const s = subjects[state.focus], j = state.selected, table = $('joint-values');
  // The panel is rebuilt when what it shows changed, not at every drawing.
  // Live values change at every frame: ten times a second is enough to read.
  const what = s ? `${s.index} ${j} ${s.generation} ${s.units.name}` : '';
  const key = `${what} ${s && s.shown && j >= 0 ? s.shown.atMs : ''}`;
  if (key === jointShown) return;
  if (jointShown && jointShown.startsWith(`${what} `) && !state.paused && performance.now() - jointShownAt < 100) {
    // The last frame's values still get shown when the stream stops.
    if (!jointTimer) jointTimer = setTimeout(() => { jointTimer = 0; showJoint(); }, 110);
    return;
  }
  jointShown = key;
  jointShownAt = performance.now();
  if (!s || j < 0 || j >= s.jointNames.length) {
    $('joint-name').textContent = '(none selected)';
    $('joint-subject').textContent = '';
    table.replaceChildren();
    $('joint-info').replaceChildren();
    return;
  }
  $('joint-name').textContent = s.jointNames[j];
  // Two subjects may both have a LeftKnee.
  $('joint-subject').textContent = `of ${s.host || `subject ${s.index}`}`;
  const unit = s.units.name;
  const row = (cells) => {
    const tr = document.createElement('tr');
    for (const text of cells) { const td = document.createElement('td'); td.textContent = text; tr.appendChild(td); }
    return tr;
  };
  // The channels first, label then value, as they always were.
  const rows = (s.jointChannels[j] || []).map(([label, channel]) => {
    const v = s.values[channel];
    const tr = row([label, v === undefined ? '–' : v.toFixed(3)]);
    // The unit is drawn by the style sheet: a row's text stays label and value.
    tr.lastChild.dataset.unit = label.endsWith('rotation') ? '°' : ` ${unit}`;
    return tr;
  });
  if (!rows.length) rows.push(row(['no channels']));
  table.replaceChildren(...rows);
  const { order, guessed } = rotationOrder(s, j);
  const info = [row(['rotation order', `${order.split('').join(', ')} (${order[0]} acts first${guessed ? '; from the channel order' : ''})`])];
  const p = s.positions;
  if (p.length >= 3 * j + 3) info.push(row(['world position', `${[0, 1, 2].map((k) => p[3 * j + k].toFixed(3)).join(', ')} ${unit}`]));
  $('joint-info').replaceChildren(...info);
}

// ---- panels ------------------------------------------------------------
function flag(el, on) {
  el.className = `${el.className.replace(/ ?\b(on|off)\b/g, '')} ${on ? 'on' : 'off'}`.trim();
  el.querySelector('b').textContent = on ? 'yes' : 'no';
}

function showStatus() {
  flag($('st-viewer'), state.viewerConnected);
  $('st-viewer-message').textContent = state.viewerMessage;
  for (const s of subjects) {
    const q = (c) => s.view.section.querySelector(`.${c}`);
    flag(q('st-connected'), s.connected);
    flag(q('st-online'), s.onLine);
    flag(q('st-streaming'), s.streaming);
    q('st-message').textContent = s.message;
    // Without --reconnect a closed connection stays closed until asked.
    q('reconnect').hidden = !(state.controls && state.viewerConnected && s.statusKnown && !s.connected && !s.active);
  }
  const any = subjects.some((s) => s.connected && s.onLine);
  const canDrive = state.controls && state.viewerConnected && any;
  $('begin').disabled = $('end').disabled = !canDrive;
  $('start-mark').disabled = $('end-mark').disabled = !canDrive;
  $('take').hidden = !(state.controls && state.takesOffered);
  const recording = !!(state.take && state.take.recording);
  $('take-start').disabled = !canDrive || recording;
  $('take-stop').disabled = !state.viewerConnected || !recording;
}

// What each view says of its stream now: figures, health, a stall going on,
// the take's badge, pause. A subject that is not connected knows no rate,
// latency or gap: those read "–".
const RECENT_TROUBLE_MS = 10000;
function showLive() {
  const now = toolNow();
  for (const s of subjects) {
    const q = (c) => s.view.section.querySelector(`.${c}`);
    const live = state.viewerConnected && s.connected;
    q('st-frame').textContent = s.frame === null ? '–' : String(s.frame);
    q('st-timecode').textContent = s.timecode || '--:--:--:--';
    q('st-fps').textContent = live ? s.fps.toFixed(1) : '–';
    // Paused, the page draws none of the frames it takes (and acknowledges
    // them at once): no latency to show.
    q('st-latency').textContent = live && s.streaming && s.latency && !state.paused ? s.latency.median.toFixed(0) : '–';
    s.gapMs = live && s.gapSince !== null ? Math.max(0, now - s.gapSince) : null;
    q('st-gap').textContent = s.gapMs === null ? '' : `no frames for ${Math.round(s.gapMs)} ms`;
    let color = 'grey', word = 'idle';
    if (!live) { color = 'red'; word = state.viewerConnected ? 'closed' : 'no viewer'; }
    else if (s.gapMs !== null) { color = 'red'; word = 'stall'; }
    else if (s.streaming && s.troubleAt !== null && now - s.troubleAt < RECENT_TROUBLE_MS) { color = 'amber'; word = 'gaps'; }
    else if (s.streaming) { color = 'green'; word = 'ok'; }
    s.healthColor = color; s.healthWord = word;
    const pill = q('health-pill');
    pill.className = `item health-pill ${color}`;
    pill.title = { idle: 'not streaming', closed: 'the connection is closed', 'no viewer': 'vorx-view is not reachable',
      stall: 'no frames for more than twice the frame time', gaps: 'frames were skipped or stalled in the last 10 s',
      ok: 'frames arrive as the frame time has them' }[word];
    q('health-word').textContent = word;
    showBadge(s, now);
    const play = q('st-play'), overlay = q('paused-overlay');
    if (state.paused) {
      const behind = s.shown && s.buffer.length ? (s.buffer[s.buffer.length - 1].atMs - s.shown.atMs) / 1000 : null;
      const text = `paused${behind === null ? '' : ` · ${behind.toFixed(1)} s behind live`}`;
      play.textContent = text; overlay.textContent = `❚❚ ${text}`;
    } else play.textContent = '';
    play.className = `item st-play ${state.paused ? 'paused' : ''}`;
    overlay.hidden = !state.paused;
    const note = q('empty-note');
    note.hidden = s.jointNames.length > 0;
    if (!note.hidden) note.textContent = !s.statusKnown ? 'connecting…' : s.connected ? 'no skeleton yet' : 'not connected: no skeleton yet';
    if (s.gapMs !== null) drawHealth(s);
  }
}
setInterval(showLive, 100);

// A take's badge on each view: elapsed time and frames written for this
// subject, red as soon as the subject stops delivering.
function showBadge(s, now) {
  const badge = s.view.section.querySelector('.badge'), t = state.take;
  if (!t || !t.recording) { badge.hidden = true; s.recording = null; return; }
  const file = t.files.find((f) => f.subject === s.index);
  const elapsed = typeof t.startedAt === 'number' ? Math.max(0, now - t.startedAt) : 0;
  const clock = `${Math.floor(elapsed / 60000)}:${((elapsed % 60000) / 1000).toFixed(1).padStart(4, '0')}`;
  if (!file) {
    s.recording = { frames: 0, elapsedMs: elapsed, bad: true, reason: 'not recorded' };
    badge.textContent = `● take ${t.number} · ${clock} · not recorded: no skeleton`;
    badge.className = 'badge bad';
  } else {
    const reason = file.error || file.note || (!s.connected ? 'the connection closed'
      : s.gapMs !== null ? `no frames for ${(s.gapMs / 1000).toFixed(1)} s` : '');
    s.recording = { frames: file.frames, elapsedMs: elapsed, bad: !!reason, reason };
    badge.textContent = `● REC take ${t.number} · ${clock} · ${file.frames} frames${reason ? ` · ${reason}` : ''}`;
    badge.className = `badge ${reason ? 'bad' : ''}`;
  }
  badge.hidden = false;
}

const clockText = (ms) => {
  const d = new Date(ms);
  return `${d.toTimeString().slice(0, 8)}.${String(d.getMilliseconds()).padStart(3, '0')}`;
};
const msText = (ms) => (ms === null || ms === undefined ? '–' : ms.toFixed(ms < 10 ? 2 : 1));

// The arrival gaps of the last PLOT_MS against time, in milliseconds; every
// gap longer than twice the frame time in red.
// Longer than twice the frame time (the median until the tool knows it).
const stallLimit = (s) => (s.frameTimeMs || s.health.median ? 2 * (s.frameTimeMs || s.health.median) : null);
function drawHealth(s) {
  const box = s.view.health, canvas = box.querySelector('.health'), g = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height, c = colors();
  const left = 30, bottom = h - 14, top = 4, right = w - 4;
  g.clearRect(0, 0, w, h);
  g.fillStyle = c.back; g.fillRect(0, 0, w, h);
  const q = (k) => box.querySelector(`.${k}`);
  const { median, p99, gaps } = s.health;
  q('h-median').textContent = msText(median);
  q('h-mean').textContent = msText(s.meanIntervalMs);
  q('h-p99').textContent = msText(p99);
  q('h-max').textContent = msText(s.maxIntervalMs);
  q('h-gaps').textContent = String(gaps);
  q('h-stalls').textContent = String(s.stallCount);
  q('h-frametime').textContent = s.frameTimeMs && s.connected
    ? `· frame time ${msText(s.frameTimeMs)} ms (${(1000 / s.frameTimeMs).toFixed(1)} fps)` : '· frame time –';
  // A stall going on: the plot runs to now, its gap drawn as it grows.
  const running = s.gapSince !== null && s.gapMs !== null ? s.gapMs : null;
  const end = running !== null ? toolNow() : s.plotEnd, points = s.plot;
  const limit = stallLimit(s);
  let topMs = Math.max(median ? median * 3 : 1, p99 ? p99 * 1.3 : 1, limit ? limit * 1.5 : 1);
  for (const [, ms] of points) topMs = Math.max(topMs, ms * 1.05);
  if (running !== null) topMs = Math.max(topMs, running * 1.05);
  topMs = niceStep(topMs) >= topMs ? niceStep(topMs) : niceStep(topMs) * 2;
  const y = (ms) => bottom - Math.min(ms / topMs, 1) * (bottom - top);
  const x = (t) => right - (end - t) / PLOT_MS * (right - left);
  g.font = '9px system-ui, sans-serif';
  g.fillStyle = c.text; g.strokeStyle = c.axis; g.lineWidth = 1;
  g.beginPath(); g.moveTo(left, top); g.lineTo(left, bottom); g.lineTo(right, bottom); g.stroke();
  g.textAlign = 'right'; g.textBaseline = 'middle';
  for (const ms of [0, topMs / 2, topMs]) g.fillText(String(Number(ms.toPrecision(3))), left - 3, y(ms));
  g.save(); g.translate(8, (top + bottom) / 2); g.rotate(-Math.PI / 2); g.textAlign = 'center'; g.fillText('ms', 0, 0); g.restore();
  g.textAlign = 'center'; g.textBaseline = 'top';
  for (let sec = 0; sec <= PLOT_MS / 1000; sec += 2) {
    const px = right - sec * 1000 / PLOT_MS * (right - left);
    g.fillRect(px, bottom, 1, 3);
    g.fillText(sec === 0 ? 'now' : `-${sec} s`, Math.min(px, right - 8), bottom + 3);
  }
  for (const [ms, color] of [[median, c.median], [limit, c.stall]]) {
    if (!ms) continue;
    g.strokeStyle = color; g.setLineDash([3, 3]); g.beginPath(); g.moveTo(left, y(ms)); g.lineTo(right, y(ms)); g.stroke();
  }
  g.setLineDash([]);
  g.textAlign = 'right'; g.textBaseline = 'top';
  if (limit) { g.fillStyle = c.stall; g.fillText('stall: > 2 × frame time', right - 2, top + 1); }
  if (median) { g.fillStyle = c.median; g.fillText('median', right - 2, top + 11); }
  if (running !== null && limit) {
    const x0 = Math.max(left, x(s.gapSince)), x1 = right;
    g.fillStyle = c.stall;
    g.globalAlpha = 0.25; g.fillRect(x0, top, Math.max(1, x1 - x0), bottom - top);
    g.globalAlpha = 1; g.fillRect(x1 - 2.5, y(running), 2.5, bottom - y(running));
    g.textAlign = 'right'; g.textBaseline = 'top';
    g.fillText(`no frames for ${Math.round(running)} ms`, right - 4, top + 22);
  }
  if (end === null || !points.length) return;
  g.strokeStyle = c.plot; g.beginPath();
  let started = false;
  for (const [t, ms] of points) {
    if (end - t > PLOT_MS) continue;
    if (!started) { g.moveTo(x(t), y(ms)); started = true; } else g.lineTo(x(t), y(ms));
  }
  g.stroke();
  // Stalls as red bars spanning the time they lasted, so a long one shows
  // as long, not as one clipped spike.
  if (limit) {
    g.fillStyle = c.stall;
    for (const [t, ms] of points) {
      if (ms <= limit || end - t > PLOT_MS) continue;
      const x0 = Math.max(left, x(t - ms)), x1 = x(t);
      g.globalAlpha = 0.25; g.fillRect(x0, top, Math.max(1, x1 - x0), bottom - top);
      g.globalAlpha = 1; g.fillRect(x1 - 1, y(ms), 2.5, bottom - y(ms));
    }
  }
}

function listStalls(s) {
  const list = s.view.health.querySelector('.stalls');
  list.replaceChildren(...s.stalls.slice(-STALLS_LISTED).reverse().map((st) => {
    const li = document.createElement('li');
    li.textContent = `${clockText(st.atMs - st.durationMs)}: ${Math.round(st.durationMs)} ms` +
      (st.frame === null ? '' : `, until frame ${st.frame}`);
    // A click shows the pose the stall ended on, while it is kept.
    li.title = 'show this moment';
    li.addEventListener('click', () => { scrubTo(st.atMs); drawTimeline(); });
    return li;
  }));
}

// The timeline: the last minute, with what is buffered, the marks, the
// stalls and (paused) the time shown; a click or drag scrubs.
function timelineFraction(ms) {
  return Math.max(0, Math.min(1, 1 - (toolNow() - ms) / BUFFER_MS));
}
function drawTimeline() {
  const canvas = $('timeline'), g = canvas.getContext('2d'), c = colors();
  const w = canvas.width, h = canvas.height;
  g.clearRect(0, 0, w, h);
  g.fillStyle = c.back; g.fillRect(0, 0, w, h);
  const x = (ms) => timelineFraction(ms) * w;
  const rowHeight = (h - 12) / Math.max(1, subjects.length);
  subjects.forEach((s, i) => {
    if (!s.buffer.length) return;
    g.fillStyle = c.buffered;
    const x0 = x(s.buffer[0].atMs), x1 = x(s.buffer[s.buffer.length - 1].atMs);
    g.fillRect(x0, i * rowHeight, Math.max(1, x1 - x0), rowHeight);
    g.fillStyle = c.stall;
    for (const st of s.stalls) {
      if (toolNow() - st.atMs > BUFFER_MS) continue;
      const a = x(st.atMs - st.durationMs), b = x(st.atMs);
      g.fillRect(a, i * rowHeight, Math.max(2, b - a), rowHeight);
    }
  });
  g.font = '9px system-ui, sans-serif';
  g.textBaseline = 'top';
  state.timelineMarks = placeMarks(g, x, w, h - 12, c);
  g.fillStyle = c.text; g.textAlign = 'center';
  for (let sec = 0; sec <= BUFFER_MS / 1000; sec += 10) {
    const px = w - sec * 1000 / BUFFER_MS * w;
    g.fillRect(px - 0.5, h - 12, 1, 3);
    g.fillText(sec === 0 ? 'now' : `-${sec}s`, Math.max(10, Math.min(px, w - 10)), h - 9);
  }
  g.textAlign = 'left';
  if (state.paused && state.cursorMs !== null) {
    g.fillStyle = c.cursor; g.fillRect(x(state.cursorMs) - 1, 0, 2, h - 12);
  }
}
setInterval(drawTimeline, 250);

// A start mark flies its flag to the right, an end mark to the left. Each
// number sits in the first of three rows where it covers no other; the same
// mark passed back by several servers is labelled once; a number that finds
// no room is left out, its tick stays. Returns what was drawn, for tests.
function placeMarks(g, x, w, height, c) {
  const all = [];
  for (const s of subjects) for (const mark of s.marks) if (toolNow() - mark.time <= BUFFER_MS) all.push(mark);
  all.sort((a, b) => a.time - b.time);
  const rows = [[], [], []], drawn = [], rowHeight = 10;
  for (const mark of all) {
    const mx = x(mark.time), color = mark.kind === 'end' ? c.markEnd : c.mark;
    g.fillStyle = color;
    g.fillRect(mx, 0, 1.5, height);
    g.beginPath();
    const dir = mark.kind === 'end' ? -1 : 1;
    if (mark.kind) { g.moveTo(mx + 0.75, height - 9); g.lineTo(mx + 0.75 + dir * 6, height - 6); g.lineTo(mx + 0.75, height - 3); g.fill(); }
    const label = String(mark.number), width = g.measureText(label).width;
    let left = dir > 0 ? mx + 3 : mx - 3 - width;
    if (left + width > w) left = mx - 3 - width;
    if (left < 0) left = mx + 3;
    const same = drawn.find((d) => d.label && d.number === mark.number && d.kind === mark.kind && Math.abs(d.x - mx) < 4);
    let row = -1;
    if (!same) row = rows.findIndex((r) => r.every(([a, b]) => left + width + 2 <= a || b + 2 <= left));
    if (row >= 0) {
      rows[row].push([left, left + width]);
      g.fillText(label, left, 1 + row * rowHeight);
    }
    drawn.push({ number: mark.number, kind: mark.kind, x: mx, label: row >= 0, box: row >= 0 ? [left, 1 + row * rowHeight, left + width, 1 + row * rowHeight + 9] : null });
  }
  return drawn;
}

// Each view's own strip of the last minute: what is kept, its stalls (the
// one going on included), its marks, and the moment shown when paused.
function drawStrip(s) {
  const canvas = s.view.strip, g = canvas.getContext('2d'), c = colors();
  const w = canvas.width, h = canvas.height, x = (ms) => timelineFraction(ms) * w;
  g.fillStyle = c.back; g.fillRect(0, 0, w, h);
  if (s.buffer.length) {
    g.fillStyle = c.buffered;
    const x0 = x(s.buffer[0].atMs), x1 = x(s.buffer[s.buffer.length - 1].atMs);
    g.fillRect(x0, 0, Math.max(1, x1 - x0), h);
  }
  g.fillStyle = c.stall;
  for (const st of s.stalls) {
    if (toolNow() - st.atMs > BUFFER_MS) continue;
    const a = x(st.atMs - st.durationMs), b = x(st.atMs);
    g.fillRect(a, 0, Math.max(2, b - a), h);
  }
  if (s.gapMs !== null && s.gapSince !== null) g.fillRect(x(s.gapSince), 0, Math.max(2, w - x(s.gapSince)), h);
  for (const mark of s.marks) {
    if (toolNow() - mark.time > BUFFER_MS) continue;
    g.fillStyle = mark.kind === 'end' ? c.markEnd : c.mark;
    g.fillRect(x(mark.time), 0, 2, h);
  }
  if (state.paused && state.cursorMs !== null) { g.fillStyle = c.cursor; g.fillRect(x(state.cursorMs) - 1, 0, 2, h); }
}
setInterval(() => { for (const s of subjects) drawStrip(s); }, 250);

function showPlayback() {
  $('play-state').textContent = state.paused ? 'paused' : 'live';
  $('play-state').className = state.paused ? 'paused' : 'live';
  $('pause').textContent = state.paused ? 'Resume' : 'Pause';
  const s = subjects[state.focus];
  const buffered = s ? s.buffer.length : 0;
  let text = `${buffered} frames kept`;
  if (s && s.buffer.length) text += ` (${((s.buffer[s.buffer.length - 1].atMs - s.buffer[0].atMs) / 1000).toFixed(1)} s)`;
  if (state.paused && s && s.shown) text += ` · showing frame ${s.shown.frame}, ${((toolNow() - s.shown.atMs) / 1000).toFixed(1)} s ago`;
  $('play-figures').textContent = text;
}
setInterval(() => { if (!state.paused) showPlayback(); }, 500);

function scrubFromPointer(event) {
  const rect = $('timeline').getBoundingClientRect();
  const f = Math.max(0, Math.min(1, (event.clientX - rect.left) / rect.width));
  scrubTo(toolNow() - (1 - f) * BUFFER_MS);
  drawTimeline();
}
$('timeline').addEventListener('pointerdown', (event) => {
  $('timeline').setPointerCapture(event.pointerId);
  scrubFromPointer(event);
});
$('timeline').addEventListener('pointermove', (event) => { if (event.buttons & 1) scrubFromPointer(event); });

function addListItem(id, text, limit) {
  const li = document.createElement('li');
  li.textContent = text;
  const list = $(id);
  list.appendChild(li);
  while (list.children.length > limit) list.firstChild.remove();
  list.scrollTop = list.scrollHeight;
  return li;
}

function setTheme(light) {
  state.theme = light ? 'light' : 'dark';
  $('opt-light').checked = light;
  try { localStorage.setItem('vorx-view.theme', state.theme); } catch { /* storage refused */ }
  document.body.classList.toggle('light', light);
  const c = colors();
  for (const s of subjects) {
    const v = s.view;
    v.renderer.setClearColor(c.clear);
    v.bones.material.color.setHex(c.bone);
    if (v.grid) {
      const at = v.grid.position.clone();
      v.scene.remove(v.grid); v.grid.geometry.dispose(); v.grid.material.dispose(); v.grid = null;
      placeFloor(s, at);
    }
    paintJoints(s);
    drawHealth(s);
  }
  drawTimeline();
}
function setOption(name, on) {
  state[name] = on;
  $(`opt-${name}`).checked = on;
  for (const s of subjects) s.dirty = true;
}
$('opt-follow').addEventListener('change', (e) => { setOption('follow', e.target.checked); e.target.blur(); });
$('opt-axes').addEventListener('change', (e) => { setOption('axes', e.target.checked); e.target.blur(); });
$('opt-names').addEventListener('change', (e) => { setOption('names', e.target.checked); e.target.blur(); });
$('opt-light').addEventListener('change', (e) => { setTheme(e.target.checked); e.target.blur(); });

window.addEventListener('keydown', (event) => {
  if (event.target instanceof HTMLInputElement && event.target.type !== 'checkbox') return;
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  switch (key) {
    case ' ': if (state.paused) goLive(); else pause(); break;
    case 'ArrowLeft': step(-1); break;
    case 'ArrowRight': step(1); break;
    case 'End': goLive(); break;
    case 'Home': { const s = subjects[state.focus]; if (s && s.buffer.length) scrubTo(s.buffer[0].atMs); break; }
    case 'f': for (const s of subjects) { s.needsFraming = true; s.dirty = true; } break;
    case 'l': setOption('follow', !state.follow); break;
    case 'a': setOption('axes', !state.axes); break;
    case 'n': setOption('names', !state.names); break;
    default: return;
  }
  event.preventDefault();
});

// ---- messages from the tool --------------------------------------------
function timecodeText(b) {
  if (b[0] === 255) return '--:--:--:--';
  return Array.from(b, (v) => String(v).padStart(2, '0')).join(':');
}

function onFrame(buffer) {
  if (buffer.byteLength < 32) return;
  const view = new DataView(buffer);
  if (view.getUint16(0, true) !== FRAME_MESSAGE) return;
  const index = view.getUint16(2, true);
  const frame = view.getInt32(4, true);
  const s = ensureSubject(index);
  if (!s) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(`ack ${frame} ${index}`);
    return;
  }
  s.unacknowledged.push(frame);
  // A hidden page draws nothing: it takes a few frames a second.
  if (document.hidden) setTimeout(() => acknowledge(s), 250);
  const generation = view.getUint32(12, true);
  const nValues = view.getUint32(24, true), nJoints = view.getUint32(28, true);
  const size = 32 + 4 * (nValues + 3 * nJoints);
  if (generation !== s.generation || buffer.byteLength < size || nJoints !== s.jointNames.length) { acknowledge(s); return; }
  const atMs = view.getFloat64(16, true);
  const offset = atMs - Date.now();
  if (clockOffset === null || offset > clockOffset || offset < clockOffset - 5000) clockOffset = offset;
  const rec = { frame, atMs, timecode: timecodeText(new Uint8Array(buffer, 8, 4)),
    values: new Float32Array(buffer, 32, nValues), positions: new Float32Array(buffer, 32 + 4 * nValues, 3 * nJoints),
    rotations: null, bytes: buffer.byteLength + 200 };
  if (s.rotationsInFrames && buffer.byteLength >= size + 16 * nJoints) rec.rotations = new Float32Array(buffer, size, 4 * nJoints);
  bufferFrame(s, rec);
  s.framesReceived += 1;
  if (state.paused) acknowledge(s);
  window.dispatchEvent(new CustomEvent('vorxview:frame', { detail: frame }));
}

function onHealth(s, m) {
  // Frames the server skipped: the subject shows amber for a while.
  if (typeof m.gaps === 'number' && m.gaps > (s.health.gaps || 0) && s.framesReceived > 0) s.troubleAt = toolNow();
  s.health = { median: m.median, p99: m.p99, gaps: m.gaps };
  if (m.mean !== undefined) s.meanIntervalMs = m.mean;
  if (typeof m.lastArrival === 'number') s.lastArrivalMs = m.lastArrival;
  s.fps = m.fps;
  if (m.max !== undefined) s.maxIntervalMs = m.max;
  if (m.frameTimeMs !== undefined) s.frameTimeMs = m.frameTimeMs;
  const intervals = Array.isArray(m.intervals) ? m.intervals : [];
  // The gaps end at `end` on the tool's clock, oldest first.
  let t = typeof m.end === 'number' ? m.end : toolNow();
  const times = new Array(intervals.length);
  for (let i = intervals.length - 1; i >= 0; --i) { times[i] = t; t -= intervals[i]; }
  for (let i = 0; i < intervals.length; ++i) s.plot.push([times[i], intervals[i]]);
  if (intervals.length) s.plotEnd = times[intervals.length - 1];
  else if (s.plotEnd === null || s.streaming) s.plotEnd = toolNow();
  if (s.plot.length > PLOT_POINTS) s.plot.splice(0, s.plot.length - PLOT_POINTS);
  while (s.plot.length && s.plot[0][0] < s.plotEnd - PLOT_MS) s.plot.shift();
  if (m.max === undefined) s.maxIntervalMs = s.plot.reduce((a, [, ms]) => Math.max(a, ms), 0) || null;
  let stalls = m.stalls;
  if (!Array.isArray(stalls)) {
    // A tool that finds no stalls itself: the gaps longer than twice the
    // median, without the frame that ended them.
    const limit = stallLimit(s) || Infinity;
    stalls = intervals.map((ms, i) => ({ frame: null, atMs: times[i], durationMs: ms })).filter((st) => st.durationMs > limit);
    s.stallCount += stalls.length;
  } else if (typeof m.stallCount === 'number') s.stallCount = m.stallCount;
  else s.stallCount += stalls.length;
  if (stalls.length) {
    // A socket opened again gets the last report again.
    const known = new Set(s.stalls.slice(-50).map((st) => `${st.atMs} ${st.frame}`));
    for (const st of stalls) {
      if (known.has(`${st.atMs} ${st.frame}`)) continue;
      s.stalls.push({ frame: st.frame, atMs: st.atMs, durationMs: st.durationMs });
      s.troubleAt = Math.max(s.troubleAt || 0, st.atMs);
    }
    if (s.stalls.length > STALLS_KEPT) s.stalls.splice(0, s.stalls.length - STALLS_KEPT);
    listStalls(s);
  }
  drawHealth(s);
  showLive();
}

function onMessage(m) {
  const s = m.subject === undefined ? null : ensureSubject(m.subject, m.host);
  switch (m.type) {
    case 'hello':
      state.controls = m.controls;
      state.takesOffered = !!m.takes;
      $('controls').hidden = !m.controls;
      if (Array.isArray(m.subjects)) {
        m.subjects.forEach((x, i) => ensureSubject(i, x && x.host));
        // A viewer started again with fewer hosts.
        while (subjects.length > Math.max(1, m.subjects.length)) dropSubject(subjects.pop());
        labelSubjects();
        if (state.focus >= subjects.length) { state.focus = 0; state.selected = -1; buildTree(); }
      }
      // Every socket starts with the recent marks again.
      for (const s of subjects) s.marks = [];
      $('marks').replaceChildren();
      resizeAll();
      showStatus();
      break;
    case 'status': {
      const t = s || ensureSubject(0, m.host);
      Object.assign(t, { active: m.active, connected: m.connected, onLine: m.onLine, streaming: m.streaming, message: m.message,
        statusKnown: true });
      if (!t.connected) t.gapSince = null;
      showTakePlan();
      showStatus();
      break;
    }
    case 'skeleton': {
      const t = s || ensureSubject(0);
      // A socket opened again gets the same skeleton again: the frames kept
      // of it stay.
      const key = JSON.stringify([m.generation, m.jointNames, m.parents, m.jointChannels, m.channelCount, m.rotationOrders, m.baseRotations]);
      if (key === t.skeletonKey) break;
      t.skeletonKey = key;
      Object.assign(t, { generation: m.generation, jointNames: m.jointNames, parents: m.parents, channelNames: m.channelNames,
        jointChannels: m.jointChannels || [], rotationOrders: m.rotationOrders || null, baseRotations: m.baseRotations || null,
        rotationsInFrames: !!m.rotations, values: [], positions: [], frame: null, drawnFrame: null, timecode: null });
      t.buffer = []; t.bytes = 0; t.shown = null; t.bufferedFrames = 0;
      if (t.index === state.focus) state.selected = -1;
      rebuildSkeleton(t);
      showTakePlan();
      addListItem('events', `${subjects.length > 1 ? `${t.host}: ` : ''}skeleton of ${m.jointNames.length} joints, ${m.channelCount} channels`, 100);
      break;
    }
    case 'health':
      onHealth(s || ensureSubject(0), m);
      break;
    case 'gap': {
      // The tool tells when frames stop for longer than twice the frame
      // time, and when they come again: the page counts the time between.
      const t = s || ensureSubject(0);
      t.gapSince = m.open && typeof m.since === 'number' ? m.since : null;
      if (!m.open) t.gapMs = null;
      showLive();
      break;
    }
    case 'latency': {
      const t = s || ensureSubject(0);
      t.latency = { median: m.median, max: m.max, samples: m.samples };
      break;
    }
    case 'mark': {
      const t = s || ensureSubject(0);
      const kind = m.kind === 'start' || m.kind === 'end' ? m.kind : null;
      t.marks.push({ number: m.number, name: m.name, frame: m.frame, time: m.time, kind });
      if (t.marks.length > MARKS_KEPT) t.marks.shift();
      // A mark from elsewhere does not say whether it starts or ends.
      const word = kind === 'start' ? '▶ start' : kind === 'end' ? '■ end' : 'mark';
      const li = addListItem('marks', `${subjects.length > 1 ? `${t.host}: ` : ''}${word} ${m.number} “${m.name}” at frame ${m.frame}`, MARKS_KEPT * Math.max(1, subjects.length));
      li.className = kind ? `mark-${kind}` : '';
      li.title = 'show this moment';
      li.addEventListener('click', () => { scrubTo(m.time); drawTimeline(); });
      drawTimeline();
      break;
    }
    case 'markNumber':
      if (Number.isInteger(m.next) && document.activeElement !== $('mark-number')) $('mark-number').value = String(m.next);
      break;
    case 'take':
      state.take = { recording: m.recording, number: m.number, mark: m.mark, startedAt: m.startedAt, files: m.files || [], message: m.message || '' };
      // The tool refused: the page asks whether to record the others.
      if (!m.recording && state.takeAsked && /^take not started: no skeleton from /.test(state.take.message)) askTake();
      state.takeAsked = false;
      if (m.recording) state.takeAsk = null;
      showTake();
      showTakePlan();
      showLive();
      showStatus();
      break;
    case 'event': {
      const text = subjects.length > 1 && s ? `${s.host}: ${m.text}` : m.text;
      state.events.push(m.text);
      if (state.events.length > 100) state.events.shift();
      addListItem('events', text, 100);
      break;
    }
    default:
      break;  // a newer tool's message
  }
}

// Which subjects a take would record now, and which it would leave out.
function takePlan() {
  const ready = [], missing = [];
  for (const s of subjects) (s.connected && s.generation > 0 ? ready : missing).push(s.host || `subject ${s.index}`);
  return { ready, missing };
}
state.takePlan = takePlan;
function showTakePlan() {
  const el = $('take-plan');
  if (!el) return;
  const { ready, missing } = takePlan();
  const recording = !!(state.take && state.take.recording);
  el.textContent = recording ? '' : `${ready.length ? `records ${ready.join(', ')}` : 'nothing to record yet'}` +
    (missing.length ? ` · no skeleton yet: ${missing.join(', ')}` : '');
  el.className = `figures ${missing.length && !recording ? 'message' : ''}`;
  if (state.takeAsk && !recording) {
    // What the question names follows the subjects while it is open.
    state.takeAsk = missing.length ? { missing, ready } : null;
  }
  const ask = $('take-ask');
  ask.hidden = !state.takeAsk;
  if (state.takeAsk) {
    $('take-ask-text').textContent = ready.length
      ? `No skeleton from ${missing.join(', ')} yet: its performance would not be recorded. Record ${ready.join(', ')} without it?`
      : `No skeleton from ${missing.join(', ')} yet: there is nothing to record.`;
    $('take-anyway').disabled = !ready.length;
  }
}
function askTake() {
  const { ready, missing } = takePlan();
  state.takeAsk = { missing: missing.length ? missing : ['a subject'], ready };
  showTakePlan();
}
function startTake() {
  const { missing } = takePlan();
  if (missing.length) askTake();
  else { state.takeAsked = true; send('take start'); }
}

function showTake() {
  const t = state.take, el = $('take-state');
  if (!t) { el.textContent = ''; return; }
  const files = t.files.map((f) => `${f.file}: ${f.frames} frames${f.error ? ` (${f.error})` : ''}`).join('; ');
  el.textContent = t.recording ? `recording take ${t.number} · ${files}` : t.message || files;
  el.className = `figures ${t.recording ? 'recording' : ''}`;
}

function connect() {
  socket = new WebSocket(`ws://${location.host}/ws`);
  socket.binaryType = 'arraybuffer';
  let opened = false;
  socket.onopen = () => {
    opened = true;
    state.viewerConnected = true;
    state.viewerMessage = '';
    state.closedReason = null;
    showStatus();
  };
  socket.onmessage = (event) => {
    if (event.data instanceof ArrayBuffer) onFrame(event.data);
    else {
      let m;
      try { m = JSON.parse(event.data); } catch { return; }
      if (m && typeof m === 'object') onMessage(m);
    }
  };
  socket.onclose = (event) => {
    // A close frame carries the viewer's reason; without one, the viewer
    // (or the way to it) is gone.
    // (The reason stays while retries of a viewer that closed fail.)
    const closedByViewer = opened && event.code !== 1006 && event.code !== 1005;
    state.viewerConnected = false;
    if (closedByViewer) state.closedReason = event.reason || `code ${event.code}`;
    else if (opened) state.closedReason = null;
    state.viewerMessage = state.closedReason === null ? 'the viewer is not reachable; retrying'
      : `closed by the viewer: ${state.closedReason}${closedByViewer ? '' : ' · not reachable now; retrying'}`;
    for (const s of subjects) {
      Object.assign(s, { connected: false, onLine: false, streaming: false, message: '' });
      s.unacknowledged = [];
    }
    showStatus();
    setTimeout(connect, closedByViewer && event.code === 4000 ? 0 : 1000);
  };
}

function send(text) {
  if (socket && socket.readyState === WebSocket.OPEN && state.controls) socket.send(text);
}

function markCommand(kind) {
  const number = Number($('mark-number').value);
  const name = $('mark-name').value.replace(/[\u0000\r\n]/g, ' ');
  if (!Number.isInteger(number) || number < INT32_MIN || number > INT32_MAX) {
    addListItem('events', 'a mark number is a whole number of 32 bits', 100);
    return;
  }
  send(`mark ${kind} ${number} ${name}`);
}

for (const [id, action] of [
  ['begin', () => send('begin')], ['end', () => send('end')],
  ['start-mark', () => markCommand('start')], ['end-mark', () => markCommand('end')],
  ['take-start', startTake], ['take-stop', () => send('take stop')],
  ['take-anyway', () => { state.takeAsk = null; showTakePlan(); send('take start anyway'); }],
  ['take-cancel', () => { state.takeAsk = null; showTakePlan(); }],
  ['pause', () => (state.paused ? goLive() : pause())], ['live', goLive],
  ['step-back', () => step(-1)], ['step-forward', () => step(1)],
]) {
  // Focus leaves the button so that space pauses rather than clicks again.
  $(id).addEventListener('click', (event) => { action(); event.currentTarget.blur(); });
}

ensureSubject(0);
// The theme chosen last time in this browser.
try { if (localStorage.getItem('vorx-view.theme') === 'light') setTheme(true); } catch { /* storage refused */ }
resizeAll();
showStatus();
showPlayback();
drawTimeline();
drawHealth(subjects[0]);
connect();
render();
