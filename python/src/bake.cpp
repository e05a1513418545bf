// velmora.bake: a motion file's animation as arrays at a fixed rate, and
// velmora.save_npz, which writes such a result as numpy's .npz, atomically
// and byte for byte the same for the same arrays (a batch run twice, or a
// file baked again by a second worker, leaves the same file).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/ximport/bake.h"
#include "python/src/bindings.h"

namespace py = pybind11;

namespace velmora::python {
namespace {

namespace xi = velmora::ximport;

// ---------------------------------------------------------------------------
// bake

// A float32 array of `shape` over `values`, which it keeps alive (no copy).
py::array_t<float> Owned(std::vector<float>&& values, std::vector<py::ssize_t> shape) {
    auto* held = new std::vector<float>(std::move(values));
    py::capsule owner(held, [](void* p) { delete static_cast<std::vector<float>*>(p); });
    return py::array_t<float>(shape, held->data(), owner);
}

py::array_t<std::int32_t> Ints(const std::vector<int>& values) {
    py::array_t<std::int32_t> out(static_cast<py::ssize_t>(values.size()));
    auto at = out.mutable_unchecked<1>();
    for (std::size_t i = 0; i < values.size(); ++i) at(static_cast<py::ssize_t>(i)) = values[i];
    return out;
}

py::array_t<float> Vector(const D3DXVECTOR3& v) {
    py::array_t<float> out(3);
    auto at = out.mutable_unchecked<1>();
    at(0) = v.x;
    at(1) = v.y;
    at(2) = v.z;
    return out;
}

void PutMotion(py::dict& out, const char* prefix, xi::BakedMotion&& motion) {
    const auto frames = static_cast<py::ssize_t>(motion.frames), bones = static_cast<py::ssize_t>(motion.bones);
    const std::string p(prefix);
    out[py::str(p + "rotations")] = Owned(std::move(motion.rotations), {frames, bones, 4});
    out[py::str(p + "positions")] = Owned(std::move(motion.positions), {frames, bones, 3});
    out[py::str(p + "root")] = Owned(std::move(motion.root), {frames, 4});
}

py::dict Result(xi::Baked&& result) {
    py::dict out;
    py::list names;
    for (const std::string& name : result.names) names.append(Text(name));
    out["names"] = names;
    out["parents"] = Ints(result.parents);
    out["fps"] = result.fps;
    out["animation"] = Text(result.animation);
    out["root_bone"] = result.body.root;
    out["up"] = Vector(result.body.up);
    out["forward"] = Vector(result.body.forward);
    PutMotion(out, "", std::move(result.motion));
    if (result.hasMirror) {
        PutMotion(out, "mirror_", std::move(result.mirror));
        out["mirror_of"] = Ints(result.body.mirrorOf);
    }
    return out;
}

bool Missing(const std::string& path) {
    struct stat info;
    return !path.empty() && ::stat(path.c_str(), &info) != 0 && errno == ENOENT;
}

py::dict Bake(const py::object& path, double fps, const py::object& skeleton, const py::object& animation, bool mirror,
              const py::object& boneMap) {
    xi::BakeOptions options;
    const std::string file = PathText(path);
    options.fps = fps;
    options.mirror = mirror;
    if (!skeleton.is_none()) options.skeleton = PathText(skeleton);
    if (!boneMap.is_none()) options.boneMap = PathText(boneMap);
    if (py::isinstance<py::bool_>(animation)) throw py::type_error("animation must be a name (str) or an index (int)");
    if (py::isinstance<py::int_>(animation)) {
        const auto index = animation.cast<long long>();
        if (index < 0) throw py::value_error("animation index must be 0 or more");
        options.animationIndex = index;
    } else if (py::isinstance<py::str>(animation)) {
        options.animation = animation.cast<std::string>();
    } else if (!animation.is_none()) {
        throw py::type_error("animation must be a name (str) or an index (int)");
    }

    velmora::Result<xi::Baked> baked;
    {
        py::gil_scoped_release released;
        try {
            baked = xi::Bake(file, options);
        } catch (const std::bad_alloc&) {
            baked = Status::Failure(file + ": out of memory");
        }
    }
    if (!baked) {
        Failure failure;
        failure.message = baked.error;
        // A missing file (the motion, the skeleton, the map) is that; a
        // motion that does not fit the skeleton or a rate that makes no
        // sense is refused; anything else is the file's failure.
        const bool retarget = baked.error.find(": cannot be retargeted onto ") != std::string::npos;
        if (Missing(file) || Missing(options.skeleton) || Missing(options.boneMap)) {
            failure.kind = ErrorKind::MissingFile;
        } else if (retarget || baked.error.find(": cannot be mirrored: ") != std::string::npos ||
                   baked.error.find(": the frame rate must be ") != std::string::npos ||
                   baked.error.find(": no animation ") != std::string::npos) {
            failure.kind = ErrorKind::Refused;
            failure.exitCode = 2;
        }
        Raise(failure);
    }
    Warn(baked.warnings);
    return Result(std::move(baked.value));
}

// ---------------------------------------------------------------------------
// save_npz: numpy's .npz is a zip archive of .npy files. Written here
// without compression and with a fixed time stamp, so that the same arrays
// give the same bytes.
//
// .npy (version 1.0):
//   "\x93NUMPY" 1 0, u16 header length, header: a Python dict literal
//   {'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), } padded
//   with blanks to a multiple of 64 bytes with the magic, ending in '\n';
//   then the array's bytes in C order.
// zip (stored entries, no data descriptors):
//   per entry a local header (30 bytes + name) and the data, then a central
//   directory entry per entry (46 bytes + name) and the end record (22).
//   Every offset and size must fit 32 bits, the entry count 16.

// zip's CRC-32 (polynomial 0xEDB88320).
std::uint32_t Crc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    static const std::array<std::uint32_t, 256> kTable = [] {
        std::array<std::uint32_t, 256> table{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        return table;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) crc = kTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

struct NpyEntry {
    std::string name;    // "KEY.npy"
    std::string header;  // the .npy magic and header
    py::array array;     // C-contiguous, kept alive while written
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::uint32_t crc = 0;
};

std::string NpyHeader(const py::array& array) {
    std::string shape = "(";
    for (py::ssize_t d = 0; d < array.ndim(); ++d) shape += std::to_string(array.shape(d)) + ", ";
    if (array.ndim() > 1) shape.resize(shape.size() - 2);
    if (array.ndim() == 1) shape.resize(shape.size() - 1);
    shape += ")";
    const std::string descr = py::str(array.dtype().attr("str"));
    std::string dict = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
    const std::size_t unpadded = 10 + dict.size() + 1;
    dict.append((64 - unpadded % 64) % 64, ' ');
    dict += '\n';
    std::string out("\x93NUMPY\x01\x00", 8);
    out += static_cast<char>(dict.size() & 0xFF);
    out += static_cast<char>(dict.size() >> 8);
    return out + dict;
}

class ZipWriter {
public:
    void U16(std::uint32_t v) {
        bytes_ += static_cast<char>(v & 0xFF);
        bytes_ += static_cast<char>((v >> 8) & 0xFF);
    }
    void U32(std::uint32_t v) {
        U16(v & 0xFFFF);
        U16(v >> 16);
    }
    void Text(const std::string& s) { bytes_ += s; }
    std::string& Bytes() { return bytes_; }

private:
    std::string bytes_;
};

// 1980-01-01 00:00 in MS-DOS form: the earliest a zip can say.
constexpr std::uint32_t kDosDate = (0u << 9) | (1u << 5) | 1u;
constexpr std::uint32_t kDosTime = 0;

void LocalHeader(ZipWriter& z, const NpyEntry& e, std::uint32_t size) {
    z.U32(0x04034b50);
    z.U16(20);  // version needed: 2.0
    z.U16(0);   // flags
    z.U16(0);   // stored
    z.U16(kDosTime);
    z.U16(kDosDate);
    z.U32(e.crc);
    z.U32(size);
    z.U32(size);
    z.U16(static_cast<std::uint32_t>(e.name.size()));
    z.U16(0);
    z.Text(e.name);
}

void CentralHeader(ZipWriter& z, const NpyEntry& e, std::uint32_t size, std::uint32_t offset) {
    z.U32(0x02014b50);
    z.U16(20);  // made by: 2.0, MS-DOS attributes
    z.U16(20);
    z.U16(0);
    z.U16(0);
    z.U16(kDosTime);
    z.U16(kDosDate);
    z.U32(e.crc);
    z.U32(size);
    z.U32(size);
    z.U16(static_cast<std::uint32_t>(e.name.size()));
    z.U16(0);  // extra
    z.U16(0);  // comment
    z.U16(0);  // disk
    z.U16(0);  // internal attributes
    z.U32(0);  // external attributes
    z.U32(offset);
    z.Text(e.name);
}

// Writes all of `size` bytes to `fd`; false with errno on failure.
bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The entries in a temporary file beside `path`, then renamed onto it: a
// reader sees the old file or the whole new one, never a part. "" on
// success, else what failed.
std::string WriteArchive(const std::string& path, std::vector<NpyEntry>& entries) {
    constexpr std::uint64_t kLimit = 0xFFFFFFFFu;
    std::uint64_t total = 22;
    for (NpyEntry& e : entries) {
        const std::uint64_t size = e.header.size() + e.size;
        total += 30 + 46 + 2 * e.name.size() + size;
        e.crc =
            Crc32(Crc32(0, reinterpret_cast<const unsigned char*>(e.header.data()), e.header.size()), e.data, e.size);
    }
    if (total > kLimit || entries.size() > 0xFFFF)
        return path + ": the arrays are too large for an .npz without zip64 (4 GiB)";

    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return path + ": cannot create a temporary file beside it: " + std::strerror(errno);
    auto fail = [&](const std::string& what) {
        const std::string error = path + ": " + what + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return error;
    };
    // mkstemp makes the file private; give it the mode a new file gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0) return fail("cannot set the temporary file's mode");

    ZipWriter central;
    std::uint32_t offset = 0;
    for (const NpyEntry& e : entries) {
        const auto size = static_cast<std::uint32_t>(e.header.size() + e.size);
        ZipWriter local;
        LocalHeader(local, e, size);
        local.Text(e.header);
        if (!WriteAll(fd, local.Bytes().data(), local.Bytes().size()) || !WriteAll(fd, e.data, e.size))
            return fail("cannot write");
        CentralHeader(central, e, size, offset);
        offset += static_cast<std::uint32_t>(30 + e.name.size()) + size;
    }
    const auto centralSize = static_cast<std::uint32_t>(central.Bytes().size());
    central.U32(0x06054b50);
    central.U16(0);
    central.U16(0);
    central.U16(static_cast<std::uint32_t>(entries.size()));
    central.U16(static_cast<std::uint32_t>(entries.size()));
    central.U32(centralSize);
    central.U32(offset);
    central.U16(0);
    // No fsync: the rename guards against a writer that dies (a killed
    // worker, an interrupted batch), which is what a batch meets; flushing
    // every result to the disk would serialise the workers on it.
    if (!WriteAll(fd, central.Bytes().data(), central.Bytes().size())) return fail("cannot write");
    if (::close(fd) != 0) {
        const std::string error = path + ": cannot close: " + std::strerror(errno);
        ::unlink(temp.c_str());
        return error;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string error = path + ": cannot rename the temporary file onto it: " + std::strerror(errno);
        ::unlink(temp.c_str());
        return error;
    }
    return {};
}

void SaveNpz(const py::object& path, const py::dict& result) {
    const std::string file = PathText(path);
    py::module_ numpy = py::module_::import("numpy");
    std::vector<NpyEntry> entries;
    // Sorted by key: the same result gives the same archive whatever order
    // its dict was filled in.
    py::list keys = py::list(result.attr("keys")());
    keys.attr("sort")();
    for (const py::handle key : keys) {
        if (!py::isinstance<py::str>(key)) throw py::type_error("save_npz: every key of the result must be a str");
        const std::string name = key.cast<std::string>();
        if (name.empty() || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
            throw py::value_error("save_npz: '" + name + "' cannot name an array in an .npz");
        // In C order; a scalar stays a 0-d array (ascontiguousarray would make it 1-d).
        py::array array = numpy.attr("asarray")(result[key], py::arg("order") = "C");
        const char kind = array.dtype().kind();
        if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'U')
            throw py::type_error("save_npz: '" + name + "' is not an array of numbers, booleans or str (dtype " +
                                 std::string(py::str(array.dtype())) + ")");
        NpyEntry entry;
        entry.name = name + ".npy";
        entry.header = NpyHeader(array);
        entry.data = static_cast<const unsigned char*>(array.data());
        entry.size = static_cast<std::size_t>(array.nbytes());
        entry.array = std::move(array);
        entries.push_back(std::move(entry));
    }
    std::string error;
    {
        // The arrays stay referenced by `entries`; nothing else writes them
        // while the file is written.
        py::gil_scoped_release released;
        error = WriteArchive(file, entries);
    }
    if (!error.empty()) {
        Failure failure;
        failure.message = error;
        Raise(failure);
    }
}

}  // namespace
}  // namespace velmora::python

void RegisterBake(py::module_& m) {
    using velmora::python::Bake;
    using velmora::python::SaveNpz;
    m.def("bake", &Bake, py::arg("path"), py::arg("fps") = 30.0, py::arg("skeleton") = py::none(),
          py::arg("animation") = py::none(), py::arg("mirror") = false, py::arg("bone_map") = py::none(),
          R"(bake(path, fps=30, skeleton=None, animation=None, mirror=False, bone_map=None) -> dict

Bakes one animation of a motion file (X, glTF, BVH, FBX, COLLADA) into arrays
at `fps` frames a second: frame i is the pose at exactly i / fps seconds, from
0 until the first frame at or after the animation's last key, interpolated as
the engine plays it (slerp between rotation keys). The GIL is released while
it works.

skeleton   a motion file whose skeleton the motion is retargeted onto (by
           humanoid roles); None bakes it on its own skeleton
bone_map   with skeleton: a file of 'TARGET SOURCE' lines overriding the match
animation  the animation's name (str) or index (int); None: the first
mirror     also bake the left-right mirrored motion

Returns a dict:
  rotations  float32 (frames, bones, 4): each bone's local rotation, a unit
             quaternion (x, y, z, w)
  positions  float32 (frames, bones, 3): each joint's world position
  root       float32 (frames, 4): x, y, z of the root bone's world position
             and its heading about `up` in radians (unwrapped)
  names      list of str, parents int32 (bones,): -1 for a root, else an
             earlier bone
  fps, animation (its name), root_bone (the hips, else 0), up and forward
             (float32 (3,): the body's axes at rest)
  with mirror: mirror_rotations, mirror_positions, mirror_root (the same
             shapes) and mirror_of (int32 (bones,): the bone playing each
             bone's mirror)

Raises velmora.errors.MissingFileError for a file that is not there,
RefusedError for a motion that does not fit the skeleton, an animation the
file lacks, a rate out of range or a mirror without sides, and Error when the
file cannot be read; each with the message naming the file. The files' notices
come as VelmoraWarning.)");
    m.def("save_npz", &SaveNpz, py::arg("path"), py::arg("result"),
          R"(save_npz(path, result) -> None

Writes `result` (a dict of str to arrays, numbers, str or lists of them; a
bake's result) as a numpy .npz file that numpy.load reads. Atomic: written to
a temporary file in the same folder and renamed onto `path`, so that a reader
never sees part of it. Deterministic: the same arrays give the same bytes
(keys sorted, no compression, a fixed time stamp). Raises TypeError for a
value numpy holds as objects, and velmora.errors.Error when the file cannot be
written.)");
}
