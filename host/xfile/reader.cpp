// Reads .x files into a Document. The same parser runs over text and binary
// tokens; compressed files are inflated first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

#include "host/xfile/lexer.h"
#include "host/xfile/mszip.h"
#include "host/xfile/xfile.h"

namespace velmora::xfile {

using detail::ParseError;
using detail::Tok;

namespace {

// Folds ASCII letters by hand, so the result does not depend on the locale: "mesh" equals "Mesh",
// while bytes outside A-Z must match exactly. Object types and template names are compared this
// way; object names are not.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Runs over the GUID's bytes in order, so GUIDs with equal bytes land in the same bucket of the
// parser's GUID maps. Where size_t is 32 bits, the cast keeps the low half of the hash.
struct GuidHash {
    std::size_t operator()(const Guid& g) const {
        std::uint64_t h = 1469598103934665603ull;  // FNV-1a
        for (std::uint8_t b : g.bytes) h = (h ^ b) * 1099511628211ull;
        return static_cast<std::size_t>(h);
    }
};

// The templates every reader knows; a file's declarations of them are
// redundant, so leaving them out of a document loses nothing.
bool IsStandardTemplate(std::string_view name) {
    // The list affects nothing but the report: SkipTemplate skips the body of a declaration either
    // way and looks here just to decide whether to count it as dropped.
    static constexpr std::string_view kNames[] = {"Header",
                                                  "Vector",
                                                  "Coords2d",
                                                  "Matrix4x4",
                                                  "ColorRGBA",
                                                  "ColorRGB",
                                                  "IndexedColor",
                                                  "Boolean",
                                                  "Boolean2d",
                                                  "MaterialWrap",
                                                  "TextureFilename",
                                                  "Material",
                                                  "MeshFace",
                                                  "MeshFaceWraps",
                                                  "MeshTextureCoords",
                                                  "MeshNormals",
                                                  "MeshVertexColors",
                                                  "MeshMaterialList",
                                                  "Mesh",
                                                  "FrameTransformMatrix",
                                                  "Frame",
                                                  "FloatKeys",
                                                  "TimedFloatKeys",
                                                  "AnimationKey",
                                                  "AnimationOptions",
                                                  "Animation",
                                                  "AnimationSet",
                                                  "XSkinMeshHeader",
                                                  "VertexDuplicationIndices",
                                                  "SkinWeights",
                                                  "AnimTicksPerSecond",
                                                  "FVFData",
                                                  "VertexElement",
                                                  "DeclData",
                                                  "EffectInstance",
                                                  "EffectParamFloats",
                                                  "EffectParamString",
                                                  "EffectParamDWord",
                                                  "EffectString",
                                                  "EffectFloats",
                                                  "EffectDWord",
                                                  "PatchMesh",
                                                  "PatchMesh9",
                                                  "Patch",
                                                  "PMInfo",
                                                  "PMAttributeRange",
                                                  "PMVSplitRecord",
                                                  "CompressedAnimationSet",
                                                  "Guid",
                                                  "Url",
                                                  "ProgressiveMesh",
                                                  "Inline",
                                                  "StringProperty",
                                                  "PropertyBag",
                                                  "ExternalVisual",
                                                  "RightHanded"};
    for (std::string_view n : kNames)
        if (EqualsNoCase(n, name)) return true;
    return false;
}

// A recursive descent over one token of lookahead. `Lexer` supplies the tokens and two constants,
// kMinValueBytes for bounding counts and kBulkLists for choosing how face indices are read. The
// parser keeps references to the lexer, document, options and drop counts, so all four must
// outlive it. A failure is thrown out of ParseFile and leaves the document half filled.
template <class Lexer>
class Parser {
public:
    Parser(Lexer& lx, Document& doc, const ReadOptions& options, std::map<std::string, std::size_t>& dropped)
        : lx_(lx), doc_(doc), options_(options), dropped_(dropped) {}

    // Frame GUIDs are resolved after the last token, because an animation may come before the
    // frame it refers to. Material references are looked up on the spot instead, so a material has
    // to stand before the mesh that refers to it.
    void ParseFile() {
        for (;;) {
            Tok t = lx_.Peek();
            if (t == Tok::End) break;
            if (t == Tok::Template) {
                SkipTemplate();
            } else if (t == Tok::Word) {
                ObjectHeader h = ReadObjectHeader();
                ParseTopObject(h);
            } else if (t == Tok::OpenBrace) {
                (void)ReadReference();  // a top-level reference instantiates nothing we keep
            } else {
                lx_.Fail("expected a template or a data object");
            }
        }
        ResolveFrameGuids();
    }

private:
    struct ObjectHeader {
        // A view, unlike the copied name. DepthGuard puts it on types_ while the object's body is
        // read, so the characters ReadName returns have to stay valid that long.
        std::string_view type;
        std::string name;
        std::optional<Guid> guid;
    };
    struct Reference {
        std::string name;
        std::optional<Guid> guid;
    };

    // --- structure ---------------------------------------------------------

    // One level of nesting; `type` names the object for what is dropped in it.
    class DepthGuard {
    public:
        // Counts the level before testing it: with maxDepth 2, an object inside a top-level object
        // passes and one more level fails. The limit also bounds the recursion of ParseFrame
        // through ParseChildren. When the constructor throws, the destructor does not run, so the
        // counters are of no use after a failure.
        DepthGuard(Parser& p, std::string_view type) : p_(p) {
            if (++p_.depth_ > p_.options_.maxDepth) p_.lx_.Fail("objects nested too deeply");
            p_.types_.push_back(type);
        }
        ~DepthGuard() {
            --p_.depth_;
            p_.types_.pop_back();
        }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;

    private:
        Parser& p_;
    };

    // A name may look like a number ("3ds") or a keyword ("template").
    static bool IsName(Tok t) { return t == Tok::Word || t == Tok::Number || t == Tok::Template; }

    // Type word, optional name, optional GUID, the opening brace and the
    // optional GUID right after it.
    ObjectHeader ReadObjectHeader() {
        // Leaves the lexer just behind the opening brace. Whoever handles the object must
        // therefore take its closing brace too, through ParseChildren or SkipBody.
        ObjectHeader h;
        h.type = lx_.ReadName("an object type");
        Tok t = lx_.Peek();
        if (IsName(t)) {
            h.name = std::string(lx_.ReadName("an object name"));
            t = lx_.Peek();
        }
        if (t == Tok::Guid) {
            h.guid = lx_.ReadGuid();
            t = lx_.Peek();
        }
        if (t != Tok::OpenBrace) lx_.Fail("expected '{' after " + std::string(h.type));
        lx_.Consume();
        // If a GUID stands on both sides of the brace, this later one replaces the first.
        if (lx_.Peek() == Tok::Guid) h.guid = lx_.ReadGuid();
        return h;
    }

    // `{ name }`, `{ <guid> }` or `{ name <guid> }`.
    Reference ReadReference() {
        // Callers come here with '{' as the next token, so it is taken without a test.
        lx_.Peek();
        lx_.Consume();
        Reference r;
        Tok t = lx_.Peek();
        if (IsName(t)) {
            r.name = std::string(lx_.ReadName("a reference"));
            t = lx_.Peek();
        }
        if (t == Tok::Guid) {
            r.guid = lx_.ReadGuid();
            t = lx_.Peek();
        }
        if (t != Tok::CloseBrace) lx_.Fail("expected '}' closing a reference");
        // A bare `{ }` names nothing that could be looked up, so it is an error and not an empty
        // result.
        if (r.name.empty() && !r.guid) lx_.Fail("empty reference");
        lx_.Consume();
        return r;
    }

    // After an object's own fields: child objects and references until the
    // closing brace. `child` returns false for objects it does not know,
    // which are then skipped whole; `reference` sees references.
    template <class ChildFn, class RefFn>
    void ParseChildren(ChildFn&& child, RefFn&& reference) {
        // The contract for `child`: it gets the object with its '{' already taken. If it returns
        // true, it must have read up to and including the matching '}'. If it returns false, it
        // must have read nothing, because SkipBody then starts from just behind the '{'. Breaking
        // either rule shifts every later token by a level.
        for (;;) {
            Tok t = lx_.Peek();
            switch (t) {
                case Tok::CloseBrace: lx_.Consume(); return;
                // Fail does not return, so neither this case nor the one for Template runs on into
                // the next.
                case Tok::End: lx_.Fail("missing '}' before the end of the file");
                case Tok::Word: {
                    ObjectHeader h = ReadObjectHeader();
                    DepthGuard guard(*this, h.type);
                    if (!child(h)) {
                        // The guard has already put the child on types_, so `up` is 1 to name its
                        // parent: an unknown Foo in a Mesh is counted as "Foo in Mesh", not "Foo
                        // in Foo".
                        Drop(std::string(h.type), 1);
                        SkipBody();
                    }
                    break;
                }
                case Tok::OpenBrace: reference(ReadReference()); break;
                case Tok::Template: lx_.Fail("template inside a data object");
                default:  // extra values that we do not read
                    // Counted once for each token skipped, so surplus numbers behind the known
                    // fields do not fail the file but show up in the report.
                    Drop("extra values");
                    lx_.SkipToken();
                    break;
            }
        }
    }
    void ParseNoChildren() {
        // Ends an object whose fields have all been read. It is needed even when nothing is
        // expected to follow, since it takes the closing brace; nested objects are skipped and
        // counted.
        ParseChildren([](const ObjectHeader&) { return false; }, IgnoreReference());
    }
    // For objects whose references the document does not keep.
    auto IgnoreReference() {
        return [this](const Reference&) { Drop("references"); };
    }
    // Counts what the document leaves out, by kind and the object it was in
    // (`up` levels out from the innermost one being read).
    void Drop(const std::string& what, std::size_t up = 0) {
        // With types_ holding Frame and Mesh, Drop("references") counts "references in Mesh". With
        // types_ empty, as for an unknown top-level object, the key is the bare kind.
        std::string key = what;
        if (types_.size() > up) key += " in " + std::string(types_[types_.size() - 1 - up]);
        // Once 64 kinds are held, new ones are ignored while the known ones go on counting. A file
        // full of made-up type names thus cannot grow the map or the report without bound.
        if (dropped_.size() < kMaxDroppedKinds || dropped_.count(key)) ++dropped_[key];
    }
    static constexpr std::size_t kMaxDroppedKinds = 64;

    // Skips to the brace that closes the current object.
    void SkipBody() { lx_.SkipBody(options_.maxDepth - depth_); }

    // Reached from ParseFile alone, as ParseChildren refuses templates inside objects. The name is
    // counted before the guard is set up, which gives "template Foo" without an "in" part. The
    // body is not interpreted, so a declaration cannot change how objects are read.
    void SkipTemplate() {
        lx_.SkipToken();  // "template"
        std::string_view name = lx_.ReadName("a template name");
        if (!IsStandardTemplate(name)) Drop("template " + std::string(name));
        if (lx_.Peek() != Tok::OpenBrace) lx_.Fail("expected '{' after the template name");
        lx_.Consume();
        DepthGuard guard(*this, "template");
        SkipBody();
    }

    // --- values ------------------------------------------------------------

    // A count of items of `values` numbers each must fit in the data left, at
    // the least size a number takes in this form; that also bounds what is
    // allocated for them by a small multiple of the data.
    std::uint32_t ReadCount(const char* what, std::uint32_t values) {
        std::uint32_t n = lx_.ReadUInt(what);
        // Multiplied in 64 bits, because in 32 bits a huge count could wrap to a small one:
        // 1431655766 vectors of 3 values would come out as 2. With `values` 0 the need is 0 and
        // the test passes for any count, so such a caller must not allocate by the result.
        std::uint64_t need = static_cast<std::uint64_t>(n) * values * Lexer::kMinValueBytes;
        if (need > lx_.Remaining())
            lx_.Fail(std::string(what) + " " + std::to_string(n) + " is more than the data left can hold");
        return n;
    }

    // Tries to take all `k` values at once and otherwise reads them singly. The loop starts again
    // at 0, so it relies on TakeFloats having consumed nothing when it returns false. ReadUInts
    // relies on the same of TakeUInts.
    void ReadFloats(float* out, std::uint32_t k, const char* what) {
        if (lx_.TakeFloats(out, k)) return;
        for (std::uint32_t i = 0; i < k; ++i) out[i] = lx_.ReadFloat(what);
    }
    void ReadUInts(std::uint32_t* out, std::uint32_t k, const char* what) {
        if (lx_.TakeUInts(out, k)) return;
        for (std::uint32_t i = 0; i < k; ++i) out[i] = lx_.ReadUInt(what);
    }
    D3DXVECTOR3 ReadVector(const char* what) {
        float f[3];
        ReadFloats(f, 3, what);
        return {f[0], f[1], f[2]};
    }
    D3DXMATRIX ReadMatrix(const char* what) {
        float f[16];
        ReadFloats(f, 16, what);
        D3DXMATRIX m;
        // The file's values fill the matrix row by row: value 6 goes to m[1][2], and values 12 to
        // 14 to the first three places of the last row.
        for (int i = 0; i < 16; ++i) m.m[i / 4][i % 4] = f[i];
        return m;
    }
    ColorRGB ReadRGB(const char* what) {
        ColorRGB c;
        c.r = lx_.ReadFloat(what);
        c.g = lx_.ReadFloat(what);
        c.b = lx_.ReadFloat(what);
        return c;
    }
    std::uint16_t ReadWord(const char* what) {
        std::uint32_t v = lx_.ReadUInt(what);
        // Refused instead of cut off, since the cast alone would turn 65536 into 0.
        if (v > 0xFFFF) lx_.Fail(std::string(what) + " does not fit in 16 bits");
        return static_cast<std::uint16_t>(v);
    }

    void ReadVectors(std::vector<D3DXVECTOR3>& out, const char* countName, const char* what) {
        // Three values per vector, so the check has bounded `n` by the data left before memory is
        // reserved for it.
        std::uint32_t n = ReadCount(countName, 3);
        out.clear();
        out.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) out.push_back(ReadVector(what));
    }

    // Polygons whose indices must stay below `limit`.
    void ReadFaces(FaceList& faces, std::uint32_t limit, const char* what) {
        // Faces are kept flat: `sizes` has one entry per face, and `indices` holds the corners of
        // all faces one after another. A triangle 0,1,2 and a quad 0,2,3,1 give sizes {3, 4} and
        // seven indices, so a face starts at the sum of the sizes before it. The two must stay in
        // step. Each face takes at least its own index count, hence one value per face in this
        // check.
        std::uint32_t n = ReadCount(what, 1);
        faces.sizes.resize(n);
        faces.indices.clear();
        // Most faces are triangles; the data left bounds the guess.
        faces.indices.reserve(std::min<std::size_t>(std::size_t{n} * 3, lx_.Remaining() / Lexer::kMinValueBytes));
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t k = ReadCount("face index count", 1);
            faces.sizes[i] = k;
            // Decided at compile time by the lexer. Without bulk lists the indices are read,
            // checked and appended one at a time; with them the space is made first, so that a
            // whole face can be copied in by one call.
            if constexpr (!Lexer::kBulkLists) {
                for (std::uint32_t j = 0; j < k; ++j) {
                    std::uint32_t index = lx_.ReadUInt("a face index");
                    if (index >= limit) FaceIndexOutOfRange(what, i, index, limit);
                    faces.indices.push_back(index);
                }
            } else {
                std::size_t at = faces.indices.size();
                faces.indices.resize(at + k);
                // Taken after the resize, which may move the vector's storage; a pointer from
                // before it, or from an earlier face, would dangle.
                std::uint32_t* idx = faces.indices.data() + at;
                if (!lx_.TakeUInts(idx, k)) {
                    for (std::uint32_t j = 0; j < k; ++j) {
                        idx[j] = lx_.ReadUInt("a face index");
                        // Checked while reading, so that a bad index stops the parse right there
                        // and not after the rest of the face.
                        if (idx[j] >= limit) FaceIndexOutOfRange(what, i, idx[j], limit);
                    }
                }
                // Needed for indices taken in bulk, as TakeUInts is not given the limit. Every
                // index in the document is below `limit` because of this; with a limit of 0, any
                // index at all fails.
                for (std::uint32_t j = 0; j < k; ++j)
                    if (idx[j] >= limit) FaceIndexOutOfRange(what, i, idx[j], limit);
            }
        }
    }

    [[noreturn]] void FaceIndexOutOfRange(const char* what, std::uint32_t face, std::uint32_t index,
                                          std::uint32_t limit) {
        lx_.Fail(std::string(what) + ": index " + std::to_string(index) + " of face " + std::to_string(face) +
                 " is out of range (" + std::to_string(limit) + ")");
    }

    // --- objects -----------------------------------------------------------

    bool Is(const ObjectHeader& h, std::string_view type) const { return EqualsNoCase(h.type, type); }

    void ParseTopObject(const ObjectHeader& h) {
        // Counted before the guard puts the object's type on types_; afterwards the key would read
        // "Foo in Foo".
        if (!IsTopObject(h)) Drop(std::string(h.type));
        DepthGuard guard(*this, h.type);
        if (Is(h, "Frame")) {
            // The new element is filled in place. The reference stays good during the parse
            // because nested objects are added to the frame's own lists, not to doc_.frames.
            doc_.frames.emplace_back();
            ParseFrame(h, doc_.frames.back());
        } else if (Is(h, "Mesh")) {
            doc_.meshes.emplace_back();
            ParseMesh(h, doc_.meshes.back());
        } else if (Is(h, "Material")) {
            Material m;
            ParseMaterial(h, m);
            // The size before the push_back is the index the material is about to get. try_emplace
            // keeps the first entry, so of two materials with the same name or GUID the earlier
            // one is found. Unnamed materials are not entered by name.
            if (h.guid) materialGuids_.try_emplace(*h.guid, doc_.materials.size());
            if (!m.name.empty()) materialNames_.try_emplace(m.name, doc_.materials.size());
            doc_.materials.push_back(std::move(m));
        } else if (Is(h, "AnimationSet")) {
            doc_.animationSets.emplace_back();
            ParseAnimationSet(h, doc_.animationSets.back());
        } else if (Is(h, "AnimTicksPerSecond")) {
            // A second AnimTicksPerSecond replaces the first.
            doc_.ticksPerSecond = lx_.ReadUInt("AnimTicksPerSecond");
            ParseNoChildren();
        } else {
            SkipBody();
        }
    }
    // Has to list the same types as the branches of ParseTopObject. A type missing here would be
    // read and still reported as dropped; one listed here without a branch would be skipped
    // without a word.
    bool IsTopObject(const ObjectHeader& h) const {
        return Is(h, "Frame") || Is(h, "Mesh") || Is(h, "Material") || Is(h, "AnimationSet") ||
               Is(h, "AnimTicksPerSecond");
    }

    void ParseFrame(const ObjectHeader& h, Frame& frame) {
        frame.name = h.name;
        frame.guid = h.guid;
        // Records the name for ResolveFrameGuids. ParseFrame runs for nested frames as well and
        // for those given inline in an animation, so their GUIDs are known too; the first frame
        // with a GUID keeps it.
        if (h.guid) frameGuids_.try_emplace(*h.guid, h.name);
        ParseChildren(
            [&](const ObjectHeader& c) {
                if (Is(c, "FrameTransformMatrix")) {
                    frame.transform = ReadMatrix("FrameTransformMatrix");
                    ParseNoChildren();
                } else if (Is(c, "Frame")) {
                    frame.children.emplace_back();
                    // Recursion is bounded by the DepthGuard that ParseChildren holds around this
                    // callback. A nested call adds to the child's own list, so the reference to
                    // the new element does not move under it.
                    ParseFrame(c, frame.children.back());
                } else if (Is(c, "Mesh")) {
                    frame.meshes.emplace_back();
                    ParseMesh(c, frame.meshes.back());
                } else {
                    return false;
                }
                return true;
            },
            IgnoreReference());
    }

    void ParseMesh(const ObjectHeader& h, Mesh& mesh) {
        mesh.name = h.name;
        // The fields have no names in the file, so the reading order is the format: vertices, then
        // faces, then child objects. The vertices must come first because their number is the
        // limit for face indices here and for skin weights below.
        ReadVectors(mesh.positions, "vertex count", "a vertex");
        const auto vertices = static_cast<std::uint32_t>(mesh.positions.size());
        ReadFaces(mesh.faces, vertices, "mesh faces");
        ParseChildren(
            [&](const ObjectHeader& c) {
                if (Is(c, "MeshNormals")) {
                    // emplace() starts from an empty object, so a repeated MeshNormals replaces
                    // the former one instead of adding to it. Its faces index the normals of this
                    // block, hence the limit is their number and not the vertex count.
                    Normals& n = mesh.normals.emplace();
                    ReadVectors(n.normals, "normal count", "a normal");
                    ReadFaces(n.faces, static_cast<std::uint32_t>(n.normals.size()), "normal faces");
                    ParseNoChildren();
                } else if (Is(c, "MeshTextureCoords")) {
                    // Two values per entry, u and v; the check comes before the resize so that the
                    // count cannot ask for more memory than the data justifies.
                    std::uint32_t n = ReadCount("texture coordinate count", 2);
                    mesh.texCoords.resize(n);
                    for (auto& t : mesh.texCoords) {
                        t.u = lx_.ReadFloat("a texture coordinate");
                        t.v = lx_.ReadFloat("a texture coordinate");
                    }
                    ParseNoChildren();
                } else if (Is(c, "MeshMaterialList")) {
                    ParseMaterialList(mesh.materialList.emplace());
                } else if (Is(c, "XSkinMeshHeader")) {
                    SkinMeshHeader& s = mesh.skinHeader.emplace();
                    s.maxWeightsPerVertex = ReadWord("nMaxSkinWeightsPerVertex");
                    s.maxWeightsPerFace = ReadWord("nMaxSkinWeightsPerFace");
                    s.bones = ReadWord("nBones");
                    ParseNoChildren();
                } else if (Is(c, "SkinWeights")) {
                    // Unlike the other children, these add up: each SkinWeights block becomes an
                    // entry of its own.
                    mesh.skinWeights.emplace_back();
                    ParseSkinWeights(mesh.skinWeights.back(), vertices);
                } else {
                    return false;
                }
                return true;
            },
            IgnoreReference());
    }

    void ParseSkinWeights(SkinWeights& s, std::uint32_t vertices) {
        s.boneName = lx_.ReadString("transformNodeName");
        // Each weight takes two numbers, but they come as two lists: all the indices, then all the
        // weights. For a count of 2 that is 0, 5, then 0.25, 0.75, where vertex 5 gets 0.75. Both
        // lists end up with the same length.
        std::uint32_t n = ReadCount("weight count", 2);
        s.vertexIndices.resize(n);
        ReadUInts(s.vertexIndices.data(), n, "a vertex index");
        for (std::uint32_t v : s.vertexIndices)
            if (v >= vertices)
                lx_.Fail("skin weights of \"" + s.boneName + "\": vertex index " + std::to_string(v) +
                         " is out of range (" + std::to_string(vertices) + " vertices)");
        s.weights.resize(n);
        ReadFloats(s.weights.data(), n, "a weight");
        s.offset = ReadMatrix("matrixOffset");
        ParseNoChildren();
    }

    void ParseMaterialList(MaterialList& list) {
        // Passing 0 switches off the size check, as materials are objects or references and not
        // plain numbers. Nothing is allocated by this count; it limits the face indices and is
        // compared with what the list really holds at the end.
        std::uint32_t declared = ReadCount("material count", 0);
        std::uint32_t n = ReadCount("face material count", 1);
        list.faceMaterials.resize(n);
        for (auto& idx : list.faceMaterials) {
            idx = lx_.ReadUInt("a face material index");
            if (idx >= declared)
                lx_.Fail("face material index " + std::to_string(idx) + " is out of range (" +
                         std::to_string(declared) + " materials)");
        }
        bool referred = false;
        ParseChildren(
            [&](const ObjectHeader& c) {
                if (!Is(c, "Material")) return false;
                // Entries keep the order in which inline materials and references were mixed; the
                // flag is true for an index into the document's materials and false for one into
                // list.materials. An inline material, a reference to document material 4 and
                // another inline one give {false, 0}, {true, 4}, {false, 1}. The index is taken
                // before the material is added.
                list.entries.push_back({false, static_cast<std::uint32_t>(list.materials.size())});
                list.materials.emplace_back();
                ParseMaterial(c, list.materials.back());
                return true;
            },
            [&](const Reference& r) {
                list.entries.push_back({true, FindMaterial(r)});
                referred = true;
            });
        if (!referred) list.entries.clear();  // the plain form: the materials in order
        // More materials than declared are accepted, fewer are not. As each face index is below
        // `declared`, this test is what makes every index point at an existing material.
        if (list.size() < declared)
            lx_.Fail("material list declares " + std::to_string(declared) + " materials but holds " +
                     std::to_string(list.size()));
    }

    // The index of a top-level material in the document.
    std::uint32_t FindMaterial(const Reference& r) {
        // The GUID is tried first; if it is unknown, the name still gets its chance. The maps hold
        // just the top-level materials read so far, not those written inside a mesh's list. Names
        // must match exactly, including case. Fail does not return, so no index is needed at the
        // end.
        if (r.guid) {
            if (auto it = materialGuids_.find(*r.guid); it != materialGuids_.end())
                return static_cast<std::uint32_t>(it->second);
        }
        if (!r.name.empty()) {
            if (auto it = materialNames_.find(r.name); it != materialNames_.end())
                return static_cast<std::uint32_t>(it->second);
        }
        lx_.Fail("reference to an unknown material \"" + r.name + "\"");
    }

    void ParseMaterial(const ObjectHeader& h, Material& m) {
        m.name = h.name;
        // The values are told apart by position alone: four for the face colour, one for the
        // power, three each for specular and emissive, 11 in all. Swapping two reads would still
        // parse, with the wrong meaning.
        m.faceColor.r = lx_.ReadFloat("faceColor");
        m.faceColor.g = lx_.ReadFloat("faceColor");
        m.faceColor.b = lx_.ReadFloat("faceColor");
        m.faceColor.a = lx_.ReadFloat("faceColor");
        m.power = lx_.ReadFloat("power");
        m.specular = ReadRGB("specularColor");
        m.emissive = ReadRGB("emissiveColor");
        ParseChildren(
            [&](const ObjectHeader& c) {
                if (!Is(c, "TextureFilename")) return false;
                // A later TextureFilename in the same material replaces this one.
                m.textureFile = lx_.ReadString("filename");
                ParseNoChildren();
                return true;
            },
            IgnoreReference());
    }

    void ParseAnimationSet(const ObjectHeader& h, AnimationSet& set) {
        set.name = h.name;
        ParseChildren(
            [&](const ObjectHeader& c) {
                if (!Is(c, "Animation")) return false;
                set.animations.emplace_back();
                ParseAnimation(c, set.animations.back());
                return true;
            },
            IgnoreReference());
    }

    void ParseAnimation(const ObjectHeader& h, Animation& anim) {
        anim.name = h.name;
        ParseChildren(
            [&](const ObjectHeader& c) {
                if (Is(c, "AnimationKey")) {
                    // An animation may hold several AnimationKey blocks, and each adds to the key
                    // lists of its kind.
                    ParseAnimationKey(anim);
                } else if (Is(c, "AnimationOptions")) {
                    AnimationOptions& o = anim.options.emplace();
                    o.openClosed = lx_.ReadUInt("openclosed");
                    o.positionQuality = lx_.ReadUInt("positionquality");
                    ParseNoChildren();
                } else if (Is(c, "Frame") && anim.frameName.empty()) {
                    // An animated frame may be given inline instead of by reference.
                    Frame scratch;
                    // Parsed in full to get past its closing brace and to record its GUID; of the
                    // frame itself just the name survives. Once the animation has a frame name, a
                    // further inline frame is refused by the condition above and counted as
                    // dropped.
                    ParseFrame(c, scratch);
                    anim.frameName = scratch.name;
                } else {
                    return false;
                }
                return true;
            },
            [&](const Reference& r) {
                // The last reference wins. One by GUID alone leaves the name empty, which is the
                // sign for ResolveFrameGuids to fill it in.
                anim.frameName = r.name;
                anim.frameGuid = r.guid;
            });
    }

    void ParseAnimationKey(Animation& anim) {
        std::uint32_t type = lx_.ReadUInt("keyType");
        std::uint32_t expected;
        // The key type fixes how many numbers each key carries: 4 for a rotation, 3 for a scale or
        // a position, 16 for a matrix. Any other type, 3 included, fails here, so `default` in the
        // two switches below stands for type 4 alone.
        switch (type) {
            case 0: expected = 4; break;
            case 1:
            case 2: expected = 3; break;
            case 4: expected = 16; break;
            default: lx_.Fail("unknown animation key type " + std::to_string(type));
        }
        // Besides its values each key has a time and a value count, so a rotation key takes 2 + 4
        // = 6 numbers.
        std::uint32_t n = ReadCount("key count", 2 + expected);
        switch (type) {
            // Added to the present size, because an earlier block of the same kind may already
            // have put keys there.
            case 0: anim.rotationKeys.reserve(anim.rotationKeys.size() + n); break;
            case 1: anim.scaleKeys.reserve(anim.scaleKeys.size() + n); break;
            case 2: anim.positionKeys.reserve(anim.positionKeys.size() + n); break;
            default: anim.matrixKeys.reserve(anim.matrixKeys.size() + n); break;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t time = lx_.ReadUInt("a key time");
            std::uint32_t values = lx_.ReadUInt("a key's value count");
            // Every key states its own value count. Once it equals the expected one, the
            // fixed-size reads below take exactly this key and the next starts in the right place.
            if (values != expected)
                lx_.Fail("key " + std::to_string(i) + " has " + std::to_string(values) + " values, its type needs " +
                         std::to_string(expected));
            switch (type) {
                case 0: {
                    float q[4];  // w, x, y, z
                    ReadFloats(q, 4, "a rotation key");
                    // The file puts w first while D3DXQUATERNION takes x, y, z, w, hence the order
                    // 1, 2, 3, 0. The values 1, 0, 0, 0 become the quaternion (0, 0, 0, 1), the
                    // identity, before ConjugateKey is applied.
                    anim.rotationKeys.push_back({time, detail::ConjugateKey(D3DXQUATERNION(q[1], q[2], q[3], q[0]))});
                    break;
                }
                case 1: anim.scaleKeys.push_back({time, ReadVector("a scale key")}); break;
                case 2: anim.positionKeys.push_back({time, ReadVector("a position key")}); break;
                default: anim.matrixKeys.push_back({time, ReadMatrix("a matrix key")}); break;
            }
        }
        ParseNoChildren();
    }

    // A name given in the file wins over the GUID. Unlike a material reference, a GUID that
    // belongs to no frame is no error: the name stays empty and the GUID stays in the animation.
    void ResolveFrameGuids() {
        for (AnimationSet& set : doc_.animationSets)
            for (Animation& a : set.animations) {
                if (!a.frameName.empty() || !a.frameGuid) continue;
                if (auto it = frameGuids_.find(*a.frameGuid); it != frameGuids_.end()) a.frameName = it->second;
            }
    }

    Lexer& lx_;
    Document& doc_;
    const ReadOptions& options_;
    std::map<std::string, std::size_t>& dropped_;
    // Changed by DepthGuard alone, together with types_, whose size it equals while objects are
    // being read.
    int depth_ = 0;
    std::vector<std::string_view> types_;  // the objects being read, outermost first
    // Indices and not pointers, since doc_.materials may move its elements as it grows.
    // frameGuids_ holds copies of the names for the same reason.
    std::unordered_map<Guid, std::size_t, GuidHash> materialGuids_;
    std::unordered_map<std::string, std::size_t> materialNames_;
    std::unordered_map<Guid, std::string, GuidHash> frameGuids_;
};

// Four fields of four bytes: signature, version, format and float size. It is also the offset of
// the first token, in plain and inflated data alike.
constexpr std::size_t kHeaderSize = 16;

[[noreturn]] void FailHeader(std::string_view name, const std::string& what) {
    throw ParseError{std::string(name) + ": byte 0: " + what};
}

// Looks at nothing beyond the first 16 bytes, so InputReader can call it before the rest is read;
// Parse calls it again for the values. "xof 0303txt 0032" gives version 3.3, Text and 32 bits. The
// length is tested first, as the fixed offsets below depend on it.
Header ReadHeader(std::string_view data, std::string_view name) {
    if (data.size() < kHeaderSize) FailHeader(name, "too short for an .x header");
    if (data.substr(0, 4) != "xof ") FailHeader(name, "not an .x file (no \"xof \" signature)");
    Header h;
    // Reads exactly two decimal digits, so "03" gives 3 and "12" gives 12; a blank or a sign is an
    // error. The version itself is not limited.
    auto digits = [&](std::size_t at, int& out) {
        int v = 0;
        for (std::size_t i = at; i < at + 2; ++i) {
            if (data[i] < '0' || data[i] > '9') FailHeader(name, "malformed version in the header");
            v = v * 10 + (data[i] - '0');
        }
        out = v;
    };
    digits(4, h.major);
    digits(6, h.minor);
    std::string_view format = data.substr(8, 4);
    if (format == "txt ") h.format = Format::Text;
    else if (format == "bin ") h.format = Format::Binary;
    else if (format == "tzip") h.format = Format::TextZip;
    else if (format == "bzip") h.format = Format::BinaryZip;
    else FailHeader(name, "unknown format \"" + std::string(format) + "\" in the header");
    std::string_view bits = data.substr(12, 4);
    if (bits == "0032") h.floatBits = 32;
    else if (bits == "0064") h.floatBits = 64;
    else FailHeader(name, "unknown float size \"" + std::string(bits) + "\" in the header");
    return h;
}

// Follows the tokens of a binary stream while it is inflated, so that a
// stream that is not one is refused at its first bad token instead of after
// inflating all of it. Only token kinds and lengths are looked at.
class BinaryTokenScan {
public:
    explicit BinaryTokenScan(bool doubles) : doubles_(doubles) {}

    // Checks the tokens that start in data[at_, size); `data` holds the
    // stream from its beginning. Fails with the token's offset (plus `base`).
    void Advance(const char* data, std::size_t size, std::size_t base, std::string_view name) {
        // Little-endian, built from single bytes so that alignment does not matter. The cast to
        // unsigned comes first because a plain char of 0x80 or more may be negative and would
        // spill ones into the upper bits.
        auto u16 = [&](std::size_t at) {
            return static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at]) |
                                              (static_cast<std::uint8_t>(data[at + 1]) << 8));
        };
        auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
        // at_ may lie beyond `size` when a token's payload has not all been inflated yet, and
        // `size - at_` would then wrap; the first test guards the second. For a name of 40 bytes
        // at 90, at_ becomes 90 + 6 + 40 = 136, and the scan rests until the stream has reached
        // 138 bytes. A lone last byte waits in the same way.
        while (at_ < size && size - at_ >= 2) {
            const std::uint32_t token = u16(at_);
            std::uint64_t next;
            switch (token) {
                case detail::kTokName:
                case detail::kTokString:
                    // The length field is not complete yet. at_ stays on the token, so the next
                    // call reads it again from the start.
                    if (size - at_ < 6) return;
                    next = at_ + 6 + std::uint64_t{u32(at_ + 2)};
                    break;
                case detail::kTokInteger: next = at_ + 6; break;
                case detail::kTokGuid: next = at_ + 18; break;
                case detail::kTokIntList:
                case detail::kTokFloatList: {
                    if (size - at_ < 6) return;
                    // Float lists alone change their width with the header's float size: ten
                    // values take 6 + 80 = 86 bytes as doubles and 46 otherwise. The product is
                    // formed in 64 bits, where it cannot overflow.
                    const std::uint64_t element = token == detail::kTokFloatList && doubles_ ? 8 : 4;
                    next = at_ + 6 + element * u32(at_ + 2);
                    break;
                }
                default:
                    if ((token >= detail::kTokOBrace && token <= detail::kTokSemicolon) ||
                        token == detail::kTokTemplate || (token >= detail::kTokWord && token <= detail::kTokArray)) {
                        // These tokens carry no payload, so the next one follows directly.
                        next = at_ + 2;
                        break;
                    }
                    throw ParseError{std::string(name) + ": byte " + std::to_string(base + at_) + ": unknown token " +
                                     std::to_string(token)};
            }
            // Matters where size_t is 32 bits: a length that reaches past the address range is
            // held at SIZE_MAX instead of wrapping back into data already scanned.
            at_ = static_cast<std::size_t>(std::min<std::uint64_t>(next, SIZE_MAX));
        }
    }

private:
    bool doubles_;
    std::size_t at_ = 0;  // where the next token starts
};

void Parse(std::string_view data, std::string_view name, const ReadOptions& options, Document& doc,
           std::map<std::string, std::size_t>& dropped) {
    doc.header = ReadHeader(data, name);
    const bool text = doc.header.format == Format::Text || doc.header.format == Format::TextZip;
    detail::InflatedBuffer inflated;  // header, then the inflated stream, so that offsets match the plain forms
    std::string_view all = data;
    if (doc.header.format == Format::TextZip || doc.header.format == Format::BinaryZip) {
        // ReadHeader has made sure that there are 16 bytes to copy. With the header in front, the
        // first token stands at byte 16, as in an uncompressed file.
        std::memcpy(inflated.Extend(kHeaderSize), data.data(), kHeaderSize);
        // A binary stream is checked token by token as it grows.
        std::optional<BinaryTokenScan> scan;
        if (doc.header.format == Format::BinaryZip) scan.emplace(doc.header.floatBits == 64);
        try {
            // `stream` starts behind the header, which is why the scan adds kHeaderSize to its
            // offsets. The pointer is passed anew for each block, because the buffer may have
            // moved while growing.
            detail::InflateMszip(data, options.maxInflatedBytes, inflated, [&](const char* stream, std::size_t size) {
                if (scan) scan->Advance(stream, size, kHeaderSize, name);
            });
        } catch (const detail::MszipError& e) {
            // MszipError does not derive from std::exception, so ReadMemory would not catch it; it
            // has to become a ParseError here. Its offset counts bytes of the compressed file,
            // while later errors count in the inflated one.
            throw ParseError{std::string(name) + ": byte " + std::to_string(e.offset) + ": " + e.what};
        }
        // A view into `inflated`, which therefore has to live until the parser is done.
        all = inflated.view();
    }
    if (text) {
        // Positions count lines from the header, which is line 1.
        detail::TextLexer lx(all, kHeaderSize, name);
        Parser<detail::TextLexer>(lx, doc, options, dropped).ParseFile();
    } else {
        // The binary lexer gets the data without the header, and the header's size as the base of
        // its offsets. The float size matters to this form alone; text numbers are read the same
        // for either.
        detail::BinaryLexer lx(all.substr(kHeaderSize), kHeaderSize, doc.header.floatBits == 64, name);
        Parser<detail::BinaryLexer>(lx, doc, options, dropped).ParseFile();
    }
}

}  // namespace

// Turns the parser's exceptions into a failed Status. A document that was half filled by then goes
// away with `r`, so callers get either the whole one or an error.
ReadResult ReadMemory(std::string_view bytes, std::string_view name, const ReadOptions& options) {
    ReadResult r;
    try {
        std::map<std::string, std::size_t> dropped;
        Parse(bytes, name, options, r.value.document, dropped);
        // The map is sorted, so the report comes out in the same order for the same file, with
        // entries such as "references in Frame (3)".
        for (const auto& [what, count] : dropped) r.value.dropped.push_back(what + " (" + std::to_string(count) + ")");
    } catch (const ParseError& e) {
        return Status::Failure(e.message);
    } catch (const std::bad_alloc&) {
        return Status::Failure(std::string(name) + ": out of memory");
    } catch (const std::exception& e) {
        return Status::Failure(std::string(name) + ": " + e.what());
    }
    return r;
}

namespace {

// The whole input of a descriptor, header first: a regular file is read at
// its size, anything else in chunks until its end. Both stop at the limit.
class InputReader {
public:
    // Borrows the descriptor, the name and the options: it does not close the first, and the other
    // two must outlive it.
    InputReader(int fd, std::string_view name, const ReadOptions& options) : fd_(fd), name_(name), options_(options) {}

    // On success `out` holds the input. `checkHeader` false: any content,
    // read whole.
    Status Read(bool regularOnly, std::string& out, bool checkHeader = true) {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return Fail(std::string("cannot read the file: ") + std::strerror(errno));
        const bool regular = S_ISREG(st.st_mode);
        if (!regular && regularOnly) return Fail("not a regular file");
        if (regular) {
            const auto size = static_cast<std::uint64_t>(st.st_size);
            // A regular file that is too large is refused by its size, before a byte is read. For
            // other inputs the size is not known, so the limit is tested as the data arrives.
            if (size > options_.maxFileBytes) return TooLarge(std::to_string(size));
        }
        // The header decides whether the rest is worth reading.
        char header[kHeaderSize];
        std::size_t got = 0;
        // A count below 16 means that the input has ended. ReadHeader then fails it as too short,
        // while without the check the few bytes are passed on as the whole content.
        if (Status read = ReadSome(header, kHeaderSize, got); !read) return read;
        if (checkHeader) {
            try {
                (void)ReadHeader(std::string_view(header, got), name_);
            } catch (const ParseError& e) {
                return Status::Failure(e.message);
            }
        }
        // A regular file's size plus one byte to see its end; a stream grows.
        out.reserve(regular ? std::max(static_cast<std::size_t>(st.st_size), kHeaderSize) + 1 : 65536);
        out.assign(header, got);
        if (got < kHeaderSize) return {};  // the end
        for (;;) {
            // For a regular file of 1000 bytes, at least 1001 were reserved. With exactly that,
            // 985 are free after the header and 984 arrive, so the first round already sees the
            // end and nothing has to grow.
            std::size_t room = out.capacity() - out.size();
            if (room == 0) {
                // One byte beyond the limit is enough to notice an input that is too long. Getting
                // here means the data is still within the limit and fills the capacity, so limit +
                // 1 is more than there was and the loop makes progress.
                out.reserve(std::min(out.capacity() * 2 + 65536, options_.maxFileBytes + 1));
                room = out.capacity() - out.size();
            }
            const std::size_t at = out.size();
            out.resize(out.capacity());
            std::size_t n = 0;
            Status read = ReadSome(out.data() + at, room, n);
            // Cuts off the part that was not written, before the status is looked at, so that
            // `out` holds nothing but bytes read even after a failure.
            out.resize(at + n);
            if (!read) return read;
            if (out.size() > options_.maxFileBytes)
                return TooLarge("more than " + std::to_string(options_.maxFileBytes));
            if (n < room) return {};  // the end
        }
    }

private:
    Status Fail(const std::string& what) const { return Status::Failure(std::string(name_) + ": " + what); }
    Status TooLarge(const std::string& size) const {
        return Fail("too large (" + size + " bytes, limit " + std::to_string(options_.maxFileBytes) + ")");
    }
    // Up to `want` bytes, fewer only at the end of the input.
    Status ReadSome(char* at, std::size_t want, std::size_t& got) {
        // read() may return less than asked for, as pipes often do, or be interrupted by a signal.
        // Going on until `want` bytes or the end is what lets Read take a short count as the end
        // of the input.
        got = 0;
        while (got < want) {
            ssize_t n = ::read(fd_, at + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Fail(std::string("cannot read the file: ") + std::strerror(errno));
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return {};
    }

    int fd_;
    std::string_view name_;
    const ReadOptions& options_;
};

ReadResult ReadFrom(int fd, std::string_view name, const ReadOptions& options, bool regularOnly) {
    std::string data;
    Status read;
    try {
        read = InputReader(fd, name, options).Read(regularOnly, data);
    } catch (const std::bad_alloc&) {
        read = Status::Failure(std::string(name) + ": out of memory");
    }
    if (!read) return read;
    // `data` is gone once this returns, so whatever the document keeps has to be a copy;
    // ReadObjectHeader copies names into strings for that.
    return ReadMemory(data, name, options);
}

}  // namespace

ReadResult ReadFile(const std::string& path, const ReadOptions& options) {
    // Non-blocking, so that opening a FIFO or a device cannot hang; the
    // descriptor is then refused unless it is a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Status::Failure(path + ": cannot open the file: " + std::strerror(errno));
    // Failures, including a lack of memory while reading or parsing, come back as a Status, so the
    // close below is reached then too.
    ReadResult r = ReadFrom(fd, path, options, true);
    ::close(fd);
    return r;
}

// Applies the same size limit and the same refusal of anything but regular files as ReadFile, but
// accepts any content, even an empty file. On failure `out` is empty: it is cleared before the
// open, and again if reading stops halfway.
Status ReadFileBytes(const std::string& path, std::string& out, const ReadOptions& options) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Status::Failure(path + ": cannot open the file: " + std::strerror(errno));
    Status read;
    try {
        read = InputReader(fd, path, options).Read(true, out, false);
    } catch (const std::bad_alloc&) {
        read = Status::Failure(path + ": out of memory");
    }
    ::close(fd);
    if (!read) out.clear();
    return read;
}

// The descriptor stays open and belongs to the caller. Pipes and terminals are accepted, and
// reading starts at the current position.
ReadResult ReadDescriptor(int fd, std::string_view name, const ReadOptions& options) {
    return ReadFrom(fd, name, options, false);
}

ReadResult ReadInput(const std::string& pathOrDash, const ReadOptions& options) {
    // A file that is really called "-" can still be read as "./-".
    if (pathOrDash == "-") return ReadDescriptor(STDIN_FILENO, "<stdin>", options);
    return ReadFile(pathOrDash, options);
}

const Frame* FindFrame(const Document& doc, const std::string& name) {
    const Frame* found = nullptr;
    ForEachFrame(doc.frames, [&](const Frame& f, const Frame*, int) {
        // The walk goes on after a match, so the test of `found` is what makes the first frame win
        // when names repeat. Names are compared exactly, and an empty name finds the first unnamed
        // frame. The pointer leads into `doc` and is good as long as its frames are not moved.
        if (!found && f.name == name) found = &f;
    });
    return found;
}

Frame* FindFrame(Document& doc, const std::string& name) {
    // The cast to const picks the other overload; without it the function would call itself
    // without end. Casting the result back is allowed because the caller's document is not const.
    return const_cast<Frame*>(FindFrame(static_cast<const Document&>(doc), name));
}

}  // namespace velmora::xfile
