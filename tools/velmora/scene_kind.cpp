/*
 * Reads the start of a file given as a scene and, when it is plainly something else, returns a
 * failure that says what. CheckLooksLikeScene goes from the specific to the general: empty, scene,
 * X file, timeline, then text of no known kind. Ok also covers files that cannot be read and
 * binary data it does not recognise, so it does not prove that the file is a scene.
 */
#include "tools/velmora/scene_kind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string_view>

#include "tools/velmora/play/timeline.h"

namespace velmora::cli {

namespace {

// The first event line of a timeline: TIME (digits, a point, s or ms) and a
// known operation.
bool LooksLikeTimeline(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        line.remove_prefix(first);
        const std::size_t gap = line.find_first_of(" \t");
        if (gap == std::string_view::npos) return false;
        const std::string_view time = line.substr(0, gap);
        // The character set below would let a word such as "ms" through as a time, so the first
        // character must be a digit or a point.
        const bool digit = std::isdigit(static_cast<unsigned char>(time[0])) || time[0] == '.';
        if (time.find_first_not_of("0123456789.ms") != std::string_view::npos || !digit) return false;
        std::string_view rest = line.substr(gap);
        // With only blanks after the time the search gives npos; the minimum then drops the whole
        // rest and leaves an empty keyword.
        rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
        std::string keyword(rest.substr(0, rest.find_first_of(" \t")));
        for (char& c : keyword) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The first line with content decides, whatever follows it.
        return play::IsKeyword(keyword);
    }
    return false;
}

}  // namespace

Status CheckLooksLikeScene(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; O_NOCTTY keeps
    // a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return {};
    struct stat info {};
    char head[4096];
    ssize_t n = -1;
    // For anything but a regular file n stays -1, so a pipe's bytes are not consumed here.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) n = ::read(fd, head, sizeof head);
    ::close(fd);
    if (n < 0) return {};
    const std::string_view text(head, static_cast<std::size_t>(n));
    if (text.empty()) return Status::Failure(path + ": is empty, not a scene file");
    if (text.substr(0, 4) == "VSCN") return {};
    if (text.substr(0, 4) == "xof ")
        return Status::Failure(path + ": is an X file, not a scene file: make a scene with `velmora bank new SCENE "
                                      "--reference " +
                               path + "` (a character), or add it to one with `velmora bank add SCENE " + path +
                               "` (a motion)");
    if (LooksLikeTimeline(text)) return Status::Failure(path + ": is a timeline, not a scene file");
    // Must come after the timeline test, since a timeline is text without NUL bytes too.
    if (text.find('\0') == std::string_view::npos)
        return Status::Failure(
            path + ": is a text file, not a scene file (a scene starts with 'VSCN'; make one with `velmora bank new`)");
    return {};
}

}  // namespace velmora::cli
