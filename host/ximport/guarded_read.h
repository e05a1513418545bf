// What every reader of this library does around its steps: they throw their
// own error type for a file they refuse, and whatever ends the read early
// (that error, memory exhausted, any other exception) drops the character
// and becomes one failure, "PATH: what". Internal to the library.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "host/status.h"
#include "host/ximport/character.h"

namespace velmora::ximport {

// `read(character)` fills an empty character; `Error` has the text of a
// refusal in `what`.
template <class Error, class Read>
Result<Character> GuardedRead(const std::string& path, Read&& read) {
    try {
        Result<Character> result;
        read(result.value);
        return result;
    } catch (const Error& e) {
        return Status::Failure(path + ": " + e.what);
    } catch (const std::bad_alloc&) {
        return Status::Failure(path + ": out of memory");
    } catch (const std::exception& e) {
        return Status::Failure(path + ": " + e.what());
    }
}

}  // namespace velmora::ximport
