// velmora.read: what a motion file of any readable format holds, as
// `velmora info FILE` reads it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

#include "host/ximport/character.h"
#include "host/ximport/source.h"
#include "python/src/bindings.h"
#include "tools/velmora/files.h"

namespace py = pybind11;

namespace velmora::python {

namespace {

namespace xi = velmora::ximport;

py::list Texts(const std::vector<std::string>& texts) {
    py::list out;
    for (const std::string& text : texts) out.append(Text(text));
    return out;
}

// Needs the GIL, since it builds Python objects throughout.
py::dict Describe(const cli::ReadMotion& read) {
    const xi::Character& c = read.character;
    const py::ssize_t bones = static_cast<py::ssize_t>(c.frames.size());
    py::list names;
    // NumPy leaves new arrays uninitialised, so the loop below has to write every bone's parent
    // and matrix.
    py::array_t<std::int32_t> parents(bones);
    py::array_t<float> rest({bones, py::ssize_t{4}, py::ssize_t{4}});
    // Skips bounds checks, which holds because the loop runs to the same `bones` that sized the
    // array.
    auto parent = parents.mutable_unchecked<1>();
    float* matrices = rest.mutable_data();
    for (py::ssize_t i = 0; i < bones; ++i) {
        const auto& frame = c.frames[static_cast<std::size_t>(i)];
        names.append(Text(frame.name));
        parent(i) = frame.parent;
        // Bone i's matrix starts at float 16 * i, so bone 3 starts at 48.
        std::memcpy(matrices + 16 * i, &frame.rest.m[0][0], 16 * sizeof(float));
    }
    py::list animations;
    for (const auto& a : c.animations) {
        py::dict animation;
        animation["name"] = Text(a.name);
        // The cast comes before the division, so a part of a second is kept.
        animation["seconds"] = static_cast<double>(xi::LastTick(a.tracks)) / dx8::kTicksPerSecond;
        animation["keys"] = cli::KeyCount(a);
        animation["keys_per_second"] = xi::KeyRate(a);
        animations.append(animation);
    }
    std::size_t skinned = 0, skinBones = 0, vertices = 0, faces = 0;
    for (const auto& mesh : c.data.meshes) {
        // A mesh counts as skinned once, however many weight entries it has, while skin_bones adds
        // up the entries of all meshes. Meshes with 0, 3 and 5 entries give 2 skinned and 8 skin
        // bones.
        skinned += mesh.skinWeights.empty() ? 0 : 1;
        skinBones += mesh.skinWeights.size();
        vertices += mesh.positions.size();
        faces += mesh.faces.size();
    }
    py::dict meshes;
    meshes["count"] = c.data.meshes.size();
    meshes["skinned"] = skinned;
    meshes["skin_bones"] = skinBones;
    meshes["vertices"] = vertices;
    meshes["faces"] = faces;
    py::dict out;
    out["path"] = Text(read.source.file);
    out["format"] = Text(c.format);
    out["units"] = Text(c.units);
    out["conversions"] = Texts(c.conversions);
    out["notices"] = Texts(c.notices);
    out["bone_names"] = names;
    out["parents"] = parents;
    out["rest"] = rest;
    out["animations"] = animations;
    // Index 0 is a real choice; only a negative one becomes None.
    out["chosen"] = read.chosen >= 0 ? py::object(py::int_(read.chosen)) : py::object(py::none());
    out["meshes"] = meshes;
    return out;
}

py::dict Read(const py::object& path, const py::object& animation) {
    // Both Python arguments become C++ strings here, while the GIL is still held. A chosen
    // animation is worked into the text, so Parse below gets path and choice together.
    std::string text = PathText(path);
    if (!animation.is_none()) text = xi::ChooseAnimation(text, animation.cast<std::string>());
    cli::ReadMotion read;
    // Outside the block because `source` is also needed afterwards, to tell the kind of a failure.
    xi::MotionSource source;
    Failure failure;
    {
        py::gil_scoped_release released;
        source = xi::MotionSource::Parse(text);
        // The error is caught while the GIL is released and only its message is carried out; the
        // Python exception is raised once the GIL is back.
        try {
            read = cli::ReadChosen(source);
        } catch (const cli::FileError& e) {
            failure.message = e.what();
        }
    }
    // A non-empty message is the only sign of failure.
    if (!failure.message.empty()) {
        failure.kind = KindOf(1, source.file);
        Raise(failure);
    }
    return Describe(read);
}

}  // namespace

void RegisterRead(py::module_& m) {
    m.def("read", &Read, py::arg("path"), py::arg("animation") = py::none(),
          "read(path, animation=None) -> dict\n\n"
          "Reads a motion file of any readable format (X, glTF, BVH, FBX, COLLADA; chosen by its content) "
          "with the GIL released. `animation` names the animation to pick (as FILE#NAME does). Raises "
          "velmora.errors.Error (MissingFileError when there is no such file) with the message of "
          "`velmora info FILE`.");
}

}  // namespace velmora::python
