// What every reader of this library does around its steps: they throw their
// own error type for a file they refuse, and whatever ends the read early
// (that error, memory exhausted, any other exception) empties the character
// and becomes one failure, "PATH: what". Internal to the library.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "host/status.h"
#include "host/ximport/character.h"

namespace velmora::ximport {

// `read()` fills `out`; `Error` has the text of a refusal in `what`.
template <class Error, class Read>
Status GuardedRead(const std::string& path, Character& out, Read&& read) {
    try {
        read();
        return {};
    } catch (const Error& e) {
        out = Character{};
        return Status::Failure(path + ": " + e.what);
    } catch (const std::bad_alloc&) {
        out = Character{};
        return Status::Failure(path + ": out of memory");
    } catch (const std::exception& e) {
        out = Character{};
        return Status::Failure(path + ": " + e.what());
    }
}

}  // namespace velmora::ximport
