// A character's object data and the skinned character that poses it.
#include <algorithm>

#include "host/dx8/dx8.h"
#include "host/dx8/payload.h"

namespace tag = dx8::tag;

using velmora::BlockReader;
using velmora::BlockWriter;

// ================================================================ object data
//
// The record is described in dx8.h.

namespace {

constexpr std::uint32_t kObjectDataVersion = 1;
constexpr std::size_t kMinFrameChunk = ORN_CHUNK_HEADER_SIZE + 4 + 4 + sizeof(D3DXMATRIX);
constexpr std::size_t kMinMeshChunk = ORN_CHUNK_HEADER_SIZE + 4 + 4 + 8 * 4;
constexpr std::size_t kMinMaterial = sizeof(D3DXVECTOR4) + 4 + 2 * sizeof(D3DXVECTOR3) + 4;
constexpr std::size_t kMinSkinWeights = 4 + 4 + 4 + 4 + sizeof(D3DXMATRIX);

void PutFaces(BlockWriter& out, const std::vector<std::vector<std::uint32_t>>& faces) {
    out.PutCount(faces.size());
    for (const auto& face : faces) out.PutArray(face);
}

bool GetFaces(BlockReader& in, std::vector<std::vector<std::uint32_t>>& faces) {
    std::uint32_t count = 0;
    if (!in.GetCount(count, 4)) return false;
    faces.resize(count);
    for (auto& face : faces)
        if (!in.GetArray(face)) return false;
    return true;
}

void PutMesh(BlockWriter& out, const dx8::Mesh& mesh) {
    out.PutString(mesh.name);
    out.Put(mesh.frameIndex);
    out.PutArray(mesh.positions);
    PutFaces(out, mesh.faces);
    out.PutArray(mesh.normals);
    PutFaces(out, mesh.normalFaces);
    out.PutArray(mesh.texCoords);
    out.PutArray(mesh.faceMaterials);
    out.PutCount(mesh.materials.size());
    for (const dx8::Material& material : mesh.materials) {
        out.Put(material.faceColor);
        out.Put(material.power);
        out.Put(material.specular);
        out.Put(material.emissive);
        out.PutString(material.textureFile);
    }
    out.PutCount(mesh.skinWeights.size());
    for (const dx8::SkinWeights& skin : mesh.skinWeights) {
        out.PutString(skin.boneName);
        out.Put(skin.frameIndex);
        out.PutArray(skin.vertexIndices);
        out.PutArray(skin.weights);
        out.Put(skin.offset);
    }
}

bool GetMesh(BlockReader& in, dx8::Mesh& mesh) {
    if (!(in.GetString(mesh.name) && in.Get(mesh.frameIndex) && in.GetArray(mesh.positions) &&
          GetFaces(in, mesh.faces) && in.GetArray(mesh.normals) && GetFaces(in, mesh.normalFaces) &&
          in.GetArray(mesh.texCoords) && in.GetArray(mesh.faceMaterials)))
        return false;
    std::uint32_t count = 0;
    if (!in.GetCount(count, kMinMaterial)) return false;
    mesh.materials.resize(count);
    for (dx8::Material& material : mesh.materials)
        if (!(in.Get(material.faceColor) && in.Get(material.power) && in.Get(material.specular) &&
              in.Get(material.emissive) && in.GetString(material.textureFile)))
            return false;
    if (!in.GetCount(count, kMinSkinWeights)) return false;
    mesh.skinWeights.resize(count);
    for (dx8::SkinWeights& skin : mesh.skinWeights)
        if (!(in.GetString(skin.boneName) && in.Get(skin.frameIndex) && in.GetArray(skin.vertexIndices) &&
              in.GetArray(skin.weights) && in.Get(skin.offset)))
            return false;
    return in.Done();
}

// Reads "<countTag>" and that many "<itemTag>" blocks, each parsed by `parse`.
template <class T, class Parse>
velmora::Status LoadList(OrnFileLoader& loader, const char* countTag, const char* itemTag, std::size_t minChunk,
                         std::vector<T>& items, Parse parse) {
    std::uint32_t count = 0;
    bool found = false;
    if (!velmora::ReadValueChunk(loader, countTag, count, &found))
        return velmora::Status::Failure(std::string("malformed count chunk ") + countTag);
    if (!found) return {};
    if (count > velmora::BytesLeft(loader) / minChunk)
        return velmora::Status::Failure(std::string(countTag) + " count " + std::to_string(count) +
                                        " exceeds the bytes left");
    std::vector<T> loaded(count);
    std::vector<std::uint8_t> block;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!loader.GetInfoIfTag(itemTag) || !velmora::ReadBlock(loader, block))
            return velmora::Status::Failure(std::string(itemTag) + " " + std::to_string(i) + " of " +
                                            std::to_string(count) + " is missing");
        BlockReader in(block.data(), block.size());
        if (!parse(in, loaded[i]))
            return velmora::Status::Failure(std::string("malformed ") + itemTag + " " + std::to_string(i));
    }
    items = std::move(loaded);
    return {};
}

}  // namespace

Zyn_DX8_ObjectDataChannel::Zyn_DX8_ObjectDataChannel() { dx8::detail::SetOwnType(*this, dx8::kObjectDataChannelType); }

const dx8::ObjectData& Zyn_DX8_ObjectDataChannel::GetData() { return data_; }
void Zyn_DX8_ObjectDataChannel::SetData(const dx8::ObjectData& data) { data_ = data; }

bool Zyn_DX8_ObjectDataChannel::SaveChannel(OrnFileSaver& saver) {
    if (!Orn_Channel::SaveChannel(saver)) return false;
    bool ok = dx8::detail::WriteVersion(saver, tag::kObjectDataVersion, kObjectDataVersion) &&
              saver.SaveValue(tag::kObjectDataFrameCount, static_cast<std::uint32_t>(data_.frames.size()));
    for (std::size_t i = 0; ok && i < data_.frames.size(); ++i) {
        BlockWriter block;
        block.PutString(data_.frames[i].name);
        block.Put(data_.frames[i].parent);
        block.Put(data_.frames[i].transform);
        ok = block.Write(saver, tag::kObjectDataFrame);
    }
    ok = ok && saver.SaveValue(tag::kObjectDataMeshCount, static_cast<std::uint32_t>(data_.meshes.size()));
    for (std::size_t i = 0; ok && i < data_.meshes.size(); ++i) {
        BlockWriter block;
        PutMesh(block, data_.meshes[i]);
        ok = block.Write(saver, tag::kObjectDataMesh);
    }
    return ok && saver.Ok();
}

// Indices inside the data (parents, frame indices, vertex indices) are kept
// as saved; the skinned character checks them where it uses them. A record
// that cannot be read leaves the data as it was and returns false.
bool Zyn_DX8_ObjectDataChannel::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    dx8::detail::RecordLoad load(*this, loader, "Object data");
    if (!load.Open(group, tag::kObjectDataVersion, kObjectDataVersion)) return false;
    dx8::ObjectData loaded = data_;
    auto parseFrame = [](BlockReader& in, dx8::Frame& frame) {
        return in.GetString(frame.name) && in.Get(frame.parent) && in.Get(frame.transform) && in.Done();
    };
    velmora::Status read =
        LoadList(loader, tag::kObjectDataFrameCount, tag::kObjectDataFrame, kMinFrameChunk, loaded.frames, parseFrame);
    if (read)
        read = LoadList(loader, tag::kObjectDataMeshCount, tag::kObjectDataMesh, kMinMeshChunk, loaded.meshes, GetMesh);
    if (!read) return load.Fail(read.error);
    if (!load.Finish()) return false;
    data_ = std::move(loaded);
    return true;
}

// ================================================================ skinned character
//
// The record is described in dx8.h; the matrices are recomputed, not saved.

namespace {

constexpr std::uint32_t kCharacterVersion = 1;

ChildCreation FixedLink(const GUID& accepted, int position, const char* name) {
    ChildCreation record;
    record.channelType = dx8::detail::TypeRecord(accepted);
    record.childPosition = position;
    record.SetLinkName(name);
    return record;
}

}  // namespace

int dx8::BoneFrame(const ObjectData& data, const SkinWeights& skin) {
    const int count = static_cast<int>(data.frames.size());
    if (skin.frameIndex >= 0 && skin.frameIndex < count) return skin.frameIndex;
    if (skin.boneName.empty()) return -1;
    for (int i = 0; i < count; ++i)
        if (data.frames[static_cast<std::size_t>(i)].name == skin.boneName) return i;
    return -1;
}

Zyn_DX8_SkinnedCharacter::Zyn_DX8_SkinnedCharacter() {
    dx8::detail::SetOwnType(*this, dx8::kSkinnedCharacterType);
    SetChildCreationCount(2);
    SetChildCreateType(FixedLink(dx8::kObjectDataChannelType, 0, "Object Data"), 0);
    SetChildCreateType(FixedLink(dx8::kMatrixInterpolateSetType, 1, "Matrix Interpolate Set"), 1);
}

bool Zyn_DX8_SkinnedCharacter::SaveChannel(OrnFileSaver& saver) {
    return Orn_Channel::SaveChannel(saver) &&
           dx8::detail::WriteVersion(saver, tag::kCharacterVersion, kCharacterVersion) && saver.Ok();
}

bool Zyn_DX8_SkinnedCharacter::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    dx8::detail::RecordLoad load(*this, loader, "Skinned character");
    return load.Open(group, tag::kCharacterVersion, kCharacterVersion) && load.Finish();
}

Zyn_DX8_ObjectDataChannel* Zyn_DX8_SkinnedCharacter::GetObjectData() {
    return dynamic_cast<Zyn_DX8_ObjectDataChannel*>(GetChild(0));
}

// Whatever interpolate set is linked at child 1 (a blender included).
Zyn_DX8_MatrixInterpolateSet* Zyn_DX8_SkinnedCharacter::GetInterpolateSet() {
    return dynamic_cast<Zyn_DX8_MatrixInterpolateSet*>(GetChild(1));
}

// For each frame, in order: local = child 1's GetMatrix(i) when child 1 holds
// matrix i, else the frame's own transform; world = local * world(parent),
// a frame whose parent is not an earlier frame counting as a root. The
// skinning matrix of a bone frame is the offset of its first skin weights (in
// mesh order) times its world matrix; other frames get their world matrix.
bool Zyn_DX8_SkinnedCharacter::Evaluate() {
    Zyn_DX8_ObjectDataChannel* object = GetObjectData();
    if (!object) {
        local_.clear();
        world_.clear();
        skinning_.clear();
        return false;
    }
    const dx8::ObjectData& data = object->GetData();
    Zyn_DX8_MatrixInterpolateSet* set = GetInterpolateSet();
    const int count = static_cast<int>(data.frames.size());
    local_.resize(data.frames.size());
    world_.resize(data.frames.size());
    for (int i = 0; i < count; ++i) {
        const dx8::Frame& frame = data.frames[static_cast<std::size_t>(i)];
        const D3DXMATRIX local = set && set->IsValidMatrix(i) ? set->GetMatrix(i) : frame.transform;
        local_[static_cast<std::size_t>(i)] = local;
        world_[static_cast<std::size_t>(i)] =
            frame.parent >= 0 && frame.parent < i ? local * world_[static_cast<std::size_t>(frame.parent)] : local;
    }
    skinning_ = world_;
    std::vector<bool> assigned(world_.size(), false);
    for (const dx8::Mesh& mesh : data.meshes)
        for (const dx8::SkinWeights& skin : mesh.skinWeights) {
            const int bone = dx8::BoneFrame(data, skin);
            if (bone < 0 || assigned[static_cast<std::size_t>(bone)]) continue;
            assigned[static_cast<std::size_t>(bone)] = true;
            skinning_[static_cast<std::size_t>(bone)] = skin.offset * world_[static_cast<std::size_t>(bone)];
        }
    return true;
}

const std::vector<D3DXMATRIX>& Zyn_DX8_SkinnedCharacter::GetWorldMatrices() { return world_; }
const std::vector<D3DXMATRIX>& Zyn_DX8_SkinnedCharacter::GetSkinningMatrices() { return skinning_; }

// Each vertex becomes the weighted sum of its position transformed by
// offset * world of every bone that weighs it (weights used as given). A
// vertex no bone weighs, and every vertex of a mesh without skin weights,
// follows the world matrix of the mesh's frame (unchanged without one).
// Vertex indices outside the mesh are skipped. False for an index that names
// no mesh, without object data, or when Evaluate has not seen the current
// frame list.
bool Zyn_DX8_SkinnedCharacter::SkinVertices(int mesh, std::vector<D3DXVECTOR3>& out) {
    Zyn_DX8_ObjectDataChannel* object = GetObjectData();
    if (!object) return false;
    const dx8::ObjectData& data = object->GetData();
    if (mesh < 0 || mesh >= static_cast<int>(data.meshes.size()) || world_.size() != data.frames.size()) return false;
    const dx8::Mesh& m = data.meshes[static_cast<std::size_t>(mesh)];
    const std::size_t vertexCount = m.positions.size();
    out.assign(vertexCount, D3DXVECTOR3());
    std::vector<float> total(vertexCount, 0.0f);
    for (const dx8::SkinWeights& skin : m.skinWeights) {
        const int bone = dx8::BoneFrame(data, skin);
        if (bone < 0) continue;
        const D3DXMATRIX matrix = skin.offset * world_[static_cast<std::size_t>(bone)];
        const std::size_t n = std::min(skin.vertexIndices.size(), skin.weights.size());
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint32_t v = skin.vertexIndices[j];
            if (v >= vertexCount) continue;
            const float w = skin.weights[j];
            D3DXVECTOR3 p;
            D3DXVec3TransformCoord(&p, &m.positions[v], &matrix);
            out[v].x += w * p.x;
            out[v].y += w * p.y;
            out[v].z += w * p.z;
            total[v] += w;
        }
    }
    const bool framed = m.frameIndex >= 0 && m.frameIndex < static_cast<int>(world_.size());
    const D3DXMATRIX meshWorld = framed ? world_[static_cast<std::size_t>(m.frameIndex)] : D3DXMATRIX();
    for (std::size_t v = 0; v < vertexCount; ++v)
        if (total[v] == 0.0f) D3DXVec3TransformCoord(&out[v], &m.positions[v], &meshWorld);
    return true;
}
