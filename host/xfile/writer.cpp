// Writes a Document as a .x file. One walk over the document drives either a
// text or a binary token emitter; compression wraps the finished stream.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "host/stream/atomic_file.h"
#include "host/xfile/format.h"
#include "host/xfile/mszip.h"
#include "host/xfile/xfile.h"

namespace velmora::xfile {

namespace {

// Thrown from deep inside the walk to abandon the output; WriteMemory catches it and turns the
// message into a failed Status, so it does not leave this file.
struct WriteError {
    std::string message;
};

// Formats a GUID as lowercase hex in angle brackets, with dashes in the usual 8-4-4-4-12 grouping.
std::string GuidText(const Guid& g) {
    // The first three GUID fields are stored low byte first but printed high byte first. Stored
    // bytes ce 69 f1 3c therefore come out as 3cf169ce, while bytes 8 to 15 keep their order.
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s = "<";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        std::uint8_t b = g.bytes[static_cast<std::size_t>(kOrder[i])];
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    s += '>';
    return s;
}

// The set of calls the walk makes for either encoding. The walk supplies separators and line
// breaks unconditionally, and an emitter that has no use for them ignores them, so DocumentWriter
// needs no branch on the format.
class Emitter {
public:
    virtual ~Emitter() = default;
    virtual void Begin(std::string_view type, std::string_view name) = 0;
    virtual void End() = 0;
    virtual void Reference(std::string_view name, const std::optional<Guid>& guid) = 0;
    virtual void ObjectGuid(const Guid& g) = 0;
    virtual void UInt(std::uint32_t v) = 0;
    virtual void Float(float v) = 0;
    virtual void String(std::string_view s) = 0;
    virtual void Sep(char c) = 0;  // ';' ends a member, ',' separates array items
    virtual void Line() = 0;
    virtual void Template(std::string_view text) = 0;
};

// ------------------------------------------------------------------ text

bool IsTextName(std::string_view s) {
    if (s.empty() || s[0] == '#' || s.find("//") != std::string_view::npos) return false;
    for (char c : s) {
        // This test also keeps a NUL byte away from strchr below, which would otherwise match the
        // terminator of its search string.
        if (static_cast<unsigned char>(c) <= ' ') return false;
        if (std::strchr("{}[]()<>,;\"", c)) return false;
    }
    return true;
}

// Writes readable text, indented by one space per open brace. Numbers and separators can share a
// line because the indent is added just once, before the first item on it.
class TextEmitter final : public Emitter {
public:
    explicit TextEmitter(std::string& out) : out_(out) {}

    void Begin(std::string_view type, std::string_view name) override {
        Indent();
        out_ += type;
        if (!name.empty()) {
            CheckName(name);
            out_ += ' ';
            out_ += name;
        }
        out_ += " {\n";
        ++depth_;
        lineStart_ = true;
    }
    // Drops the depth before indenting so that the brace lines up with its opening line. An object
    // closed at depth 0 is followed by a blank line, which separates top-level objects.
    void End() override {
        if (!lineStart_) Line();
        --depth_;
        Indent();
        out_ += depth_ == 0 ? "}\n\n" : "}\n";
        lineStart_ = true;
    }
    // Produces a one-line reference such as { Bone }, { <guid> } or { Bone <guid> }, depending on
    // which parts are given.
    void Reference(std::string_view name, const std::optional<Guid>& guid) override {
        Indent();
        out_ += "{ ";
        if (!name.empty()) {
            CheckName(name);
            out_ += name;
            out_ += ' ';
        }
        if (guid) {
            out_ += GuidText(*guid);
            out_ += ' ';
        }
        out_ += "}\n";
        lineStart_ = true;
    }
    void ObjectGuid(const Guid& g) override {
        Indent();
        out_ += GuidText(g);
        Line();
    }
    void UInt(std::uint32_t v) override {
        Indent();
        char buf[16];
        // Without a precision argument, to_chars gives the shortest digits that read back as the
        // same float. Its result has no terminator, so the length comes from r.ptr.
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }
    void Float(float v) override {
        Indent();
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
        out_ += s;
        // Keep a decimal point so that every reader sees a float.
        if (s.find_first_of(".eEna") == std::string_view::npos) out_ += ".0";
    }
    // Strings are written between quotes without any escaping, so one that contains a quote or a
    // line break is refused rather than written in a form that would end early.
    void String(std::string_view s) override {
        if (s.find_first_of("\"\r\n") != std::string_view::npos)
            throw WriteError{"a text file cannot hold the string \"" + std::string(s) + "\""};
        Indent();
        out_ += '"';
        out_ += s;
        out_ += '"';
    }
    void Sep(char c) override {
        Indent();
        out_ += c;
    }
    void Line() override {
        out_ += '\n';
        lineStart_ = true;
    }
    void Template(std::string_view text) override {
        out_ += text;
        out_ += '\n';
        lineStart_ = true;
    }

private:
    static void CheckName(std::string_view name) {
        if (!IsTextName(name)) throw WriteError{"a text file cannot hold the name \"" + std::string(name) + "\""};
    }
    // Does nothing once the line has content, which lets each writing method call it first without
    // checking where the line stands.
    void Indent() {
        if (!lineStart_) return;
        out_.append(static_cast<std::size_t>(depth_), ' ');
        lineStart_ = false;
    }

    std::string& out_;
    // Number of objects currently open. Begin and End must be paired, since End subtracts one and
    // the result is used as the indent width.
    int depth_ = 0;
    // True while nothing has been written on the current line; Line, Begin, End, Reference and
    // Template set it again.
    bool lineStart_ = true;
};

// ---------------------------------------------------------------- binary

class BinaryEmitter final : public Emitter {
public:
    BinaryEmitter(std::string& out, bool doubles) : out_(out), doubles_(doubles) {}
    ~BinaryEmitter() override = default;

    void Begin(std::string_view type, std::string_view name) override {
        Flush();
        Name(type);
        if (!name.empty()) Name(name);
        Token(detail::kTokOBrace);
    }
    void End() override {
        Flush();
        Token(detail::kTokCBrace);
    }
    void Reference(std::string_view name, const std::optional<Guid>& guid) override {
        Flush();
        Token(detail::kTokOBrace);
        if (!name.empty()) Name(name);
        // The call to ObjectGuid flushes again, but the lists are already empty here, so nothing
        // slips between the braces.
        if (guid) ObjectGuid(*guid);
        Token(detail::kTokCBrace);
    }
    void ObjectGuid(const Guid& g) override {
        Flush();
        Token(detail::kTokGuid);
        out_.append(reinterpret_cast<const char*>(g.bytes.data()), 16);
    }
    void UInt(std::uint32_t v) override {
        // Switching from floats to integers closes the float list. With the matching test in
        // Float, at most one of the two lists holds values at a time, so the original order
        // survives.
        if (!floats_.empty()) Flush();
        ints_.push_back(v);
    }
    void Float(float v) override {
        if (!ints_.empty()) Flush();
        floats_.push_back(v);
    }
    // The closing semicolon belongs to the string token sequence and is written here, because Sep,
    // which the walk calls next, has no effect in binary.
    void String(std::string_view s) override {
        Flush();
        Token(detail::kTokString);
        U32(static_cast<std::uint32_t>(s.size()));
        out_ += s;
        Token(detail::kTokSemicolon);
    }
    // List tokens carry their own counts, so separators add nothing between numbers.
    void Sep(char) override {}
    void Line() override {}
    void Template(std::string_view text) override;
    // Writes out the pending list as a token, a 32-bit count and the values, then empties it. With
    // nothing pending it writes nothing, so extra calls are harmless.
    void Flush() {
        if (!ints_.empty()) {
            Token(detail::kTokIntList);
            U32(static_cast<std::uint32_t>(ints_.size()));
            for (std::uint32_t v : ints_) U32(v);
            ints_.clear();
        }
        if (!floats_.empty()) {
            Token(detail::kTokFloatList);
            U32(static_cast<std::uint32_t>(floats_.size()));
            for (float f : floats_) {
                if (doubles_) {
                    // Widening a float to double is exact. The eight-byte form must agree with the
                    // "0064" in the file header, and WriteMemory derives both from the same
                    // option.
                    double d = f;
                    char b[8];
                    std::memcpy(b, &d, 8);
                    out_.append(b, 8);
                } else {
                    char b[4];
                    std::memcpy(b, &f, 4);
                    out_.append(b, 4);
                }
            }
            floats_.clear();
        }
    }

private:
    // Tokens are 16 bits wide, low byte first.
    void Token(std::uint16_t t) {
        out_ += static_cast<char>(t & 0xFF);
        out_ += static_cast<char>(t >> 8);
    }
    void U32(std::uint32_t v) {
        // Shifting out the low byte first fixes the layout regardless of the host: 0x12345678
        // becomes 78 56 34 12.
        for (int i = 0; i < 4; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    // A name is a token, a byte count and the raw characters. The length is explicit, so the
    // character limits of the text form do not apply here; just an empty name is refused.
    void Name(std::string_view s) {
        if (s.empty()) throw WriteError{"empty name"};
        Token(detail::kTokName);
        U32(static_cast<std::uint32_t>(s.size()));
        out_ += s;
    }

    std::string& out_;
    bool doubles_;
    std::vector<std::uint32_t> ints_;
    std::vector<float> floats_;
};

// Template declarations are kept as text; in binary files they become the
// equivalent token sequence.
void BinaryEmitter::Template(std::string_view text) {
    Flush();
    static constexpr std::pair<std::string_view, std::uint16_t> kKeywords[] = {
        {"template", detail::kTokTemplate}, {"WORD", detail::kTokWord},     {"DWORD", detail::kTokDword},
        {"FLOAT", detail::kTokFloat},       {"DOUBLE", detail::kTokDouble}, {"CHAR", detail::kTokChar},
        {"UCHAR", detail::kTokUchar},       {"SWORD", detail::kTokSword},   {"SDWORD", detail::kTokSdword},
        {"STRING", detail::kTokLpstr},      {"array", detail::kTokArray},
    };
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (static_cast<unsigned char>(c) <= ' ') {
            ++i;
        } else if (c == '<') {
            Guid guid;
            const char* after = detail::ParseGuidText(text.data() + i, text.data() + text.size(), guid);
            if (!after) throw WriteError{"malformed GUID in a template"};
            ObjectGuid(guid);
            // Resumes right behind the parsed GUID; the parser returns a pointer, which is turned
            // back into an offset.
            i = static_cast<std::size_t>(after - text.data());
        } else if (const char* punct = std::strchr("{}[];,.", c)) {
            // The entries run parallel to the characters of the search string above, so the
            // position of the match selects the token: ';' is at position 4 and gives the
            // semicolon token. Change both strings and this table together.
            static constexpr std::uint16_t kPunct[] = {detail::kTokOBrace,    detail::kTokCBrace,
                                                       detail::kTokOBracket,  detail::kTokCBracket,
                                                       detail::kTokSemicolon, detail::kTokComma,
                                                       detail::kTokDot};
            Token(kPunct[punct - "{}[];,."]);
            ++i;
        } else {
            std::size_t j = i;
            while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
            std::string_view word = text.substr(i, j - i);
            i = j;
            // Just the first character decides, so "4" becomes an integer token while "Matrix4x4"
            // goes on to the word lookup and is written whole as a name.
            if (std::isdigit(static_cast<unsigned char>(word[0]))) {
                Token(detail::kTokInteger);
                std::uint32_t v = 0;
                std::from_chars(word.data(), word.data() + word.size(), v);
                U32(v);
                continue;
            }
            // Zero stands for "no keyword found", so a keyword token must not have the value 0.
            // The comparison is case-sensitive.
            std::uint16_t keyword = 0;
            for (const auto& [k, t] : kKeywords)
                if (k == word) keyword = t;
            if (keyword) Token(keyword);
            else Name(word);
        }
    }
}

// ------------------------------------------------------------ the walk

constexpr std::string_view kSkinHeaderTemplate =
    "template XSkinMeshHeader {\n"
    " <3cf169ce-ff7c-44ab-93c0-f78f62d172e2>\n"
    " WORD nMaxSkinWeightsPerVertex;\n"
    " WORD nMaxSkinWeightsPerFace;\n"
    " WORD nBones;\n"
    "}\n";
// Both arrays take their length from nWeights, which is why WriteMesh writes one count for the two
// and rejects lists of different length. The order of the members here is the order in which
// WriteMesh emits them.
constexpr std::string_view kSkinWeightsTemplate =
    "template SkinWeights {\n"
    " <6f0d123b-bad2-4167-a0d0-80224f25fabb>\n"
    " STRING transformNodeName;\n"
    " DWORD nWeights;\n"
    " array DWORD vertexIndices[nWeights];\n"
    " array FLOAT weights[nWeights];\n"
    " Matrix4x4 matrixOffset;\n"
    "}\n";
constexpr std::string_view kTicksTemplate =
    "template AnimTicksPerSecond {\n"
    " <9e415a43-7ba6-4a73-8743-b73d47e88476>\n"
    " DWORD AnimTicksPerSecond;\n"
    "}\n";

// Walks the document once and describes it to an emitter. It holds a reference to the emitter and,
// during Write, a pointer to the document, so both must outlive the call.
class DocumentWriter {
public:
    explicit DocumentWriter(Emitter& e) : e_(e) {}

    void Write(const Document& doc, bool templates) {
        doc_ = &doc;
        for (std::size_t i = 0; i < doc.materials.size(); ++i)
            if (!doc.materials[i].name.empty()) firstNamed_.try_emplace(doc.materials[i].name, i);
        if (templates) WriteTemplates(doc);
        if (doc.ticksPerSecond) {
            e_.Begin("AnimTicksPerSecond", "");
            Member(*doc.ticksPerSecond);
            e_.End();
        }
        // Top-level materials come before the meshes, so that a reference in a material list names
        // an object already written.
        for (const Material& m : doc.materials) WriteMaterial(m);
        for (const Mesh& m : doc.meshes) WriteMesh(m);
        for (const Frame& f : doc.frames) WriteFrame(f);
        for (const AnimationSet& s : doc.animationSets) WriteAnimationSet(s);
    }

private:
    // Declares just the templates for the optional parts the document uses. Skin data can sit in
    // top-level meshes or in meshes inside frames, so both are scanned before deciding.
    void WriteTemplates(const Document& doc) {
        bool skin = false;
        auto scan = [&](const std::vector<Mesh>& meshes) {
            for (const Mesh& m : meshes) skin = skin || m.skinHeader || !m.skinWeights.empty();
        };
        scan(doc.meshes);
        ForEachFrame(doc.frames, [&](const Frame& f, const Frame*, int) { scan(f.meshes); });
        if (skin) {
            e_.Template(kSkinHeaderTemplate);
            e_.Template(kSkinWeightsTemplate);
        }
        if (doc.ticksPerSecond) e_.Template(kTicksTemplate);
    }

    void Member(std::uint32_t v) {
        e_.UInt(v);
        e_.Sep(';');
        e_.Line();
    }
    void FloatMember(float v) {
        e_.Float(v);
        e_.Sep(';');
        e_.Line();
    }
    // An array member: items separated by ',' and closed by ';'; `perLine`
    // items share a text line.
    void Array(std::size_t n, std::size_t perLine, const std::function<void(std::size_t)>& item) {
        // An empty array still needs its closing ';' in text, otherwise the next member would be
        // read in its place.
        if (n == 0) {
            e_.Sep(';');
            e_.Line();
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            item(i);
            bool last = i + 1 == n;
            e_.Sep(last ? ';' : ',');
            // With 20 items and perLine 16, lines end after item 16 and after item 20; the last
            // item ends its line even when the row is not full.
            if (last || (i + 1) % perLine == 0) e_.Line();
        }
    }
    void Vector(const D3DXVECTOR3& v) {
        e_.Float(v.x);
        e_.Sep(';');
        e_.Float(v.y);
        e_.Sep(';');
        e_.Float(v.z);
        e_.Sep(';');
    }
    void Matrix(const D3DXMATRIX& m) {  // as a Matrix4x4 member
        for (int i = 0; i < 16; ++i) {
            e_.Float(m.m[i / 4][i % 4]);
            e_.Sep(i == 15 ? ';' : ',');
        }
        // The ';' after the sixteenth value closes the array inside the matrix and this one closes
        // the matrix member itself, so the text ends in ";;".
        e_.Sep(';');
        e_.Line();
    }
    void Vectors(const std::vector<D3DXVECTOR3>& vs) {
        Member(static_cast<std::uint32_t>(vs.size()));
        Array(vs.size(), 1, [&](std::size_t i) { Vector(vs[i]); });
    }
    void Faces(const FaceList& faces) {
        Member(static_cast<std::uint32_t>(faces.size()));
        // Position in the flat index list, carried from one face to the next. It relies on Array
        // calling the items in ascending order, exactly once each. For sizes 3 and 4, the faces
        // take indices 0 to 2 and 3 to 6.
        std::size_t at = 0;
        Array(faces.size(), 1, [&](std::size_t i) {
            std::uint32_t k = faces.sizes[i];
            e_.UInt(k);
            e_.Sep(';');
            for (std::uint32_t j = 0; j < k; ++j) {
                // The checked access throws when the sizes add up to more than the indices
                // present; WriteMemory reports that as a failure.
                e_.UInt(faces.indices.at(at++));
                e_.Sep(j + 1 == k ? ';' : ',');
            }
            // A face without corners skips the loop that would close its index array, so the ';'
            // is written here and the face reads "0;;".
            if (k == 0) e_.Sep(';');
        });
    }

    // Child frames are written between this frame's braces, so nesting alone records the
    // hierarchy. The recursion is as deep as the frame tree.
    void WriteFrame(const Frame& f) {
        e_.Begin("Frame", f.name);
        if (f.guid) e_.ObjectGuid(*f.guid);
        e_.Begin("FrameTransformMatrix", "");
        Matrix(f.transform);
        e_.End();
        for (const Mesh& m : f.meshes) WriteMesh(m);
        for (const Frame& c : f.children) WriteFrame(c);
        e_.End();
    }

    void WriteMesh(const Mesh& m) {
        e_.Begin("Mesh", m.name);
        Vectors(m.positions);
        Faces(m.faces);
        if (m.normals) {
            e_.Begin("MeshNormals", "");
            Vectors(m.normals->normals);
            // Normals have a face list of their own, so their indices refer to the normals just
            // written, not to the mesh positions.
            Faces(m.normals->faces);
            e_.End();
        }
        if (!m.texCoords.empty()) {
            e_.Begin("MeshTextureCoords", "");
            Member(static_cast<std::uint32_t>(m.texCoords.size()));
            Array(m.texCoords.size(), 1, [&](std::size_t i) {
                e_.Float(m.texCoords[i].u);
                e_.Sep(';');
                e_.Float(m.texCoords[i].v);
                e_.Sep(';');
            });
            e_.End();
        }
        if (m.materialList) {
            const MaterialList& l = *m.materialList;
            e_.Begin("MeshMaterialList", "");
            Member(static_cast<std::uint32_t>(l.size()));
            Member(static_cast<std::uint32_t>(l.faceMaterials.size()));
            Array(l.faceMaterials.size(), 16, [&](std::size_t i) { e_.UInt(l.faceMaterials[i]); });
            for (std::size_t i = 0; i < l.size(); ++i) {
                // Resolves the entry against the whole document, so doc_ must be set before a mesh
                // is written. A null result aborts the output, because the material count is
                // already written and would no longer match.
                const Material* mat = ListMaterial(*doc_, l, i);
                if (!mat) throw WriteError{"material " + std::to_string(i) + " of a material list does not exist"};
                // A named top-level material is referred to; one without a name is copied.
                if (!l.entries.empty() && l.entries[i].reference && FirstNamed(mat->name) == l.entries[i].index) {
                    e_.Reference(mat->name, std::nullopt);
                } else {
                    WriteMaterial(*mat);
                }
            }
            e_.End();
        }
        if (m.skinHeader) {
            e_.Begin("XSkinMeshHeader", "");
            Member(m.skinHeader->maxWeightsPerVertex);
            Member(m.skinHeader->maxWeightsPerFace);
            Member(m.skinHeader->bones);
            e_.End();
        }
        for (const SkinWeights& s : m.skinWeights) {
            // The two lengths are compared before the object is opened, since a single count
            // serves both arrays.
            if (s.weights.size() != s.vertexIndices.size())
                throw WriteError{"skin weights of \"" + s.boneName + "\" have " + std::to_string(s.weights.size()) +
                                 " weights for " + std::to_string(s.vertexIndices.size()) + " vertices"};
            e_.Begin("SkinWeights", "");
            e_.String(s.boneName);
            e_.Sep(';');
            e_.Line();
            Member(static_cast<std::uint32_t>(s.vertexIndices.size()));
            Array(s.vertexIndices.size(), 16, [&](std::size_t i) { e_.UInt(s.vertexIndices[i]); });
            Array(s.weights.size(), 8, [&](std::size_t i) { e_.Float(s.weights[i]); });
            Matrix(s.offset);
            e_.End();
        }
        e_.End();
    }

    void WriteMaterial(const Material& m) {
        e_.Begin("Material", m.name);
        for (float c : {m.faceColor.r, m.faceColor.g, m.faceColor.b, m.faceColor.a}) {
            e_.Float(c);
            e_.Sep(';');
        }
        // Each component already ended with ';', and this one closes the colour as a whole: opaque
        // red reads "1.0;0.0;0.0;1.0;;".
        e_.Sep(';');
        e_.Line();
        FloatMember(m.power);
        // Specular comes before emissive, and the order matters because the members carry no names
        // in the file.
        for (const ColorRGB& c : {m.specular, m.emissive}) {
            for (float v : {c.r, c.g, c.b}) {
                e_.Float(v);
                e_.Sep(';');
            }
            e_.Sep(';');
            e_.Line();
        }
        if (!m.textureFile.empty()) {
            e_.Begin("TextureFilename", "");
            e_.String(m.textureFile);
            e_.Sep(';');
            e_.Line();
            e_.End();
        }
        e_.End();
    }

    void WriteAnimationSet(const AnimationSet& s) {
        e_.Begin("AnimationSet", s.name);
        for (const Animation& a : s.animations) WriteAnimation(a);
        e_.End();
    }

    template <class Key, class Values>
    void Keys(KeyType type, const std::vector<Key>& keys, std::uint32_t count, Values&& values) {
        if (keys.empty()) return;
        e_.Begin("AnimationKey", "");
        Member(static_cast<std::uint32_t>(type));
        Member(static_cast<std::uint32_t>(keys.size()));
        Array(keys.size(), 1, [&](std::size_t i) {
            e_.UInt(keys[i].time);
            e_.Sep(';');
            e_.UInt(count);
            e_.Sep(';');
            values(keys[i]);
            e_.Sep(';');
        });
        e_.End();
    }
    void FloatList(std::initializer_list<float> vs) {
        std::size_t i = 0;
        for (float v : vs) {
            e_.Float(v);
            // Counts before comparing, so the last value gets no comma and is followed by the
            // closing ';' instead.
            if (++i < vs.size()) e_.Sep(',');
        }
        e_.Sep(';');
    }

    void WriteAnimation(const Animation& a) {
        e_.Begin("Animation", a.name);
        // The target frame may be given by name, by GUID or by both; with neither, no reference is
        // written.
        if (!a.frameName.empty() || a.frameGuid) e_.Reference(a.frameName, a.frameGuid);
        Keys(KeyType::Rotation, a.rotationKeys, 4, [&](const RotationKey& k) {
            // Rotation keys are stored in the file as the conjugate of the value held in memory,
            // with w first.
            const D3DXQUATERNION q = detail::ConjugateKey(k.value);
            FloatList({q.w, q.x, q.y, q.z});
        });
        Keys(KeyType::Scale, a.scaleKeys, 3, [&](const VectorKey& k) { FloatList({k.value.x, k.value.y, k.value.z}); });
        Keys(KeyType::Position, a.positionKeys, 3, [&](const VectorKey& k) {
            FloatList({k.value.x, k.value.y, k.value.z});
        });
        Keys(KeyType::Matrix, a.matrixKeys, 16, [&](const MatrixKey& k) {
            for (int i = 0; i < 16; ++i) {
                e_.Float(k.value.m[i / 4][i % 4]);
                // Ends the sixteen values with ';' just as FloatList does, which Keys counts on
                // when it adds its own.
                e_.Sep(i == 15 ? ';' : ',');
            }
        });
        if (a.options) {
            e_.Begin("AnimationOptions", "");
            Member(a.options->openClosed);
            Member(a.options->positionQuality);
            e_.End();
        }
        e_.End();
    }

    // The top-level material a reference by this name finds.
    std::size_t FirstNamed(const std::string& name) const {
        auto it = firstNamed_.find(name);
        // SIZE_MAX serves as "not found", so an unnamed material, which is never entered in the
        // map, is written out in full by WriteMesh.
        return it == firstNamed_.end() ? SIZE_MAX : it->second;
    }

    Emitter& e_;
    const Document* doc_ = nullptr;
    std::unordered_map<std::string, std::size_t> firstNamed_;
};

}  // namespace

// These words are written into the file header and are also what ParseFormat accepts, so changing
// one changes both.
std::string_view FormatName(Format format) {
    switch (format) {
        case Format::Text: return "txt";
        case Format::Binary: return "bin";
        case Format::TextZip: return "tzip";
        case Format::BinaryZip: return "bzip";
    }
    return "?";
}

std::optional<Format> ParseFormat(std::string_view name) {
    // Compares against FormatName rather than a second table. The match is exact and
    // case-sensitive, and other text gives no value.
    for (Format f : {Format::Text, Format::Binary, Format::TextZip, Format::BinaryZip})
        if (FormatName(f) == name) return f;
    return std::nullopt;
}

// Builds the complete file in out. The previous content is discarded first, and on failure out is
// left empty, so a caller does not see a partial file.
Status WriteMemory(const Document& doc, const WriteOptions& options, std::string& out) {
    out.clear();
    if (options.floatBits != 32 && options.floatBits != 64)
        return Status::Failure("float size must be 32 or 64, not " + std::to_string(options.floatBits));
    try {
        bool text = options.format == Format::Text || options.format == Format::TextZip;
        bool zip = options.format == Format::TextZip || options.format == Format::BinaryZip;
        std::string header = "xof 0303";
        header += FormatName(options.format);
        // The format word takes four characters. "xof 0303txt" has 11 and gets a blank, while "xof
        // 0303tzip" already has 12; with the float size the header is 16 bytes in each case.
        if (header.size() < 12) header += ' ';
        header += options.floatBits == 64 ? "0064" : "0032";
        std::string stream;
        if (text) {
            // Ends the header line, so that the first text object starts on a line of its own. In
            // the compressed form this newline is part of the compressed data.
            stream = "\n";
            TextEmitter e(stream);
            DocumentWriter(e).Write(doc, options.templates);
        } else {
            BinaryEmitter e(stream, options.floatBits == 64);
            DocumentWriter(e).Write(doc, options.templates);
            // Numbers still pending in the emitter would be lost with it, so they are written
            // before the stream is used.
            e.Flush();
        }
        // The header stays uncompressed, since it is what tells a reader whether the rest is
        // compressed.
        out = header;
        if (zip) {
            try {
                detail::DeflateMszip(stream, out);
            } catch (const detail::MszipError& e) {
                // Rethrown as a WriteError so that the outer handler clears the partly filled
                // output and reports the message.
                throw WriteError{e.what};
            }
        } else out += stream;
    } catch (const WriteError& e) {
        out.clear();
        return Status::Failure(e.message);
    } catch (const std::exception& e) {
        out.clear();
        return Status::Failure(e.what());
    }
    return {};
}

// The whole file is built in memory before the path is touched, so a document that cannot be
// encoded leaves an existing file as it was. Errors from either step are prefixed with the path.
Status WriteFile(const Document& doc, const std::string& path, const WriteOptions& options) {
    std::string bytes;
    Status s = WriteMemory(doc, options, bytes);
    if (!s) return Status::Failure(path + ": " + s.error);
    if (Status written = WriteFileAtomically(path, bytes.data(), bytes.size()); !written)
        return Status::Failure(path + ": " + written.error);
    return {};
}

}  // namespace velmora::xfile
