// How three.js's BVHLoader reads BVH files, for bvh_test.cpp to compare with:
//   node bvh_oracle.mjs THREE_DIR FILE...
// THREE_DIR holds node_modules/three. For each FILE it prints a line
// "file BONES FRAMES", then a line per frame with every bone's world
// position (x y z, bones in the loader's order: depth first, End Sites
// included), played by an AnimationMixer at each frame's time. Coordinates
// are three.js's own (right-handed, y up). A file the loader throws on
// prints "error MESSAGE".
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [threeDir, ...files] = process.argv.slice(2);
const modules = join(threeDir, 'node_modules', 'three');
const THREE = await import(pathToFileURL(join(modules, 'build', 'three.module.js')).href);
const { BVHLoader } = await import(pathToFileURL(join(modules, 'examples', 'jsm', 'loaders', 'BVHLoader.js')).href);

// The loader reports some problems on the console and carries on: for the
// comparison those are failures.
console.error = (...args) => { throw new Error(args.join(' ')); };
console.warn = console.error;

const lines = [];
for (const file of files) {
    try {
        const { skeleton, clip } = new BVHLoader().parse(readFileSync(file, 'utf8'));
        const bones = skeleton.bones;
        const root = bones[0];
        const times = clip.tracks.length ? Array.from(clip.tracks[0].times) : [0];
        const mixer = new THREE.AnimationMixer(root);
        const action = mixer.clipAction(clip);
        // Played once and held at the end, so that the last frame is not the
        // first one of a next loop.
        action.setLoop(THREE.LoopOnce, 1);
        action.clampWhenFinished = true;
        action.play();
        lines.push(`file ${bones.length} ${times.length}`);
        const p = new THREE.Vector3();
        for (const t of times) {
            mixer.setTime(t);
            root.updateMatrixWorld(true);
            const row = [];
            for (const bone of bones) {
                bone.getWorldPosition(p);
                row.push(p.x, p.y, p.z);
            }
            lines.push(row.join(' '));
        }
    } catch (e) {
        lines.push(`error ${String(e.message).replace(/\s+/g, ' ')}`);
    }
}
process.stdout.write(lines.join('\n') + '\n');
