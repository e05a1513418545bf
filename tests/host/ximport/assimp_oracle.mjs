// The oracle of the FBX and COLLADA import: three.js's own loaders read the
// same file under node, and this prints every bone's world position at the
// given times as JSON:
//
//   node assimp_oracle.mjs THREE_DIR FILE[.gz] fbx|collada CLIP SECONDS...
//
// {"unitScaleFactor": N or null, "clips": [...], "bones": {"Hips": [[x, y, z], ...]}}
//
// three.js is right-handed, y up. Its FBXLoader turns a z-up file to y up
// but leaves lengths in the file's unit (it only reports UnitScaleFactor);
// its ColladaLoader applies both the up axis and <unit meter>.
import { readFileSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import { pathToFileURL } from 'node:url';
import { createRequire } from 'node:module';

const [threeDir, file, kind, clipName, ...times] = process.argv.slice(2);

// The loaders talk on the console; standard output is for the answer.
console.log = console.info = console.warn = console.debug = (...words) => process.stderr.write(`${words.join(' ')}\n`);
// The browser globals the loaders touch.
globalThis.ProgressEvent ??= class ProgressEvent extends Event {};
globalThis.window ??= { innerWidth: 640, innerHeight: 480 };
globalThis.self ??= globalThis;

const modules = `${threeDir}/node_modules`;
const THREE = await import(pathToFileURL(`${modules}/three/build/three.module.js`).href);

let bytes = readFileSync(file);
if (file.endsWith('.gz')) bytes = gunzipSync(bytes);

let root, clips;
if (kind === 'fbx') {
    const { FBXLoader } = await import(pathToFileURL(`${modules}/three/examples/jsm/loaders/FBXLoader.js`).href);
    root = new FBXLoader().parse(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length), '');
    clips = root.animations;
} else {
    const require = createRequire(`${modules}/`);
    const { DOMParser } = require('@xmldom/xmldom');
    // xmldom's elements have no querySelector; ColladaLoader asks it only
    // for [attr="value"].
    const find = (node, name, value) => {
        for (let child = node.firstChild; child; child = child.nextSibling) {
            if (child.nodeType !== 1) continue;
            if (child.getAttribute(name) === value) return child;
            const deeper = find(child, name, value);
            if (deeper) return deeper;
        }
        return null;
    };
    const querySelector = function (selector) {
        const match = /^\[(\w+)="(.*)"\]$/.exec(selector);
        if (!match) throw new Error(`unsupported selector ${selector}`);
        return find(this, match[1], match[2]);
    };
    globalThis.DOMParser = class extends DOMParser {
        parseFromString(text, type) {
            const doc = super.parseFromString(text, type);
            if (doc.documentElement) Object.getPrototypeOf(doc.documentElement).querySelector ??= querySelector;
            return doc;
        }
    };
    const { ColladaLoader } = await import(pathToFileURL(`${modules}/three/examples/jsm/loaders/ColladaLoader.js`).href);
    const result = new ColladaLoader().parse(bytes.toString('utf8'), '');
    root = result.scene;
    clips = result.scene.animations ?? [];
}

const clip = clips.find((c) => c.name === clipName) ?? (clips.length === 1 && clipName === '*' ? clips[0] : null);
if (!clip) {
    console.error(`no clip ${clipName} among ${clips.map((c) => c.name).join(', ')}`);
    process.exit(2);
}
const mixer = new THREE.AnimationMixer(root);
mixer.clipAction(clip).play();
const bones = {};
const position = new THREE.Vector3();
for (const t of times.map(Number)) {
    mixer.setTime(t);
    root.updateMatrixWorld(true);
    root.traverse((o) => {
        if (!o.isBone) return;
        o.getWorldPosition(position);
        (bones[o.name] ??= []).push([position.x, position.y, position.z]);
    });
}
process.stdout.write(
    `${JSON.stringify({ unitScaleFactor: root.userData?.unitScaleFactor ?? null, clips: clips.map((c) => c.name), bones })}\n`);
