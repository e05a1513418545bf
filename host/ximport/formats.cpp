#include "host/ximport/formats.h"

#include <algorithm>
#include <cctype>

#include "host/ximport/assimp.h"
#include "host/ximport/bvh.h"
#include "host/ximport/gltf.h"
#include "host/ximport/import_channel.h"

namespace velmora::ximport {

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the content starts: after a UTF-8 byte-order mark and white space.
std::size_t ContentStart(std::string_view bytes) {
    std::size_t at = bytes.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    while (at < bytes.size() && Blank(bytes[at])) ++at;
    return at;
}

// The name of an XML document's root element: past the declaration,
// comments, processing instructions and a DOCTYPE; empty when there is none
// within the first bytes.
std::string_view XmlRoot(std::string_view bytes) {
    constexpr std::size_t kLook = 1 << 16;
    std::string_view head = bytes.substr(0, kLook);
    std::size_t at = ContentStart(head);
    while (at < head.size()) {
        if (head[at] != '<') return {};
        std::string_view rest = head.substr(at);
        std::size_t end = std::string_view::npos;
        if (rest.starts_with("<?")) end = rest.find("?>");
        else if (rest.starts_with("<!--")) end = rest.find("-->");
        else if (rest.starts_with("<!")) end = rest.find('>');
        else {
            std::size_t n = 1;
            while (n < rest.size() && !Blank(rest[n]) && rest[n] != '>' && rest[n] != '/') ++n;
            return rest.substr(1, n - 1);
        }
        if (end == std::string_view::npos) return {};
        at += end + 1;
        while (at < head.size() && Blank(head[at])) ++at;
    }
    return {};
}

}  // namespace

FileKind KindOf(std::string_view bytes) {
    if (bytes.starts_with("glTF")) return FileKind::GltfBinary;
    if (bytes.starts_with("Kaydara FBX Binary")) return FileKind::FbxBinary;
    const std::size_t at = ContentStart(bytes);
    const std::string_view content = bytes.substr(at);
    if (content.starts_with("{")) return FileKind::GltfText;
    if (content.starts_with("HIERARCHY") && (content.size() == 9 || Blank(content[9]))) return FileKind::Bvh;
    if (content.starts_with("; FBX") || bytes.substr(0, 4096).find("FBXHeaderExtension:") != std::string_view::npos)
        return FileKind::FbxText;
    if (content.starts_with("<") && XmlRoot(bytes) == "COLLADA") return FileKind::Collada;
    return FileKind::XFile;
}

const char* KindName(FileKind kind) {
    switch (kind) {
        case FileKind::XFile: return "X file";
        case FileKind::GltfBinary:
        case FileKind::GltfText: return "glTF";
        case FileKind::Bvh: return "BVH";
        case FileKind::FbxBinary:
        case FileKind::FbxText: return "FBX";
        case FileKind::Collada: return "COLLADA";
    }
    return "file";
}

Character CharacterFromDocument(const xfile::Document& document) {
    Character out;
    if (!document.frames.empty()) out.data = BuildObjectData(document);
    out.frames = BuildTracks(document, -1);
    for (std::size_t i = 0; i < document.animationSets.size(); ++i) {
        Animation animation;
        animation.name = document.animationSets[i].name;
        animation.tracks = BuildTracks(document, static_cast<int>(i));
        if (document.ticksPerSecond) animation.keysPerSecond = *document.ticksPerSecond;
        out.animations.push_back(std::move(animation));
    }
    out.format = std::string("X file (") + std::string(xfile::FormatName(document.header.format)) + ", " +
                 std::to_string(document.header.floatBits) + "-bit floats)";
    return out;
}

Status ReadCharacter(std::string_view bytes, const std::string& path, Character& out,
                     const xfile::ReadOptions& options) {
    out = Character{};
    const FileKind kind = KindOf(bytes);
    Status status;
    switch (kind) {
        case FileKind::XFile: {
            xfile::ReadResult read = xfile::ReadMemory(bytes, path, options);
            if (!read) return Status::Failure(read.error);
            out = CharacterFromDocument(read.document);
            return {};
        }
        case FileKind::GltfBinary:
        case FileKind::GltfText: status = ReadGltf(bytes, path, out, options); break;
        case FileKind::Bvh: status = ReadBvh(bytes, path, out); break;
        case FileKind::FbxBinary:
        case FileKind::FbxText:
        case FileKind::Collada: status = ReadWithAssimp(bytes, path, kind, out); break;
    }
    if (!status) out = Character{};
    return status;
}

Status ReadCharacter(const std::string& path, Character& out, const xfile::ReadOptions& options) {
    out = Character{};
    std::string bytes;
    if (Status read = xfile::ReadFileBytes(path, bytes, options); !read) return read;
    return ReadCharacter(bytes, path, out, options);
}

}  // namespace velmora::ximport
