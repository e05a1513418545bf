// glTF 2.0 of a playback: the reference character's frames as nodes, its
// skin (every frame a joint), its meshes, the animation "playback" with the
// local translation, rotation and scale of every frame at every output frame
// (with root motion the root node carries the character's travel), and one
// animation per motion of the library, named after it, as authored.
//
// X files are left-handed, glTF right-handed (both y up): every position,
// matrix and rotation is mirrored in z once, here (MirrorZ), and triangles
// are written in reverse order so they still face outwards.
#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <ostream>
#include <sstream>
#include <string_view>

#include "host/d3dx/mirror.h"
#include "tools/velmora/play/output.h"

namespace velmora::play {

namespace {

namespace tg = tinygltf;


// The model's buffer as it is written: runs of copied bytes (the
// character's arrays, alignment padding) and the baked samples, which stay
// where the bake put them, so the buffer never holds them a second time.
class Bin {
public:
    void Copy(const void* data, std::size_t bytes) {
        if (bytes == 0) return;
        if (runs_.empty() || runs_.back().samples) runs_.emplace_back();
        const auto* p = static_cast<const char*>(data);
        runs_.back().copied.insert(runs_.back().copied.end(), p, p + bytes);
        size_ += bytes;
    }
    // `data` must outlive the writing.
    void Refer(const void* data, std::size_t bytes) {
        runs_.push_back({{}, static_cast<const char*>(data), bytes});
        size_ += bytes;
    }
    // Zeros up to a multiple of 4 bytes.
    void Align() {
        static constexpr char kZeros[3] = {};
        Copy(kZeros, (4 - size_ % 4) % 4);
    }
    std::size_t Size() const { return size_; }
    void WriteTo(std::ostream& out) const {
        for (const Run& run : runs_)
            if (run.samples) out.write(run.samples, static_cast<std::streamsize>(run.size));
            else out.write(run.copied.data(), static_cast<std::streamsize>(run.copied.size()));
    }

private:
    struct Run {
        std::vector<char> copied;
        const char* samples = nullptr;  // or these, `size` bytes
        std::size_t size = 0;
    };
    std::vector<Run> runs_;
    std::size_t size_ = 0;
};

class Builder {
public:
    Builder(tg::Model& model, Bin& bin) : model_(model), bin_(bin) { model_.buffers.emplace_back(); }

    // A buffer view and an accessor over `count` elements of `bytes`, copied.
    int Add(const void* data, std::size_t bytes, int componentType, int type, std::size_t count, int target = 0) {
        const int index = AddView(bytes, componentType, type, count, target);
        bin_.Copy(data, bytes);
        return index;
    }
    int AddFloats(const std::vector<float>& values, int type, int components, bool bounds, int target = 0) {
        const int index = Add(values.data(), values.size() * sizeof(float), TINYGLTF_COMPONENT_TYPE_FLOAT, type,
                              values.size() / static_cast<std::size_t>(components), target);
        if (bounds) SetBounds(index, values, components);
        return index;
    }
    // The same over baked samples, which the buffer refers to where they are.
    int AddSamples(const std::vector<float>& values, int type, int components, bool bounds) {
        const std::size_t bytes = values.size() * sizeof(float);
        const int index = AddView(bytes, TINYGLTF_COMPONENT_TYPE_FLOAT, type,
                                  values.size() / static_cast<std::size_t>(components), 0);
        bin_.Refer(values.data(), bytes);
        if (bounds) SetBounds(index, values, components);
        return index;
    }

private:
    // The view starts at the buffer's end, aligned to 4 bytes.
    int AddView(std::size_t bytes, int componentType, int type, std::size_t count, int target) {
        bin_.Align();
        tg::BufferView view;
        view.buffer = 0;
        view.byteOffset = bin_.Size();
        view.byteLength = bytes;
        view.target = target;
        model_.bufferViews.push_back(view);
        tg::Accessor accessor;
        accessor.bufferView = static_cast<int>(model_.bufferViews.size()) - 1;
        accessor.componentType = componentType;
        accessor.type = type;
        accessor.count = count;
        model_.accessors.push_back(accessor);
        return static_cast<int>(model_.accessors.size()) - 1;
    }
    void SetBounds(int index, const std::vector<float>& values, int components) {
        tg::Accessor& a = model_.accessors[static_cast<std::size_t>(index)];
        a.minValues.assign(static_cast<std::size_t>(components), std::numeric_limits<double>::max());
        a.maxValues.assign(static_cast<std::size_t>(components), std::numeric_limits<double>::lowest());
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::size_t c = i % static_cast<std::size_t>(components);
            a.minValues[c] = std::min(a.minValues[c], static_cast<double>(values[i]));
            a.maxValues[c] = std::max(a.maxValues[c], static_cast<double>(values[i]));
        }
    }

    tg::Model& model_;
    Bin& bin_;
};

void Push(std::vector<float>& out, const D3DXVECTOR3& v) { out.insert(out.end(), {v.x, v.y, v.z}); }

void SetNodePose(tg::Node& node, const D3DXVECTOR3& s, const D3DXQUATERNION& r, const D3DXVECTOR3& t) {
    node.scale = {s.x, s.y, s.z};
    node.rotation = {r.x, r.y, r.z, r.w};
    node.translation = {t.x, t.y, t.z};
}

// Up to four influences per vertex, the strongest, normalised to a sum of 1.
struct Influences {
    std::array<std::uint16_t, 4> joints{};
    std::array<float, 4> weights{};
};

std::vector<Influences> VertexInfluences(const dx8::ObjectData& data, const dx8::Mesh& mesh, int fallbackJoint) {
    std::vector<std::map<int, float>> sums(mesh.positions.size());
    for (const dx8::SkinWeights& skin : mesh.skinWeights) {
        const int bone = dx8::BoneFrame(data, skin);
        if (bone < 0) continue;
        const std::size_t n = std::min(skin.vertexIndices.size(), skin.weights.size());
        for (std::size_t j = 0; j < n; ++j)
            if (skin.vertexIndices[j] < sums.size() && skin.weights[j] > 0 && std::isfinite(skin.weights[j]))
                sums[skin.vertexIndices[j]][bone] += skin.weights[j];
    }
    std::vector<Influences> out(sums.size());
    for (std::size_t v = 0; v < sums.size(); ++v) {
        std::vector<std::pair<float, int>> list;
        for (const auto& [bone, weight] : sums[v]) list.emplace_back(weight, bone);
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        if (list.size() > 4) list.resize(4);
        float total = 0;
        for (const auto& entry : list) total += entry.first;
        if (list.empty() || !(total > 0)) {
            out[v].joints[0] = static_cast<std::uint16_t>(fallbackJoint);
            out[v].weights[0] = 1.0f;
            continue;
        }
        for (std::size_t k = 0; k < list.size(); ++k) {
            out[v].joints[k] = static_cast<std::uint16_t>(list[k].second);
            out[v].weights[k] = list[k].first / total;
        }
    }
    return out;
}

// The triangles of one X mesh over its distinct (position, normal) pairs:
// `vertices` holds the pairs (the normal 0 when the mesh has no normals,
// 0xFFFFFFFF when its face names none), `indicesByMaterial` three indices
// into them per triangle.
struct MeshTriangles {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> vertices;
    std::map<std::uint32_t, std::vector<std::uint32_t>> indicesByMaterial;
};

// Fans every face into triangles, skipping those with a position out of
// range or two corners alike.
MeshTriangles Triangulate(const dx8::Mesh& mesh, bool hasNormals) {
    MeshTriangles out;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> vertexOf;
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        const auto& face = mesh.faces[f];
        const std::vector<std::uint32_t>* normalFace = hasNormals ? &mesh.normalFaces[f] : nullptr;
        auto vertex = [&](std::size_t k) -> std::int64_t {
            const std::uint32_t p = face[k];
            std::uint32_t n = 0;
            if (normalFace)
                n = k < normalFace->size() && (*normalFace)[k] < mesh.normals.size() ? (*normalFace)[k] : 0xFFFFFFFFu;
            if (p >= mesh.positions.size()) return -1;
            auto [it, added] = vertexOf.try_emplace({p, n}, static_cast<std::uint32_t>(out.vertices.size()));
            if (added) out.vertices.emplace_back(p, n);
            return it->second;
        };
        const std::uint32_t material = f < mesh.faceMaterials.size() ? mesh.faceMaterials[f] : 0;
        for (std::size_t k = 2; k < face.size(); ++k) {
            const std::int64_t a = vertex(0), b = vertex(k - 1), c = vertex(k);
            if (a < 0 || b < 0 || c < 0 || a == b || b == c || a == c) continue;
            // Reversed: the mirror turns the file's winding around.
            std::vector<std::uint32_t>& indices = out.indicesByMaterial[material];
            indices.insert(indices.end(), {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(c),
                                           static_cast<std::uint32_t>(b)});
        }
    }
    return out;
}

// The primitive's vertex attributes, mirrored: positions, unit normals (a
// missing or degenerate one points up) and, when skinned, four joints and
// weights per vertex.
tg::Primitive AddVertexAttributes(Builder& builder, const dx8::ObjectData& data, const dx8::Mesh& mesh,
                                  const MeshTriangles& triangles, bool hasNormals, bool skinned, int fallbackJoint) {
    std::vector<float> positions, normals, weights;
    std::vector<std::uint16_t> joints;
    const std::vector<Influences> influences =
        skinned ? VertexInfluences(data, mesh, fallbackJoint) : std::vector<Influences>();
    for (const auto& [p, n] : triangles.vertices) {
        Push(positions, MirrorZ(mesh.positions[p]));
        if (hasNormals) {
            D3DXVECTOR3 normal = n < mesh.normals.size() ? MirrorZ(mesh.normals[n]) : D3DXVECTOR3{0, 1, 0};
            const float length = D3DXVec3Length(&normal);
            normal = length > 1e-12f && std::isfinite(length)
                         ? D3DXVECTOR3{normal.x / length, normal.y / length, normal.z / length}
                         : D3DXVECTOR3{0, 1, 0};
            Push(normals, normal);
        }
        if (skinned) {
            joints.insert(joints.end(), influences[p].joints.begin(), influences[p].joints.end());
            weights.insert(weights.end(), influences[p].weights.begin(), influences[p].weights.end());
        }
    }
    tg::Primitive primitive;
    primitive.mode = TINYGLTF_MODE_TRIANGLES;
    primitive.attributes["POSITION"] =
        builder.AddFloats(positions, TINYGLTF_TYPE_VEC3, 3, true, TINYGLTF_TARGET_ARRAY_BUFFER);
    if (hasNormals)
        primitive.attributes["NORMAL"] =
            builder.AddFloats(normals, TINYGLTF_TYPE_VEC3, 3, false, TINYGLTF_TARGET_ARRAY_BUFFER);
    if (skinned) {
        primitive.attributes["JOINTS_0"] =
            builder.Add(joints.data(), joints.size() * sizeof(std::uint16_t), TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT,
                        TINYGLTF_TYPE_VEC4, triangles.vertices.size(), TINYGLTF_TARGET_ARRAY_BUFFER);
        primitive.attributes["WEIGHTS_0"] =
            builder.AddFloats(weights, TINYGLTF_TYPE_VEC4, 4, false, TINYGLTF_TARGET_ARRAY_BUFFER);
    }
    return primitive;
}

// The glTF material of the mesh's material `material` (light grey when it
// has none): its face colour, clamped, blended when not opaque; its index.
int AddMaterial(tg::Model& model, const dx8::Mesh& mesh, std::uint32_t material) {
    tg::Material m;
    D3DXVECTOR4 colour{0.8f, 0.8f, 0.8f, 1.0f};
    if (material < mesh.materials.size()) colour = mesh.materials[material].faceColor;
    m.pbrMetallicRoughness.baseColorFactor.clear();
    for (float c : {colour.x, colour.y, colour.z, colour.w})
        m.pbrMetallicRoughness.baseColorFactor.push_back(std::isfinite(c) ? std::clamp(c, 0.0f, 1.0f) : 1.0);
    m.pbrMetallicRoughness.metallicFactor = 0.0;
    m.pbrMetallicRoughness.roughnessFactor = 0.9;
    if (m.pbrMetallicRoughness.baseColorFactor[3] < 1.0) m.alphaMode = "BLEND";
    model.materials.push_back(m);
    return static_cast<int>(model.materials.size()) - 1;
}

// The mesh of one X mesh: vertices are the distinct (position, normal) pairs
// of its faces; one primitive per material. -1 when it has no triangles.
int AddMesh(tg::Model& model, Builder& builder, const dx8::ObjectData& data, const dx8::Mesh& mesh, bool skinned,
            int fallbackJoint) {
    const bool hasNormals = !mesh.normals.empty() && mesh.normalFaces.size() == mesh.faces.size();
    const MeshTriangles triangles = Triangulate(mesh, hasNormals);
    if (triangles.indicesByMaterial.empty()) return -1;
    const tg::Primitive base = AddVertexAttributes(builder, data, mesh, triangles, hasNormals, skinned, fallbackJoint);
    tg::Mesh out;
    out.name = mesh.name;
    for (const auto& [material, indices] : triangles.indicesByMaterial) {
        tg::Primitive primitive = base;
        primitive.indices =
            builder.Add(indices.data(), indices.size() * sizeof(std::uint32_t), TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT,
                        TINYGLTF_TYPE_SCALAR, indices.size(), TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER);
        primitive.material = AddMaterial(model, mesh, material);
        out.primitives.push_back(primitive);
    }
    model.meshes.push_back(out);
    return static_cast<int>(model.meshes.size()) - 1;
}

// The samples of one animation as they are baked, pose by pose: the times
// and every frame's scale, rotation and translation, mirrored.
struct Baked {
    std::vector<float> times;
    struct Channels {
        std::vector<float> s, r, t;
        D3DXQUATERNION last{0, 0, 0, 1};
    };
    std::vector<Channels> bones;

    // Room for `poses` poses of `count` frames, so that the samples are not
    // moved as they grow, nor leave unused room behind them.
    void Reserve(int count, std::size_t poses) {
        bones.resize(static_cast<std::size_t>(count));
        times.reserve(poses);
        for (Channels& bone : bones) {
            bone.s.reserve(3 * poses);
            bone.r.reserve(4 * poses);
            bone.t.reserve(3 * poses);
        }
    }
    // One pose at `seconds`; frames past the end of `pose` at rest (a
    // default sample).
    void Add(int count, float seconds, const std::vector<BoneSample>& pose) {
        bones.resize(static_cast<std::size_t>(count));
        times.push_back(seconds);
        for (int i = 0; i < count; ++i) {
            Channels& out = bones[static_cast<std::size_t>(i)];
            BoneSample bone;
            if (i < static_cast<int>(pose.size())) bone = pose[static_cast<std::size_t>(i)];
            Push(out.s, bone.scale);
            D3DXQUATERNION q = MirrorZ(bone.rotation);
            // The shorter way from the sample before, for linear interpolation.
            if (q.x * out.last.x + q.y * out.last.y + q.z * out.last.z + q.w * out.last.w < 0)
                q = {-q.x, -q.y, -q.z, -q.w};
            out.last = q;
            out.r.insert(out.r.end(), {q.x, q.y, q.z, q.w});
            Push(out.t, MirrorZ(bone.translation));
        }
    }
};

// Adds the animation `name` of nodes 0 to count - 1; the buffer refers to
// the samples where they are.
void AddAnimation(tg::Model& model, Builder& builder, const std::string& name, int count, const Baked& baked) {
    if (baked.times.empty()) return;
    const int input = builder.AddSamples(baked.times, TINYGLTF_TYPE_SCALAR, 1, true);
    tg::Animation animation;
    animation.name = name;
    for (int i = 0; i < count && i < static_cast<int>(baked.bones.size()); ++i) {
        const Baked::Channels& bone = baked.bones[static_cast<std::size_t>(i)];
        const std::pair<const char*, int> channels[] = {
            {"scale", builder.AddSamples(bone.s, TINYGLTF_TYPE_VEC3, 3, false)},
            {"rotation", builder.AddSamples(bone.r, TINYGLTF_TYPE_VEC4, 4, false)},
            {"translation", builder.AddSamples(bone.t, TINYGLTF_TYPE_VEC3, 3, false)},
        };
        for (const auto& [property, output] : channels) {
            tg::AnimationSampler sampler;
            sampler.input = input;
            sampler.output = output;
            sampler.interpolation = "LINEAR";
            animation.samplers.push_back(sampler);
            tg::AnimationChannel channel;
            channel.sampler = static_cast<int>(animation.samplers.size()) - 1;
            channel.target_node = i;
            channel.target_path = property;
            animation.channels.push_back(channel);
        }
    }
    model.animations.push_back(animation);
}

// Nodes 0 to count - 1: one per frame, in the frame order, posed at rest;
// the roots go into `scene`. Their rest world matrices.
std::vector<D3DXMATRIX> AddFrameNodes(tg::Model& model, const dx8::ObjectData& data, int count, tg::Scene& scene) {
    std::vector<D3DXMATRIX> restWorld(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const dx8::Frame& frame = data.frames[static_cast<std::size_t>(i)];
        tg::Node node;
        node.name = frame.name;
        BoneSample rest;
        Decompose(frame.transform, rest);
        SetNodePose(node, rest.scale, MirrorZ(rest.rotation), MirrorZ(rest.translation));
        model.nodes.push_back(node);
        const bool child = frame.parent >= 0 && frame.parent < i;
        restWorld[static_cast<std::size_t>(i)] =
            child ? frame.transform * restWorld[static_cast<std::size_t>(frame.parent)] : frame.transform;
        if (child) model.nodes[static_cast<std::size_t>(frame.parent)].children.push_back(i);
        else scene.nodes.push_back(i);
    }
    return restWorld;
}

// The skin: every frame a joint; a bone's inverse bind matrix is the
// offset of its skin weights, any other frame's the inverse of its rest
// world matrix.
void AddSkin(tg::Model& model, Builder& builder, const dx8::ObjectData& data, int count,
             const std::vector<D3DXMATRIX>& restWorld, const tg::Scene& scene) {
    std::vector<bool> hasOffset(static_cast<std::size_t>(count), false);
    std::vector<D3DXMATRIX> inverseBind(static_cast<std::size_t>(count));
    for (const dx8::Mesh& mesh : data.meshes)
        for (const dx8::SkinWeights& skin : mesh.skinWeights) {
            const int bone = dx8::BoneFrame(data, skin);
            if (bone < 0 || hasOffset[static_cast<std::size_t>(bone)]) continue;
            hasOffset[static_cast<std::size_t>(bone)] = true;
            inverseBind[static_cast<std::size_t>(bone)] = skin.offset;
        }
    std::vector<float> ibm;
    for (int i = 0; i < count; ++i) {
        D3DXMATRIX m = inverseBind[static_cast<std::size_t>(i)];
        if (!hasOffset[static_cast<std::size_t>(i)] &&
            !D3DXMatrixInverse(&m, nullptr, &restWorld[static_cast<std::size_t>(i)]))
            m = D3DXMATRIX();
        m = MirrorZ(m);
        // A D3DX row-vector matrix read column by column is the column-vector matrix glTF wants.
        ibm.insert(ibm.end(), &m.m[0][0], &m.m[0][0] + 16);
    }
    tg::Skin skin;
    skin.name = "skeleton";
    for (int i = 0; i < count; ++i) skin.joints.push_back(i);
    skin.inverseBindMatrices = builder.AddFloats(ibm, TINYGLTF_TYPE_MAT4, 16, false);
    if (scene.nodes.size() == 1) skin.skeleton = scene.nodes[0];
    model.skins.push_back(skin);
}

// A node per mesh with triangles: skinned ones at the scene root, the others
// under their frame.
void AddMeshNodes(tg::Model& model, Builder& builder, const dx8::ObjectData& data, int count, tg::Scene& scene) {
    for (const dx8::Mesh& mesh : data.meshes) {
        const bool skinned = !mesh.skinWeights.empty();
        const int holder = mesh.frameIndex >= 0 && mesh.frameIndex < count ? mesh.frameIndex : -1;
        const int index = AddMesh(model, builder, data, mesh, skinned, holder >= 0 ? holder : 0);
        if (index < 0) continue;
        tg::Node node;
        node.name = mesh.name.empty() ? "mesh" : mesh.name;
        node.mesh = index;
        if (skinned) node.skin = 0;
        model.nodes.push_back(node);
        const int nodeIndex = static_cast<int>(model.nodes.size()) - 1;
        if (skinned || holder < 0) scene.nodes.push_back(nodeIndex);
        else model.nodes[static_cast<std::size_t>(holder)].children.push_back(nodeIndex);
    }
}

// The animations: the playback, every frame's scale, rotation and
// translation at every output frame; then each motion as authored, at
// every motion frame (1/25 s), baked into `clips`.
void AddAnimations(tg::Model& model, Builder& builder, const Playback& playback, int count, const Baked& baked,
                   std::vector<Baked>& clips) {
    // A motion sampled at motion frames needs two to move; samples at given
    // times are a file's keys, one of them a pose.
    auto written = [](const Clip& clip) { return clip.frames.size() >= (clip.seconds.empty() ? 2u : 1u); };
    for (const Clip& clip : playback.clips) {
        if (!written(clip)) continue;
        Baked& samples = clips.emplace_back();
        samples.Reserve(count, clip.frames.size());
        for (std::size_t f = 0; f < clip.frames.size(); ++f)
            samples.Add(count, f < clip.seconds.size() ? clip.seconds[f] : static_cast<float>(f) / 25.0f,
                        clip.frames[f]);
    }
    AddAnimation(model, builder, "playback", count, baked);
    std::size_t named = 0;
    for (const Clip& clip : playback.clips)
        if (written(clip)) AddAnimation(model, builder, clip.name, count, clips[named++]);
}

// What the glTF is made of: the playback's samples as they are baked; once
// it is complete, the motions' samples and the model, whose buffer refers
// to both.
struct Bake {
    Baked playback;
    std::vector<Baked> clips;
    tg::Model model;
    Bin bin;
};

// The model of the character with the baked playback and the library's
// motions as authored; an error does not name the file.
Status BuildModel(const Playback& playback, Bake& bake) {
    const dx8::ObjectData& data = playback.character;
    const int count = playback.BoneCount();
    if (count == 0) return Status::Failure("the character has no frames");
    if (count > 65535) return Status::Failure("too many frames for a skin");
    tg::Model& model = bake.model;
    model.asset.version = "2.0";
    model.asset.generator = "velmora";
    Builder builder(model, bake.bin);
    tg::Scene scene;
    const std::vector<D3DXMATRIX> restWorld = AddFrameNodes(model, data, count, scene);
    AddSkin(model, builder, data, count, restWorld, scene);
    AddMeshNodes(model, builder, data, count, scene);
    AddAnimations(model, builder, playback, count, bake.playback, bake.clips);
    bake.bin.Align();
    model.scenes.push_back(scene);
    model.defaultScene = 0;
    return {};
}

// tinygltf serialises the model with its buffer left empty (it would copy a
// buffer for the binary glTF's BIN chunk, and hold it as base64 twice over
// for the JSON form): the JSON text with the buffer's byteLength put back
// and, for the JSON form, where the base64 of the buffer goes (`dataAt`, the
// end of the buffer's data: URI). A quote inside a JSON string is escaped,
// so the texts looked for cannot be part of a name.
Status SerializeModel(const tg::Model& model, bool binary, std::size_t bytes, std::string& json, std::size_t& dataAt) {
    static constexpr std::string_view kCompactBuffer = "\"buffers\":[{\"byteLength\":0}]";
    static constexpr std::string_view kPrettyBuffer =
        "\"buffers\": [\n    {\n      \"byteLength\": 0,\n"
        "      \"uri\": \"data:application/octet-stream;base64,\"\n    }\n  ]";
    std::ostringstream text;
    tg::TinyGLTF writer;
    if (!writer.WriteGltfSceneToStream(&model, text, !binary, binary)) return Status::Failure("the glTF writer failed");
    json = std::move(text).str();
    if (binary) {
        // Only the JSON chunk's text: no header (12 bytes), no chunk header
        // (8), no padding (spaces; the text ends with its closing brace).
        json.erase(0, std::min<std::size_t>(json.size(), 20));
        json.erase(json.find_last_not_of(' ') + 1);
    }
    const std::string_view buffer = binary ? kCompactBuffer : kPrettyBuffer;
    const std::size_t at = json.find(buffer);
    if (at == std::string::npos) return Status::Failure("the glTF writer failed");
    const std::size_t zero = at + buffer.find('0');
    json.replace(zero, 1, std::to_string(bytes));
    dataAt = binary ? std::string::npos : json.find(";base64,\"", zero) + 8;
    return {};
}

void PutWord(std::ostream& out, std::uint32_t word) {
    const char bytes[4] = {static_cast<char>(word), static_cast<char>(word >> 8), static_cast<char>(word >> 16),
                           static_cast<char>(word >> 24)};
    out.write(bytes, 4);
}

// The binary glTF container as tinygltf lays it out: the header, the JSON
// chunk padded with spaces, and the BIN chunk (when the buffer has bytes)
// padded with zeros, every number little-endian.
Status WriteGlb(std::ostream& out, const std::string& json, const Bin& bin) {
    const std::size_t jsonPadding = (4 - json.size() % 4) % 4, binPadding = (4 - bin.Size() % 4) % 4;
    const std::uint64_t length =
        12 + 8 + json.size() + jsonPadding + (bin.Size() > 0 ? 8 + bin.Size() + binPadding : 0);
    if (length > std::numeric_limits<std::uint32_t>::max())
        return Status::Failure("too large for a binary glTF (4 GiB at most)");
    out.write("glTF", 4);
    PutWord(out, 2);
    PutWord(out, static_cast<std::uint32_t>(length));
    PutWord(out, static_cast<std::uint32_t>(json.size() + jsonPadding));
    PutWord(out, 0x4E4F534A);  // "JSON"
    out.write(json.data(), static_cast<std::streamsize>(json.size()));
    out.write("   ", static_cast<std::streamsize>(jsonPadding));
    if (bin.Size() == 0) return {};
    PutWord(out, static_cast<std::uint32_t>(bin.Size() + binPadding));
    PutWord(out, 0x004E4942);  // "BIN"
    bin.WriteTo(out);
    out.write("\0\0\0", static_cast<std::streamsize>(binPadding));
    return {};
}

class GltfWriter : public OutputWriter {
public:
    GltfWriter(const std::string& path, bool binary) : OutputWriter(path), binary_(binary) {}
    Status Frame(const Playback& playback, const FrameRecord& frame) override {
        bake_.Add(playback, frame);
        return {};
    }

protected:
    Status Start(const Playback&) override { return {}; }
    Status End(const Playback& playback) override {
        if (const Status built = bake_.Build(playback); !built) return Status::Failure(Path() + ": " + built.error);
        // Straight into the temporary file: the model is not copied again.
        PutBuffer file(*this);
        std::ostream out(&file);
        const Status baked = bake_.Write(out, binary_);
        out.flush();
        if (!file.Written()) return file.Written();
        if (!baked) return Status::Failure(Path() + ": " + baked.error);
        return {};
    }

private:
    bool binary_;
    GltfBake bake_;
};

}  // namespace

struct GltfBake::Samples : Bake {};

GltfBake::GltfBake() : samples_(std::make_unique<Samples>()) {}
GltfBake::~GltfBake() = default;

void GltfBake::Add(const Playback& playback, const FrameRecord& frame) {
    Baked& baked = samples_->playback;
    if (baked.times.empty()) baked.Reserve(playback.BoneCount(), static_cast<std::size_t>(playback.FrameCount()));
    baked.Add(playback.BoneCount(), static_cast<float>(frame.milliseconds) / 1000.0f, frame.bones);
}

Status GltfBake::Build(const Playback& playback) { return BuildModel(playback, *samples_); }

Status GltfBake::Write(std::ostream& out, bool binary) const {
    std::string json;
    std::size_t dataAt = 0;
    if (Status serialized = SerializeModel(samples_->model, binary, samples_->bin.Size(), json, dataAt); !serialized)
        return serialized;
    if (binary) return WriteGlb(out, json, samples_->bin);
    out.write(json.data(), static_cast<std::streamsize>(dataAt));
    Base64Buffer encoder(out);
    std::ostream encoded(&encoder);
    samples_->bin.WriteTo(encoded);
    encoder.Finish();
    out.write(json.data() + dataAt, static_cast<std::streamsize>(json.size() - dataAt));
    return {};
}

std::unique_ptr<OutputWriter> MakeGltfWriter(const std::string& path, bool binary) {
    return std::make_unique<GltfWriter>(path, binary);
}

}  // namespace velmora::play
