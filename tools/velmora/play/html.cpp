// The browser viewer of a playback: one self-contained HTML file that opens
// from disk with no network and no server. It holds the glTF (as base64),
// the three.js modules it needs (read at write time from the installed npm
// package `three`, as data: URLs in an import map), the SVG plot and, per
// output frame, the instructions with their weights and shares.
//
// The page: the skinned character on a tiled ground with an orbit camera that
// follows it (root motion; with "follow" off the camera stands where it sees
// the clip's whole path), play/pause (space), a scrub bar with the time and
// the frame (the arrow keys step one), the playback speed, a clip choice
// (the playback or a motion as authored, which greys what is the
// timeline's), one panel of the plot with a playhead, and the instructions
// playing at the current time. The 3D view spans the window's width, the
// plot and the instructions under it stay in the window.
// `page.html#t=2.5` opens it paused at 2.5 s, and `#t=2.5&follow=0` with the
// camera standing still.
//
// three.js is found in $VELMORA_THREE_DIR, else in three/ under
// $VELMORA_TOOLS_DIR, else under $XDG_CACHE_HOME/velmora, else under
// ~/.cache/velmora: the folder that holds node_modules/three.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>

#include "tools/velmora/play/output.h"

namespace velmora::play {

namespace {

namespace fs = std::filesystem;

// The version scripts/deps.sh installs.
constexpr const char* kThreeVersion = "0.188.0";
// A module file larger than this is not what the package ships.
constexpr std::uintmax_t kMaxModuleBytes = 16u << 20;
constexpr std::size_t kMaxModules = 64;

// The modules the page imports, as paths inside the package.
constexpr const char* kCore = "build/three.module.js";
constexpr const char* kEntries[] = {kCore, "examples/jsm/loaders/GLTFLoader.js",
                                    "examples/jsm/controls/OrbitControls.js"};

// A string as a JSON string literal, safe inside a <script> element.
std::string Json(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') out += std::string("\\") + c;
        else if (c == '<') out += "\\u003c";
        else if (u < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
            out += buffer;
        } else out += c;
    }
    return out + "\"";
}

std::string Number(double v, const char* format = "%.4g") {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, std::isfinite(v) ? v : 0.0);
    return buffer;
}

bool ReadModule(const fs::path& path, std::string& text) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error || size > kMaxModuleBytes) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    return static_cast<std::uintmax_t>(in.gcount()) == size;
}

// The key of a module of the package in the import map.
std::string KeyOf(const std::string& path) { return path == kCore ? std::string("three") : "three/" + path; }

// The text of module `path` with each relative import that names a file of
// the package renamed to its key; `imported` gets those files' paths in the
// package, in the order they come.
std::string RewriteImports(const fs::path& package, const std::string& path, const std::string& text,
                           std::vector<std::string>& imported) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        // A specifier: a quote after `from` or `import`, starting with "./" or "../".
        std::size_t quote = text.find_first_of("'\"", at);
        if (quote == std::string::npos) break;
        const char q = text[quote];
        const std::size_t close = text.find(q, quote + 1);
        if (close == std::string::npos) break;
        std::size_t before = quote;
        while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t')) --before;
        const bool afterKeyword = (before >= 4 && text.compare(before - 4, 4, "from") == 0) ||
                                  (before >= 6 && text.compare(before - 6, 6, "import") == 0);
        const std::string specifier = text.substr(quote + 1, close - quote - 1);
        out.append(text, at, quote + 1 - at);
        at = close;
        if (!afterKeyword || specifier.rfind(".", 0) != 0 || specifier.find('\n') != std::string::npos) {
            out += specifier;
            continue;
        }
        const fs::path resolved = (fs::path(path).parent_path() / specifier).lexically_normal();
        const std::string target = resolved.generic_string();
        std::error_code error;
        if (target.rfind("..", 0) == 0 || !fs::is_regular_file(package / resolved, error)) {
            out += specifier;
            continue;
        }
        out += KeyOf(target);
        imported.push_back(target);
    }
    out.append(text, at, std::string::npos);
    return out;
}

// The import map of the page: every module reachable from the entries, its
// relative imports renamed to keys of the map ("three/<path in package>";
// "three" is the core), each a data: URL. Imports that name no file of the
// package (in comments, say) stay as they are. The map goes into `map`.
Status ImportMap(const fs::path& package, std::string& map) {
    std::map<std::string, std::string> modules;  // path in package -> rewritten text
    std::deque<std::string> queue(std::begin(kEntries), std::end(kEntries));
    std::set<std::string> queued(queue.begin(), queue.end());
    while (!queue.empty()) {
        const std::string path = queue.front();
        queue.pop_front();
        std::string text;
        if (!ReadModule(package / path, text)) return Status::Failure((package / path).string() + ": cannot be read");
        std::vector<std::string> imported;
        modules[path] = RewriteImports(package, path, text, imported);
        for (const std::string& target : imported)
            if (queued.insert(target).second) {
                if (queued.size() > kMaxModules)
                    return Status::Failure(package.string() + ": more modules than three.js has");
                queue.push_back(target);
            }
    }
    map = "{\"imports\":{";
    bool first = true;
    for (const auto& [path, text] : modules) {
        map += (first ? "" : ",\n") + Json(KeyOf(path)) + ":\"data:text/javascript;base64," + Base64(text) + "\"";
        first = false;
    }
    map += "}}";
    return {};
}

// Per output frame: its time and the instructions [group, weight, share, frame].
std::string FrameData(const Playback& playback) {
    std::string out = "{\"fps\":" + std::to_string(playback.fps) +
                      ",\"rootMotion\":" + (playback.rootMotion ? "true" : "false") + ",\"groups\":{";
    std::set<int> groups;
    for (const FrameRecord& frame : playback.frames)
        for (const InstructionSample& s : frame.instructions) groups.insert(s.group);
    bool first = true;
    for (int group : groups) {
        out += (first ? "\"" : ",\"") + std::to_string(group) + "\":" + Json(playback.GroupLabel(group));
        first = false;
    }
    out += "},\"times\":[";
    for (std::size_t f = 0; f < playback.frames.size(); ++f)
        out += (f ? "," : "") + Number(static_cast<double>(playback.frames[f].milliseconds) / 1000.0, "%.3f");
    out += "],\"instructions\":[";
    for (std::size_t f = 0; f < playback.frames.size(); ++f) {
        out += f ? ",[" : "[";
        const auto& list = playback.frames[f].instructions;
        for (std::size_t i = 0; i < list.size(); ++i)
            out += std::string(i ? "," : "") + "[" + std::to_string(list[i].group) + "," + Number(list[i].weight) +
                   "," + Number(list[i].share) + "," + Number(list[i].frame, "%.2f") + "]";
        out += "]";
    }
    out += "],\"placements\":[";
    for (std::size_t f = 0; f < playback.frames.size(); ++f) {
        const Placement& p = playback.frames[f].placement;
        out += std::string(f ? "," : "") + "[" + Number(p.x, "%.4f") + "," + Number(p.z, "%.4f") + "," +
               Number(p.heading, "%.4f") + "]";
    }
    return out + "]}";
}

// The page's script: the scene, the controls and the plot's playhead.
constexpr const char* kScript = R"JS(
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
)JS";

// Counts console errors and warnings and uncaught errors from the start.
constexpr const char* kErrorCounter = R"JS(
window.velmoraErrors = 0;
for (const kind of ['error', 'warn']) {
  const original = console[kind].bind(console);
  console[kind] = (...args) => { window.velmoraErrors++; original(...args); };
}
window.addEventListener('error', () => window.velmoraErrors++);
window.addEventListener('unhandledrejection', () => window.velmoraErrors++);
)JS";

constexpr const char* kStyle = R"CSS(
* { box-sizing: border-box; }
html, body { height: 100%; }
/* The window: the 3D view across its width, taking what the controls and
   the plot under it leave, so that the plot shows without scrolling. */
body { margin: 0; font: 13px sans-serif; color: #222; background: #fff; display: flex; flex-direction: column; }
#view { position: relative; flex: 1 1 auto; width: 100%; min-height: 200px; overflow: hidden; }
#view canvas { position: absolute; left: 0; top: 0; display: block; }
#bar { flex: none; display: flex; flex-wrap: wrap; gap: 4px 12px; align-items: center; padding: 6px 8px; }
#scrub { flex: 1 1 200px; min-width: 150px; }
#clock { font-family: monospace; white-space: pre; }
#keys { color: #666; }
#below { flex: none; display: flex; height: clamp(120px, 30vh, 300px); border-top: 1px solid #ddd; }
#plot { flex: 1 1 0; min-width: 0; overflow: hidden; }
#plot svg { display: block; margin: 0 auto; }
#playing { flex: none; width: clamp(220px, 28vw, 380px); overflow: auto; padding: 4px 10px; font-family: monospace; }
.swatch { display: inline-block; width: 12px; height: 12px; margin-right: 6px; vertical-align: middle; }
/* A motion as authored: what belongs to the timeline is greyed. */
.authored #plot, .authored #playing { opacity: 0.35; }
.authored #plot { pointer-events: none; }
#status { position: absolute; top: 4px; left: 8px; z-index: 1; color: #666; pointer-events: none; }
)CSS";

}  // namespace

Status FindThree(std::string& package) {
    std::vector<fs::path> places;
    if (const char* dir = std::getenv("VELMORA_THREE_DIR"); dir && *dir) places.emplace_back(dir);
    else if (const char* tools = std::getenv("VELMORA_TOOLS_DIR"); tools && *tools)
        places.push_back(fs::path(tools) / "three");
    else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache)
        places.push_back(fs::path(cache) / "velmora" / "three");
    else if (const char* home = std::getenv("HOME"); home && *home)
        places.push_back(fs::path(home) / ".cache" / "velmora" / "three");
    for (const fs::path& place : places) {
        std::error_code error;
        if (fs::is_regular_file(place / "node_modules" / "three" / kCore, error)) {
            package = (place / "node_modules" / "three").string();
            return {};
        }
    }
    return Status::Failure(std::string("the browser viewer needs three.js (npm package three), which is not in ") +
                           (places.empty() ? std::string("~/.cache/velmora/three") : places[0].string()) +
                           ": run scripts/deps.sh, or npm install --prefix ~/.cache/velmora/three three@" +
                           kThreeVersion + ", or set VELMORA_THREE_DIR to the folder that holds node_modules/three");
}

namespace {

// The page up to the import map's text: the style and the error counter.
void WritePageHead(std::ostream& page) {
    page << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         << "<title>velmora play</title>\n<style>" << kStyle << "</style>\n"
         << "<script>" << kErrorCounter << "</script>\n"
         << "<script type=\"importmap\">";
}

// The page from the end of the import map to the glTF's text: the view, the
// controls, the plot and the per-frame data.
void WritePageBody(std::ostream& page, const Playback& playback) {
    std::string svg = SvgText(playback);
    if (svg.rfind("<?xml", 0) == 0) svg.erase(0, svg.find('\n') + 1);
    page << "</script>\n</head>\n<body>\n"
         << "<div id=\"view\"><div id=\"status\">loading...</div></div>\n"
         << "<div id=\"bar\"><button id=\"play\">pause</button>"
         << "<input id=\"scrub\" type=\"range\" min=\"0\" max=\"1\" step=\"" << Number(1.0 / playback.fps, "%.6f")
         << "\" value=\"0\"><span id=\"clock\"></span>"
         << "<label>speed <select id=\"speed\"><option value=\"0.25\">0.25x</option>"
         << "<option value=\"0.5\">0.5x</option>"
         << "<option value=\"1\" selected>1x</option><option value=\"2\">2x</option></select></label>"
         << "<label>clip <select id=\"clip\"></select></label>"
         << "<label><input id=\"follow\" type=\"checkbox\" checked> follow</label>"
         << "<label>plot <select id=\"panel\"><option value=\"weight\" selected>weights</option>"
         << "<option value=\"share\">shares</option><option value=\"frame\">frames</option></select></label>"
         << "<span id=\"keys\">space: play or pause, arrow keys: a frame</span></div>\n"
         << "<div id=\"below\"><div id=\"plot\">" << svg << "</div><div id=\"playing\"></div></div>\n"
         << "<script type=\"application/json\" id=\"velmora-data\">" << FrameData(playback) << "</script>\n"
         << "<script type=\"text/plain\" id=\"velmora-glb\">";
}

// The page is written once the playback is complete: it bakes the frames
// for its glTF as they come (as the glTF writer does) and keeps nothing else
// of them; the plot and the per-frame data come from the record's times and
// instructions.
class HtmlWriter : public OutputWriter {
public:
    using OutputWriter::OutputWriter;
    Status Frame(const Playback& playback, const FrameRecord& frame) override {
        bake_.Add(playback, frame);
        ++frames_;
        return {};
    }

protected:
    // three.js is read before any frame, so a missing package fails at once.
    Status Start(const Playback&) override {
        std::string package;
        Status ready = FindThree(package);
        if (ready) ready = ImportMap(package, imports_);
        return ready ? ready : Status::Failure(Path() + ": " + ready.error);
    }
    Status End(const Playback& playback) override {
        if (frames_ == 0 || playback.frames.empty()) return Status::Failure(Path() + ": the playback has no frames");
        if (const Status built = bake_.Build(playback); !built) return Status::Failure(Path() + ": " + built.error);
        // Straight into the temporary file, not gathered into one page
        // first; the glTF as base64 as it is written.
        PutBuffer file(*this);
        std::ostream page(&file);
        WritePageHead(page);
        page << imports_;
        WritePageBody(page, playback);
        Base64Buffer encoder(page);
        std::ostream glb(&encoder);
        const Status baked = bake_.Write(glb, true);
        encoder.Finish();
        page << "</script>\n<script type=\"module\">" << kScript << "</script>\n</body>\n</html>\n";
        page.flush();
        if (!file.Written()) return file.Written();
        if (!baked) return Status::Failure(Path() + ": " + baked.error);
        return {};
    }

private:
    GltfBake bake_;
    std::string imports_;
    std::int64_t frames_ = 0;
};

}  // namespace

std::unique_ptr<OutputWriter> MakeHtmlWriter(const std::string& path) { return std::make_unique<HtmlWriter>(path); }

}  // namespace velmora::play
