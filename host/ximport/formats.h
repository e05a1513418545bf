// Which reader a motion file goes to, by its content (never by its name),
// and reading any of them into a Character:
//   - "glTF" magic: a binary glTF; a JSON object: a glTF text file;
//   - "Kaydara FBX Binary": a binary FBX; "; FBX" or an FBXHeaderExtension
//     near the start: a text FBX;
//   - an XML document whose root element is COLLADA;
//   - "HIERARCHY" as the first word: a BVH file;
//   - "VSCN" (a scene file's header chunk): no motion file at all, refused
//     as a scene file;
//   - anything else is read as an X file (whose reader says what is wrong).
#pragma once

#include <string>
#include <string_view>

#include "host/status.h"
#include "host/xfile/document.h"
#include "host/xfile/xfile.h"
#include "host/ximport/character.h"

namespace velmora::ximport {

enum class FileKind { XFile, GltfBinary, GltfText, Bvh, FbxBinary, FbxText, Collada, Scene };
VELMORA_API FileKind KindOf(std::string_view bytes);
// "X file", "glTF", "BVH", "FBX", "COLLADA", "scene file".
VELMORA_API const char* KindName(FileKind kind);

// The character of an X file's document (its frames, meshes and every
// animation set), as the import channel builds it.
VELMORA_API Character CharacterFromDocument(const xfile::Document& document);

// An X file's document of a character: its frames (named for a text file:
// characters that cannot stand in an X name become '_', each change listed in
// `renamed` as "OLD -> NEW"), meshes with skin weights, and one animation set
// per animation in `animations` (every one when empty), keys at 4800 ticks a
// second.
VELMORA_API xfile::Document DocumentFromCharacter(const Character& character, const std::vector<int>& animations,
                                                  std::vector<std::string>* renamed = nullptr);

// Reads the regular file `path` (xfile::ReadFileBytes: regular files only,
// size limit) with the reader its content asks for. A failure is "PATH: what
// (where)", with an empty character. A scene file is "PATH: a scene file, not
// a motion file".
VELMORA_API Result<Character> ReadCharacter(const std::string& path, const xfile::ReadOptions& options = {});
// The same for bytes already read from `path` (which names the file in
// messages and whose folder holds a glTF file's buffers).
VELMORA_API Result<Character> ReadCharacter(std::string_view bytes, const std::string& path,
                                            const xfile::ReadOptions& options = {});

}  // namespace velmora::ximport
