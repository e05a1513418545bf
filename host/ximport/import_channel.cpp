#include "host/ximport/import_channel.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "host/xfile/xfile.h"
#include "host/ximport/formats.h"
#include "host/ximport/onto.h"
#include "host/ximport/source.h"

namespace xf = velmora::xfile;

namespace velmora::ximport {

std::uint32_t ConvertTicks(std::uint32_t time, std::uint32_t ticksPerSecond) {
    if (ticksPerSecond == 0 || ticksPerSecond == dx8::kTicksPerSecond) return time;
    std::uint64_t scaled = (std::uint64_t{time} * dx8::kTicksPerSecond * 2 + ticksPerSecond) / (2ull * ticksPerSecond);
    return scaled > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(scaled);
}

namespace {

struct FrameRef {
    const xf::Frame* frame;
    int parent;
};

std::vector<FrameRef> FlattenFrames(const xf::Document& doc) {
    std::vector<FrameRef> out;
    std::map<const xf::Frame*, int> index;
    xf::ForEachFrame(doc.frames, [&](const xf::Frame& f, const xf::Frame* parent, int) {
        int p = parent ? index[parent] : -1;
        index[&f] = static_cast<int>(out.size());
        out.push_back({&f, p});
    });
    return out;
}

template <class Key>
void SortKeys(std::vector<Key>& keys) {
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.tick < b.tick; });
}

// Adds the keys of one Animation to a track. Tracks that already got keys
// from an earlier Animation of the same frame keep them.
void AddAnimationKeys(dx8::MatrixTrack& track, const xf::Animation& anim, std::uint32_t tps) {
    std::vector<dx8::QuaternionKey> rotations;
    std::vector<dx8::VectorKey> scales, translations;
    for (const auto& k : anim.rotationKeys) rotations.push_back({ConvertTicks(k.time, tps), k.value});
    for (const auto& k : anim.scaleKeys) scales.push_back({ConvertTicks(k.time, tps), k.value});
    for (const auto& k : anim.positionKeys) translations.push_back({ConvertTicks(k.time, tps), k.value});
    for (const auto& k : anim.matrixKeys) {
        D3DXVECTOR3 s, t;
        D3DXQUATERNION r;
        D3DXMatrixDecompose(&s, &r, &t, &k.value);
        std::uint32_t tick = ConvertTicks(k.time, tps);
        if (anim.rotationKeys.empty()) rotations.push_back({tick, r});
        if (anim.scaleKeys.empty()) scales.push_back({tick, s});
        if (anim.positionKeys.empty()) translations.push_back({tick, t});
    }
    if (track.rotationKeys.empty()) track.rotationKeys = std::move(rotations);
    if (track.scaleKeys.empty()) track.scaleKeys = std::move(scales);
    if (track.translationKeys.empty()) track.translationKeys = std::move(translations);
    SortKeys(track.rotationKeys);
    SortKeys(track.scaleKeys);
    SortKeys(track.translationKeys);
}

}  // namespace

std::vector<dx8::MatrixTrack> BuildTracks(const xf::Document& doc, int animationSet) {
    std::vector<dx8::MatrixTrack> tracks;
    std::map<std::string, int> byName;
    for (const FrameRef& ref : FlattenFrames(doc)) {
        dx8::MatrixTrack t;
        t.name = ref.frame->name;
        t.hasName = !ref.frame->name.empty();
        t.parent = ref.parent;
        t.rest = ref.frame->transform;
        if (t.hasName) byName.try_emplace(t.name, static_cast<int>(tracks.size()));
        tracks.push_back(std::move(t));
    }
    const bool noFrames = tracks.empty();
    if (animationSet < 0 || animationSet >= static_cast<int>(doc.animationSets.size())) return tracks;
    const std::uint32_t tps = doc.TicksPerSecond();
    for (const xf::Animation& anim : doc.animationSets[static_cast<std::size_t>(animationSet)].animations) {
        auto it = byName.find(anim.frameName);
        if (it == byName.end()) {
            // Without a hierarchy every animated frame becomes a matrix of its own.
            if (!noFrames || anim.frameName.empty()) continue;
            dx8::MatrixTrack t;
            t.name = anim.frameName;
            t.hasName = true;
            it = byName.emplace(t.name, static_cast<int>(tracks.size())).first;
            tracks.push_back(std::move(t));
        }
        AddAnimationKeys(tracks[static_cast<std::size_t>(it->second)], anim, tps);
    }
    return tracks;
}

dx8::ObjectData BuildObjectData(const xf::Document& doc) {
    dx8::ObjectData data;
    std::map<const xf::Frame*, int> index;
    std::map<std::string, int> byName;
    std::vector<std::pair<const xf::Mesh*, int>> meshes;
    xf::ForEachFrame(doc.frames, [&](const xf::Frame& f, const xf::Frame* parent, int) {
        int i = static_cast<int>(data.frames.size());
        index[&f] = i;
        if (!f.name.empty()) byName.try_emplace(f.name, i);
        data.frames.push_back({f.name, parent ? index[parent] : -1, f.transform});
        for (const xf::Mesh& m : f.meshes) meshes.emplace_back(&m, i);
    });
    for (const xf::Mesh& m : doc.meshes) meshes.emplace_back(&m, -1);
    auto faces = [](const xf::FaceList& list) {
        std::vector<std::vector<std::uint32_t>> out;
        out.reserve(list.sizes.size());
        std::size_t at = 0;
        for (std::uint32_t n : list.sizes) {
            std::size_t end = std::min(list.indices.size(), at + n);
            out.emplace_back(list.indices.begin() + static_cast<std::ptrdiff_t>(at),
                             list.indices.begin() + static_cast<std::ptrdiff_t>(end));
            at = end;
        }
        return out;
    };
    for (const auto& [src, frameIndex] : meshes) {
        dx8::Mesh m;
        m.name = src->name;
        m.frameIndex = frameIndex;
        m.positions = src->positions;
        m.faces = faces(src->faces);
        if (src->normals) {
            m.normals = src->normals->normals;
            m.normalFaces = faces(src->normals->faces);
        }
        for (const auto& tc : src->texCoords) m.texCoords.push_back({tc.u, tc.v});
        if (src->materialList) {
            m.faceMaterials = src->materialList->faceMaterials;
            for (std::size_t i = 0; i < src->materialList->size(); ++i) {
                const xf::Material* found = xf::ListMaterial(doc, *src->materialList, i);
                if (!found) continue;
                const xf::Material& mat = *found;
                dx8::Material out;
                out.faceColor = {mat.faceColor.r, mat.faceColor.g, mat.faceColor.b, mat.faceColor.a};
                out.power = mat.power;
                out.specular = {mat.specular.r, mat.specular.g, mat.specular.b};
                out.emissive = {mat.emissive.r, mat.emissive.g, mat.emissive.b};
                out.textureFile = mat.textureFile;
                m.materials.push_back(std::move(out));
            }
        }
        for (const auto& sw : src->skinWeights) {
            dx8::SkinWeights out;
            out.boneName = sw.boneName;
            auto it = byName.find(sw.boneName);
            out.frameIndex = it == byName.end() ? -1 : it->second;
            out.vertexIndices = sw.vertexIndices;
            out.weights = sw.weights;
            out.offset = sw.offset;
            m.skinWeights.push_back(std::move(out));
        }
        data.meshes.push_back(std::move(m));
    }
    return data;
}

Zyn_DX8_MatrixInterpolateSet* MakeSet(EngineInterface& engine, std::vector<dx8::MatrixTrack> tracks, const char* name) {
    auto* set =
        static_cast<Zyn_DX8_MatrixInterpolateSet*>(engine.CreateChannelOfType(dx8::kMatrixInterpolateSetType, 0, 0));
    if (!set) return nullptr;
    if (name && *name) set->SetChannelName(name);
    for (const auto& t : tracks) {
        int i = set->CreateMotionFrame(t.hasName ? t.name.c_str() : nullptr, t.parent, t.rest);
        set->SetMatrixFrames(i, t);
    }
    set->UpdateStartEndFrame();
    return set;
}

void RegisterTypes(EngineInterface& engine) {
    // The import builds channels of the outside types: make sure they are known.
    dx8::RegisterTypes(engine);
    ChannelType record;
    record.SetName("X File Import");
    record.typeGUID = dx8::kXFileImportType;
    record.baseTypeGUID = dx8::kXFileImportType;
    engine.RegisterType(
        record, [] { return new Zyn_XFileImportChannel(); }, "built-in");
}

namespace {
struct Registrar {
    Registrar() { RegisterBuiltinTypeProvider(&RegisterTypes); }
} registrar;
}  // namespace

}  // namespace velmora::ximport

Zyn_XFileImportChannel::Zyn_XFileImportChannel() { SetChannelName("X File Import"); }
Zyn_XFileImportChannel::~Zyn_XFileImportChannel() = default;

const char* Zyn_XFileImportChannel::GetLastError() { return lastError_.c_str(); }

namespace {

namespace xi = velmora::ximport;
using velmora::Result;
using velmora::Status;

// What a file gives the group, whichever kind it is: the character (none for
// an X file without frames) and the tracks of each animation.
struct Parts {
    const dx8::ObjectData* data = nullptr;
    std::vector<std::string> names;                            // per animation
    std::function<std::vector<dx8::MatrixTrack>(int)> tracks;  // -1: the rest pose alone
};

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Fills `group` with the channels of `parts`; a failure says why not (the
// group unchanged).
Status BuildGroup(EngineInterface* engine, const Parts& parts, const xi::MotionSource& source,
                  Orn_ChannelGroup* group) {
    if (!group) return Status::Failure("no channel group to import into");
    if (!engine) return Status::Failure("the import channel has no engine");
    const int count = static_cast<int>(parts.names.size());
    // The animation the character's interpolate set plays: the first, or the chosen one.
    int chosen = count > 0 ? 0 : -1;
    if (source.chosen) {
        auto it = std::find(parts.names.begin(), parts.names.end(), source.animation);
        if (it == parts.names.end()) {
            std::string names;
            for (const auto& n : parts.names) names += (names.empty() ? "" : ", ") + Quoted(n);
            return Status::Failure("no animation named " + Quoted(source.animation) + "; the file holds " +
                                   (names.empty() ? std::string("none") : names));
        }
        chosen = static_cast<int>(it - parts.names.begin());
    }
    auto nameOf = [&](int i) { return i < 0 ? nullptr : parts.names[static_cast<std::size_t>(i)].c_str(); };

    // Built in a scratch group first, so a failure leaves the caller's group as it was.
    Orn_ChannelGroup scratch(engine);
    if (parts.data) {
        auto* character =
            static_cast<Zyn_DX8_SkinnedCharacter*>(engine->CreateChannelOfType(dx8::kSkinnedCharacterType, 0, 0));
        if (!character) return Status::Failure("the skinned character type is not available");
        scratch.AddChannel(character);
        auto* data =
            static_cast<Zyn_DX8_ObjectDataChannel*>(engine->CreateChannelOfType(dx8::kObjectDataChannelType, 0, 0));
        if (!data) return Status::Failure("the object data type is not available");
        scratch.AddChannel(data);
        data->SetData(*parts.data);
        Zyn_DX8_MatrixInterpolateSet* set = xi::MakeSet(*engine, parts.tracks(chosen), nameOf(chosen));
        if (!set) return Status::Failure("the matrix interpolate set type is not available");
        scratch.AddChannel(set);
        character->SetChild(data, -1, -1);
        character->SetChild(set, -1, -1);
    }
    // One set per animation in file order; without a character a chosen one
    // comes first, since the first set is the file's motion.
    std::vector<int> order;
    if (!parts.data && source.chosen) order.push_back(chosen);
    for (int i = 0; i < count; ++i)
        if (parts.data || !source.chosen || i != chosen) order.push_back(i);
    for (int i : order) {
        Zyn_DX8_MatrixInterpolateSet* set = xi::MakeSet(*engine, parts.tracks(i), nameOf(i));
        if (!set) return Status::Failure("the matrix interpolate set type is not available");
        scratch.AddChannel(set);
    }
    for (int i = 0; i < scratch.GetChannelCount(); ++i) group->AddChannel(scratch.ReleaseChannel(i));
    return {};
}

Status BuildFromDocument(EngineInterface* engine, const xf::Document& doc, const xi::MotionSource& source,
                         Orn_ChannelGroup* group) {
    if (doc.frames.empty() && doc.animationSets.empty())
        return Status::Failure("the file holds no frames and no animation sets");
    Parts parts;
    const dx8::ObjectData data = doc.frames.empty() ? dx8::ObjectData{} : xi::BuildObjectData(doc);
    if (!doc.frames.empty()) parts.data = &data;
    for (const auto& set : doc.animationSets) parts.names.push_back(set.name);
    parts.tracks = [&doc](int i) { return xi::BuildTracks(doc, i); };
    return BuildGroup(engine, parts, source, group);
}

// Reads the file a source names, by its content: an X file as its document,
// any other format as the character its reader gives (with the notices of
// what it left out). A failure is "FILE: what", with neither.
struct SourceContents {
    std::optional<xf::Document> document;
    std::optional<xi::Character> character;
};

Result<SourceContents> ReadSource(const std::string& file) {
    std::string bytes;
    if (Status read = xf::ReadFileBytes(file, bytes); !read) return read;
    Result<SourceContents> out;
    if (xi::KindOf(bytes) == xi::FileKind::XFile) {
        xf::ReadResult read = xf::ReadMemory(bytes, file);
        if (!read) return Status::Failure(read.error);
        out.value.document = std::move(read.value.document);
        return out;
    }
    Result<xi::Character> read = xi::ReadCharacter(bytes, file);
    if (!read) return read;
    out.value.character = std::move(read.value);
    return out;
}

}  // namespace

namespace velmora::ximport {

Status ListAnimations(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    const Result<SourceContents> read = ReadSource(MotionSource::Parse(path).file);
    if (read.value.document)
        for (const auto& set : read.value.document->animationSets) names.push_back(set.name);
    if (read.value.character)
        for (const auto& a : read.value.character->animations) names.push_back(a.name);
    return read;
}

}  // namespace velmora::ximport

int Zyn_XFileImportChannel::Answer(const Status& imported) {
    if (imported) return 1;
    lastError_ = imported.error;
    if (engineInterface) engineInterface->errorMessage(lastError_.c_str());
    return 0;
}

int Zyn_XFileImportChannel::ImportFile(const char* path, Orn_ChannelGroup* group) {
    return ImportSource(xi::MotionSource::Parse(path ? path : ""), group);
}

int Zyn_XFileImportChannel::ImportSource(const xi::MotionSource& source, Orn_ChannelGroup* group) {
    lastError_.clear();
    Status imported;
    if (source.file.empty()) {
        imported = Status::Failure("X file import: no file name given");
    } else {
        const Result<SourceContents> read = ReadSource(source.file);
        const std::optional<xf::Document>& fileDocument = read.value.document;
        const std::optional<xi::Character>& fileCharacter = read.value.character;
        imported = read;
        if (fileDocument) {
            imported = BuildFromDocument(engineInterface, *fileDocument, source, group);
        } else if (fileCharacter) {
            if (engineInterface)
                for (const std::string& notice : fileCharacter->notices)
                    engineInterface->warningMessage(notice.c_str());
            Parts parts;
            parts.data = &fileCharacter->data;
            for (const auto& a : fileCharacter->animations) parts.names.push_back(a.name);
            const xi::Character& character = *fileCharacter;
            parts.tracks = [&character](int i) {
                return i < 0 ? character.frames : character.animations[static_cast<std::size_t>(i)].tracks;
            };
            imported = BuildGroup(engineInterface, parts, source, group);
        }
        if (!imported && (fileDocument || fileCharacter)) imported.error = source.file + ": " + imported.error;
    }
    return Answer(imported);
}

int Zyn_XFileImportChannel::ImportDocument(const xf::Document& doc, const char* name, Orn_ChannelGroup* group) {
    lastError_.clear();
    xi::MotionSource source;
    source.file = name ? name : "<document>";
    Status imported = BuildFromDocument(engineInterface, doc, source, group);
    if (!imported) imported.error = source.file + ": " + imported.error;
    return Answer(imported);
}

int Zyn_XFileImportChannel::ImportFileOnto(const char* path, const xi::RetargetTarget& onto, Orn_ChannelGroup* group) {
    return ImportSourceOnto(xi::MotionSource::Parse(path ? path : ""), onto, group);
}

int Zyn_XFileImportChannel::ImportSourceOnto(const xi::MotionSource& source, const xi::RetargetTarget& onto,
                                             Orn_ChannelGroup* group) {
    lastError_.clear();
    Status imported;
    if (source.file.empty()) {
        imported = Status::Failure("X file import: no file name given");
    } else {
        Result<xi::Character> read = xi::ReadCharacter(source.file);
        xi::Character& character = read.value;
        imported = read;
        if (imported && engineInterface)
            for (const std::string& notice : character.notices) engineInterface->warningMessage(notice.c_str());
        // A skeleton without animation: its pose is the motion, as for a
        // file read as it is.
        if (imported && xi::AddPoseAnimation(character, source) && engineInterface)
            engineInterface->noticeMessage((source.Text() + ": " + xi::kPoseNotice).c_str());
        std::size_t chosen = 0;
        if (imported) {
            imported = xi::ChosenAnimation(character, source, chosen);
            if (!imported) imported.error = source.file + ": " + imported.error;
        }
        xi::Animation moved;
        if (imported) {
            imported = xi::RetargetOnto(character, chosen, onto, moved);
            if (!imported) imported.error = source.file + ": cannot be retargeted: " + imported.error;
        }
        if (imported) {
            // The one set of the motion, as a file without a character gives it.
            Parts parts;
            parts.names.push_back(moved.name);
            parts.tracks = [&moved](int) { return moved.tracks; };
            imported = BuildGroup(engineInterface, parts, xi::MotionSource{}, group);
            if (!imported) imported.error = source.file + ": " + imported.error;
        }
    }
    return Answer(imported);
}
