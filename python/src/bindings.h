// What the parts of the extension module velmora._core share: one function
// per part that adds its functions to the module, and the way every part
// hands C++ results and failures to Python.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace velmora::python {

// velmora.read: motion files of any format.
void RegisterRead(pybind11::module_& m);
// Scenes and their libraries: velmora.Library, check, combine.
void RegisterBank(pybind11::module_& m);
// velmora.play: a timeline into arrays.
void RegisterPlay(pybind11::module_& m);

// Which exception of velmora.errors a failure raises.
enum class ErrorKind {
    Failure,      // Error: a step failed (exit status 1 of the tool)
    Refused,      // RefusedError: a motion that does not fit, a request that makes no sense (2)
    Timeline,     // TimelineError: the timeline has errors (its details say which)
    MissingFile,  // MissingFileError: a file named that is not there
};

// A failure as the tool says it after "velmora: error: ", with the lines it
// prints before (a timeline's errors). Raised with the GIL held.
struct Failure {
    std::string message;
    int exitCode = 1;
    ErrorKind kind = ErrorKind::Failure;
    std::vector<std::string> details;
};
[[noreturn]] void Raise(const Failure& failure);

// The kind of a failure about `path`, by its exit status and whether the
// file is there.
ErrorKind KindOf(int exitCode, const std::string& path);

// Text from the engine or a file as a Python str: UTF-8, and any byte that
// is not kept as a surrogate escape, so that names read from a file come
// back to it unchanged.
pybind11::str Text(const std::string& text);
// A Python path or str as the bytes of a file name.
std::string PathText(const pybind11::handle& path);

// Issues each text as a velmora.errors.VelmoraWarning.
void Warn(const std::vector<std::string>& warnings);

}  // namespace velmora::python

// velmora.bake, velmora.save_npz and what batches need (bake.cpp).
void RegisterBake(pybind11::module_& m);
