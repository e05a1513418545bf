// velmora-assimp-reader: reads FBX and COLLADA files with libassimp and
// sends each scene back as assimp gave it (assimp_wire.h), so that a parser
// that crashes, hangs or exhausts memory on a hostile file takes down this
// process and not the caller's. The library (assimp.cpp) starts it; it is no
// tool for users.
//
//   velmora-assimp-reader --kind fbx|collada --cpu-seconds N --memory-mib N
//                         [--serve PID]
//
// The file comes as standard input (a memory file the library wrote), the
// answer goes to standard output. The limits are set here, first thing:
// RLIMIT_CPU (the library also keeps a wall-clock deadline), RLIMIT_AS
// (not under the sanitizers, whose shadow memory needs terabytes of address
// space) and no core files.
//
// With --serve, standard output is a socket to process PID, the library's,
// and the program stays for more files after the first (assimp_wire.h):
// starting a process that links libassimp costs more than reading a small
// clip, and a warm process reads faster than a fresh one. Each file gets
// its own limits: CPU time counted from what the process has used so far,
// the address space lowered to the file's (the one on the command line is
// the most any file may have). It ends when the library closes the channel
// or when process PID ends.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/metadata.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/ximport/assimp_wire.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_READER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VELMORA_READER_SANITIZED 1
#endif
#endif

namespace {

namespace wire = velmora::ximport::wire;

// Nothing may be half-written when memory runs out: the library tells this
// exit from a crash.
[[noreturn]] void OutOfMemory() { _exit(wire::kExitOutOfMemory); }

// To a socket without SIGPIPE (the library may have gone), else as to a
// pipe or a file.
bool WriteAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    bool socket = true;
    while (done < bytes.size()) {
        ssize_t n = socket ? ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL) : -1;
        if (n < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (!socket) n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

[[noreturn]] void Usage(const char* why) {
    const std::string text = std::string("velmora-assimp-reader: ") + why +
                             "\nusage: velmora-assimp-reader --kind fbx|collada --cpu-seconds N --memory-mib N "
                             "[--serve PID] < FILE\n(started by libvelmora-ximport; not a tool for users)\n";
    WriteAll(2, text);
    _exit(wire::kExitUsage);
}

unsigned long Number(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno || !end || *end || end == text) Usage("not a number");
    return v;
}

// The first file's limits. A serving process leaves its hard CPU limit
// where it is (SetLimitsFor moves the soft one for each file, and an
// unprivileged process cannot raise a hard limit again); its address space
// on the command line is the most any of its files may have.
void SetLimits(unsigned long cpuSeconds, unsigned long memoryMib, bool serving) {
    const rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
    // The soft limit sends SIGXCPU, which the library reports as the CPU
    // limit; the hard one a second later is SIGKILL.
    rlimit cpu{cpuSeconds, cpuSeconds + 1};
    if (serving) {
        getrlimit(RLIMIT_CPU, &cpu);
        cpu.rlim_cur = cpu.rlim_max == RLIM_INFINITY ? cpuSeconds : std::min<rlim_t>(cpuSeconds, cpu.rlim_max);
    }
    setrlimit(RLIMIT_CPU, &cpu);
#ifndef VELMORA_READER_SANITIZED
    const rlim_t bytes = static_cast<rlim_t>(memoryMib) << 20;
    const rlimit as{bytes, bytes};
    setrlimit(RLIMIT_AS, &as);
#else
    (void)memoryMib;
#endif
}

// A serving process's limits for its next file. RLIMIT_CPU counts all the
// process has used: the soft limit goes to that and the file's seconds (a
// parser that ignores SIGXCPU still meets the library's deadline). The
// address space goes down, or back up as far as the ceiling, to the file's.
void SetLimitsFor(const wire::Request& request) {
    rusage used{};
    getrusage(RUSAGE_SELF, &used);
    const double seconds = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                           static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
    rlimit cpu{};
    getrlimit(RLIMIT_CPU, &cpu);
    cpu.rlim_cur = static_cast<rlim_t>(std::ceil(seconds)) + request.cpuSeconds;
    if (cpu.rlim_max != RLIM_INFINITY) cpu.rlim_cur = std::min(cpu.rlim_cur, cpu.rlim_max);
    setrlimit(RLIMIT_CPU, &cpu);
#ifndef VELMORA_READER_SANITIZED
    rlimit as{};
    getrlimit(RLIMIT_AS, &as);
    as.rlim_cur = static_cast<rlim_t>(request.memoryBytes);
    if (as.rlim_max != RLIM_INFINITY) as.rlim_cur = std::min(as.rlim_cur, as.rlim_max);
    setrlimit(RLIMIT_AS, &as);
#endif
}

// ------------------------------------------------------------ checking the scene

// A parser that a hostile file has led astray may hand back a scene that
// does not hold together: a count with no array behind it, a null entry, a
// node tree with a loop, a string whose length runs past its buffer. The
// scene is checked whole before a byte of it is sent: what is wrong becomes
// the answer (a refusal, which the library reports with the file's name),
// and the writing below follows only what the checks have passed.

// Far more nodes than any character has, and deeper than any chain of joints
// with all of their pivot helpers; a node's index must also fit the i32 the
// answer gives a parent in.
constexpr std::size_t kMaxNodes = std::size_t{1} << 20;
constexpr std::size_t kMaxNodeDepth = std::size_t{1} << 14;
static_assert(kMaxNodes <= std::size_t{INT32_MAX});
// aiString keeps its text in a fixed array; every string sent is shorter
// than the answer's limit on strings, which then truncates nothing.
static_assert(MAXLEN <= wire::kMaxString);

struct Invalid {
    std::string what;
};
[[noreturn]] void Fail(std::string what) { throw Invalid{std::move(what)}; }

std::string Quote(std::string_view text) { return "'" + std::string(text) + "'"; }

// What the checks worked out, which the writing takes as given.
struct Plan {
    // Depth-first pre-order, each node after its parent (its index here).
    std::vector<std::pair<const aiNode*, std::int32_t>> nodes;
    std::vector<unsigned> metadata;        // the entries sent
    std::vector<std::uint32_t> triangles;  // per mesh
};

// An array of `count` things of `owner`'s that the writing reads: there,
// unless there are none.
template <class T>
void CheckArray(const T* array, unsigned count, const std::string& owner, const char* things) {
    if (count > 0 && !array)
        Fail(owner + " has no array for its " + things + " (a count of " + std::to_string(count) + ")");
}

class Checker {
public:
    explicit Checker(const aiScene& scene) : scene_(scene) {}

    Plan Run() {
        CheckMetadata();
        CheckNodes();
        CheckMeshes();
        CheckAnimations();
        return std::move(plan_);
    }

private:
    static std::string_view Text(const aiString& s, const std::string& what) {
        if (s.length >= MAXLEN)
            Fail(what + " is " + std::to_string(s.length) + " bytes long, more than its string holds");
        return {s.data, s.length};
    }

    // The entries of the kinds the library reads (numbers and strings);
    // one without its value is left out.
    void CheckMetadata() {
        const aiMetadata* meta = scene_.mMetaData;
        if (!meta) return;
        CheckArray(meta->mKeys, meta->mNumProperties, "the scene's metadata", "keys");
        CheckArray(meta->mValues, meta->mNumProperties, "the scene's metadata", "values");
        for (unsigned i = 0; i < meta->mNumProperties; ++i) {
            const aiMetadataEntry& e = meta->mValues[i];
            if (!e.mData || e.mType > AI_AISTRING) continue;
            const std::string_view key = Text(meta->mKeys[i], "metadata key " + std::to_string(i));
            if (e.mType == AI_AISTRING)
                Text(*static_cast<const aiString*>(e.mData), "the metadata value of " + Quote(key));
            plan_.metadata.push_back(i);
        }
    }

    // The tree from the root: each node met once, the whole bounded.
    void CheckNodes() {
        struct Visit {
            const aiNode* node;
            std::int32_t parent;
            std::size_t depth;
        };
        std::vector<Visit> stack{{scene_.mRootNode, -1, 1}};
        std::unordered_set<const aiNode*> met;
        while (!stack.empty()) {
            const Visit v = stack.back();
            stack.pop_back();
            if (plan_.nodes.size() == kMaxNodes) Fail("the scene has more than " + std::to_string(kMaxNodes) + " nodes");
            if (!met.insert(v.node).second)
                Fail("node " + Quote(Text(v.node->mName, "a node's name")) +
                     " is met twice: the node tree has a loop or a shared node");
            const auto index = static_cast<std::int32_t>(plan_.nodes.size());
            plan_.nodes.emplace_back(v.node, v.parent);
            const std::string name = "node " + Quote(Text(v.node->mName, "the name of node " + std::to_string(index)));
            CheckArray(v.node->mMeshes, v.node->mNumMeshes, name, "meshes");
            for (unsigned m = 0; m < v.node->mNumMeshes; ++m)
                if (v.node->mMeshes[m] >= scene_.mNumMeshes)
                    Fail(name + " names mesh " + std::to_string(v.node->mMeshes[m]) + " of " +
                         std::to_string(scene_.mNumMeshes));
            CheckArray(v.node->mChildren, v.node->mNumChildren, name, "children");
            if (v.node->mNumChildren > 0 && v.depth == kMaxNodeDepth)
                Fail("the node tree is more than " + std::to_string(kMaxNodeDepth) + " nodes deep");
            for (unsigned c = v.node->mNumChildren; c-- > 0;) {
                if (!v.node->mChildren[c]) Fail("child " + std::to_string(c) + " of " + name + " is missing");
                stack.push_back({v.node->mChildren[c], index, v.depth + 1});
            }
        }
    }

    void CheckMeshes() {
        CheckArray(scene_.mMeshes, scene_.mNumMeshes, "the scene", "meshes");
        plan_.triangles.reserve(scene_.mNumMeshes);
        for (unsigned m = 0; m < scene_.mNumMeshes; ++m) {
            const aiMesh* mesh = scene_.mMeshes[m];
            if (!mesh) Fail("mesh " + std::to_string(m) + " is missing");
            plan_.triangles.push_back(CheckMesh(*mesh, "mesh " + std::to_string(m)));
        }
    }

    // The mesh's triangle count, the only faces sent (the import
    // triangulates polygons; points and lines draw nothing of a character).
    static std::uint32_t CheckMesh(const aiMesh& mesh, const std::string& which) {
        const std::string name = "mesh " + Quote(Text(mesh.mName, "the name of " + which));
        const unsigned vertices = mesh.mNumVertices;
        CheckArray(mesh.mVertices, vertices, name, "vertices");
        CheckArray(mesh.mFaces, mesh.mNumFaces, name, "faces");
        std::uint32_t triangles = 0;
        for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
            const aiFace& face = mesh.mFaces[f];
            if (face.mNumIndices != 3) continue;
            if (!face.mIndices) Fail("face " + std::to_string(f) + " of " + name + " is a triangle without its corners");
            for (int i = 0; i < 3; ++i)
                if (face.mIndices[i] >= vertices)
                    Fail("a triangle of " + name + " names vertex " + std::to_string(face.mIndices[i]) + " of " +
                         std::to_string(vertices));
            ++triangles;
        }
        CheckArray(mesh.mBones, mesh.mNumBones, name, "bones");
        for (unsigned b = 0; b < mesh.mNumBones; ++b) {
            const aiBone* bone = mesh.mBones[b];
            if (!bone) Fail("bone " + std::to_string(b) + " of " + name + " is missing");
            const std::string boneName =
                "bone " + Quote(Text(bone->mName, "the name of bone " + std::to_string(b) + " of " + name));
            CheckArray(bone->mWeights, bone->mNumWeights, boneName + " of " + name, "weights");
            for (unsigned i = 0; i < bone->mNumWeights; ++i)
                if (bone->mWeights[i].mVertexId >= vertices)
                    Fail(boneName + " of " + name + " weighs vertex " + std::to_string(bone->mWeights[i].mVertexId) +
                         " of " + std::to_string(vertices));
        }
        return triangles;
    }

    void CheckAnimations() const {
        CheckArray(scene_.mAnimations, scene_.mNumAnimations, "the scene", "animations");
        for (unsigned a = 0; a < scene_.mNumAnimations; ++a) {
            const aiAnimation* animation = scene_.mAnimations[a];
            if (!animation) Fail("animation " + std::to_string(a) + " is missing");
            const std::string name =
                "animation " + Quote(Text(animation->mName, "the name of animation " + std::to_string(a)));
            CheckArray(animation->mChannels, animation->mNumChannels, name, "channels");
            for (unsigned c = 0; c < animation->mNumChannels; ++c) {
                const aiNodeAnim* channel = animation->mChannels[c];
                if (!channel) Fail("channel " + std::to_string(c) + " of " + name + " is missing");
                const std::string of = "the channel of node " +
                                       Quote(Text(channel->mNodeName,
                                                  "the node of channel " + std::to_string(c) + " of " + name)) +
                                       " in " + name;
                CheckArray(channel->mPositionKeys, channel->mNumPositionKeys, of, "position keys");
                CheckArray(channel->mRotationKeys, channel->mNumRotationKeys, of, "rotation keys");
                CheckArray(channel->mScalingKeys, channel->mNumScalingKeys, of, "scale keys");
            }
        }
    }

    const aiScene& scene_;
    Plan plan_;
};

// ------------------------------------------------------------ writing the scene

// A string the checks have passed.
void Write(wire::Writer& w, const aiString& s) {
    assert(s.length < MAXLEN);
    w.Str(std::string_view(s.data, s.length));
}

void Write(wire::Writer& w, const aiMatrix4x4& m) {
    const float* p = &m.a1;
    for (int i = 0; i < 16; ++i) w.F32(p[i]);
}

// Vectors as they lie in assimp's arrays: three floats each.
static_assert(sizeof(aiVector3D) == 12, "assimp built with single-precision reals");
void Write(wire::Writer& w, const aiVector3D* v, unsigned n) { w.Bytes(v, std::size_t{n} * 12); }

// A run of keys: f64 time and N floats each.
template <class Key, class Value>
void WriteKeys(wire::Writer& w, const Key* keys, unsigned n, Value value) {
    assert(keys || n == 0);
    w.U32(n);
    using Floats = decltype(value(keys[0]));
    constexpr std::size_t kSize = 8 + sizeof(Floats);
    char* p = w.Extend(std::size_t{n} * kSize);
    for (unsigned k = 0; k < n; ++k, p += kSize) {
        const double time = keys[k].mTime;
        const Floats floats = value(keys[k]);
        std::memcpy(p, &time, 8);
        std::memcpy(p + 8, floats.data(), sizeof floats);
    }
}

void WriteMetadata(wire::Writer& w, const aiMetadata* meta, const std::vector<unsigned>& entries) {
    assert(meta || entries.empty());
    w.U32(static_cast<std::uint32_t>(entries.size()));
    for (unsigned i : entries) {
        const aiMetadataEntry& e = meta->mValues[i];
        assert(e.mData && e.mType <= AI_AISTRING);
        Write(w, meta->mKeys[i]);
        auto integer = [&w](std::int64_t v) {
            w.U8(wire::kInteger);
            w.U64(static_cast<std::uint64_t>(v));
        };
        auto real = [&w](double v) {
            w.U8(wire::kReal);
            w.F64(v);
        };
        switch (e.mType) {
            case AI_BOOL: integer(*static_cast<const bool*>(e.mData)); break;
            case AI_INT32: integer(*static_cast<const std::int32_t*>(e.mData)); break;
            case AI_UINT64: integer(static_cast<std::int64_t>(*static_cast<const std::uint64_t*>(e.mData))); break;
            case AI_FLOAT: real(*static_cast<const float*>(e.mData)); break;
            case AI_DOUBLE: real(*static_cast<const double*>(e.mData)); break;
            case AI_AISTRING:
                w.U8(wire::kText);
                Write(w, *static_cast<const aiString*>(e.mData));
                break;
            default: integer(0); break;
        }
    }
}

void WriteNodes(wire::Writer& w, const Plan& plan) {
    w.U32(static_cast<std::uint32_t>(plan.nodes.size()));
    for (const auto& [node, parent] : plan.nodes) {
        Write(w, node->mName);
        w.I32(parent);
        Write(w, node->mTransformation);
        assert(node->mMeshes || node->mNumMeshes == 0);
        w.U32(node->mNumMeshes);
        for (unsigned m = 0; m < node->mNumMeshes; ++m) w.U32(node->mMeshes[m]);
    }
}

void WriteMesh(wire::Writer& w, const aiMesh* mesh, std::uint32_t triangles) {
    Write(w, mesh->mName);
    const unsigned n = mesh->mNumVertices;
    assert(mesh->mVertices || n == 0);
    w.U32(n);
    Write(w, mesh->mVertices, n);
    w.U8(mesh->mNormals && n ? 1 : 0);
    if (mesh->mNormals && n) Write(w, mesh->mNormals, n);
    w.U32(triangles);
    for (unsigned f = 0; f < mesh->mNumFaces; ++f)
        if (mesh->mFaces[f].mNumIndices == 3)
            for (int i = 0; i < 3; ++i) w.U32(mesh->mFaces[f].mIndices[i]);
    assert(mesh->mBones || mesh->mNumBones == 0);
    w.U32(mesh->mNumBones);
    for (unsigned b = 0; b < mesh->mNumBones; ++b) {
        const aiBone* bone = mesh->mBones[b];
        Write(w, bone->mName);
        Write(w, bone->mOffsetMatrix);
        assert(bone->mWeights || bone->mNumWeights == 0);
        w.U32(bone->mNumWeights);
        for (unsigned i = 0; i < bone->mNumWeights; ++i) {
            w.U32(bone->mWeights[i].mVertexId);
            w.F32(bone->mWeights[i].mWeight);
        }
    }
}

void WriteAnimation(wire::Writer& w, const aiAnimation* a) {
    Write(w, a->mName);
    w.F64(a->mDuration);
    w.F64(a->mTicksPerSecond);
    assert(a->mChannels || a->mNumChannels == 0);
    w.U32(a->mNumChannels);
    for (unsigned c = 0; c < a->mNumChannels; ++c) {
        const aiNodeAnim* ch = a->mChannels[c];
        Write(w, ch->mNodeName);
        auto vector = [](const aiVectorKey& k) { return std::array<float, 3>{k.mValue.x, k.mValue.y, k.mValue.z}; };
        WriteKeys(w, ch->mPositionKeys, ch->mNumPositionKeys, vector);
        WriteKeys(w, ch->mRotationKeys, ch->mNumRotationKeys, [](const aiQuatKey& k) {
            return std::array<float, 4>{k.mValue.w, k.mValue.x, k.mValue.y, k.mValue.z};
        });
        WriteKeys(w, ch->mScalingKeys, ch->mNumScalingKeys, vector);
    }
}

void WriteScene(wire::Writer& w, const aiScene& scene, const Plan& plan) {
    w.U8(wire::kScene);
    WriteMetadata(w, scene.mMetaData, plan.metadata);
    WriteNodes(w, plan);
    assert(plan.triangles.size() == scene.mNumMeshes);
    w.U32(scene.mNumMeshes);
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) WriteMesh(w, scene.mMeshes[m], plan.triangles[m]);
    assert(scene.mAnimations || scene.mNumAnimations == 0);
    w.U32(scene.mNumAnimations);
    for (unsigned a = 0; a < scene.mNumAnimations; ++a) WriteAnimation(w, scene.mAnimations[a]);
}

// One file: assimp's scene, or its refusal, or what is wrong with the scene
// it gave, as the answer, in `w` after `room` bytes (the writer's buffer is
// kept from file to file). The scene stays in `importer` until the caller
// frees it: after the answer has gone.
void Answer(Assimp::Importer& importer, const void* data, std::size_t size, bool collada, std::size_t room,
            wire::Writer& w) {
    w.out.assign(room, '\0');
    w.Bytes(wire::kMagic, 4);
    w.U32(wire::kVersion);
    auto refuse = [&w](const std::string& reason) {
        w.U8(wire::kRefused);
        w.Str(reason);
    };
    const aiScene* scene = importer.ReadFileFromMemory(data, size, aiProcess_Triangulate, collada ? "dae" : "fbx");
    if (!scene || !scene->mRootNode) {
        const std::string reason = importer.GetErrorString();
        if (reason.find("bad_alloc") != std::string::npos) OutOfMemory();
        refuse(reason.empty() ? std::string("assimp read no scene") : reason);
    } else {
        std::optional<Plan> plan;
        try {
            plan = Checker(*scene).Run();
        } catch (const Invalid& invalid) {
            refuse("the scene it gave is broken: " + invalid.what);
        }
        if (plan) WriteScene(w, *scene, *plan);
    }
    w.Bytes(wire::kEnd, 4);
}

void Configure(Assimp::Importer& importer) {
    // The file's own axes are applied by the library, the same way for
    // every format (assimp 5.2.5 applies a COLLADA unit itself, into the
    // root node, which the library knows); pivots are kept as assimp's
    // helper nodes, which the library folds into their joints exactly, keys
    // included.
    importer.SetPropertyBool(AI_CONFIG_IMPORT_COLLADA_IGNORE_UP_DIRECTION, true);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_COLLADA_USE_COLLADA_NAMES, true);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, true);
    // Without a mesh assimp would draw the skeleton as one, its bones all
    // the nodes: a skin the file does not have.
    importer.SetPropertyBool(AI_CONFIG_IMPORT_NO_SKELETON_MESHES, true);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_CAMERAS, false);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_LIGHTS, false);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_TEXTURES, false);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_EMBEDDED_TEXTURES_LEGACY_NAMING, false);
}

// The first file, standard input (a memory file): mapped, not copied.
// Exits when there is none.
std::string_view FirstFile() {
    struct stat st;
    if (fstat(0, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) _exit(wire::kExitNoInput);
    const auto size = static_cast<std::size_t>(st.st_size);
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, 0, 0);
    if (data == MAP_FAILED) _exit(errno == ENOMEM ? wire::kExitOutOfMemory : wire::kExitNoInput);
    return {static_cast<const char*>(data), size};
}

// The library's process, for the parent-death signal: it also comes when
// the thread that started this process ends, which is no reason to go.
pid_t gLibrary = 0;
void OnParentDeath(int) {
    if (getppid() != gLibrary) _exit(0);
}

// The library's memory files for the files and for the answers: the same
// two from file to file, so their mappings are kept too (a new mapping
// faults its pages in again). A file that is not the one mapped replaces it.
class Mapping {
public:
    // The first `size` bytes of `fd`'s file (all of it mapped), or null.
    char* Of(int fd, std::size_t size, int protection) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) < size) return nullptr;
        if (!map_ || st.st_dev != dev_ || st.st_ino != ino_ || static_cast<std::size_t>(st.st_size) != size_) {
            if (map_) munmap(map_, size_);
            map_ = nullptr;
            void* map = mmap(nullptr, static_cast<std::size_t>(st.st_size), protection, MAP_SHARED, fd, 0);
            if (map == MAP_FAILED) return nullptr;
            map_ = static_cast<char*>(map);
            size_ = static_cast<std::size_t>(st.st_size);
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        }
        return map_;
    }
    void Drop() {
        if (map_) munmap(map_, size_);
        map_ = nullptr;
    }

private:
    char* map_ = nullptr;
    std::size_t size_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// An answer for the library: its frame, then the answer itself on the
// socket or, when it fits, in the answer room (a memory file the library
// reads it from: no socket buffers to allocate for it); then, once the
// scene is freed, the ready mark. The writer's buffer keeps the frame's
// room in front of the answer. False when the library has gone.
bool Send(Assimp::Importer& importer, wire::Writer& w, char* room, std::uint64_t roomBytes) {
    const std::uint64_t n = w.out.size() - wire::kFrameBytes;
    const bool inRoom = room && n <= roomBytes;
    if (inRoom) std::memcpy(room, w.out.data() + wire::kFrameBytes, n);
    const auto frame = wire::EncodeFrame(n, inRoom ? wire::kInRoom : wire::kInline);
    std::memcpy(w.out.data(), frame.data(), frame.size());
    if (!WriteAll(1, std::string_view(w.out.data(), inRoom ? wire::kFrameBytes : w.out.size()))) return false;
    // The library checks and converts the answer meanwhile.
    importer.FreeScene();
    return WriteAll(1, std::string_view(wire::kReady, 4));
}

[[noreturn]] void Serve(Assimp::Importer& importer, wire::Writer& w) {
    Mapping files, rooms;
    for (;;) {
        wire::Request request;
        int file = -1, room = -1;
        const int got = wire::ReceiveRequest(1, request, file, room);
        if (got == 0) _exit(0);
        if (got < 0) _exit(wire::kExitUsage);
        SetLimitsFor(request);
        const char* bytes = files.Of(file, request.fileBytes, PROT_READ);
        if (!bytes) _exit(errno == ENOMEM ? wire::kExitOutOfMemory : wire::kExitNoInput);
        char* answers = room >= 0 ? rooms.Of(room, request.roomBytes, PROT_READ | PROT_WRITE) : nullptr;
        ::close(file);
        if (room >= 0) ::close(room);
        Answer(importer, bytes, request.fileBytes, request.kind == wire::kCollada, wire::kFrameBytes, w);
        if (!Send(importer, w, answers, answers ? request.roomBytes : 0)) _exit(0);
        // A large file came in a memory file of its own, not to be held.
        if (request.fileBytes > wire::kKeptBytes) files.Drop();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string kind;
    unsigned long cpuSeconds = 0, memoryMib = 0, library = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) Usage("every option takes a value");
        if (arg == "--kind") kind = argv[++i];
        else if (arg == "--cpu-seconds") cpuSeconds = Number(argv[++i]);
        else if (arg == "--memory-mib") memoryMib = Number(argv[++i]);
        else if (arg == "--serve") library = Number(argv[++i]);
        else Usage("unknown option");
    }
    if ((kind != "fbx" && kind != "collada") || !cpuSeconds || !memoryMib)
        Usage("--kind, --cpu-seconds and --memory-mib are needed");
    const bool serving = library != 0;
    SetLimits(cpuSeconds, memoryMib, serving);
    std::set_new_handler(&OutOfMemory);
    if (serving) {
        // Gone with the library: its end closes the channel, which ends the
        // wait for a request; the signal ends a file being read.
        gLibrary = static_cast<pid_t>(library);
        struct sigaction death {};
        death.sa_handler = &OnParentDeath;
        death.sa_flags = SA_RESTART;
        sigemptyset(&death.sa_mask);
        sigaction(SIGTERM, &death, nullptr);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != gLibrary) _exit(0);
        signal(SIGPIPE, SIG_IGN);
        char hello[8];
        std::memcpy(hello, wire::kHello, 4);
        std::memcpy(hello + 4, &wire::kServeVersion, 4);
        if (!WriteAll(1, std::string_view(hello, 8))) _exit(0);
    }

    const std::string_view bytes = FirstFile();
    wire::Writer w;
    w.out.reserve(bytes.size() + (1 << 16));
    Assimp::Importer importer;
    Configure(importer);
    Answer(importer, bytes.data(), bytes.size(), kind == "collada", serving ? wire::kFrameBytes : 0, w);
    if (!serving) {
        if (!WriteAll(1, w.out)) _exit(1);
        // The answer is complete: the library reads it while this process
        // ends, and the scene's teardown is of no use to anyone.
        ::close(1);
        _exit(0);
    }
    munmap(const_cast<char*>(bytes.data()), bytes.size());
    ::close(0);
    if (!Send(importer, w, nullptr, 0)) _exit(0);
    Serve(importer, w);
}
