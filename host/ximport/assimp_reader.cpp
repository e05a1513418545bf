// velmora-assimp-reader: reads one FBX or COLLADA file with libassimp and
// sends the scene back as assimp gave it (assimp_wire.h), so that a parser
// that crashes, hangs or exhausts memory on a hostile file takes down this
// process and not the caller's. The library (assimp.cpp) starts it; it is no
// tool for users.
//
//   velmora-assimp-reader --kind fbx|collada --cpu-seconds N --memory-mib N
//
// The file comes as standard input (a memory file the library wrote), the
// answer goes to standard output. The limits are set here, first thing:
// RLIMIT_CPU (the library also keeps a wall-clock deadline), RLIMIT_AS
// (not under the sanitizers, whose shadow memory needs terabytes of address
// space) and no core files.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/metadata.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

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

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

[[noreturn]] void Usage(const char* why) {
    const std::string text = std::string("velmora-assimp-reader: ") + why +
                             "\nusage: velmora-assimp-reader --kind fbx|collada --cpu-seconds N --memory-mib N "
                             "< FILE\n(started by libvelmora-ximport; not a tool for users)\n";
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

void SetLimits(unsigned long cpuSeconds, unsigned long memoryMib) {
    const rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
    // The soft limit sends SIGXCPU, which the library reports as the CPU
    // limit; the hard one a second later is SIGKILL.
    const rlimit cpu{cpuSeconds, cpuSeconds + 1};
    setrlimit(RLIMIT_CPU, &cpu);
#ifndef VELMORA_READER_SANITIZED
    const rlim_t bytes = static_cast<rlim_t>(memoryMib) << 20;
    const rlimit as{bytes, bytes};
    setrlimit(RLIMIT_AS, &as);
#else
    (void)memoryMib;
#endif
}

void Write(wire::Writer& w, const aiMatrix4x4& m) {
    const float* p = &m.a1;
    for (int i = 0; i < 16; ++i) w.F32(p[i]);
}

void Write(wire::Writer& w, const aiVector3D& v) {
    w.F32(v.x);
    w.F32(v.y);
    w.F32(v.z);
}

// The entries of the kinds the library reads (numbers and strings).
void WriteMetadata(wire::Writer& w, const aiMetadata* meta) {
    auto kept = [meta](unsigned i) { return meta->mValues[i].mData && meta->mValues[i].mType <= AI_AISTRING; };
    std::uint32_t count = 0;
    for (unsigned i = 0; meta && i < meta->mNumProperties; ++i) count += kept(i);
    w.U32(count);
    for (unsigned i = 0; meta && i < meta->mNumProperties; ++i) {
        if (!kept(i)) continue;
        const aiMetadataEntry& e = meta->mValues[i];
        w.Str(std::string_view(meta->mKeys[i].data, meta->mKeys[i].length));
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
            case AI_AISTRING: {
                const aiString* text = static_cast<const aiString*>(e.mData);
                w.U8(wire::kText);
                w.Str(std::string_view(text->data, text->length));
                break;
            }
            default: integer(0); break;
        }
    }
}

// Depth-first pre-order, each node after its parent, without recursion (a
// hostile file may nest deeply).
void WriteNodes(wire::Writer& w, const aiNode* root) {
    std::vector<std::pair<const aiNode*, std::int32_t>> stack{{root, -1}};
    std::vector<std::pair<const aiNode*, std::int32_t>> order;
    while (!stack.empty()) {
        auto [node, parent] = stack.back();
        stack.pop_back();
        const auto index = static_cast<std::int32_t>(order.size());
        order.emplace_back(node, parent);
        for (unsigned c = node->mNumChildren; c-- > 0;)
            if (node->mChildren[c]) stack.emplace_back(node->mChildren[c], index);
    }
    w.U32(static_cast<std::uint32_t>(order.size()));
    for (const auto& [node, parent] : order) {
        w.Str(std::string_view(node->mName.data, node->mName.length));
        w.I32(parent);
        Write(w, node->mTransformation);
        w.U32(node->mMeshes ? node->mNumMeshes : 0);
        for (unsigned m = 0; node->mMeshes && m < node->mNumMeshes; ++m) w.U32(node->mMeshes[m]);
    }
}

void WriteMesh(wire::Writer& w, const aiMesh* mesh) {
    w.Str(std::string_view(mesh->mName.data, mesh->mName.length));
    const unsigned n = mesh->mVertices ? mesh->mNumVertices : 0;
    w.U32(n);
    for (unsigned v = 0; v < n; ++v) Write(w, mesh->mVertices[v]);
    w.U8(mesh->mNormals && n ? 1 : 0);
    if (mesh->mNormals && n)
        for (unsigned v = 0; v < n; ++v) Write(w, mesh->mNormals[v]);
    // Triangles only (the import triangulates polygons); points and lines
    // draw nothing of a character.
    std::uint32_t triangles = 0;
    for (unsigned f = 0; mesh->mFaces && f < mesh->mNumFaces; ++f) triangles += mesh->mFaces[f].mNumIndices == 3;
    w.U32(triangles);
    for (unsigned f = 0; mesh->mFaces && f < mesh->mNumFaces; ++f)
        if (mesh->mFaces[f].mNumIndices == 3)
            for (int i = 0; i < 3; ++i) w.U32(mesh->mFaces[f].mIndices[i]);
    const unsigned bones = mesh->mBones ? mesh->mNumBones : 0;
    w.U32(bones);
    for (unsigned b = 0; b < bones; ++b) {
        const aiBone* bone = mesh->mBones[b];
        w.Str(std::string_view(bone->mName.data, bone->mName.length));
        Write(w, bone->mOffsetMatrix);
        const unsigned weights = bone->mWeights ? bone->mNumWeights : 0;
        w.U32(weights);
        for (unsigned i = 0; i < weights; ++i) {
            w.U32(bone->mWeights[i].mVertexId);
            w.F32(bone->mWeights[i].mWeight);
        }
    }
}

void WriteAnimation(wire::Writer& w, const aiAnimation* a) {
    w.Str(std::string_view(a->mName.data, a->mName.length));
    w.F64(a->mDuration);
    w.F64(a->mTicksPerSecond);
    const unsigned channels = a->mChannels ? a->mNumChannels : 0;
    w.U32(channels);
    for (unsigned c = 0; c < channels; ++c) {
        const aiNodeAnim* ch = a->mChannels[c];
        w.Str(std::string_view(ch->mNodeName.data, ch->mNodeName.length));
        const unsigned np = ch->mPositionKeys ? ch->mNumPositionKeys : 0;
        w.U32(np);
        for (unsigned k = 0; k < np; ++k) {
            w.F64(ch->mPositionKeys[k].mTime);
            Write(w, ch->mPositionKeys[k].mValue);
        }
        const unsigned nr = ch->mRotationKeys ? ch->mNumRotationKeys : 0;
        w.U32(nr);
        for (unsigned k = 0; k < nr; ++k) {
            const aiQuatKey& key = ch->mRotationKeys[k];
            w.F64(key.mTime);
            w.F32(key.mValue.w);
            w.F32(key.mValue.x);
            w.F32(key.mValue.y);
            w.F32(key.mValue.z);
        }
        const unsigned ns = ch->mScalingKeys ? ch->mNumScalingKeys : 0;
        w.U32(ns);
        for (unsigned k = 0; k < ns; ++k) {
            w.F64(ch->mScalingKeys[k].mTime);
            Write(w, ch->mScalingKeys[k].mValue);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string kind;
    unsigned long cpuSeconds = 0, memoryMib = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) Usage("every option takes a value");
        if (arg == "--kind") kind = argv[++i];
        else if (arg == "--cpu-seconds") cpuSeconds = Number(argv[++i]);
        else if (arg == "--memory-mib") memoryMib = Number(argv[++i]);
        else Usage("unknown option");
    }
    if ((kind != "fbx" && kind != "collada") || !cpuSeconds || !memoryMib)
        Usage("--kind, --cpu-seconds and --memory-mib are needed");
    SetLimits(cpuSeconds, memoryMib);
    std::set_new_handler(&OutOfMemory);

    // The input is a memory file: mapped, not copied.
    struct stat st;
    if (fstat(0, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) _exit(wire::kExitNoInput);
    const auto size = static_cast<std::size_t>(st.st_size);
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, 0, 0);
    if (data == MAP_FAILED) _exit(errno == ENOMEM ? wire::kExitOutOfMemory : wire::kExitNoInput);

    wire::Writer w;
    w.out.reserve(size + (1 << 16));
    w.Bytes(wire::kMagic, 4);
    w.U32(wire::kVersion);
    {
        Assimp::Importer importer;
        // The file's own axes are applied by the library, the same way for
        // every format (assimp 5.2.5 applies a COLLADA unit itself, into the
        // root node, which the library knows); pivots are kept as
        // assimp's helper nodes, which the library folds into their joints
        // exactly, keys included.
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
        const aiScene* scene =
            importer.ReadFileFromMemory(data, size, aiProcess_Triangulate, kind == "fbx" ? "fbx" : "dae");
        if (!scene || !scene->mRootNode) {
            const std::string reason = importer.GetErrorString();
            if (reason.find("bad_alloc") != std::string::npos) OutOfMemory();
            w.U8(wire::kRefused);
            w.Str(reason.empty() ? std::string("assimp read no scene") : reason);
        } else {
            w.U8(wire::kScene);
            WriteMetadata(w, scene->mMetaData);
            WriteNodes(w, scene->mRootNode);
            const unsigned meshes = scene->mMeshes ? scene->mNumMeshes : 0;
            w.U32(meshes);
            for (unsigned m = 0; m < meshes; ++m) WriteMesh(w, scene->mMeshes[m]);
            const unsigned animations = scene->mAnimations ? scene->mNumAnimations : 0;
            w.U32(animations);
            for (unsigned a = 0; a < animations; ++a) WriteAnimation(w, scene->mAnimations[a]);
        }
        w.Bytes(wire::kEnd, 4);
        if (!WriteAll(1, w.out)) _exit(1);
        // The answer is complete: the library reads it while this process
        // ends, and the scene's teardown is of no use to anyone.
        ::close(1);
        _exit(0);
    }
}
