// In-memory form of a DirectX .x file: the objects that matter for skinned,
// animated characters. Matrices are kept exactly as the file stores them
// (row vectors, translation in the fourth row, like D3DX).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/d3dx/d3dx.h"
#include "host/export.h"

namespace velmora::xfile {

// File encodings: plain text, binary tokens, and both compressed (MSZIP).
enum class Format { Text, Binary, TextZip, BinaryZip };

// 16 bytes in the Windows layout (32-bit, 16-bit, 16-bit, 8 bytes; the
// integers little-endian), as a binary .x file stores them.
struct Guid {
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const Guid&, const Guid&) = default;
};

// What the header of a file said.
struct Header {
    int major = 3, minor = 3;
    Format format = Format::Text;
    int floatBits = 32;
    friend bool operator==(const Header&, const Header&) = default;
};

struct ColorRGBA {
    float r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const ColorRGBA&, const ColorRGBA&) = default;
};
struct ColorRGB {
    float r = 0, g = 0, b = 0;
    friend bool operator==(const ColorRGB&, const ColorRGB&) = default;
};
struct TexCoord {
    float u = 0, v = 0;
    friend bool operator==(const TexCoord&, const TexCoord&) = default;
};

// Polygons stored flat: face i has sizes[i] indices, taken in order from
// `indices`.
struct FaceList {
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint32_t> indices;
    std::size_t size() const { return sizes.size(); }
    bool empty() const { return sizes.empty(); }
    void Add(std::initializer_list<std::uint32_t> face) {
        sizes.push_back(static_cast<std::uint32_t>(face.size()));
        indices.insert(indices.end(), face);
    }
    friend bool operator==(const FaceList&, const FaceList&) = default;
};

struct Material {
    std::string name;  // empty when the material has none
    ColorRGBA faceColor;
    float power = 0;
    ColorRGB specular;
    ColorRGB emissive;
    std::string textureFile;  // TextureFilename, empty when absent
    friend bool operator==(const Material&, const Material&) = default;
};

// One material of a list: defined in the list, or a reference to a
// top-level material of the document.
struct MaterialEntry {
    bool reference = false;
    std::uint32_t index = 0;  // into MaterialList::materials, or Document::materials for a reference
    friend bool operator==(const MaterialEntry&, const MaterialEntry&) = default;
};

struct MaterialList {
    std::vector<std::uint32_t> faceMaterials;  // one material index per face
    std::vector<Material> materials;           // the materials defined inside the list
    // The list's materials in order; empty when they are `materials` in order
    // (no references). A reference is kept as one, not copied.
    std::vector<MaterialEntry> entries;
    std::size_t size() const { return entries.empty() ? materials.size() : entries.size(); }
    friend bool operator==(const MaterialList&, const MaterialList&) = default;
};

struct Normals {
    std::vector<D3DXVECTOR3> normals;
    FaceList faces;  // per face, indices into `normals`
    friend bool operator==(const Normals&, const Normals&) = default;
};

struct SkinMeshHeader {
    std::uint16_t maxWeightsPerVertex = 0;
    std::uint16_t maxWeightsPerFace = 0;
    std::uint16_t bones = 0;
    friend bool operator==(const SkinMeshHeader&, const SkinMeshHeader&) = default;
};

struct SkinWeights {
    std::string boneName;                      // the frame this bone is
    std::vector<std::uint32_t> vertexIndices;  // checked against the mesh's vertices
    std::vector<float> weights;                // same count as vertexIndices
    D3DXMATRIX offset;                         // mesh space to bone space
    friend bool operator==(const SkinWeights&, const SkinWeights&) = default;
};

struct Mesh {
    std::string name;
    std::vector<D3DXVECTOR3> positions;
    FaceList faces;  // indices checked against positions
    std::optional<Normals> normals;
    std::vector<TexCoord> texCoords;  // empty, or one per position
    std::optional<MaterialList> materialList;
    std::optional<SkinMeshHeader> skinHeader;
    std::vector<SkinWeights> skinWeights;
    friend bool operator==(const Mesh&, const Mesh&) = default;
};

struct Frame {
    std::string name;
    std::optional<Guid> guid;
    D3DXMATRIX transform;  // FrameTransformMatrix; identity when absent
    std::vector<Mesh> meshes;
    std::vector<Frame> children;
    friend bool operator==(const Frame&, const Frame&) = default;
};

// Key types of an AnimationKey object.
enum class KeyType : std::uint32_t { Rotation = 0, Scale = 1, Position = 2, Matrix = 4 };

// A rotation in the convention of the matrices (D3DXMatrixRotationQuaternion
// of it is the frame's rotation, row vectors). Files store the conjugate, as
// w, x, y, z: the reader turns them into D3DXQUATERNION(-x, -y, -z, w) and the
// writer writes the conjugate back, so a pose stored as a rotation key and as
// a matrix key is the same pose.
struct RotationKey {
    std::uint32_t time = 0;  // ticks
    D3DXQUATERNION value;
    friend bool operator==(const RotationKey&, const RotationKey&) = default;
};
struct VectorKey {
    std::uint32_t time = 0;
    D3DXVECTOR3 value;
    friend bool operator==(const VectorKey&, const VectorKey&) = default;
};
struct MatrixKey {
    std::uint32_t time = 0;
    D3DXMATRIX value;
    friend bool operator==(const MatrixKey&, const MatrixKey&) = default;
};

struct AnimationOptions {
    std::uint32_t openClosed = 1;       // 0 open, 1 closed (loops)
    std::uint32_t positionQuality = 1;  // 0 spline, 1 linear
    friend bool operator==(const AnimationOptions&, const AnimationOptions&) = default;
};

struct Animation {
    std::string name;               // the Animation object's own name, often empty
    std::string frameName;          // the animated frame (a GUID reference is resolved to its name)
    std::optional<Guid> frameGuid;  // set when the reference named a GUID
    std::vector<RotationKey> rotationKeys;
    std::vector<VectorKey> scaleKeys;
    std::vector<VectorKey> positionKeys;
    std::vector<MatrixKey> matrixKeys;
    std::optional<AnimationOptions> options;
    std::size_t KeyCount() const {
        return rotationKeys.size() + scaleKeys.size() + positionKeys.size() + matrixKeys.size();
    }
    // Largest key time of any kind; 0 without keys.
    std::uint32_t LastKeyTime() const {
        std::uint32_t t = 0;
        for (const auto& k : rotationKeys) t = k.time > t ? k.time : t;
        for (const auto& k : scaleKeys) t = k.time > t ? k.time : t;
        for (const auto& k : positionKeys) t = k.time > t ? k.time : t;
        for (const auto& k : matrixKeys) t = k.time > t ? k.time : t;
        return t;
    }
    friend bool operator==(const Animation&, const Animation&) = default;
};

struct AnimationSet {
    std::string name;
    std::vector<Animation> animations;
    std::uint32_t LastKeyTime() const {
        std::uint32_t t = 0;
        for (const auto& a : animations) t = a.LastKeyTime() > t ? a.LastKeyTime() : t;
        return t;
    }
    friend bool operator==(const AnimationSet&, const AnimationSet&) = default;
};

// The key rate of a file without AnimTicksPerSecond, as the format defines it
// (a property of X files; it happens to equal the interpolate set's tick rate).
inline constexpr std::uint32_t kDefaultTicksPerSecond = 4800;

struct Document {
    Header header;                                // as read; the writer takes its own options
    std::optional<std::uint32_t> ticksPerSecond;  // AnimTicksPerSecond
    std::vector<Material> materials;              // top-level, named materials
    std::vector<Mesh> meshes;                     // meshes outside any frame
    std::vector<Frame> frames;                    // top-level frames
    std::vector<AnimationSet> animationSets;

    std::uint32_t TicksPerSecond() const { return ticksPerSecond.value_or(kDefaultTicksPerSecond); }
    // Content equality: the header (how it was stored) is left out.
    bool SameContent(const Document& o) const {
        return ticksPerSecond == o.ticksPerSecond && materials == o.materials && meshes == o.meshes &&
               frames == o.frames && animationSets == o.animationSets;
    }
};

// Depth-first (pre-order) walk over all frames: fn(frame, parent or null, depth).
template <class Fn>
void ForEachFrame(const std::vector<Frame>& frames, Fn&& fn, const Frame* parent = nullptr, int depth = 0) {
    for (const Frame& f : frames) {
        fn(f, parent, depth);
        ForEachFrame(f.children, fn, &f, depth + 1);
    }
}
template <class Fn>
void ForEachFrame(std::vector<Frame>& frames, Fn&& fn, Frame* parent = nullptr, int depth = 0) {
    for (Frame& f : frames) {
        fn(f, parent, depth);
        ForEachFrame(f.children, fn, &f, depth + 1);
    }
}

// Material i of a mesh's list (a reference resolved in `doc`), or null when
// i or a reference is out of range.
inline const Material* ListMaterial(const Document& doc, const MaterialList& list, std::size_t i) {
    if (list.entries.empty()) return i < list.materials.size() ? &list.materials[i] : nullptr;
    if (i >= list.entries.size()) return nullptr;
    const MaterialEntry& e = list.entries[i];
    const std::vector<Material>& from = e.reference ? doc.materials : list.materials;
    return e.index < from.size() ? &from[e.index] : nullptr;
}

// The first frame of that name (exact match) in depth-first order, or null.
VELMORA_API const Frame* FindFrame(const Document& doc, const std::string& name);
VELMORA_API Frame* FindFrame(Document& doc, const std::string& name);

}  // namespace velmora::xfile
