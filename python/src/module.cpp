// velmora._core: the engine's reading, libraries and playback for Python.
// The pure Python package `velmora` wraps it; this file holds what every
// part shares.
#include <sys/stat.h>

#include <pybind11/pybind11.h>

#include "python/src/bindings.h"

namespace py = pybind11;

namespace velmora::python {

namespace {

const char* ClassOf(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Refused: return "RefusedError";
        case ErrorKind::Timeline: return "TimelineError";
        case ErrorKind::MissingFile: return "MissingFileError";
        case ErrorKind::Failure: break;
    }
    return "Error";
}

}  // namespace

py::str Text(const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

std::string PathText(const py::handle& path) {
    // os.fsencode: str (with surrogate escapes) or bytes or os.PathLike, as the file system takes it.
    py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
    return std::string(encoded);
}

ErrorKind KindOf(int exitCode, const std::string& path) {
    if (exitCode == 2) return ErrorKind::Refused;
    struct stat info;
    if (!path.empty() && path != "-" && ::lstat(path.c_str(), &info) != 0) return ErrorKind::MissingFile;
    return ErrorKind::Failure;
}

void Raise(const Failure& failure) {
    py::object errors = py::module_::import("velmora.errors");
    py::list details;
    for (const std::string& line : failure.details) details.append(Text(line));
    py::object error = errors.attr(ClassOf(failure.kind))(Text(failure.message), failure.exitCode, details);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void Warn(const std::vector<std::string>& warnings) {
    if (warnings.empty()) return;
    py::object category = py::module_::import("velmora.errors").attr("VelmoraWarning");
    py::object warn = py::module_::import("warnings").attr("warn");
    // Said at the caller's line: the package's wrapper, then the user's code.
    for (const std::string& text : warnings) warn(Text(text), category, 3);
}

}  // namespace velmora::python

PYBIND11_MODULE(_core, m) {
    m.doc() = "The compiled part of velmora: reading motion files, motion libraries in scene files and playback. "
              "Use it through the velmora package.";
    velmora::python::RegisterRead(m);
    velmora::python::RegisterBank(m);
    velmora::python::RegisterPlay(m);
    RegisterBake(m);
}
