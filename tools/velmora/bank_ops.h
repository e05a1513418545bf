// Building and editing motion libraries in scene files, apart from the
// command line that drives it: `velmora bank` parses its arguments and calls
// these; other commands (the demo) build their scenes with the same calls.
//
// A library is a Kinebank channel of a scene. The CLI does not link the
// plug-in: it is loaded at run time and called through its virtual
// operations, and what the held objects do not offer through those (a motion
// set's kind, file or link position) is read from the record the object saves.
//
// Failures are thrown as BankError carrying the exit status the command ends
// with (1 for a failure, 2 for a motion that does not fit the reference set or
// a request that makes no sense for the library). Nothing is written to the
// scene file before every step of a command has succeeded; saving is atomic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "channels/kinefuse/combiner.h"
#include "host/scene/scene.h"
#include "tools/velmora/tolerance.h"

namespace velmora::bank {

class BankError : public std::runtime_error {
public:
    explicit BankError(const std::string& what, int exitCode = 1) : std::runtime_error(what), exitCode_(exitCode) {}
    int ExitCode() const { return exitCode_; }

private:
    int exitCode_;
};

inline constexpr int kExitRefused = 2;

// The messages and boxes the engine shows during one step. Boxes are still
// answered by `answerer` (the CLI's: terminal, --yes or --no).
class Recorder {
public:
    Recorder(EngineInterface& engine, MessageBoxAnswerer answerer);
    // Leaves the engine with no sink and no answerer: the caller installs its own again.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void Clear();
    // Every message and box of the step, one line each ("notice: ...", "box \"caption\": text -> yes").
    std::vector<std::string> lines;
    std::vector<std::string> errors;  // error and warning messages alone, for failures
    int yesAnswers = 0;
    bool refused = false;  // an OK box (the library's "could not be imported") was shown
    // Error messages joined with "; ", or `fallback`.
    std::string Why(const std::string& fallback) const;
    // Called before a box is answered (to clear a progress line).
    std::function<void()> beforeBox;

private:
    EngineInterface& engine_;
};

// Makes the Kinebank plug-in known to the engine; throws when it cannot be loaded.
void LoadKinebank(EngineInterface& engine);

// The library `name` picks (a channel name; empty: the only library). Throws
// with the names there are when none or several match, and when the library
// channel could not be read.
Zyn_Kinebank* FindLibrary(Scene& scene, const std::string& name, const std::string& sceneLabel);

// A scene file opened for editing, with the library picked from it.
class BankScene {
public:
    // Loads `path` (it must exist and be a scene) and picks the library
    // (unless `pick` is false: then Library() must not be called). The scene
    // file stays locked (flock) until the object is gone, so another command
    // that edits it waits: a read, change and save is never interleaved with
    // another's.
    static std::unique_ptr<BankScene> Open(EngineInterface& engine, const std::string& path,
                                           const std::string& libraryName, bool pick = true);
    // A new scene in memory with one library named `name` whose reference set
    // is `reference`; nothing is written until Save. Refuses an existing file
    // unless `force`.
    static std::unique_ptr<BankScene> Create(EngineInterface& engine, const std::string& path,
                                             const std::string& reference, const std::string& name, bool force,
                                             Recorder& recorder);
    // The existing scene `path` with a further library named `name` whose
    // reference set is `reference`; refuses a name that a library or
    // combiner of the scene already has. Nothing is written until Save.
    static std::unique_ptr<BankScene> Append(EngineInterface& engine, const std::string& path,
                                             const std::string& reference, const std::string& name, Recorder& recorder);

    Scene& GetScene() { return *scene_; }
    Zyn_Kinebank& Library() { return *library_; }
    const std::string& Path() const { return path_; }
    // Writes the scene atomically (to the file a symbolic link names, keeping
    // the file's permissions); throws, the old file untouched, on failure.
    // Returns the warnings of the save.
    std::vector<std::string> Save();
    // Warnings of the load.
    const std::vector<std::string>& Warnings() const { return warnings_; }

    ~BankScene();
    BankScene(const BankScene&) = delete;
    BankScene& operator=(const BankScene&) = delete;

private:
    BankScene(EngineInterface& engine, std::string path);
    // Locks the scene file for the life of this object, so that commands
    // editing one scene at the same time take turns.
    void Lock();
    std::string path_;
    int lock_ = -1;  // a descriptor of the locked scene file, or -1
    std::unique_ptr<Scene> scene_;
    Zyn_Kinebank* library_ = nullptr;
    std::vector<std::string> warnings_;
};

// Refuses to write `path` when it exists and is read-only (or not a regular file).
void CheckWritable(const std::string& path);

// An X file read from standard input, kept in a temporary file for the
// operations that take a path. For a path other than "-" it is that path.
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    // The text the library is given (it splits the text itself).
    const char* Path() const { return path_.c_str(); }
    // That text split once, as the command's own reading of the file uses it.
    const ximport::MotionSource& Source() const { return source_; }
    bool FromStdin() const { return stdin_; }
    // Takes the animation `name` of the file instead of its first ("#NAME"
    // after the path; nothing for an empty name).
    void ChooseAnimation(const std::string& name);
    // How to name the file in messages.
    const std::string& Label() const { return label_; }

private:
    std::string path_;
    std::string label_;
    ximport::MotionSource source_;
    bool stdin_ = false;
};

// ---- what a library holds

enum class MotionKind { File, Link, Subset, Unknown };
const char* KindName(MotionKind kind);

// Whether a file motion's X file changed since the library read it.
enum class FileState { Current, Newer, Older, Missing, None };
const char* FileStateName(FileState state);

struct MotionInfo {
    int index = -1;
    MotionKind kind = MotionKind::Unknown;
    std::string name;
    std::optional<float> frames;  // none for a link motion
    std::optional<float> loopStart, loopEnd;
    // File motions.
    std::string file;
    std::uint64_t fileTime = 0;
    FileState fileState = FileState::None;
    // Retargeted onto the reference skeleton at import: the bone map file
    // (empty: the automatic mapping); none for a motion read as it is.
    std::optional<std::string> retarget;
    // Kept compressed within a tolerance, and what that compression found;
    // none for a motion that keeps its keys as read.
    std::optional<kinebank::MotionCompression> compression;
    // Subset motions.
    int source = -1, startFrame = 0, endFrame = 0;
    // Link motions: the position and the channel linked there (empty when none).
    int linkPosition = -1;
    std::string linkedChannel;
};

struct Bone {
    int index;
    std::string name;
    int parent;  // -1 for a root
};

struct MaskInfo {
    int index;
    std::string name;
    std::vector<int> on;  // bone indices whose flag is on
    int boneCount;
};

struct GroupInfo {
    int index;
    int motion, mask;
    bool loop;
    int priority;
};

struct Listing {
    std::string library;
    bool hasReference = false;
    std::vector<Bone> bones;
    std::vector<std::optional<MotionInfo>> motions;  // empty entries are nullopt
    std::vector<std::optional<MaskInfo>> masks;
    std::vector<std::optional<GroupInfo>> groups;
};

MotionInfo DescribeMotion(Zyn_Kinebank& library, int index);
std::vector<Bone> Bones(Zyn_Kinebank& library);
Listing List(Zyn_Kinebank& library);

// ---- combiners: Kinefuse channels that present several libraries as one

// Makes the Kinefuse plug-in known to the engine; throws when it cannot be loaded.
void LoadKinefuse(EngineInterface& engine);
// The combiners of a scene in scene order.
std::vector<Zyn_Kinebank*> Combiners(Scene& scene);
// The combiner named `name`, or null.
Zyn_Kinebank* FindCombiner(Scene& scene, const std::string& name);

// Adds a combiner named `name` linked to the libraries (or combiners) named
// in `libraries`, in that order. Throws when the name is taken or empty, or
// when a name finds no library, several, or one that could not be read.
Zyn_Kinebank* AddCombiner(Scene& scene, const std::string& name, const std::vector<std::string>& libraries,
                          const std::string& sceneLabel);

// One child position of a combiner.
struct CombinedLibrary {
    int position = 0;
    std::string name;       // empty for an empty position
    bool empty = false;     // nothing (or no library) linked there
    bool combiner = false;  // the library is itself a combiner
    int groups = 0;         // its group count, empty entries included
    int first = 0;          // the combined index of its group 0
};

// One entry of the combined group list.
struct CombinedGroup {
    int index = 0;
    int position = 0;  // the child position of the library it comes from
    std::string library;
    int group = 0;       // its index in that library
    bool empty = false;  // an empty entry of that library
    int motion = -1;     // the rest only when not empty
    std::string motionName;
    int mask = -1;
    std::string maskName;
    bool loop = false;
    int priority = 0;
};

struct CombinerListing {
    std::string name;
    std::vector<CombinedLibrary> libraries;
    std::vector<CombinedGroup> groups;  // in combined order
};

// What the combiner answers, as the blender sees it.
CombinerListing ListCombiner(Zyn_Kinebank& combiner);

// ---- editing

// A motion or mask named on the command line: an index, or a name (for a
// motion by the rule of play/names.h, for a mask exactly, then ignoring
// case). Throws when nothing or several match, listing them.
int FindMotion(Zyn_Kinebank& library, const std::string& what);

// A motion name (the path of the file it came from) as messages and tables
// show it: relative to the folder of the scene opened last, when it is in it.
std::string ShownName(const std::string& name);
int FindMask(Zyn_Kinebank& library, const std::string& what);

struct AddResult {
    std::string label;  // the file as given
    int index = -1;     // where it went; -1 when it was not added
    float frames = 0;
    bool read = false;  // false: the file could not be imported at all
    bool fits = false;
    bool namesAccepted = false;  // a mismatching bone name was accepted with Yes
    bool pose = false;           // the file holds no animation: the motion holds the file's pose
    std::vector<std::string> messages;
    // A motion read that does not fit: the tool's own lines, after the
    // system's refusal, naming the bones that differ and what would take it
    // (--yes, --retarget).
    std::vector<std::string> advice;
    // With a compression asked for: the tolerance kept and what it found.
    std::optional<kinebank::MotionCompression> compression;
};
// What --retarget asks for: nothing, or the bone map file as the library
// keeps it (absolute, so that reloads work from any folder; the scene file
// stores it relative to its folder; empty for the automatic mapping). A map
// that cannot be read is refused before anything is imported.
std::optional<std::string> RetargetRequest(bool retarget, const std::string& boneMap);

// After adding `files` motion files of which `refused` did not fit and
// `unread` could not be read: throws, saying nothing was written, unless
// every one was added.
void RequireAllAdded(int refused, int unread, std::size_t files);

// AddNewMotionFromXFile for one file. The index is found by looking at the
// entries that changed, so it is right also when an empty entry is reused.
// With `retarget` (the bone map file, empty for the automatic mapping) the
// motion is retargeted onto the reference set's skeleton as it is imported.
AddResult AddMotion(Zyn_Kinebank& library, const InputFile& file, int replaceIndex, Recorder& recorder,
                    const std::optional<std::string>& retarget = std::nullopt,
                    const std::optional<CompressionRequest>& compress = std::nullopt);

// Keeps file motion `motion` compressed within `compression` (its lengths
// in the motion's units), the keys compressed from those it holds; the
// scene keeps the tolerance and a reload compresses again. Returns what the
// compression found.
kinebank::MotionCompression CompressMotion(MotionSet& motion, const kinebank::MotionCompression& compression);

// Adds a subset of file motion `source`; returns its index.
int AddSubset(Zyn_Kinebank& library, int source, int startFrame, int endFrame);

// Imports the interpolate set of `file` as a new channel of the scene, links
// it at the next "Motion Sets" position and adds a link motion for it.
struct LinkResult {
    int index = -1;
    int linkPosition = -1;
    bool namesAccepted = false;
};
LinkResult AddLink(Scene& scene, Zyn_Kinebank& library, const InputFile& file, Recorder& recorder);

// Reloads file motion `index` from `file` (its own file when null); throws
// when it cannot be read or no longer fits.
void Reload(Zyn_Kinebank& library, int index, const InputFile* file, Recorder& recorder);
// UpdateXFileMotions; returns the indices that were reloaded.
std::vector<int> Update(Zyn_Kinebank& library, Recorder& recorder);

void SetLoop(Zyn_Kinebank& library, int index, std::optional<std::pair<float, float>> range);

struct MaskSpec {
    std::string name;
    std::vector<std::string> bones;     // globs (case-insensitive), on
    std::vector<std::string> subtrees;  // bone names: the bone and all below it, on
    std::vector<std::string> off;       // globs, off
};
struct MaskResult {
    int index;
    bool updated;  // a mask of that name was there and got the new flags
    int on;
    int count;
};
// Without --bones or --subtree every bone starts on; otherwise only those
// named. An unknown bone name, or a pattern that matches nothing, throws
// with the names that come close.
MaskResult MakeMask(Zyn_Kinebank& library, const MaskSpec& spec);

int AddGroup(Zyn_Kinebank& library, int motion, int mask, bool loop, int priority);

enum class Entry { Motion, Mask, Group };
// Removes an entry and says, one line each, what that did to the library.
std::vector<std::string> Remove(Zyn_Kinebank& library, Entry entry, int index);

// Bone names close to `name` (by edit distance, case-insensitive), best first.
std::vector<std::string> NearMatches(const std::string& name, const std::vector<std::string>& candidates,
                                     std::size_t max = 5);

}  // namespace velmora::bank
