/*
 * Recognises a motion file by its first bytes, hands it to the reader for its format, and converts
 * between X documents and characters in both directions. ReadCharacter on a path loads the bytes
 * and calls the overload on memory, which switches on KindOf; X files are parsed and then pass
 * through CharacterFromDocument. DocumentFromCharacter goes the other way, cleaning frame names
 * once with XName and using the same list for frames, bones and animation targets, so that these
 * references still match.
 */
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
    // substr clamps to the length, so input shorter than three bytes is compared without reading
    // past its end.
    std::size_t at = bytes.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    while (at < bytes.size() && Blank(bytes[at])) ++at;
    return at;
}

// The name of an XML document's root element: past the declaration,
// comments, processing instructions and a DOCTYPE; empty when there is none
// within the first bytes.
std::string_view XmlRoot(std::string_view bytes) {
    // Bounds the search to 64 KiB however large the file is; a root element that starts later
    // counts as none.
    constexpr std::size_t kLook = 1 << 16;
    std::string_view head = bytes.substr(0, kLook);
    std::size_t at = ContentStart(head);
    while (at < head.size()) {
        if (head[at] != '<') return {};
        std::string_view rest = head.substr(at);
        std::size_t end = std::string_view::npos;
        // The comment form is tested before the general "<!" because a comment may hold a '>' of
        // its own, and ends only at "-->".
        if (rest.starts_with("<?")) end = rest.find("?>");
        else if (rest.starts_with("<!--")) end = rest.find("-->");
        else if (rest.starts_with("<!")) end = rest.find('>');
        else {
            // Starts past the '<' and stops at a blank, '>' or '/', so "<COLLADA version=..."
            // gives "COLLADA". The view returned points into the caller's bytes.
            std::size_t n = 1;
            while (n < rest.size() && !Blank(rest[n]) && rest[n] != '>' && rest[n] != '/') ++n;
            return rest.substr(1, n - 1);
        }
        if (end == std::string_view::npos) return {};
        // end is where the closing mark begins, so the search for '>' starts there. In "<?xml?>"
        // end is 5, the '>' is at 6 and at moves on by 7.
        at += rest.find('>', end) + 1;  // past the construct's closing '>'
        while (at < head.size() && Blank(head[at])) ++at;
    }
    return {};
}

}  // namespace

// Binary signatures are compared at byte 0, before any skipping; the text forms are mostly looked
// for after a byte-order mark and blanks. X file is the fallback, so empty or unknown bytes also
// get that answer and it is left to the X reader to accept or refuse them.
FileKind KindOf(std::string_view bytes) {
    // A scene's own header chunk, given where a motion or a character was
    // asked for: told as what it is, not as an X file that lacks "xof ".
    if (bytes.starts_with("VSCN")) return FileKind::Scene;
    if (bytes.starts_with("glTF")) return FileKind::GltfBinary;
    if (bytes.starts_with("Kaydara FBX Binary")) return FileKind::FbxBinary;
    const std::size_t at = ContentStart(bytes);
    const std::string_view content = bytes.substr(at);
    if (content.starts_with("{")) return FileKind::GltfText;
    // The keyword has nine letters and must end there, at the end of the content or at a blank:
    // "hierarchy" followed by a line end matches, "HIERARCHY2" does not. The size test comes first
    // and keeps content[9] and the comparison within bounds.
    if (content.size() >= 9 && (content.size() == 9 || Blank(content[9])) &&
        std::equal(content.begin(), content.begin() + 9, "HIERARCHY",
                   [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; }))
        return FileKind::Bvh;
    // The second marker may follow other comments, so it is searched for, but only in the first
    // 4096 bytes, which keeps the cost fixed for large files.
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
        case FileKind::Scene: return "scene file";
    }
    // Reached only by a value outside the enumerators above.
    return "file";
}

Character CharacterFromDocument(const xfile::Document& document) {
    Character out;
    // Without frames the object data stays empty; DocumentFromCharacter then falls back on the
    // rest tracks.
    if (!document.frames.empty()) out.data = BuildObjectData(document);
    // The index -1 stands for the rest pose; the loop below passes the indices of real animation
    // sets.
    out.frames = BuildTracks(document, -1);
    for (std::size_t i = 0; i < document.animationSets.size(); ++i) {
        Animation animation;
        animation.name = document.animationSets[i].name;
        animation.tracks = BuildTracks(document, static_cast<int>(i));
        out.animations.push_back(std::move(animation));
    }
    // Indexed directly by the header's format value, so the strings must keep the order of that
    // enumeration, and a new value needs a string here.
    static constexpr const char* kForms[] = {"text", "binary", "compressed text", "compressed binary"};
    out.format = std::string("X file (") + kForms[static_cast<int>(document.header.format)] + ", " +
                 std::to_string(document.header.floatBits) + "-bit floats)";
    return out;
}

namespace {

// A name a text X file can hold: no blanks, braces, brackets, commas,
// semicolons or quotes, not starting with '#', no "//".
std::string XName(const std::string& name) {
    // Returned early because out[0] is read below. An empty name stays empty, which
    // DocumentFromCharacter takes as a frame that cannot be animated.
    if (name.empty()) return name;
    // Replacement is one character for one, so the length stays. The unsigned comparison catches
    // control characters but leaves UTF-8 bytes alone, which would be negative as a signed char.
    std::string out = name;
    for (char& c : out)
        if (static_cast<unsigned char>(c) <= ' ' || std::string_view("{}[]()<>,;\"").find(c) != std::string_view::npos)
            c = '_';
    if (out[0] == '#') out[0] = '_';
    // Only the first slash of a pair is replaced and the search resumes at the same place, so
    // longer runs are broken up too: "a///b" becomes "a__/b".
    for (std::size_t at = out.find("//"); at != std::string::npos; at = out.find("//", at)) out[at] = '_';
    return out;
}

// Normals, texture coordinates and materials are optional: each is written only when its count
// fits the faces or positions, and is otherwise left out whole. frameNames must be the cleaned
// names in frame order, as skin weights look up their bone by frame index.
xfile::Mesh MeshOf(const dx8::Mesh& mesh, const std::vector<std::string>& frameNames) {
    xfile::Mesh out;
    out.name = XName(mesh.name);
    out.positions = mesh.positions;
    for (const auto& face : mesh.faces) {
        // Faces of any size are flattened into two lists: a triangle and a quad give the sizes 3,
        // 4 and seven indices in a row.
        out.faces.sizes.push_back(static_cast<std::uint32_t>(face.size()));
        out.faces.indices.insert(out.faces.indices.end(), face.begin(), face.end());
    }
    if (!mesh.normals.empty() && mesh.normalFaces.size() == mesh.faces.size()) {
        xfile::Normals normals;
        normals.normals = mesh.normals;
        for (const auto& face : mesh.normalFaces) {
            normals.faces.sizes.push_back(static_cast<std::uint32_t>(face.size()));
            normals.faces.indices.insert(normals.faces.indices.end(), face.begin(), face.end());
        }
        out.normals = std::move(normals);
    }
    if (mesh.texCoords.size() == mesh.positions.size())
        for (const auto& uv : mesh.texCoords) out.texCoords.push_back({uv[0], uv[1]});
    if (!mesh.materials.empty() && mesh.faceMaterials.size() == mesh.faces.size()) {
        xfile::MaterialList list;
        list.faceMaterials = mesh.faceMaterials;
        for (const dx8::Material& m : mesh.materials) {
            xfile::Material material;
            material.faceColor = {m.faceColor.x, m.faceColor.y, m.faceColor.z, m.faceColor.w};
            material.power = m.power;
            material.specular = {m.specular.x, m.specular.y, m.specular.z};
            material.emissive = {m.emissive.x, m.emissive.y, m.emissive.z};
            material.textureFile = m.textureFile;
            list.materials.push_back(std::move(material));
        }
        out.materialList = std::move(list);
    }
    std::vector<std::uint32_t> perVertex(mesh.positions.size(), 0);
    for (const dx8::SkinWeights& skin : mesh.skinWeights) {
        xfile::SkinWeights weights;
        // A valid frame index takes the name the frame is written under, so the bone still finds
        // it after cleaning. Otherwise the bone's own name is cleaned by the same rule.
        const bool framed = skin.frameIndex >= 0 && static_cast<std::size_t>(skin.frameIndex) < frameNames.size();
        weights.boneName = framed ? frameNames[static_cast<std::size_t>(skin.frameIndex)] : XName(skin.boneName);
        const std::size_t n = std::min(skin.vertexIndices.size(), skin.weights.size());
        for (std::size_t i = 0; i < n; ++i) {
            // Such an entry has no position to act on, and would index past the end of perVertex
            // below.
            if (skin.vertexIndices[i] >= mesh.positions.size()) continue;
            weights.vertexIndices.push_back(skin.vertexIndices[i]);
            weights.weights.push_back(skin.weights[i]);
            ++perVertex[skin.vertexIndices[i]];
        }
        weights.offset = skin.offset;
        out.skinWeights.push_back(std::move(weights));
    }
    if (!out.skinWeights.empty()) {
        xfile::SkinMeshHeader header;
        const std::uint32_t most = perVertex.empty() ? 0 : *std::max_element(perVertex.begin(), perVertex.end());
        std::uint32_t perFace = 0;
        for (const auto& face : mesh.faces) {
            std::uint32_t sum = 0;
            // Adds up the counts of the corners, so a bone that weights two corners counts twice:
            // corners with 2, 2 and 1 weights give 5.
            for (std::uint32_t v : face) sum += v < perVertex.size() ? perVertex[v] : 0;
            perFace = std::max(perFace, sum);
        }
        // The header fields have 16 bits. Capping first keeps a large count at 65535, where the
        // cast alone would turn 65536 into 0.
        header.maxWeightsPerVertex = static_cast<std::uint16_t>(std::min<std::uint32_t>(most, 0xFFFF));
        header.maxWeightsPerFace = static_cast<std::uint16_t>(std::min<std::uint32_t>(perFace, 0xFFFF));
        header.bones = static_cast<std::uint16_t>(std::min<std::size_t>(out.skinWeights.size(), 0xFFFF));
        out.skinHeader = header;
    }
    return out;
}

}  // namespace

// An empty list of animations means all of them. renamed may be null; otherwise it receives a line
// for each frame whose name had to change.
xfile::Document DocumentFromCharacter(const Character& character, const std::vector<int>& animations,
                                      std::vector<std::string>* renamed) {
    xfile::Document doc;
    // The same rate as the character's keys, so their ticks are copied below without scaling.
    doc.ticksPerSecond = dx8::kTicksPerSecond;
    // The frames as the character has them (its object data, else its rest
    // tracks), nested by their parents, which come first.
    std::vector<dx8::Frame> frames = character.data.frames;
    if (frames.empty())
        for (const auto& t : character.frames) frames.push_back({t.name, t.parent, t.rest});
    std::vector<std::string> names;
    for (const dx8::Frame& f : frames) {
        names.push_back(XName(f.name));
        if (renamed && names.back() != f.name) renamed->push_back("'" + f.name + "' -> '" + names.back() + "'");
    }
    std::vector<std::vector<std::size_t>> children(frames.size());
    std::vector<std::size_t> roots;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const int p = frames[i].parent;
        // Accepting only an earlier parent rules out cycles and gives each child a higher index
        // than its parent, which the backward loop below relies on. Other frames become roots.
        if (p >= 0 && static_cast<std::size_t>(p) < i) children[static_cast<std::size_t>(p)].push_back(i);
        else roots.push_back(i);
    }
    std::vector<std::vector<const dx8::Mesh*>> meshesOf(frames.size());
    for (const dx8::Mesh& m : character.data.meshes) {
        // A mesh without a valid frame is kept, at the top level of the document.
        if (m.frameIndex >= 0 && static_cast<std::size_t>(m.frameIndex) < frames.size())
            meshesOf[static_cast<std::size_t>(m.frameIndex)].push_back(&m);
        else doc.meshes.push_back(MeshOf(m, names));
    }
    // Built from the leaves up, so that no frame is copied while it grows.
    std::vector<xfile::Frame> built(frames.size());
    // Counting down means children are complete before their parent takes them: with a chain 0, 1,
    // 2, frame 2 moves into 1, then 1 into 0. The decrement inside the test lets the unsigned
    // index reach 0 without wrapping.
    for (std::size_t i = frames.size(); i-- > 0;) {
        xfile::Frame& f = built[i];
        f.name = names[i];
        f.transform = frames[i].transform;
        for (const dx8::Mesh* m : meshesOf[i]) f.meshes.push_back(MeshOf(*m, names));
        // Each frame has a single parent or is a root, so it is moved from just once. Siblings
        // keep their order.
        for (std::size_t c : children[i]) f.children.push_back(std::move(built[c]));
    }
    for (std::size_t r : roots) doc.frames.push_back(std::move(built[r]));

    std::vector<int> chosen = animations;
    if (chosen.empty())
        for (std::size_t i = 0; i < character.animations.size(); ++i) chosen.push_back(static_cast<int>(i));
    for (int a : chosen) {
        // An index out of range is passed over without an error.
        if (a < 0 || static_cast<std::size_t>(a) >= character.animations.size()) continue;
        const Animation& animation = character.animations[static_cast<std::size_t>(a)];
        xfile::AnimationSet set;
        set.name = XName(animation.name);
        // Tracks belong to frames by position, so tracks beyond the last frame have no target and
        // are dropped.
        for (std::size_t t = 0; t < animation.tracks.size() && t < names.size(); ++t) {
            const dx8::MatrixTrack& track = animation.tracks[t];
            // A frame without keys needs no entry, as its rest matrix is already in the frame's
            // transform.
            if (track.rotationKeys.empty() && track.scaleKeys.empty() && track.translationKeys.empty()) continue;
            // An animation refers to its frame by name, so an unnamed frame cannot be a target.
            if (names[t].empty()) continue;
            xfile::Animation keys;
            keys.frameName = names[t];
            for (const auto& k : track.rotationKeys) keys.rotationKeys.push_back({k.tick, k.value});
            for (const auto& k : track.scaleKeys) keys.scaleKeys.push_back({k.tick, k.value});
            for (const auto& k : track.translationKeys) keys.positionKeys.push_back({k.tick, k.value});
            set.animations.push_back(std::move(keys));
        }
        // Added even when no track had keys, so each valid choice yields one set, in the order
        // chosen.
        doc.animationSets.push_back(std::move(set));
    }
    return doc;
}

// path serves here for messages and is passed on to the readers; the content comes from bytes
// alone. options reaches the X and glTF readers only.
Result<Character> ReadCharacter(std::string_view bytes, const std::string& path, const xfile::ReadOptions& options) {
    const FileKind kind = KindOf(bytes);
    switch (kind) {
        case FileKind::XFile: {
            xfile::ReadResult read = xfile::ReadMemory(bytes, path, options);
            if (!read) return Status::Failure(read.error);
            return CharacterFromDocument(read.value.document);
        }
        case FileKind::GltfBinary:
        case FileKind::GltfText: return ReadGltf(bytes, path, options);
        case FileKind::Bvh: return ReadBvh(bytes, path);
        case FileKind::FbxBinary:
        case FileKind::FbxText:
        case FileKind::Collada: return ReadWithAssimp(bytes, path, kind);
        case FileKind::Scene: return Status::Failure(path + ": a scene file, not a motion file");
    }
    return {};  // every kind is answered above
}

Result<Character> ReadCharacter(const std::string& path, const xfile::ReadOptions& options) {
    std::string bytes;
    // A failed read is returned as it is, before any attempt to recognise the content.
    if (Status read = xfile::ReadFileBytes(path, bytes, options); !read) return read;
    return ReadCharacter(bytes, path, options);
}

}  // namespace velmora::ximport
