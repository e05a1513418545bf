// FBX and COLLADA files, read by libassimp in a child process, so that a
// file that crashes or exhausts the parser cannot take the caller down.
//
// The child is the program velmora-assimp-reader (assimp_reader.cpp),
// found in velmora/ beside this library (the build tree keeps that layout)
// or named by the environment variable VELMORA_ASSIMP_READER. It gets the
// file as its standard input (a memory file), limits itself (CPU time,
// address space, no core file) and sends the scene back as assimp gave it
// (assimp_wire.h); this side enforces a wall-clock deadline and a size limit
// on the answer, and checks every byte of it before it converts the scene.
//
// The first file a process reads this way starts the child as a server,
// which stays for the next files, one at a time (the caller's threads take
// turns): a process linking libassimp takes longer to start than a small
// clip takes to read, and a warm one reads faster. Each file keeps its own
// deadline and limits. A child that fails on a file in any way (a crash,
// the deadline, its memory, an answer that is not one) is killed and the
// file's error is as it would be without the server; so is a file assimp
// refuses, and the next file starts a fresh child. A process forked from
// the caller starts its own; the child ends when the caller closes it at
// exit (reaped), or when the caller ends. A program named by
// VELMORA_ASSIMP_READER that does not serve reads one file and ends.
//
// The conversion, each step done once, in this order:
//   1. assimp's pivot helpers (nodes named JOINT_$AssimpFbx$_Translation,
//      _PreRotation, _Rotation, ...) are folded into their joint: the joint's
//      local matrix is the product of the chain, and its keys are the
//      chain's channels sampled at the union of their key times, composed;
//   2. the skeleton: the bones of the skinned meshes and every ancestor of
//      one, or without a skinned mesh the animated nodes and their
//      ancestors, in depth-first pre-order; assimp's own scene root (the FBX
//      scene, the COLLADA visual scene) is no frame: its transform goes into
//      its children;
//   3. the file's unit and axes (FBX: UnitScaleFactor, in centimetres per
//      unit, and UpAxis/FrontAxis/CoordAxis with their signs; COLLADA:
//      <unit meter>, which assimp 5.2.5 has put into its root already, and
//      <up_axis>) become metres, y up, as a change of world coordinates: the
//      skeleton's root frames (and meshes outside the skeleton) are
//      multiplied by it, every local frame below keeps its own axes (so
//      Blender's armature, scaled 100 in a file in centimetres, comes out at
//      scale 1). A root frame then scaled uniformly (a file in centimetres
//      without such an armature) hands its scale to every length below it,
//      exactly: translations, mesh positions and skin offsets, so that the
//      frames are unscaled and their lengths metres;
//   4. right-handed to left-handed as for glTF (host/d3dx/mirror.h): points
//      (x, y, -z), rotations (-x, -y, z, w), matrices F M F, triangles in
//      reverse order;
//   5. key times: assimp's ticks over the animation's ticks per second (a
//      rate of 0, "not given", is taken as 25 a second, as assimp's own
//      viewer takes it) to ticks of 1/4800 s, rounded; rotations
//      normalised.
// Each animation keeps assimp's name (Blender's takes are "Armature|walk").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/status.h"
#include "host/ximport/character.h"
#include "host/ximport/formats.h"

namespace velmora::ximport {

// What the child may spend on one file.
struct AssimpLimits {
    double seconds = 0;             // wall clock, and CPU time (rounded up)
    std::uint64_t memoryBytes = 0;  // its address space (not under sanitizers)
    std::uint64_t answerBytes = 0;  // the most it may send back
};
// A fixed amount plus a multiple of the file's size: 20 s and 4 s per MiB,
// 1 GiB and 64 bytes per byte of address space, 64 MiB and 64 bytes per
// byte of answer.
VELMORA_API AssimpLimits AssimpLimitsFor(std::size_t fileBytes);

// Reads the FBX or COLLADA file held in `bytes` (read from `path`, which
// names it in messages). A failure is "PATH: what".
VELMORA_API Result<Character> ReadWithAssimp(std::string_view bytes, const std::string& path, FileKind kind);
VELMORA_API Result<Character> ReadWithAssimp(std::string_view bytes, const std::string& path, FileKind kind,
                                             const AssimpLimits& limits);

// The program that reads for ReadWithAssimp: $VELMORA_ASSIMP_READER, else
// velmora/velmora-assimp-reader beside this library.
VELMORA_API std::string AssimpReaderPath();

// Ends the reader kept for the next file, if there is one, and waits for
// it (its memory back, say, after a batch of imports); the next file starts
// a new one.
VELMORA_API void StopAssimpReader();

}  // namespace velmora::ximport
