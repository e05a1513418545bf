// Reading a motion file with the animation it names, for info, convert and
// the Python module.
#include <unistd.h>

#include <algorithm>
#include <string>

#include "host/ximport/formats.h"
#include "tools/velmora/files.h"

namespace velmora::cli {

namespace xi = velmora::ximport;

ReadMotion ReadChosen(const xi::MotionSource& source) {
    ReadMotion out;
    // Only a bare "-" means standard input; with an animation chosen, "-" goes to the reader below
    // as a file name. This branch returns with chosen still -1.
    if (!source.chosen && source.file == "-") {
        // Standard input: its bytes, under the reader's usual size limit.
        const xfile::ReadOptions options;
        std::string bytes;
        char block[1 << 16];
        ssize_t n;
        // The size is checked after each block, so memory exceeds the limit by at most one block
        // of 65536 bytes; input of exactly the limit passes.
        while ((n = ::read(STDIN_FILENO, block, sizeof block)) > 0) {
            bytes.append(block, static_cast<std::size_t>(n));
            if (bytes.size() > options.maxFileBytes) throw FileError("<stdin>: too large");
        }
        // The loop ends on 0, the end of input, and on a negative result, an error; only the
        // latter throws.
        if (n < 0) throw FileError("<stdin>: cannot be read");
        out.source.file = "<stdin>";
        Result<xi::Character> read = xi::ReadCharacter(bytes, "<stdin>");
        if (!read) throw FileError(read.error);
        out.character = std::move(read.value);
        return out;
    }
    out.source = source;
    Result<xi::Character> read = xi::ReadCharacter(out.source.file);
    if (!read) throw FileError(read.error);
    out.character = std::move(read.value);
    if (!out.source.chosen) return out;
    const auto& animations = out.character.animations;
    // Names must match exactly; when several animations share one, the first is taken.
    auto it = std::find_if(animations.begin(), animations.end(),
                           [&](const xi::Animation& a) { return a.name == out.source.animation; });
    if (it == animations.end()) {
        std::string names;
        for (const auto& a : animations) names += (names.empty() ? "'" : ", '") + a.name + "'";
        throw FileError(out.source.file + ": no animation named '" + out.source.animation + "'; the file holds " +
                        (names.empty() ? std::string("none") : names));
    }
    out.chosen = static_cast<int>(it - animations.begin());
    return out;
}

// Each kind counts separately: a track with 10 rotation, 1 scale and 10 translation keys adds 21,
// even where their times coincide.
std::size_t KeyCount(const xi::Animation& animation) {
    std::size_t keys = 0;
    for (const auto& t : animation.tracks)
        keys += t.rotationKeys.size() + t.scaleKeys.size() + t.translationKeys.size();
    return keys;
}

}  // namespace velmora::cli
