// The outcome of a step that does not throw, shared by the host libraries
// and the tool: success, or what went wrong, said the way the user reads it
// ("FILE: problem", with the line or byte offset where there is one), plus
// what did not stop the step.
//
// Code that throws keeps doing so inside a command's body; everything else
// answers with a Status (or, when the step makes something, a Result: the
// Status and the value in one), except the channel classes' operations,
// which answer as their interfaces declare (true or false, a channel or
// null), and the few exported functions whose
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

// What a step made, with its Status: the one shape of "a value or why there
// is none". It is a Status (error, warnings, ok(), a test as bool), so a
// caller checks it and passes it on as it would a Status, and `value` is
// what the step made.
//
//   Result<Character> read = ReadCharacter(path);
//   if (!read) return read;                    // the failure, warnings included
//   Character character = std::move(read.value);
//
// Made from a value (a success, no warnings yet) or from a Status (a
// failure, or any Status passed on, another Result's included): `value` is
// then T's default, so a failed step hands back nothing of what it made
// unless its function says what it keeps (a refused conversion still lists
// what it would have dropped). The value is moved out with
// std::move(result.value).
template <class T>
struct Result : Status {
    T value{};

    Result() = default;
    Result(T made) : value(std::move(made)) {}
    Result(Status status) : Status(std::move(status)) {}
};

}  // namespace velmora
