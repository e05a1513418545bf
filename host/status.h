// The outcome of a step that does not throw, shared by the host libraries
// and the tool: success, or what went wrong, said the way the user reads it
// ("FILE: problem", with the line or byte offset where there is one), plus
// what did not stop the step.
//
// Code that throws keeps doing so inside a command's body; everything else
// answers with a Status (or with its value and a Status beside it), except
// the channel classes' operations, which answer as their interfaces declare
// (true or false, a channel or null), and the few exported functions whose
// symbols hosts link against (the engine's plug-in loading, reading a whole
// file), which keep their bool and error text. Several errors reported at
// once (a timeline's) are one error, a line each.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velmora {

struct Status {
    // Empty on success.
    std::string error;
    // Things that did not stop the step (an unknown type kept as it is, a
    // refused link), in the order they happened.
    std::vector<std::string> warnings;

    static Status Failure(std::string what) {
        Status status;
        status.error = std::move(what);
        return status;
    }

    bool ok() const { return error.empty(); }
    explicit operator bool() const { return ok(); }
};

}  // namespace velmora
