#include "host/ximport/gltf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tiny_gltf.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "host/d3dx/mirror.h"

namespace velmora::ximport {

namespace {

namespace tg = tinygltf;
namespace fs = std::filesystem;

constexpr std::uint32_t kChunkJson = 0x4E4F534A;
constexpr std::uint32_t kChunkBin = 0x004E4942;
constexpr std::size_t kGlbHeader = 12, kChunkHeader = 8;

std::uint32_t U32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Thrown inside this file only; ReadGltf turns it into its result.
struct GltfError {
    std::string what;
};
[[noreturn]] void Fail(const std::string& what) { throw GltfError{what}; }

// ------------------------------------------------------------ the container

struct Container {
    std::string_view json;
    std::string_view bin;  // the GLB's BIN chunk, if any
    bool binary = false;
};

Container SplitContainer(std::string_view bytes) {
    Container c;
    if (KindOf(bytes) != FileKind::GltfBinary) {
        c.json = bytes;
        return c;
    }
    c.binary = true;
    if (bytes.size() < kGlbHeader + kChunkHeader) Fail("byte 0: a GLB file needs at least 20 bytes");
    if (const std::uint32_t version = U32(bytes, 4); version != 2)
        Fail("byte 4: GLB version " + std::to_string(version) + " (only 2 is read)");
    const std::uint64_t length = U32(bytes, 8);
    if (length > bytes.size())
        Fail("byte 8: the GLB header gives a length of " + std::to_string(length) + " bytes, the file has " +
             std::to_string(bytes.size()));
    const std::uint64_t jsonLength = U32(bytes, 12);
    if (U32(bytes, 16) != kChunkJson) Fail("byte 16: the first GLB chunk is not JSON");
    if (kGlbHeader + kChunkHeader + jsonLength > length)
        Fail("byte 12: the JSON chunk (" + std::to_string(jsonLength) + " bytes) reaches past the file's end");
    c.json = bytes.substr(kGlbHeader + kChunkHeader, static_cast<std::size_t>(jsonLength));
    std::uint64_t at = kGlbHeader + kChunkHeader + jsonLength;
    if (at + kChunkHeader <= length) {
        const std::uint64_t binLength = U32(bytes, static_cast<std::size_t>(at));
        if (U32(bytes, static_cast<std::size_t>(at + 4)) == kChunkBin) {
            if (at + kChunkHeader + binLength > length)
                Fail("byte " + std::to_string(at) + ": the BIN chunk (" + std::to_string(binLength) +
                     " bytes) reaches past the file's end");
            c.bin = bytes.substr(static_cast<std::size_t>(at + kChunkHeader), static_cast<std::size_t>(binLength));
        }
    }
    return c;
}

// The nesting of a JSON text, checked before any parser (whose value
// conversions recurse) sees it.
void CheckNesting(std::string_view json) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char ch = json[i];
        if (inString) {
            if (ch == '\\') ++i;
            else if (ch == '"') inString = false;
            continue;
        }
        if (ch == '"') inString = true;
        else if (ch == '[' || ch == '{') {
            if (++depth > kMaxJsonDepth)
                Fail("JSON byte " + std::to_string(i) + ": nested deeper than " + std::to_string(kMaxJsonDepth));
        } else if (ch == ']' || ch == '}') {
            --depth;
        }
    }
}

// Percent-decoding, as tinygltf does before it looks a URI up.
std::string DecodeUri(const std::string& uri) {
    std::string out;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        if (uri[i] == '%' && i + 2 < uri.size() && std::isxdigit(static_cast<unsigned char>(uri[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(uri[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(uri.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else if (uri[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(uri[i]);
        }
    }
    return out;
}

bool IsDataUri(const std::string& uri) { return uri.rfind("data:", 0) == 0; }

// What the file-system callbacks may hand to tinygltf: the external buffers,
// checked and read here, and nothing else.
struct BufferFiles {
    std::map<std::string, std::vector<unsigned char>> files;  // by the path tinygltf asks for
};

bool AllowedExists(const std::string& path, void* user) {
    return static_cast<BufferFiles*>(user)->files.count(path) > 0;
}
std::string SamePath(const std::string& path, void*) { return path; }
bool ReadAllowed(std::vector<unsigned char>* out, std::string* err, const std::string& path, void* user) {
    auto& files = static_cast<BufferFiles*>(user)->files;
    auto it = files.find(path);
    if (it == files.end()) {
        if (err) *err = "not a buffer of this file";
        return false;
    }
    *out = std::move(it->second);
    files.erase(it);
    return true;
}
bool NoWrite(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
    if (err) *err = "writing is not allowed";
    return false;
}
// Images are kept as their URI or view and never decoded.
bool NoImage(tg::Image*, const int, std::string*, std::string*, int, int, const unsigned char*, int, void*) {
    return true;
}

// Checks the buffers' URIs and reads the external ones (each a regular file
// in `folder`, under the reader's size limit, all of them together too).
void ReadBuffers(std::string_view json, const std::string& folder, bool binary, const xfile::ReadOptions& options,
                 BufferFiles& out) {
    nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) Fail("the JSON text is not a glTF object");
    auto buffers = doc.find("buffers");
    if (buffers == doc.end()) return;
    if (!buffers->is_array()) Fail("'buffers' is not an array");
    std::error_code error;
    const fs::path root = fs::weakly_canonical(folder.empty() ? "." : folder, error);
    std::size_t total = 0;
    for (std::size_t i = 0; i < buffers->size(); ++i) {
        const std::string where = "buffer " + std::to_string(i);
        const nlohmann::json& buffer = (*buffers)[i];
        if (!buffer.is_object()) Fail(where + " is not an object");
        auto uri = buffer.find("uri");
        if (uri == buffer.end()) {
            if (!binary || i != 0) Fail(where + " has no URI and no data");
            continue;
        }
        if (!uri->is_string()) Fail(where + ": its URI is not a string");
        const std::string text = uri->get<std::string>();
        if (IsDataUri(text)) continue;
        const std::string decoded = DecodeUri(text);
        const fs::path relative(decoded);
        const bool climbs = std::any_of(relative.begin(), relative.end(), [](const fs::path& p) { return p == ".."; });
        if (decoded.empty() || relative.is_absolute() || climbs || decoded.find('\0') != std::string::npos ||
            decoded.find(':') != std::string::npos)
            Fail(where + ": the URI " + Quote(text) + " points outside the file's folder");
        // Spelled as tinygltf joins its base folder and a URI.
        const std::string base = folder.empty() ? std::string(".") : folder;
        const std::string path = base + (base.back() == '/' ? "" : "/") + decoded;
        // A symbolic link inside the folder must not lead out of it either.
        const fs::path real = fs::weakly_canonical(path, error);
        const auto [end, _] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
        if (error || end != root.end()) Fail(where + ": the URI " + Quote(text) + " points outside the file's folder");
        std::string bytes;
        xfile::ReadOptions limit = options;
        limit.maxFileBytes = options.maxFileBytes > total ? options.maxFileBytes - total : 0;
        if (Status read = xfile::ReadFileBytes(path, bytes, limit); !read)
            Fail(where + " (" + Quote(text) + ") cannot be read: " + read.error);
        total += bytes.size();
        out.files[path].assign(bytes.begin(), bytes.end());
    }
}

// ------------------------------------------------------------ accessors

int ComponentSize(int componentType) {
    switch (componentType) {
        case TINYGLTF_COMPONENT_TYPE_BYTE:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return 1;
        case TINYGLTF_COMPONENT_TYPE_SHORT:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return 2;
        case TINYGLTF_COMPONENT_TYPE_INT:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
        case TINYGLTF_COMPONENT_TYPE_FLOAT: return 4;
        default: return 0;
    }
}

const char* ComponentName(int componentType) {
    switch (componentType) {
        case TINYGLTF_COMPONENT_TYPE_BYTE: return "byte";
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return "unsigned byte";
        case TINYGLTF_COMPONENT_TYPE_SHORT: return "short";
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return "unsigned short";
        case TINYGLTF_COMPONENT_TYPE_INT: return "int";
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: return "unsigned int";
        case TINYGLTF_COMPONENT_TYPE_FLOAT: return "float";
        default: return "unknown";
    }
}

const char* TypeName(int type) {
    switch (type) {
        case TINYGLTF_TYPE_SCALAR: return "SCALAR";
        case TINYGLTF_TYPE_VEC2: return "VEC2";
        case TINYGLTF_TYPE_VEC3: return "VEC3";
        case TINYGLTF_TYPE_VEC4: return "VEC4";
        case TINYGLTF_TYPE_MAT2: return "MAT2";
        case TINYGLTF_TYPE_MAT3: return "MAT3";
        case TINYGLTF_TYPE_MAT4: return "MAT4";
        default: return "unknown";
    }
}

int ComponentCount(int type) {
    switch (type) {
        case TINYGLTF_TYPE_SCALAR: return 1;
        case TINYGLTF_TYPE_VEC2: return 2;
        case TINYGLTF_TYPE_VEC3: return 3;
        case TINYGLTF_TYPE_VEC4: return 4;
        case TINYGLTF_TYPE_MAT2: return 4;
        case TINYGLTF_TYPE_MAT3: return 9;
        case TINYGLTF_TYPE_MAT4: return 16;
        default: return 0;
    }
}

class ValueBudget {
public:
    explicit ValueBudget(std::size_t fileBytes)
        : limit_(kBaseValues + std::min(fileBytes, SIZE_MAX / kValuesPerByte - kBaseValues) * kValuesPerByte) {}
    void Take(std::size_t values, const std::string& where) {
        if (values > limit_ - used_)
            Fail(where + ": the file asks for more than " + std::to_string(limit_) +
                 " values in all (2^20 and 16 for each byte of it)");
        used_ += values;
    }

private:
    std::size_t limit_;
    std::size_t used_ = 0;
};

// Float, or (quantised files) integers read as they are or normalised.
constexpr std::initializer_list<int> kAnyNumber = {TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_COMPONENT_TYPE_BYTE,
                                                   TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE, TINYGLTF_COMPONENT_TYPE_SHORT,
                                                   TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT};

// Reads accessors after checking each against its buffer view and buffer.
class AccessorReader {
public:
    AccessorReader(const tg::Model& model, ValueBudget& budget) : model_(model), budget_(budget) {}

    // The elements of accessor `index`, `type` each, as doubles (integers
    // normalised to [0, 1] or [-1, 1] when the accessor says so).
    std::vector<double> Read(int index, int type, std::initializer_list<int> componentTypes, const std::string& what) {
        const std::string where = "accessor " + std::to_string(index) + " (" + what + ")";
        if (index < 0 || static_cast<std::size_t>(index) >= model_.accessors.size()) Fail(where + " does not exist");
        const tg::Accessor& a = model_.accessors[static_cast<std::size_t>(index)];
        if (a.sparse.isSparse) Fail(where + " is sparse, which is not supported");
        if (a.type != type) Fail(where + " is " + TypeName(a.type) + ", expected " + TypeName(type));
        if (std::find(componentTypes.begin(), componentTypes.end(), a.componentType) == componentTypes.end()) {
            std::string expected;
            for (int c : componentTypes) expected += (expected.empty() ? "" : " or ") + std::string(ComponentName(c));
            Fail(where + " holds " + ComponentName(a.componentType) + " components, expected " + expected);
        }
        if (a.bufferView < 0 || static_cast<std::size_t>(a.bufferView) >= model_.bufferViews.size())
            Fail(where + " has no buffer view");
        const tg::BufferView& view = model_.bufferViews[static_cast<std::size_t>(a.bufferView)];
        if (view.buffer < 0 || static_cast<std::size_t>(view.buffer) >= model_.buffers.size())
            Fail(where + ": its buffer view " + std::to_string(a.bufferView) + " names no buffer");
        const std::vector<unsigned char>& data = model_.buffers[static_cast<std::size_t>(view.buffer)].data;
        if (view.byteOffset > data.size() || view.byteLength > data.size() - view.byteOffset)
            Fail(where + ": its buffer view " + std::to_string(a.bufferView) + " reaches past the end of buffer " +
                 std::to_string(view.buffer) + " (" + std::to_string(data.size()) + " bytes)");
        const std::size_t componentSize = static_cast<std::size_t>(ComponentSize(a.componentType));
        const std::size_t components = static_cast<std::size_t>(ComponentCount(type));
        const std::size_t elementSize = componentSize * components;
        const std::size_t stride = view.byteStride ? view.byteStride : elementSize;
        if (stride < elementSize)
            Fail(where + ": its byte stride " + std::to_string(stride) + " is below its element size");
        if (a.count > 0) {
            const std::size_t available = a.byteOffset <= view.byteLength ? view.byteLength - a.byteOffset : 0;
            const std::size_t needed = elementSize;
            if (a.byteOffset > view.byteLength || available < needed || (a.count - 1) > (available - needed) / stride)
                Fail(where + " reaches past the end of its buffer view (" + std::to_string(a.count) + " elements of " +
                     std::to_string(elementSize) + " bytes from byte " + std::to_string(a.byteOffset) +
                     ", the view has " + std::to_string(view.byteLength) + ")");
        }
        budget_.Take(a.count, where);
        const unsigned char* base = data.data() + view.byteOffset + a.byteOffset;
        std::vector<double> out;
        out.reserve(a.count * components);
        for (std::size_t e = 0; e < a.count; ++e)
            for (std::size_t c = 0; c < components; ++c)
                out.push_back(Component(base + e * stride + c * componentSize, a.componentType, a.normalized));
        return out;
    }

    std::size_t Count(int index) const {
        return index >= 0 && static_cast<std::size_t>(index) < model_.accessors.size()
                   ? model_.accessors[static_cast<std::size_t>(index)].count
                   : 0;
    }

private:
    static double Component(const unsigned char* p, int componentType, bool normalized) {
        auto get = [p](auto value) {
            std::memcpy(&value, p, sizeof value);
            return value;
        };
        switch (componentType) {
            case TINYGLTF_COMPONENT_TYPE_FLOAT: return get(float{});
            case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: return get(std::uint32_t{});
            case TINYGLTF_COMPONENT_TYPE_INT: return get(std::int32_t{});
            case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
                const double v = get(std::uint16_t{});
                return normalized ? v / 65535.0 : v;
            }
            case TINYGLTF_COMPONENT_TYPE_SHORT: {
                const double v = get(std::int16_t{});
                return normalized ? std::max(v / 32767.0, -1.0) : v;
            }
            case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: {
                const double v = get(std::uint8_t{});
                return normalized ? v / 255.0 : v;
            }
            case TINYGLTF_COMPONENT_TYPE_BYTE: {
                const double v = get(std::int8_t{});
                return normalized ? std::max(v / 127.0, -1.0) : v;
            }
            default: return 0.0;
        }
    }
    const tg::Model& model_;
    ValueBudget& budget_;
};

// ------------------------------------------------------------ conversions

D3DXVECTOR3 Point(const double* v) {
    return {static_cast<float>(v[0]), static_cast<float>(v[1]), -static_cast<float>(v[2])};
}

// A glTF rotation, normalised, in this system's hand; false for a zero or
// non-finite one.
bool Rotation(const double* v, D3DXQUATERNION& out) {
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
    if (!(length > 0) || !std::isfinite(length)) return false;
    out = {static_cast<float>(-v[0] / length), static_cast<float>(-v[1] / length), static_cast<float>(v[2] / length),
           static_cast<float>(v[3] / length)};
    return true;
}


// 16 column-major values: read row by row they are the row-vector matrix.
D3DXMATRIX Matrix(const double* v) {
    D3DXMATRIX m;
    for (int i = 0; i < 16; ++i) m.m[i / 4][i % 4] = static_cast<float>(v[i]);
    return MirrorZ(m);
}

D3DXMATRIX Compose(const D3DXVECTOR3& s, const D3DXQUATERNION& r, const D3DXVECTOR3& t) {
    D3DXMATRIX scale, rotation, translation, out;
    D3DXMatrixScaling(&scale, s.x, s.y, s.z);
    D3DXMatrixRotationQuaternion(&rotation, &r);
    D3DXMatrixTranslation(&translation, t.x, t.y, t.z);
    D3DXMatrixMultiply(&out, &scale, &rotation);
    D3DXMatrixMultiply(&out, &out, &translation);
    return out;
}

D3DXMATRIX RestOf(const tg::Node& node, int index) {
    if (node.matrix.size() == 16) return Matrix(node.matrix.data());
    const std::string where = "node " + std::to_string(index) + " " + Quote(node.name);
    D3DXVECTOR3 s{1, 1, 1}, t;
    D3DXQUATERNION r;
    if (!node.scale.empty()) {
        if (node.scale.size() != 3) Fail(where + ": its scale has " + std::to_string(node.scale.size()) + " values");
        s = {static_cast<float>(node.scale[0]), static_cast<float>(node.scale[1]), static_cast<float>(node.scale[2])};
    }
    if (!node.rotation.empty()) {
        if (node.rotation.size() != 4 || !Rotation(node.rotation.data(), r))
            Fail(where + ": its rotation is not a quaternion of non-zero length");
    }
    if (!node.translation.empty()) {
        if (node.translation.size() != 3)
            Fail(where + ": its translation has " + std::to_string(node.translation.size()) + " values");
        t = Point(node.translation.data());
    }
    return Compose(s, r, t);
}

// ------------------------------------------------------------ the node tree

struct Skeleton {
    std::vector<int> parentOf;  // per node, -1 for a root
    std::vector<int> frameOf;   // per node, its frame index or -1
    std::vector<int> nodeOf;    // per frame
    std::vector<bool> joint;    // per node
};

Skeleton BuildSkeleton(const tg::Model& model, const tg::Skin& skin) {
    const std::size_t n = model.nodes.size();
    Skeleton s;
    s.parentOf.assign(n, -1);
    s.frameOf.assign(n, -1);
    s.joint.assign(n, false);
    for (std::size_t i = 0; i < n; ++i)
        for (int child : model.nodes[i].children) {
            if (child < 0 || static_cast<std::size_t>(child) >= n)
                Fail("node " + std::to_string(i) + ": child " + std::to_string(child) + " does not exist");
            if (s.parentOf[static_cast<std::size_t>(child)] != -1 || static_cast<std::size_t>(child) == i)
                Fail("node " + std::to_string(child) + " has more than one parent");
            s.parentOf[static_cast<std::size_t>(child)] = static_cast<int>(i);
        }
    // A node among its own ancestors: walking up meets the walk itself. Each
    // node is walked once (later walks stop at a node known to reach a root).
    enum : char { kUnseen, kWalking, kRooted };
    std::vector<char> state(n, kUnseen);
    for (std::size_t i = 0; i < n; ++i) {
        int p = static_cast<int>(i);
        while (p != -1 && state[static_cast<std::size_t>(p)] == kUnseen) {
            state[static_cast<std::size_t>(p)] = kWalking;
            p = s.parentOf[static_cast<std::size_t>(p)];
        }
        if (p != -1 && state[static_cast<std::size_t>(p)] == kWalking)
            Fail("node " + std::to_string(p) + " is its own ancestor");
        for (int q = static_cast<int>(i); q != -1 && state[static_cast<std::size_t>(q)] == kWalking;
             q = s.parentOf[static_cast<std::size_t>(q)])
            state[static_cast<std::size_t>(q)] = kRooted;
    }
    std::vector<bool> inFrames(n, false);
    for (int j : skin.joints) {
        if (j < 0 || static_cast<std::size_t>(j) >= n) Fail("skin joint " + std::to_string(j) + " does not exist");
        if (s.joint[static_cast<std::size_t>(j)]) Fail("node " + std::to_string(j) + " is a joint of the skin twice");
        s.joint[static_cast<std::size_t>(j)] = true;
        for (int p = j; p != -1 && !inFrames[static_cast<std::size_t>(p)]; p = s.parentOf[static_cast<std::size_t>(p)])
            inFrames[static_cast<std::size_t>(p)] = true;
    }
    // Roots in scene order, then the others in node order; children in order.
    std::vector<int> roots;
    std::vector<bool> rooted(n, false);
    auto addRoot = [&](int node) {
        if (node >= 0 && static_cast<std::size_t>(node) < n && s.parentOf[static_cast<std::size_t>(node)] == -1 &&
            !rooted[static_cast<std::size_t>(node)]) {
            rooted[static_cast<std::size_t>(node)] = true;
            roots.push_back(node);
        }
    };
    const int sceneIndex = model.defaultScene >= 0 ? model.defaultScene : 0;
    if (static_cast<std::size_t>(sceneIndex) < model.scenes.size())
        for (int node : model.scenes[static_cast<std::size_t>(sceneIndex)].nodes) addRoot(node);
    for (std::size_t i = 0; i < n; ++i) addRoot(static_cast<int>(i));
    std::vector<int> stack;
    for (int root : roots) {
        stack.push_back(root);
        while (!stack.empty()) {
            const int node = stack.back();
            stack.pop_back();
            if (!inFrames[static_cast<std::size_t>(node)]) continue;
            s.frameOf[static_cast<std::size_t>(node)] = static_cast<int>(s.nodeOf.size());
            s.nodeOf.push_back(node);
            const std::vector<int>& children = model.nodes[static_cast<std::size_t>(node)].children;
            for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
        }
    }
    return s;
}

// ------------------------------------------------------------ animations

std::uint32_t Tick(double seconds, const std::string& where, std::size_t key) {
    constexpr double kLast = 4294967295.0 / dx8::kTicksPerSecond;
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kLast)
        Fail(where + ": key " + std::to_string(key) + " has the time " + std::to_string(seconds) + " s, outside 0 to " +
             std::to_string(kLast) + " s");
    return static_cast<std::uint32_t>(std::llround(seconds * dx8::kTicksPerSecond));
}

// The values of one sampler at its key times (after conversion to ticks),
// already in this system's hand; for CUBICSPLINE the curve is sampled.
struct SampledKeys {
    std::vector<std::uint32_t> ticks;
    std::vector<std::array<double, 4>> values;  // 3 or 4 used
};

// Hermite curve of one segment at s in [0, 1], per component.
double Hermite(double v0, double b0, double v1, double a1, double span, double s) {
    const double s2 = s * s, s3 = s2 * s;
    return (2 * s3 - 3 * s2 + 1) * v0 + span * (s3 - 2 * s2 + s) * b0 + (-2 * s3 + 3 * s2) * v1 + span * (s3 - s2) * a1;
}

SampledKeys Sample(const std::vector<double>& times, const std::vector<double>& output, int components,
                   const std::string& interpolation, const std::string& where, ValueBudget& budget) {
    const std::size_t n = times.size();
    const std::size_t width = static_cast<std::size_t>(components);
    const bool cubic = interpolation == "CUBICSPLINE";
    const std::size_t perKey = cubic ? 3 : 1;
    if (output.size() != n * perKey * width)
        Fail(where + ": " + std::to_string(n) + " key times but " + std::to_string(output.size() / width) +
             " output values (" + interpolation + " needs " + std::to_string(n * perKey) + ")");
    std::vector<std::uint32_t> ticks(n);
    for (std::size_t k = 0; k < n; ++k) {
        ticks[k] = Tick(times[k], where, k);
        if (k > 0 && times[k] < times[k - 1])
            Fail(where + ": key " + std::to_string(k) + " comes before key " + std::to_string(k - 1));
    }
    auto value = [&](std::size_t key, std::size_t part) {
        std::array<double, 4> v{};
        for (std::size_t c = 0; c < width; ++c) v[c] = output[(key * perKey + part) * width + c];
        return v;
    };
    SampledKeys out;
    if (interpolation == "STEP") {
        budget.Take(2 * n, where);
        for (std::size_t k = 0; k < n; ++k) {
            if (k > 0) {
                out.ticks.push_back(ticks[k]);
                out.values.push_back(value(k - 1, 0));
            }
            out.ticks.push_back(ticks[k]);
            out.values.push_back(value(k, 0));
        }
        return out;
    }
    if (!cubic) {
        budget.Take(n, where);
        for (std::size_t k = 0; k < n; ++k) {
            out.ticks.push_back(ticks[k]);
            out.values.push_back(value(k, 0));
        }
        return out;
    }
    // CUBICSPLINE: per segment the most curvature (the second derivative of a
    // cubic is linear, so its largest size is at an end) gives the number of
    // linear pieces that keeps the chord within a quarter of the tolerance:
    // a chord of length h in s strays at most h^2 |p''| / 8.
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const double span = times[k + 1] - times[k];
        const std::array<double, 4> v0 = value(k, 1), b0 = value(k, 2), a1 = value(k + 1, 0), v1 = value(k + 1, 1);
        double curvature = 0;
        for (std::size_t c = 0; c < width; ++c) {
            const double d0 = 6 * (v1[c] - v0[c]) - span * (4 * b0[c] + 2 * a1[c]);
            const double d1 = -6 * (v1[c] - v0[c]) + span * (2 * b0[c] + 4 * a1[c]);
            curvature = std::max({curvature, std::fabs(d0), std::fabs(d1)});
        }
        if (!std::isfinite(curvature)) Fail(where + ": key " + std::to_string(k) + " has a value that is not finite");
        const std::uint64_t tickSpan = ticks[k + 1] - ticks[k];
        const double wanted = std::ceil(std::sqrt(curvature / (8 * kCubicTolerance / 4)));
        const std::uint64_t pieces =
            std::max<std::uint64_t>(1, std::min<std::uint64_t>(tickSpan, static_cast<std::uint64_t>(
                                                                             std::min(wanted, 4294967296.0))));
        budget.Take(static_cast<std::size_t>(pieces), where);
        for (std::uint64_t p = 0; p < pieces; ++p) {
            const std::uint64_t at = tickSpan * p / pieces;
            const double s = tickSpan ? static_cast<double>(at) / static_cast<double>(tickSpan) : 0.0;
            std::array<double, 4> v{};
            for (std::size_t c = 0; c < width; ++c) v[c] = Hermite(v0[c], b0[c], v1[c], a1[c], span, s);
            out.ticks.push_back(ticks[k] + static_cast<std::uint32_t>(at));
            out.values.push_back(v);
        }
    }
    budget.Take(1, where);
    out.ticks.push_back(ticks[n - 1]);
    out.values.push_back(value(n - 1, 1));
    return out;
}

void ReadAnimation(const tg::Model& model, const tg::Animation& animation, std::size_t index, const Skeleton& skeleton,
                   AccessorReader& accessors, ValueBudget& budget, Animation& out,
                   std::vector<std::string>& notices) {
    const std::string label =
        "animation " + std::to_string(index) + (animation.name.empty() ? std::string() : " " + Quote(animation.name));
    std::set<int> ignoredNodes;
    bool weightsNoted = false;
    std::set<std::pair<int, std::string>> seen;
    for (std::size_t c = 0; c < animation.channels.size(); ++c) {
        const tg::AnimationChannel& channel = animation.channels[c];
        const std::string where = label + ", channel " + std::to_string(c);
        const int node = channel.target_node;
        if (node < 0 || static_cast<std::size_t>(node) >= model.nodes.size())
            Fail(where + ": it targets node " + std::to_string(node) + ", which does not exist");
        if (channel.target_path == "weights") {
            if (!weightsNoted) notices.push_back(label + ": morph-target weights are ignored");
            weightsNoted = true;
            continue;
        }
        if (channel.target_path != "translation" && channel.target_path != "rotation" && channel.target_path != "scale")
            Fail(where + ": unknown target path " + Quote(channel.target_path));
        if (!skeleton.joint[static_cast<std::size_t>(node)]) {
            if (ignoredNodes.insert(node).second)
                notices.push_back(label + ": node " + std::to_string(node) + " " +
                                  Quote(model.nodes[static_cast<std::size_t>(node)].name) +
                                  " is animated but is no joint of the skin; its channels are ignored");
            continue;
        }
        if (!seen.emplace(node, channel.target_path).second) {
            notices.push_back(where + ": a second " + channel.target_path + " channel of node " + std::to_string(node) +
                              " is ignored");
            continue;
        }
        if (channel.sampler < 0 || static_cast<std::size_t>(channel.sampler) >= animation.samplers.size())
            Fail(where + ": sampler " + std::to_string(channel.sampler) + " does not exist");
        const tg::AnimationSampler& sampler = animation.samplers[static_cast<std::size_t>(channel.sampler)];
        const std::string interpolation = sampler.interpolation.empty() ? "LINEAR" : sampler.interpolation;
        if (interpolation != "LINEAR" && interpolation != "STEP" && interpolation != "CUBICSPLINE")
            Fail(where + ": unknown interpolation " + Quote(interpolation));
        const bool rotation = channel.target_path == "rotation";
        const int type = rotation ? TINYGLTF_TYPE_VEC4 : TINYGLTF_TYPE_VEC3;
        const std::vector<double> times =
            accessors.Read(sampler.input, TINYGLTF_TYPE_SCALAR, {TINYGLTF_COMPONENT_TYPE_FLOAT}, where + " key times");
        const std::vector<double> output =
            accessors.Read(sampler.output, type, kAnyNumber, where + " " + channel.target_path + " values");
        const SampledKeys keys = Sample(times, output, rotation ? 4 : 3, interpolation, where, budget);
        dx8::MatrixTrack& track =
            out.tracks[static_cast<std::size_t>(skeleton.frameOf[static_cast<std::size_t>(node)])];
        for (std::size_t k = 0; k < keys.ticks.size(); ++k) {
            const double* v = keys.values[k].data();
            if (rotation) {
                D3DXQUATERNION q;
                if (!Rotation(v, q)) Fail(where + ": rotation key " + std::to_string(k) + " has no length");
                track.rotationKeys.push_back({keys.ticks[k], q});
            } else if (channel.target_path == "translation") {
                track.translationKeys.push_back({keys.ticks[k], Point(v)});
            } else {
                track.scaleKeys.push_back(
                    {keys.ticks[k], {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])}});
            }
        }
    }
}

// ------------------------------------------------------------ meshes

// One mesh of the object data, built primitive by primitive. Primitives that
// share their attributes share their vertices; normals and texture
// coordinates, where only some primitives have them, are padded so that
// they stay one per vertex.
class MeshBuilder {
public:
    MeshBuilder(const tg::Model& model, const tg::Skin& skin, AccessorReader& accessors, bool skinned)
        : model_(model), skin_(skin), accessors_(accessors), skinned_(skinned) {}

    void Add(const tg::Primitive& primitive, const std::string& at, std::vector<std::string>& notices) {
        if (primitive.mode != -1 && primitive.mode != TINYGLTF_MODE_TRIANGLES) {
            notices.push_back(at + ": not triangles; ignored");
            return;
        }
        auto attribute = [&](const char* name) {
            auto it = primitive.attributes.find(name);
            return it == primitive.attributes.end() ? -1 : it->second;
        };
        const std::vector<int> key = {attribute("POSITION"), attribute("NORMAL"), attribute("TEXCOORD_0"),
                                      attribute("JOINTS_0"), attribute("WEIGHTS_0")};
        if (key[0] < 0) {
            notices.push_back(at + ": no POSITION; ignored");
            return;
        }
        auto [found, added] = firstVertex_.try_emplace(key, static_cast<std::uint32_t>(mesh.positions.size()));
        const std::uint32_t base = found->second;
        const std::size_t count = accessors_.Count(key[0]);
        if (added) AddVertices(key, count, at);
        AddTriangles(primitive, base, count, at);
    }

    // The mesh with its skin weights, one entry per joint that weighs any vertex.
    dx8::Mesh Finish(const Skeleton& skeleton, const std::vector<D3DXMATRIX>& inverseBind) {
        if (!mesh.normals.empty()) {
            mesh.normals.resize(mesh.positions.size(), D3DXVECTOR3(0, 1, 0));
            mesh.normalFaces = mesh.faces;
        }
        if (!mesh.texCoords.empty()) mesh.texCoords.resize(mesh.positions.size(), {0.0f, 0.0f});
        for (const auto& [joint, list] : weightsByJoint_) {
            const int node = skin_.joints[static_cast<std::size_t>(joint)];
            dx8::SkinWeights w;
            w.boneName = model_.nodes[static_cast<std::size_t>(node)].name;
            w.frameIndex = skeleton.frameOf[static_cast<std::size_t>(node)];
            for (const auto& [vertex, weight] : list) {
                w.vertexIndices.push_back(vertex);
                w.weights.push_back(weight);
            }
            w.offset = inverseBind[static_cast<std::size_t>(joint)];
            mesh.skinWeights.push_back(std::move(w));
        }
        return std::move(mesh);
    }

    dx8::Mesh mesh;

private:
    std::vector<double> Attribute(int accessor, int type, std::initializer_list<int> kinds, std::size_t count,
                                  const std::string& what) {
        std::vector<double> values = accessors_.Read(accessor, type, kinds, what);
        if (values.size() != count * static_cast<std::size_t>(ComponentCount(type)))
            Fail(what + ": " + std::to_string(values.size() / static_cast<std::size_t>(ComponentCount(type))) +
                 " values for " + std::to_string(count) + " positions");
        return values;
    }

    void AddVertices(const std::vector<int>& key, std::size_t count, const std::string& at) {
        const std::size_t base = mesh.positions.size();
        const std::vector<double> positions = accessors_.Read(key[0], TINYGLTF_TYPE_VEC3, kAnyNumber, at + " POSITION");
        for (std::size_t v = 0; v < count; ++v) mesh.positions.push_back(Point(&positions[3 * v]));
        if (key[1] >= 0) {
            const std::vector<double> normals =
                Attribute(key[1], TINYGLTF_TYPE_VEC3, kAnyNumber, count, at + " NORMAL");
            mesh.normals.resize(base, D3DXVECTOR3(0, 1, 0));
            for (std::size_t v = 0; v < count; ++v) mesh.normals.push_back(Point(&normals[3 * v]));
        }
        if (key[2] >= 0) {
            const std::vector<double> uv = Attribute(key[2], TINYGLTF_TYPE_VEC2, kAnyNumber, count, at + " TEXCOORD_0");
            mesh.texCoords.resize(base, {0.0f, 0.0f});
            for (std::size_t v = 0; v < count; ++v)
                mesh.texCoords.push_back({static_cast<float>(uv[2 * v]), static_cast<float>(uv[2 * v + 1])});
        }
        if (key[3] < 0 || key[4] < 0 || !skinned_) return;
        const std::vector<double> joints =
            Attribute(key[3], TINYGLTF_TYPE_VEC4,
                      {TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE, TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT}, count,
                      at + " JOINTS_0");
        const std::vector<double> weights =
            Attribute(key[4], TINYGLTF_TYPE_VEC4,
                      {TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE,
                       TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT},
                      count, at + " WEIGHTS_0");
        for (std::size_t i = 0; i < joints.size(); ++i) {
            if (!(weights[i] > 0)) continue;
            const auto joint = static_cast<std::size_t>(joints[i]);
            if (joint >= skin_.joints.size())
                Fail(at + ": vertex " + std::to_string(i / 4) + " names joint " + std::to_string(joint) +
                     " of a skin with " + std::to_string(skin_.joints.size()));
            weightsByJoint_[static_cast<int>(joint)].emplace_back(static_cast<std::uint32_t>(base + i / 4),
                                                                  static_cast<float>(weights[i]));
        }
    }

    void AddTriangles(const tg::Primitive& primitive, std::uint32_t base, std::size_t count, const std::string& at) {
        std::vector<std::uint32_t> indices;
        if (primitive.indices >= 0) {
            for (double i :
                 accessors_.Read(primitive.indices, TINYGLTF_TYPE_SCALAR,
                                 {TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE, TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT,
                                  TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT},
                                 at + " indices")) {
                if (i >= static_cast<double>(count))
                    Fail(at + ": index " + std::to_string(static_cast<std::uint64_t>(i)) + " is out of range (" +
                         std::to_string(count) + " vertices)");
                indices.push_back(static_cast<std::uint32_t>(i));
            }
        } else {
            for (std::size_t v = 0; v < count; ++v) indices.push_back(static_cast<std::uint32_t>(v));
        }
        const auto material = static_cast<std::uint32_t>(mesh.materials.size());
        dx8::Material m;
        if (primitive.material >= 0 && static_cast<std::size_t>(primitive.material) < model_.materials.size()) {
            const std::vector<double>& colour =
                model_.materials[static_cast<std::size_t>(primitive.material)].pbrMetallicRoughness.baseColorFactor;
            if (colour.size() == 4)
                m.faceColor = {static_cast<float>(colour[0]), static_cast<float>(colour[1]),
                               static_cast<float>(colour[2]), static_cast<float>(colour[3])};
        }
        mesh.materials.push_back(m);
        // Triangles back in the X file's winding (the mirror turns it round).
        for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
            mesh.faces.push_back({base + indices[t], base + indices[t + 2], base + indices[t + 1]});
            mesh.faceMaterials.push_back(material);
        }
    }

    const tg::Model& model_;
    const tg::Skin& skin_;
    AccessorReader& accessors_;
    bool skinned_;
    std::map<std::vector<int>, std::uint32_t> firstVertex_;
    std::map<int, std::vector<std::pair<std::uint32_t, float>>> weightsByJoint_;
};

// The meshes of the nodes that use the first skin or none, in node order.
void ReadMeshes(const tg::Model& model, const Skeleton& skeleton, const std::vector<D3DXMATRIX>& inverseBind,
                AccessorReader& accessors, dx8::ObjectData& data, std::vector<std::string>& notices) {
    for (std::size_t n = 0; n < model.nodes.size(); ++n) {
        const tg::Node& node = model.nodes[n];
        if (node.mesh < 0) continue;
        const std::string where = "node " + std::to_string(n) + " " + Quote(node.name);
        if (static_cast<std::size_t>(node.mesh) >= model.meshes.size())
            Fail(where + ": mesh " + std::to_string(node.mesh) + " does not exist");
        if (node.skin > 0) {
            notices.push_back(where + ": its mesh uses skin " + std::to_string(node.skin) +
                              ", not the first one; it is ignored");
            continue;
        }
        const tg::Mesh& source = model.meshes[static_cast<std::size_t>(node.mesh)];
        MeshBuilder builder(model, model.skins[0], accessors, node.skin == 0);
        builder.mesh.name = source.name;
        builder.mesh.frameIndex = node.skin == 0 ? -1 : skeleton.frameOf[n];
        for (std::size_t p = 0; p < source.primitives.size(); ++p)
            builder.Add(source.primitives[p],
                        where + ", mesh " + std::to_string(node.mesh) + " primitive " + std::to_string(p), notices);
        data.meshes.push_back(builder.Finish(skeleton, inverseBind));
    }
}

// Extensions that change how geometry or keys are stored: a file that
// requires one cannot be read without it.
constexpr const char* kUnsupportedExtensions[] = {"KHR_draco_mesh_compression", "EXT_meshopt_compression",
                                                  "KHR_mesh_quantization"};

void Convert(const tg::Model& model, std::size_t fileBytes, Character& out) {
    for (const std::string& required : model.extensionsRequired)
        for (const char* unsupported : kUnsupportedExtensions)
            if (required == unsupported) Fail(std::string(unsupported) + " is not supported (the file requires it)");
    if (model.skins.empty()) Fail("the file has no skin (a character needs one, with its joints)");
    if (model.skins.size() > 1) out.notices.push_back("skins after the first are ignored");
    const tg::Skin& skin = model.skins[0];
    if (skin.joints.empty()) Fail("skin 0 has no joints");
    const Skeleton skeleton = BuildSkeleton(model, skin);
    ValueBudget budget(fileBytes);
    AccessorReader accessors(model, budget);

    std::vector<D3DXMATRIX> inverseBind(skin.joints.size());
    if (skin.inverseBindMatrices >= 0) {
        const std::vector<double> values = accessors.Read(skin.inverseBindMatrices, TINYGLTF_TYPE_MAT4,
                                                          {TINYGLTF_COMPONENT_TYPE_FLOAT}, "inverse bind matrices");
        if (values.size() < 16 * skin.joints.size())
            Fail("accessor " + std::to_string(skin.inverseBindMatrices) + " (inverse bind matrices) holds " +
                 std::to_string(values.size() / 16) + " matrices for " + std::to_string(skin.joints.size()) +
                 " joints");
        for (std::size_t j = 0; j < skin.joints.size(); ++j) inverseBind[j] = Matrix(&values[16 * j]);
    }

    for (int node : skeleton.nodeOf) {
        const tg::Node& source = model.nodes[static_cast<std::size_t>(node)];
        const int parent = skeleton.parentOf[static_cast<std::size_t>(node)];
        const int parentFrame = parent < 0 ? -1 : skeleton.frameOf[static_cast<std::size_t>(parent)];
        const D3DXMATRIX rest = RestOf(source, node);
        out.data.frames.push_back({source.name, parentFrame, rest});
        dx8::MatrixTrack track;
        track.name = source.name;
        track.hasName = !source.name.empty();
        track.parent = parentFrame;
        track.rest = rest;
        out.frames.push_back(std::move(track));
    }
    ReadMeshes(model, skeleton, inverseBind, accessors, out.data, out.notices);

    for (std::size_t a = 0; a < model.animations.size(); ++a) {
        Animation animation;
        animation.name = model.animations[a].name;
        budget.Take(out.frames.size(), "animation " + std::to_string(a));
        animation.tracks = out.frames;
        ReadAnimation(model, model.animations[a], a, skeleton, accessors, budget, animation, out.notices);
        out.animations.push_back(std::move(animation));
    }
}

}  // namespace

Status ReadGltf(std::string_view bytes, const std::string& path, Character& out,
                const xfile::ReadOptions& options) {
    out = Character{};
    try {
        const Container container = SplitContainer(bytes);
        CheckNesting(container.json);
        const std::string folder = fs::path(path).parent_path().string();
        BufferFiles files;
        ReadBuffers(container.json, folder, container.binary, options, files);

        tg::TinyGLTF loader;
        loader.SetFsCallbacks({&AllowedExists, &SamePath, &ReadAllowed, &NoWrite, &files});
        loader.SetImageLoader(&NoImage, nullptr);
        tg::Model model;
        std::string error, warning;
        const std::string base = folder.empty() ? "." : folder;
        bool loaded = false;
        if (container.binary) {
            loaded = loader.LoadBinaryFromMemory(&model, &error, &warning,
                                                 reinterpret_cast<const unsigned char*>(bytes.data()),
                                                 static_cast<unsigned int>(bytes.size()), base);
        } else {
            loaded = loader.LoadASCIIFromString(&model, &error, &warning, container.json.data(),
                                                static_cast<unsigned int>(container.json.size()), base);
        }
        if (!loaded) {
            while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
            std::replace(error.begin(), error.end(), '\n', ';');
            Fail(error.empty() ? std::string("not a glTF 2.0 file") : error);
        }
        std::size_t fileBytes = bytes.size();
        for (const tg::Buffer& buffer : model.buffers)
            fileBytes += buffer.uri.empty() || IsDataUri(buffer.uri) ? 0 : buffer.data.size();
        Convert(model, fileBytes, out);
        out.format = container.binary ? "glTF 2.0 (binary)" : "glTF 2.0 (text)";
        out.units = "metres";
        out.conversions.push_back("mirrored z: right-handed to left-handed");
        for (std::string& notice : out.notices) notice = path + ": " + notice;
    } catch (const GltfError& e) {
        out = Character{};
        return Status::Failure(path + ": " + e.what);
    } catch (const std::bad_alloc&) {
        out = Character{};
        return Status::Failure(path + ": out of memory");
    } catch (const std::exception& e) {
        out = Character{};
        return Status::Failure(path + ": " + e.what());
    }
    return {};
}

}  // namespace velmora::ximport
