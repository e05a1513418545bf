import * as THREE from 'three';
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';

const data = JSON.parse(document.getElementById('velmora-data').textContent);
const status = document.getElementById('status');
const view = document.getElementById('view');
const renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
renderer.setPixelRatio(window.devicePixelRatio);
renderer.setSize(view.clientWidth, view.clientHeight);
view.appendChild(renderer.domElement);
const scene = new THREE.Scene();
scene.background = new THREE.Color(0xe8edf3);
scene.add(new THREE.HemisphereLight(0xffffff, 0x8090a0, 2.0));
const sun = new THREE.DirectionalLight(0xffffff, 2.0);
sun.position.set(3, 6, 4);
scene.add(sun);
// The ground: a 40 m square of 0.5 m tiles that moves along with the
// character by whole tiles, so it always reaches past the view and the
// tiles show the travel.
const tile = document.createElement('canvas');
tile.width = tile.height = 128;
const paint = tile.getContext('2d');
paint.fillStyle = '#dde3ea';
paint.fillRect(0, 0, 128, 128);
paint.strokeStyle = '#8f9baa';
paint.lineWidth = 4;
paint.strokeRect(0, 0, 128, 128);
const texture = new THREE.CanvasTexture(tile);
texture.wrapS = texture.wrapT = THREE.RepeatWrapping;
texture.repeat.set(80, 80);
texture.anisotropy = renderer.capabilities.getMaxAnisotropy();
texture.colorSpace = THREE.SRGBColorSpace;
const ground = new THREE.Mesh(new THREE.PlaneGeometry(40, 40), new THREE.MeshBasicMaterial({ map: texture }));
ground.rotation.x = -Math.PI / 2;
scene.add(ground);
const camera = new THREE.PerspectiveCamera(40, view.clientWidth / view.clientHeight, 0.05, 200);
const controls = new OrbitControls(camera, renderer.domElement);
// Where the camera looks from, seen from what it looks at (a little above
// the ground at the character, or the middle of its path).
const viewpoint = new THREE.Vector3(2.8, 0.8, 3.6);

const bytes = Uint8Array.from(atob(document.getElementById('velmora-glb').textContent.trim()), (c) => c.charCodeAt(0));
const gltf = await new Promise((resolve, reject) => new GLTFLoader().parse(bytes.buffer, '', resolve, reject));
scene.add(gltf.scene);
const root = gltf.scene.children[0];
const bones = [];
gltf.scene.traverse((node) => { if (node.isBone) bones.push(node); });
const mixer = new THREE.AnimationMixer(gltf.scene);
const clips = gltf.animations;
const clipChoice = document.getElementById('clip');
for (const clip of clips) clipChoice.add(new Option(clip.name === 'playback' ? 'playback (the timeline)' : clip.name + ' (as authored)', clip.name));
let action = null;
let clip = null;
function useClip(name) {
  if (action) action.stop();
  clip = clips.find((c) => c.name === name) || clips[0];
  action = mixer.clipAction(clip);
  action.play();
  scrub.max = clip.duration;
  // The plot and the instructions are the timeline's: with a motion as
  // authored they are greyed.
  document.body.classList.toggle('authored', !isTimeline());
}
const isTimeline = () => clip.name === 'playback';

const scrub = document.getElementById('scrub');
const playButton = document.getElementById('play');
const speed = document.getElementById('speed');
const clock = document.getElementById('clock');
const following = document.getElementById('follow');
const playing = document.getElementById('playing');
const panelChoice = document.getElementById('panel');
const svg = document.querySelector('#plot svg');
const playhead = document.createElementNS('http://www.w3.org/2000/svg', 'line');
playhead.setAttribute('stroke', '#000');
playhead.setAttribute('stroke-width', '1.5');
playhead.setAttribute('y1', svg.dataset.plotTop);
playhead.setAttribute('y2', svg.dataset.plotBottom);
svg.appendChild(playhead);
const colours = {};
svg.querySelectorAll('#weight path.group').forEach((p) => { colours[p.dataset.group] = p.getAttribute('stroke'); });
// One panel of the plot at a time (weights first), as large as the room
// under the view allows, so it shows without scrolling; the picture is cut
// to the panel, so none of the others shows around it.
const plot = document.getElementById('plot');
const plotWidth = Number(svg.getAttribute('width'));
let panelBox = null;
function fitPlot() {
  const room = plot.getBoundingClientRect();
  const scale = Math.max(0, Math.min(room.width / panelBox.width, room.height / panelBox.height));
  svg.style.width = panelBox.width * scale + 'px';
  svg.style.height = panelBox.height * scale + 'px';
}
function showPanel(id) {
  const box = svg.querySelector('#' + id).getBBox();
  panelBox = { y: box.y - 4, width: plotWidth, height: box.height + 8 };
  svg.setAttribute('viewBox', '0 ' + panelBox.y + ' ' + panelBox.width + ' ' + panelBox.height);
  fitPlot();
}

let time = 0;
let paused = false;
// Every clip counts in the page's frames, data.fps to the second: the
// playback's output frames, and a motion's time at the same rate, so the
// counter, the scrub bar and the arrow keys step alike whatever is shown.
const frames = data.times.length;
const lastFrame = () => isTimeline() ? frames - 1 : Math.round(clip.duration * data.fps);
const frameOf = (t) => Math.max(0, Math.min(lastFrame(), Math.round(t * data.fps)));
const timeOf = (f) => isTimeline() ? data.times[f] : f / data.fps;
function pose(t) {
  action.time = t;
  mixer.update(0);
  gltf.scene.updateMatrixWorld(true);
}
const follow = new THREE.Vector3();
const lastRoot = new THREE.Vector3();
function show(t) {
  time = Math.max(0, Math.min(clip.duration, t));
  pose(time);
  // The camera follows the character: what it travelled since, it moves too.
  root.getWorldPosition(follow);
  follow.y = 0;
  const moved = follow.clone().sub(lastRoot);
  if (following.checked) {
    camera.position.add(moved);
    controls.target.add(moved);
  }
  lastRoot.copy(follow);
  ground.position.set(Math.round(follow.x / 0.5) * 0.5, 0, Math.round(follow.z / 0.5) * 0.5);
  scrub.value = time;
  const timeline = isTimeline();
  const f = frameOf(time);
  clock.textContent = 't ' + time.toFixed(2) + ' s   frame ' + f + ' / ' + lastFrame();
  const x = Number(svg.dataset.plotLeft) + Math.min(time / Number(svg.dataset.seconds), 1) * Number(svg.dataset.plotWidth);
  playhead.setAttribute('x1', x);
  playhead.setAttribute('x2', x);
  playhead.style.display = timeline ? '' : 'none';
  playing.replaceChildren();
  const list = timeline ? data.instructions[f] || [] : [];
  if (!list.length)
    playing.textContent = timeline ? 'nothing plays (the reference pose)'
                                   : clip.name + ' as authored: the instructions and the plot are the timeline\'s';
  for (const [group, weight, share, frame] of list) {
    const row = document.createElement('div');
    const swatch = document.createElement('span');
    swatch.className = 'swatch';
    swatch.style.background = colours[group] || '#888';
    row.append(swatch, (data.groups[group] || String(group)) + '  weight ' + weight.toFixed(2) + '  share ' +
               share.toFixed(2) + '  frame ' + frame.toFixed(1));
    playing.appendChild(row);
  }
}

// Following: the camera at its viewpoint by the character, wherever it is now.
function frameTheFigure() {
  root.getWorldPosition(follow);
  lastRoot.set(follow.x, 0, follow.z);
  controls.target.set(follow.x, 0.9, follow.z);
  camera.position.copy(controls.target).add(viewpoint);
  controls.update();
}
// Standing still: the whole path of the clip in view. Every bone at every
// frame goes into a box (with room for the skin); the camera looks at it
// from the viewpoint's height, from the side around it nearest the
// viewpoint's that needs it little farther than the nearest side does (a
// walk is seen across rather than along), as near as lets every corner in.
function frameThePath() {
  const box = new THREE.Box3();
  const at = new THREE.Vector3();
  const last = lastFrame();
  for (let f = 0; f <= last; f += Math.max(1, Math.floor(last / 300))) {
    pose(timeOf(f));
    for (const bone of bones) box.expandByPoint(bone.getWorldPosition(at));
  }
  pose(time);
  if (box.isEmpty()) return;
  box.min.y = Math.min(box.min.y, 0);
  box.expandByScalar(0.2);
  const centre = box.getCenter(new THREE.Vector3());
  const tanV = Math.tan(THREE.MathUtils.degToRad(camera.fov) / 2), tanH = tanV * camera.aspect;
  const rise = Math.atan2(viewpoint.y, Math.hypot(viewpoint.x, viewpoint.z));
  const around = Math.atan2(viewpoint.x, viewpoint.z);
  // How far back along `back` the camera stands for every corner to show:
  // a corner at depth (distance - towards) shows while its offsets across
  // stay within the view's angles at that depth.
  function distanceFrom(back) {
    const right = new THREE.Vector3(0, 1, 0).cross(back).normalize();
    const up = back.clone().cross(right);
    let distance = 0;
    for (let corner = 0; corner < 8; ++corner) {
      at.set(corner & 1 ? box.max.x : box.min.x, corner & 2 ? box.max.y : box.min.y, corner & 4 ? box.max.z : box.min.z);
      at.sub(centre);
      const towards = at.dot(back);
      distance = Math.max(distance, towards + Math.abs(at.dot(right)) / tanH, towards + Math.abs(at.dot(up)) / tanV);
    }
    return distance;
  }
  const sides = [];
  for (let k = 0; k < 24; ++k) {
    const turn = around + Math.ceil(k / 2) * (k % 2 ? 1 : -1) * Math.PI / 12;  // nearest the viewpoint's first
    const back = new THREE.Vector3(Math.sin(turn) * Math.cos(rise), Math.sin(rise), Math.cos(turn) * Math.cos(rise));
    sides.push({ back, distance: distanceFrom(back) });
  }
  const nearest = Math.min(...sides.map((side) => side.distance));
  const { back, distance } = sides.find((side) => side.distance <= 1.15 * nearest);
  controls.target.copy(centre);
  camera.position.copy(centre).addScaledVector(back, distance);
  camera.far = Math.max(200, 4 * distance);
  camera.updateProjectionMatrix();
  controls.update();
}
const frameCamera = () => following.checked ? frameTheFigure() : frameThePath();

function setPaused(value) {
  paused = value;
  playButton.textContent = paused ? 'play' : 'pause';
}
// One frame on or back, paused; the ends stay where they are.
function step(by) {
  setPaused(true);
  show(timeOf(Math.max(0, Math.min(lastFrame(), frameOf(time) + by))));
}

useClip('playback');
showPanel(panelChoice.value);
// #t=SECONDS opens paused at that time; follow=0 keeps the camera still.
const hash = /(?:^#|&)t=([0-9.]+)/.exec(location.hash);
if (/(?:^#|&)follow=0/.test(location.hash)) following.checked = false;
setPaused(Boolean(hash));
show(hash ? Number(hash[1]) : 0);
frameCamera();

playButton.onclick = () => setPaused(!paused);
scrub.oninput = () => { setPaused(true); show(Number(scrub.value)); };
clipChoice.onchange = () => { useClip(clipChoice.value); show(0); frameCamera(); };
following.onchange = frameCamera;
panelChoice.onchange = () => showPanel(panelChoice.value);
svg.onclick = (event) => {
  const point = new DOMPoint(event.clientX, event.clientY).matrixTransform(svg.getScreenCTM().inverse());
  setPaused(true);
  show((point.x - Number(svg.dataset.plotLeft)) / Number(svg.dataset.plotWidth) * Number(svg.dataset.seconds));
};
// Space plays and pauses, the arrow keys step a frame, wherever the focus
// is but in a list, whose arrows choose. The key does only that: a focused
// scrub bar does not move as well, and a focused button or checkbox does
// not take the space as a click when the key comes up.
window.addEventListener('keydown', (event) => {
  if (event.target instanceof HTMLSelectElement || event.altKey || event.ctrlKey || event.metaKey) return;
  if (event.key === ' ') {
    if (!event.repeat) setPaused(!paused);
  } else if (event.key === 'ArrowRight' || event.key === 'ArrowLeft') {
    step(event.key === 'ArrowRight' ? 1 : -1);
  } else {
    return;
  }
  event.preventDefault();
}, true);
window.addEventListener('keyup', (event) => {
  if (event.key === ' ' && !(event.target instanceof HTMLSelectElement)) event.preventDefault();
}, true);
// The view takes what the layout gives it; a still camera keeps the whole
// path in it.
new ResizeObserver(() => {
  renderer.setSize(view.clientWidth, view.clientHeight);
  camera.aspect = view.clientWidth / view.clientHeight;
  camera.updateProjectionMatrix();
  if (!following.checked) frameThePath();
  renderer.render(scene, camera);
}).observe(view);
new ResizeObserver(fitPlot).observe(plot);
const timer = new THREE.Timer();
renderer.setAnimationLoop(() => {
  timer.update();
  if (!paused) {
    let t = time + timer.getDelta() * Number(speed.value);
    if (t > clip.duration) t = 0;
    show(t);
  }
  controls.update();
  renderer.render(scene, camera);
  report();
});
renderer.render(scene, camera);
// For scripts and tests: the time is settable, and the page says when it is ready.
window.velmora = { show: (t) => { setPaused(true); show(t); renderer.render(scene, camera); }, clips: clips.map((c) => c.name) };
// What the page says about itself, for tests: console errors and warnings,
// uncaught errors, and requests for anything but embedded data.
function report() {
  document.body.dataset.errors = window.velmoraErrors;
  document.body.dataset.requests = performance.getEntriesByType('resource')
    .filter((e) => !e.name.startsWith('data:') && !e.name.startsWith('blob:')).length;
}
report();
status.textContent = 'ready';
document.body.dataset.ready = 'true';
