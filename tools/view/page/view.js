// The vorx-view page: one WebSocket to the tool, a three.js scene of the
// skeleton at the positions the tool computed, and the panels around it.
// The current state lives in window.vorxView for automation.
import * as THREE from './three.module.min.js';
import { OrbitControls } from './OrbitControls.js';

const FRAME_MESSAGE = 1;
const PLOT_POINTS = 600;
const TIMELINE_SECONDS = 60;
const INT32_MIN = -2147483648, INT32_MAX = 2147483647;

const state = {
  viewerConnected: false, connected: false, onLine: false, streaming: false,
  message: '', frame: null, drawnFrame: null, timecode: null, generation: 0,
  jointNames: [], parents: [], values: [], positions: [],
  controls: true, framesReceived: 0, fps: 0, health: { median: null, p99: null, gaps: 0 },
  marks: [], events: [], selected: -1,
};
window.vorxView = state;

const $ = (id) => document.getElementById(id);
let socket = null;
let jointChannels = [];
let intervals = [];

// ---- the scene ---------------------------------------------------------
const container = $('scene');
const renderer = new THREE.WebGLRenderer({ antialias: false });
renderer.setPixelRatio(window.devicePixelRatio);
renderer.setClearColor(0x15181c);
container.appendChild(renderer.domElement);
const scene = new THREE.Scene();
const camera = new THREE.PerspectiveCamera(45, 1, 0.01, 100000);
camera.position.set(0, 100, 300);
const orbit = new OrbitControls(camera, renderer.domElement);
orbit.enableDamping = false;
scene.add(new THREE.HemisphereLight(0xffffff, 0x334455, 2.2));
let grid = null;

const boneGeometry = new THREE.BufferGeometry();
const bones = new THREE.LineSegments(boneGeometry,
  new THREE.LineBasicMaterial({ color: 0x8fd0ff }));
scene.add(bones);
let joints = null;  // an InstancedMesh of spheres, one per joint
const jointColor = new THREE.Color(0xf5f7fa), selectedColor = new THREE.Color(0xffa040);
let needsFraming = true, dirty = true;
let unacknowledged = null;

function resize() {
  const w = container.clientWidth, h = container.clientHeight;
  renderer.setSize(w, h, false);
  camera.aspect = w / Math.max(1, h);
  camera.updateProjectionMatrix();
  dirty = true;
}
window.addEventListener('resize', resize);

function extent() {
  const p = state.positions;
  const box = new THREE.Box3();
  for (let i = 0; i + 2 < p.length; i += 3) box.expandByPoint(new THREE.Vector3(p[i], p[i + 1], p[i + 2]));
  return box;
}

function rebuildSkeleton() {
  if (joints) { scene.remove(joints); joints.geometry.dispose(); joints.material.dispose(); joints = null; }
  const n = state.jointNames.length;
  let nBones = 0;
  for (const p of state.parents) if (p >= 0) ++nBones;
  boneGeometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array(nBones * 6), 3));
  boneGeometry.setDrawRange(0, 0);
  if (n > 0) {
    joints = new THREE.InstancedMesh(new THREE.SphereGeometry(1, 12, 8),
      new THREE.MeshLambertMaterial({ color: 0xffffff }), n);
    joints.count = 0;
    for (let j = 0; j < n; ++j) joints.setColorAt(j, jointColor);
    scene.add(joints);
  }
  needsFraming = true;
  dirty = true;
}

function jointRadius() {
  const size = extent().getSize(new THREE.Vector3()).length();
  return Math.max(size * 0.006, 1e-3);
}

let radius = 1;
function updatePose() {
  const p = state.positions, n = state.jointNames.length;
  if (!joints || p.length !== 3 * n) return;
  const line = boneGeometry.getAttribute('position');
  let k = 0;
  for (let j = 0; j < n; ++j) {
    const q = state.parents[j];
    if (q < 0) continue;
    line.setXYZ(k++, p[3 * q], p[3 * q + 1], p[3 * q + 2]);
    line.setXYZ(k++, p[3 * j], p[3 * j + 1], p[3 * j + 2]);
  }
  line.needsUpdate = true;
  boneGeometry.setDrawRange(0, k);
  boneGeometry.computeBoundingSphere();
  const m = new THREE.Matrix4();
  for (let j = 0; j < n; ++j) {
    m.makeScale(radius, radius, radius).setPosition(p[3 * j], p[3 * j + 1], p[3 * j + 2]);
    joints.setMatrixAt(j, m);
  }
  joints.count = n;
  joints.instanceMatrix.needsUpdate = true;
  joints.computeBoundingSphere();
}

// Puts the whole skeleton in view and the grid under its feet.
function frameSkeleton() {
  const box = extent();
  if (box.isEmpty()) return;
  const center = box.getCenter(new THREE.Vector3());
  const size = Math.max(box.getSize(new THREE.Vector3()).length(), 1e-3);
  radius = jointRadius();
  const distance = size / 2 / Math.sin(THREE.MathUtils.degToRad(camera.fov / 2)) * 1.15;
  orbit.target.copy(center);
  camera.position.copy(center).add(new THREE.Vector3(0.45, 0.3, 1).normalize().multiplyScalar(distance));
  camera.near = distance / 1000;
  camera.far = distance * 100;
  camera.updateProjectionMatrix();
  orbit.update();
  if (grid) { scene.remove(grid); grid.geometry.dispose(); }
  const step = Math.pow(10, Math.floor(Math.log10(size / 4)));
  grid = new THREE.GridHelper(step * 40, 40, 0x4a5562, 0x2b323a);
  grid.position.set(center.x, box.min.y, center.z);
  scene.add(grid);
  needsFraming = false;
  dirty = true;
}

function render() {
  requestAnimationFrame(render);
  if (!dirty) return;
  dirty = false;
  if (needsFraming && state.positions.length) frameSkeleton();
  updatePose();
  renderer.render(scene, camera);
  state.drawnFrame = state.frame;
  showJoint();
  acknowledge();
}

function acknowledge() {
  if (unacknowledged !== null && socket && socket.readyState === WebSocket.OPEN) socket.send(`ack ${unacknowledged}`);
  unacknowledged = null;
}
orbit.addEventListener('change', () => { dirty = true; });

// Where the joints are on the screen (CSS pixels), and the rectangle they
// occupy, for tests.
state.screenBox = () => {
  const rect = renderer.domElement.getBoundingClientRect();
  const p = state.positions, v = new THREE.Vector3();
  let left = Infinity, top = Infinity, right = -Infinity, bottom = -Infinity;
  const points = [];
  for (let i = 0; i + 2 < p.length; i += 3) {
    v.set(p[i], p[i + 1], p[i + 2]).project(camera);
    const x = rect.left + (v.x + 1) / 2 * rect.width, y = rect.top + (1 - v.y) / 2 * rect.height;
    points.push([x, y]);
    left = Math.min(left, x); right = Math.max(right, x);
    top = Math.min(top, y); bottom = Math.max(bottom, y);
  }
  return { left, top, right, bottom, points,
    canvas: { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom } };
};

// ---- hover and selection ----------------------------------------------
const raycaster = new THREE.Raycaster();
const pointer = new THREE.Vector2();
function jointAt(event) {
  if (!joints) return -1;
  const rect = renderer.domElement.getBoundingClientRect();
  pointer.set((event.clientX - rect.left) / rect.width * 2 - 1, -(event.clientY - rect.top) / rect.height * 2 + 1);
  raycaster.setFromCamera(pointer, camera);
  const hit = raycaster.intersectObject(joints)[0];
  return hit && hit.instanceId !== undefined ? hit.instanceId : -1;
}
renderer.domElement.addEventListener('pointermove', (event) => {
  const j = jointAt(event), tip = $('tooltip');
  if (j < 0) { tip.hidden = true; return; }
  const rect = container.getBoundingClientRect();
  tip.textContent = state.jointNames[j];
  tip.style.left = `${event.clientX - rect.left + 12}px`;
  tip.style.top = `${event.clientY - rect.top + 12}px`;
  tip.hidden = false;
});
renderer.domElement.addEventListener('pointerleave', () => { $('tooltip').hidden = true; });
renderer.domElement.addEventListener('click', (event) => {
  const j = jointAt(event);
  if (j < 0) return;
  if (joints && state.selected >= 0 && state.selected < state.jointNames.length) joints.setColorAt(state.selected, jointColor);
  state.selected = j;
  joints.setColorAt(j, selectedColor);
  joints.instanceColor.needsUpdate = true;
  dirty = true;
});
window.addEventListener('keydown', (event) => {
  if (event.target instanceof HTMLInputElement) return;
  if (event.key === 'f' || event.key === 'F') { needsFraming = true; dirty = true; }
});

function showJoint() {
  const j = state.selected, table = $('joint-values');
  if (j < 0 || j >= state.jointNames.length) { $('joint-name').textContent = '(none selected)'; table.replaceChildren(); return; }
  $('joint-name').textContent = state.jointNames[j];
  const rows = (jointChannels[j] || []).map(([label, channel]) => {
    const tr = document.createElement('tr');
    const v = state.values[channel];
    for (const text of [label, v === undefined ? '–' : v.toFixed(3)]) {
      const td = document.createElement('td'); td.textContent = text; tr.appendChild(td);
    }
    return tr;
  });
  if (!rows.length) { const tr = document.createElement('tr'); tr.textContent = 'no channels'; rows.push(tr); }
  table.replaceChildren(...rows);
}

// ---- panels ------------------------------------------------------------
function flag(id, label, on) {
  const el = $(id);
  el.className = `item ${on ? 'on' : 'off'}`;
  el.querySelector('b').textContent = on ? 'yes' : 'no';
}

function showStatus() {
  flag('st-viewer', 'viewer', state.viewerConnected);
  flag('st-connected', 'connected', state.connected);
  flag('st-online', 'on-line', state.onLine);
  flag('st-streaming', 'streaming', state.streaming);
  $('st-message').textContent = state.message;
  const canDrive = state.controls && state.viewerConnected && state.connected;
  $('begin').disabled = !canDrive || !state.onLine;
  $('end').disabled = !canDrive || !state.onLine;
  $('start-mark').disabled = $('end-mark').disabled = !canDrive || !state.onLine;
}

function showFrameFigures() {
  $('st-frame').textContent = state.frame === null ? '–' : String(state.frame);
  $('st-timecode').textContent = state.timecode || '--:--:--:--';
}
setInterval(showFrameFigures, 100);

function drawHealth() {
  const canvas = $('health'), g = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height;
  g.clearRect(0, 0, w, h);
  const { median, p99 } = state.health;
  $('h-median').textContent = median === null ? '–' : median.toFixed(2);
  $('h-p99').textContent = p99 === null ? '–' : p99.toFixed(2);
  $('h-gaps').textContent = String(state.health.gaps);
  $('st-fps').textContent = state.fps.toFixed(1);
  if (!intervals.length) return;
  const top = Math.max(median ? median * 2.5 : 1, p99 ? p99 * 1.2 : 1);
  const y = (ms) => h - Math.min(ms / top, 1) * (h - 4) - 2;
  for (const [ms, color] of [[median, '#6fcf7f'], [p99, '#e0796b']]) {
    if (ms === null) continue;
    g.strokeStyle = color; g.setLineDash([3, 3]); g.beginPath();
    g.moveTo(0, y(ms)); g.lineTo(w, y(ms)); g.stroke();
  }
  g.setLineDash([]);
  g.strokeStyle = '#8fd0ff'; g.beginPath();
  intervals.forEach((ms, i) => {
    const x = w - (intervals.length - 1 - i) * (w / PLOT_POINTS);
    if (i === 0) g.moveTo(x, y(ms)); else g.lineTo(x, y(ms));
  });
  g.stroke();
}

function drawTimeline() {
  const canvas = $('timeline'), g = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height, now = Date.now();
  g.clearRect(0, 0, w, h);
  g.fillStyle = '#4a5562';
  for (let s = 0; s <= TIMELINE_SECONDS; s += 10) g.fillRect(w - s / TIMELINE_SECONDS * w, h - 4, 1, 4);
  g.font = '10px sans-serif';
  for (const mark of state.marks) {
    const age = (now - mark.time) / 1000;
    if (age > TIMELINE_SECONDS) continue;
    const x = w - age / TIMELINE_SECONDS * w;
    g.fillStyle = '#f0c36b'; g.fillRect(x, 4, 2, h - 12);
    const label = String(mark.number);
    const width = g.measureText(label).width;
    g.fillText(label, x + 3 + width > w ? x - 3 - width : x + 3, 13);
  }
}
setInterval(drawTimeline, 500);

function addListItem(id, text, limit) {
  const li = document.createElement('li');
  li.textContent = text;
  const list = $(id);
  list.appendChild(li);
  while (list.children.length > limit) list.firstChild.remove();
  list.scrollTop = list.scrollHeight;
}

// ---- messages from the tool --------------------------------------------
function timecodeText(b) {
  if (b[0] === 255) return '--:--:--:--';
  return Array.from(b, (v) => String(v).padStart(2, '0')).join(':');
}

function onFrame(buffer) {
  const view = new DataView(buffer);
  if (buffer.byteLength < 32 || view.getUint32(0, true) !== FRAME_MESSAGE) return;
  const frame = view.getInt32(4, true);
  // The tool sends the next frame on this acknowledgement: after the next
  // drawing, so a page gets frames as fast as it shows them (a hidden page,
  // which draws nothing, a few a second).
  unacknowledged = frame;
  if (document.hidden) setTimeout(acknowledge, 250);
  const generation = view.getUint32(12, true);
  const nValues = view.getUint32(24, true), nJoints = view.getUint32(28, true);
  if (generation !== state.generation || buffer.byteLength < 32 + 4 * (nValues + 3 * nJoints)) return;
  state.values = Array.from(new Float32Array(buffer, 32, nValues));
  state.positions = Array.from(new Float32Array(buffer, 32 + 4 * nValues, 3 * nJoints));
  state.timecode = timecodeText(new Uint8Array(buffer, 8, 4));
  state.sentAt = view.getFloat64(16, true);
  state.frame = frame;
  state.framesReceived += 1;
  dirty = true;
  window.dispatchEvent(new CustomEvent('vorxview:frame', { detail: frame }));
}

function onMessage(m) {
  switch (m.type) {
    case 'hello':
      state.controls = m.controls;
      $('controls').hidden = !m.controls;
      break;
    case 'status':
      Object.assign(state, { connected: m.connected, onLine: m.onLine, streaming: m.streaming, message: m.message });
      showStatus();
      break;
    case 'skeleton':
      Object.assign(state, { generation: m.generation, jointNames: m.jointNames, parents: m.parents,
        channelNames: m.channelNames, values: [], positions: [], frame: null, drawnFrame: null, selected: -1 });
      jointChannels = m.jointChannels;
      rebuildSkeleton();
      addListItem('events', `skeleton of ${m.jointNames.length} joints, ${m.channelCount} channels`, 100);
      break;
    case 'health':
      state.health = { median: m.median, p99: m.p99, gaps: m.gaps };
      state.fps = m.fps;
      intervals = intervals.concat(m.intervals).slice(-PLOT_POINTS);
      drawHealth();
      break;
    case 'mark':
      state.marks.push({ number: m.number, name: m.name, frame: m.frame, time: m.time });
      if (state.marks.length > 200) state.marks.shift();
      addListItem('marks', `${m.number} “${m.name}” at frame ${m.frame}`, 200);
      drawTimeline();
      break;
    case 'event':
      state.events.push(m.text);
      if (state.events.length > 100) state.events.shift();
      addListItem('events', m.text, 100);
      break;
    default:
      break;  // a newer tool's message
  }
}

function connect() {
  socket = new WebSocket(`ws://${location.host}/ws`);
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => { state.viewerConnected = true; showStatus(); };
  socket.onmessage = (event) => {
    if (event.data instanceof ArrayBuffer) onFrame(event.data);
    else {
      let m;
      try { m = JSON.parse(event.data); } catch { return; }
      onMessage(m);
    }
  };
  socket.onclose = () => {
    Object.assign(state, { viewerConnected: false, connected: false, onLine: false, streaming: false,
      message: 'the viewer is not reachable; retrying' });
    showStatus();
    setTimeout(connect, 1000);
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

$('begin').addEventListener('click', () => send('begin'));
$('end').addEventListener('click', () => send('end'));
$('start-mark').addEventListener('click', () => markCommand('start'));
$('end-mark').addEventListener('click', () => markCommand('end'));

resize();
showStatus();
connect();
render();
