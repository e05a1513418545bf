/*
 * Turns the text of a timeline into a list of events in time order, or into one string of error
 * messages. ReadTimeline gets the bytes from a path or standard input, ParseTimelineFile turns
 * away input that is plainly something else, and ParseTimeline cuts the rest into lines and gives
 * each its own LineParser. The line parsers append to one shared error list, so parsing goes on
 * after a bad line, but a single error discards all the events. One table, kOperations, drives the
 * parsing and the keyword queries.
 */
#include "tools/velmora/play/timeline.h"
#include "channels/kinemixer/blender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace velmora::play {

namespace {

// What each operation takes after its keyword.
enum class Takes { Group, GroupDuration, GroupValue, GroupFrame, GroupWeight, TimeScale, GroupReferenceFrame };

// One row of the table below. `takes` alone decides which tokens LineParser::Parse asks for after
// the keyword and which range check ParseValue applies, so an operation that fits an existing kind
// needs only a new row.
struct OperationInfo {
    const char* keyword;
    Operation operation;
    Takes takes;
};

// Every operation of a timeline, once: what parsing accepts and what the
// event labels show come from here.
constexpr OperationInfo kOperations[] = {
    {"play", Operation::SetMotionCommand, Takes::Group},
    {"add", Operation::AddInstruction, Takes::Group},
    {"fadein", Operation::AddTimedInstruction, Takes::GroupDuration},
    {"stop", Operation::RemoveInstruction, Takes::Group},
    {"fadeout", Operation::TimedInstructionRemoval, Takes::GroupDuration},
    {"cut", Operation::RemoveInstructionInstantly, Takes::Group},
    {"speed", Operation::SetInstructionTimingModifier, Takes::GroupValue},
    {"weight", Operation::SetInstructionBlendingModifier, Takes::GroupWeight},
    {"goto", Operation::GoToFrame, Takes::GroupFrame},
    {"pause", Operation::Pause, Takes::Group},
    {"resume", Operation::Resume, Takes::Group},
    {"timescale", Operation::SetTimeScale, Takes::TimeScale},
    {"additive", Operation::AddAdditiveInstruction, Takes::GroupReferenceFrame},
};

// Caps the warnings as well as the errors; the errors also stop the parsing once they reach it.
constexpr std::size_t kMaxErrors = 50;
// The message in ParseValue spells this limit out as a number, so the two have to change together.
constexpr double kMaxTimeScale = kKinemixerMaxTimeScale;

// No line feed here: ParseTimeline cuts the text at line ends before a line is split into tokens.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// A word of a line, without its quotes. `quoted` has to be remembered because it changes the
// meaning: a quoted word is never a keyword, a time or a number, and "7" in quotes is a motion's
// name where a bare 7 is a group's index.
struct Token {
    std::string text;
    int column = 0;  // 1-based
    bool quoted = false;
};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char holds for non-ASCII bytes where char is signed.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string OperationList() {
    std::string list;
    for (const OperationInfo& info : kOperations) {
        if (!list.empty()) list += ", ";
        list += info.keyword;
    }
    return list;
}

// A plain decimal: optional sign, digits with an optional fraction. No
// exponents, no "inf" or "nan".
std::optional<double> ParseDecimal(std::string_view s) {
    // The loop only checks the shape of the text; std::from_chars does the conversion afterwards.
    // It would accept exponents, "inf" and "nan" by itself, so the check has to come first.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // Counted over both sides of the point, so "5." and ".5" pass while ".", "-" and the empty
    // text do not.
    std::size_t digits = 0;
    bool point = false;
    for (std::size_t j = i; j < s.size(); ++j) {
        if (std::isdigit(static_cast<unsigned char>(s[j]))) {
            ++digits;
        } else if (s[j] == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    if (digits == 0) return std::nullopt;
    // std::from_chars takes a leading minus but no plus. Reading s[0] is fine here, since at least
    // one digit was found.
    if (s[0] == '+') s.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // A number too large for a double is refused through `ec`.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A number with an optional unit suffix: "1.5s", "1500ms" or a bare number
// in `bareScale` milliseconds per unit. Returns milliseconds.
std::optional<double> ParseDuration(std::string_view s, double bareScale) {
    // A minus sign passes through here, so callers that need zero or more check for it themselves.
    // "1.5s" gives 1.5 * 1000 = 1500; a bare "2" gives 2000 with a scale of 1000 and 2 with a
    // scale of 1.
    double scale = bareScale;
    // "ms" is tried before "s", because "500ms" ends in 's' too and would leave "500m", which is
    // no number.
    if (s.size() > 2 && s.substr(s.size() - 2) == "ms") {
        scale = 1.0;
        s.remove_suffix(2);
    } else if (s.size() > 1 && s.back() == 's') {
        scale = 1000.0;
        s.remove_suffix(1);
    }
    std::optional<double> value = ParseDecimal(s);
    if (!value) return std::nullopt;
    const double ms = *value * scale;
    // The scaling can overflow even when the number itself was finite.
    if (!std::isfinite(ms)) return std::nullopt;
    return ms;
}

// Parses one line and is then thrown away. Split has to succeed and Empty has to be false before
// Parse is called, since Parse reads the first token unchecked. The groups and the error list are
// held by reference and the file name as a view, so all three must outlive the parser. A line is
// given up at its first error.
class LineParser {
public:
    LineParser(std::string_view file, int line, const GroupNames& groups, std::vector<std::string>& errors)
        : file_(file), line_(line), groups_(groups), errors_(errors) {}

    // Splits a line into tokens; false (with an error) for an open quote.
    bool Split(std::string_view text) {
        std::size_t i = 0;
        while (i < text.size()) {
            const char c = text[i];
            if (IsBlank(c)) {
                ++i;
                continue;
            }
            // A comment starts a line or follows a blank: a '#' inside a
            // word is part of it (FILE#NAME names an animation of a file).
            if (c == '#' && (i == 0 || IsBlank(text[i - 1]))) break;
            Token token;
            token.column = static_cast<int>(i) + 1;
            if (c == '"') {
                // There is no escape character: everything up to the next quote is taken as it
                // stands, blanks and '#' included, and a name cannot contain a quote.
                const std::size_t close = text.find('"', i + 1);
                if (close == std::string_view::npos) {
                    Error(token.column, "the quoted name is not closed");
                    return false;
                }
                token.text = std::string(text.substr(i + 1, close - i - 1));
                token.quoted = true;
                // The next token may start right after the closing quote, with no blank between
                // them.
                i = close + 1;
            } else {
                // Only a blank ends a bare word, so a quote in the middle of one is an ordinary
                // character.
                std::size_t end = i;
                while (end < text.size() && !IsBlank(text[end])) ++end;
                token.text = std::string(text.substr(i, end - i));
                i = end;
            }
            tokens_.push_back(std::move(token));
        }
        endColumn_ = static_cast<int>(std::min(i, text.size())) + 1;
        // The column just past the last token, for "missing ..." errors.
        if (!tokens_.empty()) {
            // Two more for the quotes, which the token's text lacks. In `1.5 play "walk"` the last
            // token starts at column 10, so the end is 10 + 4 + 2 = 16.
            const Token& last = tokens_.back();
            endColumn_ = last.column + static_cast<int>(last.text.size()) + (last.quoted ? 2 : 0);
        }
        return true;
    }

    bool Empty() const { return tokens_.empty(); }
    // The column of the event's time.
    int TimeColumn() const { return tokens_.empty() ? 1 : tokens_[0].column; }

    // Takes the tokens in order: time, keyword, then what the keyword's row asks for. Gives
    // nothing when the line is wrong, with the reason already in the error list.
    std::optional<Event> Parse() {
        Event event;
        event.line = line_;
        const Token& time = tokens_[0];
        // ParseDuration accepts a sign, so signed times are stopped here; an event's time is
        // therefore never below zero.
        if (time.quoted || time.text.starts_with('-') || time.text.starts_with('+')) {
            if (!time.quoted && ParseDuration(time.text.substr(1), 1000.0))
                return Fail(time.column, "the time must not be negative");
            return Fail(time.column,
                        "'" + time.text + "' is not a time (seconds as 1.5 or 1.5s, milliseconds as 1500ms)");
        }
        std::optional<double> ms = ParseDuration(time.text, 1000.0);
        if (!ms)
            return Fail(time.column,
                        "'" + time.text + "' is not a time (seconds as 1.5 or 1.5s, milliseconds as 1500ms)");
        event.milliseconds = *ms;

        if (tokens_.size() < 2) return Fail(endColumn_, "missing the operation after the time");
        const Token& keyword = tokens_[1];
        // Keywords match in any case because the word is lowered first, which requires the table's
        // own keywords to be in lower case.
        const std::string lower = Lower(keyword.text);
        auto info = std::find_if(std::begin(kOperations), std::end(kOperations),
                                 [&](const OperationInfo& i) { return !keyword.quoted && lower == i.keyword; });
        if (info == std::end(kOperations))
            return Fail(keyword.column, "unknown operation '" + keyword.text + "' (one of " + OperationList() + ")");
        event.operation = info->operation;

        // The first token not yet used; every part that is read moves it on, and whatever is left
        // at the end is an error.
        std::size_t next = 2;
        if (info->takes != Takes::TimeScale) {
            if (tokens_.size() <= next) return Fail(endColumn_, std::string("'") + info->keyword + "' needs a group");
            std::optional<int> group = ResolveGroup(tokens_[next]);
            // ResolveGroup has already recorded the reason; calling Fail here would report the
            // line twice.
            if (!group) return std::nullopt;
            event.group = *group;
            ++next;
        }
        // The reference frame may be left out: the motion's first frame.
        const bool optional = info->takes == Takes::GroupReferenceFrame;
        // Skipped for operations that take just a group, and for an additive layer whose reference
        // frame is left out; event.value then keeps its default. "1s additive wave 12 500ms"
        // passes through here with 12 and through the next block with 500.
        if (info->takes != Takes::Group && !(optional && tokens_.size() <= next)) {
            if (tokens_.size() <= next)
                return Fail(endColumn_, std::string("'") + info->keyword + "' needs " + ValueName(info->takes));
            if (!ParseValue(*info, tokens_[next], event.value)) return std::nullopt;
            ++next;
        }
        // After the reference frame, an additive layer may take a fade-in.
        if (optional && tokens_.size() > next) {
            // A copy of the row with another kind, so that ParseValue applies the rules of a
            // duration instead of those of a reference frame.
            OperationInfo fade = *info;
            fade.takes = Takes::GroupDuration;
            if (!ParseValue(fade, tokens_[next], event.fade)) return std::nullopt;
            ++next;
        }
        if (tokens_.size() > next)
            return Fail(tokens_[next].column, "unexpected '" + tokens_[next].text + "' after the event");
        return event;
    }

private:
    // Only for the message about a missing value, so Takes::Group, which has none, needs no case
    // of its own.
    static const char* ValueName(Takes takes) {
        switch (takes) {
            case Takes::GroupDuration: return "a duration in milliseconds";
            case Takes::GroupFrame: return "a frame number";
            case Takes::GroupWeight: return "a weight";
            case Takes::TimeScale: return "a time scale factor";
            case Takes::GroupReferenceFrame: return "a reference frame";
            default: return "a value";
        }
    }

    // Checks one token against the operation's kind. On failure it records the error, returns
    // false and leaves `value` untouched.
    bool ParseValue(const OperationInfo& info, const Token& token, double& value) {
        const std::string quoted = "'" + token.text + "'";
        if (info.takes == Takes::GroupDuration) {
            // A bare number counts as milliseconds here but as seconds in an event's time: "500"
            // is half a second as a fade and 500 seconds as a time.
            std::optional<double> ms = token.quoted ? std::nullopt : ParseDuration(token.text, 1.0);
            if (!ms)
                return Error(token.column,
                             quoted + " is not a duration (milliseconds as 500 or 500ms, seconds as 0.5s)");
            if (*ms < 0) return Error(token.column, "the duration must not be negative");
            value = *ms;
            return true;
        }
        std::optional<double> number = token.quoted ? std::nullopt : ParseDecimal(token.text);
        if (!number) return Error(token.column, quoted + " is not a number");
        switch (info.takes) {
            case Takes::GroupWeight:
                if (*number < 0) return Error(token.column, "the weight must not be negative");
                break;
            case Takes::GroupFrame:
                // "12.0" passes and "12.5" does not. Negative frames are let through; the bound
                // keeps the number within a 32-bit int.
                if (*number != std::floor(*number) || std::fabs(*number) > 2147483647.0)
                    return Error(token.column, quoted + " is not a whole frame number");
                break;
            case Takes::TimeScale:
                if (*number > kMaxTimeScale) return Error(token.column, "the time scale factor is at most 1000");
                break;
            case Takes::GroupReferenceFrame:
                if (*number < 0) return Error(token.column, "the reference frame must not be negative");
                break;
            default: break;
        }
        // "-0" gets past the checks for negative values, because it compares equal to 0.
        value = *number == 0 ? 0.0 : *number;  // no negative zero
        return true;
    }

    // A bare word made of digits alone is always an index; anything else is looked up as a motion
    // name. A motion whose name is a number therefore has to be quoted.
    std::optional<int> ResolveGroup(const Token& token) {
        const int count = static_cast<int>(groups_.size());
        const bool digits = !token.quoted && !token.text.empty() &&
                            std::all_of(token.text.begin(), token.text.end(),
                                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
        if (digits) {
            int index = -1;
            auto [end, ec] = std::from_chars(token.text.data(), token.text.data() + token.text.size(), index);
            // No sign can get here, so the index is not negative. Digits too large for an int make
            // the conversion fail and get the same message as an index past the end.
            if (ec != std::errc() || index >= count) {
                Error(token.column, "there is no group " + token.text +
                                        (count ? " (groups 0 to " + std::to_string(count - 1) + ")"
                                               : " (the library has no groups)"));
                return std::nullopt;
            }
            // An index can be within range and still name a slot that holds no group.
            if (!groups_[static_cast<std::size_t>(index)]) {
                Error(token.column, "group " + token.text + " is empty");
                return std::nullopt;
            }
            return index;
        }
        // The name must lead to exactly one group. Several matches are an error that lists their
        // indices, rather than a silent choice of the first.
        const std::vector<int> found = MatchName(token.text, groups_);
        if (found.size() == 1) return found[0];
        if (found.empty()) Error(token.column, NoSuchMotion(token.text));
        else
            Error(token.column, "the motion '" + token.text + "' is played by groups " + ListIndices(found) +
                                    ": name the group by its index");
        return std::nullopt;
    }

    // "no group plays a motion named 'wlak' (did you mean 'walk'?); the
    // groups play 0 'walk.x', 1 'wave.x'": the names to choose from, as
    // `bank` lists them.
    std::string NoSuchMotion(const std::string& wanted) const {
        constexpr std::size_t kListed = 12;
        std::string text = "no group plays a motion named '" + wanted + "'";
        const std::vector<std::string> near = NearMotionNames(wanted, groups_);
        // Each round closes the quote of the name before it and opens its own; the last quote is
        // closed after the loop. Two names give "(did you mean 'a' or 'b'?)".
        for (std::size_t i = 0; i < near.size(); ++i)
            text += (i ? (i + 1 == near.size() ? "' or '" : "', '") : " (did you mean '") + near[i];
        if (!near.empty()) text += "'?)";
        std::string list;
        std::size_t listed = 0, groups = 0;
        for (std::size_t g = 0; g < groups_.size(); ++g) {
            if (!groups_[g]) continue;
            ++groups;
            // Goes on instead of leaving the loop, so that `groups` still counts the rest: with 15
            // groups that play, 12 are named and "and 3 more" follows.
            if (listed == kListed) continue;
            list += (listed++ ? ", " : "") + std::to_string(g) + " '" + groups_[g]->Shown() + "'";
        }
        if (groups > listed) list += " and " + std::to_string(groups - listed) + " more";
        return text + (groups ? "; the groups play " + list : "; the library has no groups");
    }

    // Always returns false, so that a check can report and fail in one return statement. Past the
    // limit the message is dropped, but the result is still a failure.
    bool Error(int column, const std::string& what) {
        if (errors_.size() < kMaxErrors)
            errors_.push_back(std::string(file_) + ":" + std::to_string(line_) + ":" + std::to_string(column) + ": " +
                              what);
        return false;
    }
    // The same as Error, for functions that return an event.
    std::optional<Event> Fail(int column, const std::string& what) {
        Error(column, what);
        return std::nullopt;
    }

    std::string_view file_;
    int line_;
    const GroupNames& groups_;
    std::vector<std::string>& errors_;
    std::vector<Token> tokens_;
    // Just past the last token once Split has run; errors about something missing point here.
    int endColumn_ = 1;
};

}  // namespace

// %g keeps six significant digits and drops trailing zeros: 1500 gives "1.5 s", 1234567 gives
// "1234.57 s".
std::string SecondsText(double milliseconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%g s", milliseconds / 1000.0);
    return text;
}

namespace {

// Null for an operation without a row in the table; the callers below turn that into "?" or false.
const OperationInfo* InfoOf(Operation operation) {
    for (const OperationInfo& info : kOperations)
        if (info.operation == operation) return &info;
    return nullptr;
}

}  // namespace

const char* Keyword(Operation operation) {
    const OperationInfo* info = InfoOf(operation);
    return info ? info->keyword : "?";
}

bool TakesGroup(Operation operation) {
    const OperationInfo* info = InfoOf(operation);
    return info && info->takes != Takes::TimeScale;
}

// Also true for an additive layer, although its value may be left out.
bool TakesValue(Operation operation) {
    const OperationInfo* info = InfoOf(operation);
    return info && info->takes != Takes::Group;
}

// Compares the case exactly, unlike the parser: "PLAY" is no keyword here but is accepted in a
// timeline.
bool IsKeyword(std::string_view word) {
    return std::any_of(std::begin(kOperations), std::end(kOperations),
                       [word](const OperationInfo& info) { return word == info.keyword; });
}

TimelineResult ParseTimeline(std::string_view text, std::string_view file, const GroupNames& groups) {
    TimelineResult result;
    // Kept apart from the result until the end, because warnings are handed over only when there
    // are no errors.
    std::vector<std::string> errors, warnings;
    // The latest event so far, which a later line should not precede.
    std::optional<Event> latest;
    int line = 0;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::size_t at = 0;
    // `at` may equal the size, which gives an empty last line after a final line break. The step
    // below then moves it past the size, and that ends the loop.
    while (at <= text.size() && errors.size() < kMaxErrors) {
        std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = text.size();
        ++line;
        LineParser parser(file, line, groups, errors);
        if (parser.Split(text.substr(at, end - at)) && !parser.Empty())
            if (std::optional<Event> event = parser.Parse()) {
                // Compared with the latest time so far, not with the line before. With events at
                // 1, 3, 2 and 2.5 seconds, the last two both get a warning that names the line of
                // the 3.
                if (latest && event->milliseconds < latest->milliseconds && warnings.size() < kMaxErrors)
                    warnings.push_back(std::string(file) + ":" + std::to_string(line) + ":" +
                                       std::to_string(parser.TimeColumn()) + ": " + SecondsText(event->milliseconds) +
                                       " is earlier than line " + std::to_string(latest->line) + " (" +
                                       SecondsText(latest->milliseconds) +
                                       "): the events play in time order, not in the order of the lines");
                result.value.events.push_back(*event);
                // Strictly later, so among events at the same time the first one's line is the one
                // that warnings name.
                if (!latest || event->milliseconds > latest->milliseconds) latest = event;
            }
        // Steps over CR LF as one line end, so that such files do not count every line twice.
        at = end + (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n' ? 2 : 1);
    }
    if (errors.size() >= kMaxErrors)
        errors.push_back(std::string(file) + ": too many errors, stopped at line " + std::to_string(line));
    if (!errors.empty()) {
        // A timeline plays whole or not at all: the events of the good lines go too.
        result.value.events.clear();
        for (const std::string& error : errors) {
            if (!result.error.empty()) result.error += '\n';
            result.error += error;
        }
        return result;
    }
    result.warnings = std::move(warnings);
    // The sort has to be stable: events at the same time keep the order of their lines, for
    // instance a "play" followed by a "speed" for the same group.
    std::stable_sort(result.value.events.begin(), result.value.events.end(),
                     [](const Event& a, const Event& b) { return a.milliseconds < b.milliseconds; });
    return result;
}

namespace {

TimelineResult OneError(std::string error) {
    return Status::Failure(std::move(error));
}

// Reads all of `fd` into `text`, at most kMaxTimelineBytes; a failure is
// the reason alone.
Status ReadAll(int fd, std::string& text) {
    // Reads until the end of the input, because a single read may return less than is there.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data came; it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Status::Failure(std::strerror(errno));
        if (n == 0) return {};
        // Checked before appending, so `text` never grows past the limit. Standard input has no
        // size to look at beforehand, and a file can grow after its size was taken, so this check
        // is the one that holds for both.
        if (text.size() + static_cast<std::size_t>(n) > kMaxTimelineBytes)
            return Status::Failure("larger than " + std::to_string(kMaxTimelineBytes >> 20) + " MiB");
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

// The path "-" stands for standard input. Every failure to read becomes one message that starts
// with the input's name; the descriptor of an opened file is closed before either outcome is
// returned.
TimelineResult ReadTimeline(const std::string& path, const GroupNames& groups) {
    std::string text;
    const bool standardInput = path == "-";
    const std::string name = standardInput ? "standard input" : path;
    if (standardInput) {
        if (Status read = ReadAll(STDIN_FILENO, text); !read)
            return OneError(name + ": cannot read the timeline: " + read.error);
    } else {
        // Non-blocking, so that opening a FIFO or a device cannot hang; then
        // only a regular file is read.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return OneError(name + ": cannot read the timeline: " + std::strerror(errno));
        struct stat info {};
        // The reason is turned into text before the descriptor is closed, since close may change
        // errno.
        std::string why;
        if (::fstat(fd, &info) != 0) why = std::strerror(errno);
        else if (S_ISDIR(info.st_mode)) why = std::strerror(EISDIR);
        else if (!S_ISREG(info.st_mode)) why = "not a regular file";
        else if (static_cast<std::uint64_t>(info.st_size) > kMaxTimelineBytes)
            why = "larger than " + std::to_string(kMaxTimelineBytes >> 20) + " MiB";
        else why = ReadAll(fd, text).error;
        ::close(fd);
        if (!why.empty()) return OneError(name + ": cannot read the timeline: " + why);
    }
    return ParseTimelineFile(text, name, groups);
}

// Holds the checks that do not depend on where the text came from, so text already in memory gets
// the same answers as a file that was read.
TimelineResult ParseTimelineFile(std::string_view text, const std::string& name, const GroupNames& groups) {
    // What a file that is no timeline is, said before anything is parsed.
    if (text.substr(0, 4) == "VSCN") return OneError(name + ": is a scene file, not a timeline");
    if (text.substr(0, 4) == "xof ") return OneError(name + ": is an X file, not a timeline");
    // The parser would take a NUL byte for part of a word, so binary data is turned away as a
    // whole, with the line of the first such byte.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        const std::string_view before(text.data(), nul);
        // Lines as the parser counts them: LF, CR LF or CR alone.
        std::size_t line = 1;
        for (std::size_t i = 0; i < before.size(); ++i)
            if (before[i] == '\n' || (before[i] == '\r' && (i + 1 >= before.size() || before[i + 1] != '\n'))) ++line;
        return OneError(name + ": not a text timeline (NUL byte at line " + std::to_string(line) + ")");
    }
    return ParseTimeline(text, name, groups);
}

}  // namespace velmora::play
