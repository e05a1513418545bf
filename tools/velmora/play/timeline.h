// A playback timeline: when each motion-dummy group starts, fades, stops or
// changes, as a plain text file.
//
//   # comment (to the end of the line)
//   TIME OPERATION [GROUP] [VALUE]   # comment
//
// A '#' starts a comment at the start of a line or after a blank only, so
// that a motion named FILE#NAME (an animation of a file) can be written.
// TIME is seconds ("1.5", "1.5s") or milliseconds ("1500ms"), never negative.
// GROUP is a motion-dummy group's index or the name of its motion by the
// rule of names.h (quoted with "..." when it holds spaces). Operations and what they ask of the
// blender:
//
//   play G          SetMotionCommand: only G plays, from its start
//   add G           AddInstruction
//   fadein G MS     AddTimedInstruction with a fade-in of MS
//   stop G          RemoveInstruction: stops looping, ends at the loop end
//   fadeout G MS    TimedInstructionRemoval with a fade-out of MS
//   cut G           RemoveInstructionInstantly
//   speed G V       SetInstructionTimingModifier (negative plays backwards)
//   weight G V      SetInstructionBlendingModifier (0 or more)
//   goto G FRAME    GoToFrame (a whole frame number)
//   pause G         the instruction's SetPlaying(false)
//   resume G        the instruction's SetPlaying(true) (also ends a fade-out)
//   timescale V     the time scale factor's value channel (at most 1000)
//   additive G [F [MS]]
//                   AddAdditiveInstruction: G's motion, relative to its pose
//                   at frame F (0 unless given, never negative), added on
//                   top of what plays, faded in over MS (none unless given);
//                   stop, fadeout, cut, speed and weight act on it as on
//                   any instruction
//
// MS is milliseconds ("500", "500ms") or seconds ("0.5s"). Events are kept in
// time order; events at the same time keep their file order. An event written
// after a later one is moved into place with a warning.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/status.h"
#include "tools/velmora/play/names.h"

namespace velmora::play {

enum class Operation {
    SetMotionCommand,
    AddInstruction,
    AddTimedInstruction,
    RemoveInstruction,
    TimedInstructionRemoval,
    RemoveInstructionInstantly,
    SetInstructionTimingModifier,
    SetInstructionBlendingModifier,
    GoToFrame,
    Pause,
    Resume,
    SetTimeScale,
    AddAdditiveInstruction,
};

// The timeline keyword of an operation ("play", "fadein", ...).
const char* Keyword(Operation operation);
// What an event of the operation names after its keyword: a group (every
// operation but timescale) and a value (a fade's milliseconds, a speed, a
// weight, a frame, the time scale factor, a reference frame).
bool TakesGroup(Operation operation);
bool TakesValue(Operation operation);
// Whether `word`, in lower case, is an operation's keyword.
bool IsKeyword(std::string_view word);

// A time as messages about a timeline say it: "1.5 s".
std::string SecondsText(double milliseconds);

struct Event {
    double milliseconds = 0;  // when it runs
    Operation operation = Operation::SetMotionCommand;
    int group = -1;    // -1 for timescale
    double value = 0;  // fade milliseconds, speed, weight, frame, time scale or reference frame
    int line = 0;      // where it was written (1-based)
    double fade = 0;   // an additive layer's fade-in, milliseconds
    friend bool operator==(const Event&, const Event&) = default;
};

struct Timeline {
    std::vector<Event> events;  // in time order, file order within a time
};

// The motion of each motion-dummy group, by group index; an empty entry (no
// group at that index) is nullopt.
using GroupNames = MotionNames;

// A timeline with the errors that refused it. A file can hold several
// errors, all reported at once: the error holds them one a line
// ("FILE:LINE:COLUMN: what", in file order, without a final line break), as
// the user reads them; the timeline is empty when there is any. The
// warnings ("FILE:LINE:COLUMN: what" each) say what was read otherwise than
// written: an event earlier than one above it.
using TimelineResult = Result<Timeline>;

// Parses timeline text; `file` names it in errors. Lines end with LF, CR LF
// or CR alone; a UTF-8 byte order mark at the start is skipped. A group named
// by its motion is the one group playing that motion, found by MatchName; a
// name that fits no group (the error lists the groups and the names near it)
// or several groups is an error.
TimelineResult ParseTimeline(std::string_view text, std::string_view file, const GroupNames& groups);

// The most a timeline file may hold.
inline constexpr std::size_t kMaxTimelineBytes = std::size_t{64} << 20;

// Reads and parses a timeline file, or standard input for "-". Only a
// regular file is read (a folder, a FIFO or a device is refused without
// waiting on it), and only text: a file with a NUL byte (binary data,
// UTF-16, a scene) is refused as "FILE: not a text timeline (NUL byte at
// line L)", a scene or an X file by what it is. Each of these is one error.
TimelineResult ReadTimeline(const std::string& path, const GroupNames& groups);

// The whole content of a timeline file named `name`, checked as ReadTimeline
// checks it (a scene, an X file, a NUL byte) and parsed.
TimelineResult ParseTimelineFile(std::string_view text, const std::string& name, const GroupNames& groups);

}  // namespace velmora::play
