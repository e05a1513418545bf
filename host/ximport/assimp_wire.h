// What the assimp reader program (velmora-assimp-reader) sends back to the
// library: the scene as assimp gave it, before any conversion, in a compact
// binary form. The program writes it (Writer); the library reads it
// (Decode) as it reads any file: the program runs a parser that may have
// been subverted by the file, so every count is checked against the bytes
// left before anything is allocated, and an error says at which byte.
//
// Header-only and free of the library's types, so that the program links
// nothing of this system.
//
// The answer's layout (little-endian; a string is a u32 length and its
// bytes; a matrix 16 f32 in assimp's order, a1 a2 a3 a4 b1 ... d4, column
// vectors):
//   "VMAW" u32 version
//   u8 answer: kScene, or kRefused followed by a string (assimp's reason)
//   kScene:
//     u32 n, n x { string key, u8 type (kInteger: i64, kReal: f64,
//                  kText: string) }                        the metadata
//     u32 n, n x { string name, i32 parent, matrix, u32 m, m x u32 mesh }
//                                        nodes in depth-first pre-order,
//                                        each parent before its children
//     u32 n, n x { string name, u32 v, v x f32[3] positions, u8 normals,
//                  (v x f32[3] normals), u32 t, t x u32[3] triangles,
//                  u32 b, b x { string name, matrix offset, u32 w,
//                               w x { u32 vertex, f32 weight } } }
//     u32 n, n x { string name, f64 duration, f64 ticks per second, u32 c,
//                  c x { string node, u32 k, k x { f64 time, f32[3] },
//                        u32 k, k x { f64 time, f32 w x y z },
//                        u32 k, k x { f64 time, f32[3] } } }
//                                            positions, rotations, scales
//   "END." (nothing may follow)
//
// Serving (the program started with --serve PID): it reads its first file
// as above, from standard input with the limits in its arguments, and then
// stays for more, one at a time, until the library closes the channel. Its
// standard output is then a socket, used both ways:
//   program to library: "VMAS" u32 kServeVersion, once, first thing; per
//     file a frame (u64 n, u32 where, u32 0) and the answer's n bytes,
//     which follow on the socket (kInline) or are in the answer room
//     (kInRoom: the memory file the request brought, from its start), then
//     "RDY." once the scene is freed and the program waits for the next
//     file;
//   library to program: per file a request of kRequestBytes ("VMAQ",
//     u32 kind, u32 CPU seconds, u32 0, u64 address-space bytes, u64 file
//     bytes, u64 answer room bytes) carrying the file as a memory file and,
//     with a room, the room's memory file (SCM_RIGHTS, in that order).
// A program that does not say "VMAS" is a one-shot reader: all it writes is
// its answer, and it ends; the library keeps nothing of it.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velmora::ximport::wire {

// Both ends run on this machine; the byte order is still fixed, and the
// fast paths below are for the hosts this system builds on.
static_assert(std::endian::native == std::endian::little, "the answer is written and read little-endian");

inline constexpr char kMagic[4] = {'V', 'M', 'A', 'W'};
inline constexpr char kEnd[4] = {'E', 'N', 'D', '.'};
inline constexpr std::uint32_t kVersion = 1;
enum Answer : std::uint8_t { kScene = 0, kRefused = 1 };
enum MetaType : std::uint8_t { kInteger = 0, kReal = 1, kText = 2 };

// How the program ends when it cannot answer: the library says which.
inline constexpr int kExitUsage = 2;
inline constexpr int kExitOutOfMemory = 3;
inline constexpr int kExitNoInput = 4;

inline constexpr char kHello[4] = {'V', 'M', 'A', 'S'};
inline constexpr char kReady[4] = {'R', 'D', 'Y', '.'};
inline constexpr char kRequestMagic[4] = {'V', 'M', 'A', 'Q'};
inline constexpr std::uint32_t kServeVersion = 1;
inline constexpr std::size_t kRequestBytes = 40;
// Files up to this size come in the one memory file the library keeps for
// a serving program (which may keep it mapped), larger ones in one of their
// own; the answer room is as large.
inline constexpr std::size_t kKeptBytes = std::size_t{16} << 20;
inline constexpr std::size_t kFrameBytes = 16;
enum Where : std::uint32_t { kInline = 0, kInRoom = 1 };
enum FileKind : std::uint32_t { kFbx = 0, kCollada = 1 };

// No one name, string or count the program sends is taken beyond this.
inline constexpr std::uint32_t kMaxString = 1u << 16;

using Matrix = std::array<float, 16>;

struct Meta {
    std::string key;
    MetaType type = kInteger;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;
};
struct Node {
    std::string name;
    std::int32_t parent = -1;
    Matrix matrix{};
    std::vector<std::uint32_t> meshes;
};
struct Bone {
    std::string name;
    Matrix offset{};
    std::vector<std::uint32_t> vertices;
    std::vector<float> weights;
};
struct Mesh {
    std::string name;
    std::vector<std::array<float, 3>> positions;
    std::vector<std::array<float, 3>> normals;  // empty, or one per position
    std::vector<std::array<std::uint32_t, 3>> triangles;
    std::vector<Bone> bones;
};
template <int N>
struct Key {
    double time = 0;
    std::array<float, N> value{};
};
struct Channel {
    std::string node;
    std::vector<Key<3>> positions;
    std::vector<Key<4>> rotations;  // w, x, y, z
    std::vector<Key<3>> scales;
};
struct Animation {
    std::string name;
    double duration = 0;
    double ticksPerSecond = 0;
    std::vector<Channel> channels;
};
struct Scene {
    bool refused = false;
    std::string reason;  // assimp's, when refused
    std::vector<Meta> metadata;
    std::vector<Node> nodes;
    std::vector<Mesh> meshes;
    std::vector<Animation> animations;
};

// ------------------------------------------------------------ writing

class Writer {
public:
    void Bytes(const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); }
    // Room for `n` bytes at the end, to be written in place: a run of keys
    // or positions at a time rather than a call per value.
    char* Extend(std::size_t n) {
        out.resize(out.size() + n);
        return out.data() + out.size() - n;
    }
    void U8(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
    void U32(std::uint32_t v) { Bytes(&v, 4); }
    void I32(std::int32_t v) { Bytes(&v, 4); }
    void U64(std::uint64_t v) { Bytes(&v, 8); }
    void F32(float v) { Bytes(&v, 4); }
    void F64(double v) { Bytes(&v, 8); }
    void Str(std::string_view s) {
        const std::size_t n = s.size() < kMaxString ? s.size() : kMaxString;
        U32(static_cast<std::uint32_t>(n));
        Bytes(s.data(), n);
    }
    std::string out;
};

// ------------------------------------------------------------ reading

namespace detail {

class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::size_t at() const { return at_; }
    std::size_t left() const { return bytes_.size() - at_; }

    void Fail(const std::string& what) {
        if (error_.empty()) error_ = "byte " + std::to_string(at_) + ": " + what;
        at_ = bytes_.size();
    }
    const char* Take(std::size_t n, const char* what) {
        if (!ok()) return nullptr;
        if (n > left()) {
            Fail(std::string(what) + " needs " + std::to_string(n) + " bytes, " + std::to_string(left()) + " are left");
            return nullptr;
        }
        const char* p = bytes_.data() + at_;
        at_ += n;
        return p;
    }
    std::uint8_t U8(const char* what) {
        const char* p = Take(1, what);
        return p ? static_cast<std::uint8_t>(*p) : 0;
    }
    template <class T>
    T Value(const char* what) {
        T v{};
        if (const char* p = Take(sizeof v, what)) std::memcpy(&v, p, sizeof v);
        return v;
    }
    std::uint32_t U32(const char* what) { return Value<std::uint32_t>(what); }
    std::uint64_t U64(const char* what) { return Value<std::uint64_t>(what); }
    float F32(const char* what) { return Value<float>(what); }
    double F64(const char* what) { return Value<double>(what); }
    std::string Str(const char* what) {
        const std::uint32_t n = U32(what);
        if (n > kMaxString) {
            Fail(std::string(what) + " is " + std::to_string(n) + " bytes long, more than " +
                 std::to_string(kMaxString));
            return {};
        }
        const char* p = Take(n, what);
        return p ? std::string(p, n) : std::string();
    }
    // A count of elements that take at least `least` bytes each, checked
    // against the bytes left before the caller allocates for it.
    std::uint32_t Count(std::size_t least, const char* what) {
        const std::uint32_t n = U32(what);
        if (ok() && n > left() / least) {
            Fail(std::string("a count of ") + std::to_string(n) + " " + what + " (at least " + std::to_string(least) +
                 " bytes each) with " + std::to_string(left()) + " bytes left");
            return 0;
        }
        return ok() ? n : 0;
    }
    // `n` values laid out as in memory (floats, u32s, arrays of them): one
    // check and one copy, not one of each per value.
    template <class T>
    void Array(T* out, std::size_t n, const char* what) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (const char* p = Take(n * sizeof(T), what); p && n) std::memcpy(out, p, n * sizeof(T));
    }
    Matrix Mat(const char* what) {
        Matrix m{};
        Array(m.data(), m.size(), what);
        return m;
    }
    // Fails as if reading had stopped `back` bytes before where it is.
    void FailBack(std::size_t back, const std::string& what) {
        at_ -= back;
        Fail(what);
    }
    // A run of keys, checked once as a whole.
    template <int N>
    std::vector<Key<N>> Keys(const char* what) {
        constexpr std::size_t kSize = 8 + 4 * N;
        const std::uint32_t n = Count(kSize, what);
        std::vector<Key<N>> keys(n);
        const char* p = Take(n * kSize, what);
        for (std::size_t k = 0; p && k < n; ++k, p += kSize) {
            std::memcpy(&keys[k].time, p, 8);
            std::memcpy(keys[k].value.data(), p + 8, 4 * N);
        }
        return keys;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
    std::string error_;
};

inline void Mesh(Reader& r, wire::Mesh& m) {
    m.name = r.Str("a mesh name");
    const std::uint32_t vertices = r.Count(12, "vertices");
    m.positions.resize(vertices);
    r.Array(m.positions.data(), vertices, "a position");
    const std::uint8_t hasNormals = r.U8("the normals flag");
    if (hasNormals > 1) r.Fail("the normals flag is " + std::to_string(hasNormals));
    if (hasNormals && r.ok()) {
        if (vertices > r.left() / 12) r.Fail("the normals reach past the end");
        m.normals.resize(r.ok() ? vertices : 0);
        r.Array(m.normals.data(), m.normals.size(), "a normal");
    }
    m.triangles.resize(r.Count(12, "triangles"));
    r.Array(m.triangles.data(), m.triangles.size(), "a triangle");
    for (std::size_t t = 0; t < m.triangles.size() && r.ok(); ++t)
        for (std::size_t c = 0; c < 3; ++c)
            if (const std::uint32_t i = m.triangles[t][c]; i >= vertices) {
                r.FailBack(((m.triangles.size() - t) * 3 - c - 1) * 4,
                           "a triangle names vertex " + std::to_string(i) + " of " + std::to_string(vertices));
                return;
            }
    m.bones.resize(r.Count(4 + 64 + 4, "bones"));
    for (Bone& b : m.bones) {
        b.name = r.Str("a bone name");
        b.offset = r.Mat("an offset matrix");
        const std::uint32_t n = r.Count(8, "weights");
        const char* p = r.Take(std::size_t{n} * 8, "a weight");
        if (!p) return;
        b.vertices.resize(n);
        b.weights.resize(n);
        for (std::uint32_t w = 0; w < n; ++w, p += 8) {
            std::memcpy(&b.vertices[w], p, 4);
            std::memcpy(&b.weights[w], p + 4, 4);
            if (b.vertices[w] >= vertices) {
                r.FailBack(std::size_t{n - w - 1} * 8, "bone '" + b.name + "' weighs vertex " +
                                                           std::to_string(b.vertices[w]) + " of " +
                                                           std::to_string(vertices));
                return;
            }
        }
    }
}

}  // namespace detail

// Reads what the program sent. On failure, false with "byte N: what".
inline bool Decode(std::string_view bytes, Scene& out, std::string& error) {
    out = Scene{};
    detail::Reader r(bytes);
    const char* magic = r.Take(4, "the signature");
    if (magic && std::memcmp(magic, kMagic, 4) != 0) r.Fail("no signature (the program is not the reader)");
    if (const std::uint32_t version = r.U32("the version"); r.ok() && version != kVersion)
        r.Fail("version " + std::to_string(version) + ", expected " + std::to_string(kVersion));
    const std::uint8_t answer = r.U8("the answer");
    if (r.ok() && answer == kRefused) {
        out.refused = true;
        out.reason = r.Str("the reason");
    } else if (r.ok() && answer != kScene) {
        r.Fail("unknown answer " + std::to_string(answer));
    } else if (r.ok()) {
        out.metadata.resize(r.Count(4 + 1 + 4, "metadata entries"));
        for (Meta& m : out.metadata) {
            m.key = r.Str("a metadata key");
            const std::uint8_t type = r.U8("a metadata type");
            if (type == kInteger) m.integer = static_cast<std::int64_t>(r.U64("a metadata value"));
            else if (type == kReal) m.real = r.F64("a metadata value");
            else if (type == kText) m.text = r.Str("a metadata value");
            else r.Fail("metadata '" + m.key + "' has the unknown type " + std::to_string(type));
            m.type = static_cast<MetaType>(type);
        }
        out.nodes.resize(r.Count(4 + 4 + 64 + 4, "nodes"));
        for (std::size_t i = 0; i < out.nodes.size() && r.ok(); ++i) {
            Node& n = out.nodes[i];
            n.name = r.Str("a node name");
            n.parent = static_cast<std::int32_t>(r.U32("a parent"));
            if (r.ok() && (n.parent < -1 || n.parent >= static_cast<std::int64_t>(i) || (i > 0) != (n.parent >= 0)))
                r.Fail("node " + std::to_string(i) + " '" + n.name + "' has the parent " + std::to_string(n.parent) +
                       " (the first node is the only root; parents come first)");
            n.matrix = r.Mat("a node matrix");
            n.meshes.resize(r.Count(4, "mesh references"));
            r.Array(n.meshes.data(), n.meshes.size(), "a mesh reference");
        }
        out.meshes.resize(r.Count(4 + 4 + 1 + 4 + 4, "meshes"));
        for (Mesh& m : out.meshes) {
            if (!r.ok()) break;
            detail::Mesh(r, m);
        }
        for (std::size_t i = 0; i < out.nodes.size() && r.ok(); ++i)
            for (std::uint32_t m : out.nodes[i].meshes)
                if (m >= out.meshes.size()) {
                    r.Fail("node '" + out.nodes[i].name + "' names mesh " + std::to_string(m) + " of " +
                           std::to_string(out.meshes.size()));
                    break;
                }
        out.animations.resize(r.Count(4 + 8 + 8 + 4, "animations"));
        for (Animation& a : out.animations) {
            if (!r.ok()) break;
            a.name = r.Str("an animation name");
            a.duration = r.F64("a duration");
            a.ticksPerSecond = r.F64("a tick rate");
            a.channels.resize(r.Count(4 + 4 * 3, "channels"));
            for (Channel& c : a.channels) {
                if (!r.ok()) break;
                c.node = r.Str("a channel's node");
                c.positions = r.Keys<3>("position keys");
                c.rotations = r.Keys<4>("rotation keys");
                c.scales = r.Keys<3>("scale keys");
            }
        }
    }
    const char* end = r.Take(4, "the end mark");
    if (end && std::memcmp(end, kEnd, 4) != 0) r.Fail("no end mark");
    if (r.ok() && r.left() > 0) r.Fail(std::to_string(r.left()) + " bytes after the end mark");
    if (!r.ok()) {
        error = r.error();
        out = Scene{};
        return false;
    }
    return true;
}

// ------------------------------------------------------------ serving

struct Request {
    FileKind kind = kFbx;
    std::uint32_t cpuSeconds = 0;
    std::uint64_t memoryBytes = 0;
    std::uint64_t fileBytes = 0;
    std::uint64_t roomBytes = 0;  // 0: no answer room
};

inline std::array<char, kRequestBytes> EncodeRequest(const Request& r) {
    std::array<char, kRequestBytes> out{};
    const std::uint32_t kind = r.kind;
    std::memcpy(out.data(), kRequestMagic, 4);
    std::memcpy(out.data() + 4, &kind, 4);
    std::memcpy(out.data() + 8, &r.cpuSeconds, 4);
    std::memcpy(out.data() + 16, &r.memoryBytes, 8);
    std::memcpy(out.data() + 24, &r.fileBytes, 8);
    std::memcpy(out.data() + 32, &r.roomBytes, 8);
    return out;
}

// False for anything but a request the library sends.
inline bool DecodeRequest(const char* bytes, Request& out) {
    std::uint32_t kind = 0, zero = 0;
    std::memcpy(&kind, bytes + 4, 4);
    std::memcpy(&out.cpuSeconds, bytes + 8, 4);
    std::memcpy(&zero, bytes + 12, 4);
    std::memcpy(&out.memoryBytes, bytes + 16, 8);
    std::memcpy(&out.fileBytes, bytes + 24, 8);
    std::memcpy(&out.roomBytes, bytes + 32, 8);
    out.kind = static_cast<FileKind>(kind);
    return std::memcmp(bytes, kRequestMagic, 4) == 0 && (kind == kFbx || kind == kCollada) && zero == 0 &&
           out.cpuSeconds > 0 && out.memoryBytes > 0 && out.fileBytes > 0;
}

inline std::array<char, kFrameBytes> EncodeFrame(std::uint64_t n, Where where) {
    std::array<char, kFrameBytes> out{};
    const std::uint32_t w = where;
    std::memcpy(out.data(), &n, 8);
    std::memcpy(out.data() + 8, &w, 4);
    return out;
}

// False when the frame is none.
inline bool DecodeFrame(const char* bytes, std::uint64_t& n, Where& where) {
    std::uint32_t w = 0, zero = 0;
    std::memcpy(&n, bytes, 8);
    std::memcpy(&w, bytes + 8, 4);
    std::memcpy(&zero, bytes + 12, 4);
    where = static_cast<Where>(w);
    return (w == kInline || w == kInRoom) && zero == 0;
}

// Sends a request with its file (and its answer room, if `room` is one)
// without waiting (one request is outstanding at a time, so the socket has
// room for it) and without SIGPIPE. False with errno set.
inline bool SendRequest(int socket, const Request& request, int file, int room) {
    std::array<char, kRequestBytes> bytes = EncodeRequest(request);
    iovec io{bytes.data(), bytes.size()};
    const int fds[2] = {file, room};
    const std::size_t count = room >= 0 ? 2 : 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
    ssize_t sent;
    do sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) return false;
    if (static_cast<std::size_t>(sent) != bytes.size()) {
        errno = EAGAIN;
        return false;
    }
    return true;
}

// The program's side: waits for the next request. 1 with `file` and, when
// the request has a room, `room` (both close on exec; the caller closes
// them), 0 when the library has closed the channel, -1 for anything else.
inline int ReceiveRequest(int socket, Request& request, int& file, int& room) {
    char bytes[kRequestBytes];
    std::size_t got = 0;
    int fds[2] = {-1, -1};
    std::size_t received = 0;
    auto drop = [&] {
        for (std::size_t i = 0; i < received; ++i) ::close(fds[i]);
        file = room = -1;
    };
    while (got < kRequestBytes) {
        iovec io{bytes + got, kRequestBytes - got};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            drop();
            return n == 0 && got == 0 ? 0 : -1;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                if (received < 2) fds[received++] = fd;
                else ::close(fd);
            }
        }
        got += static_cast<std::size_t>(n);
    }
    file = fds[0];
    room = fds[1];
    if (!DecodeRequest(bytes, request) || received != (request.roomBytes > 0 ? 2u : 1u)) {
        drop();
        return -1;
    }
    return 1;
}

}  // namespace velmora::ximport::wire
