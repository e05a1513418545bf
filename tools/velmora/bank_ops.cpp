/*
 * Finds, opens, edits and saves the motion libraries of a scene file. A BankScene loads a scene
 * under a lock, or starts a new one, and holds the chosen library; the editing functions change
 * that library in memory, and the scene file changes only in Save. Failures throw BankError, so a
 * caller that stops there leaves the file as it was. The engine explains itself through messages
 * and boxes, which a Recorder collects while an edit runs. Several edits find the entry they made
 * by comparing the library's list before and after.
 */
#include "tools/velmora/bank_ops.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "channels/kinebank/records.h"
#include "channels/kinebank/ximport.h"
#include "host/dx8/dx8.h"
#include "host/scene/unknown_channel.h"
#include "host/stream/record.h"
#include "host/stream/stream.h"
#include "host/xfile/xfile.h"
#include "host/ximport/source.h"
#include "tools/velmora/play/names.h"
#include "tools/velmora/scene_kind.h"

namespace velmora::bank {

namespace {

namespace tag = kinebank::tag;

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// The separator goes in once the result has text, so a single item comes out bare and no items
// give an empty string: a and b with ", " give "a, b".
std::string Join(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
    return out;
}

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Goes by the type GUID, not by the C++ class. An UnknownChannel can carry this GUID too when a
// library could not be read, so callers test for that before they cast to Zyn_Kinebank.
bool IsKinebank(Orn_Channel* channel) {
    const ChannelType* type = channel ? channel->GetChannelType() : nullptr;
    return type && SameGuid(type->typeGUID, kKinebankType);
}

// A null channel or one without a type is no combiner, so the empty child of a combiner can be
// passed in as it is.
bool IsKinefuse(Orn_Channel* channel) {
    const ChannelType* type = channel ? channel->GetChannelType() : nullptr;
    return type && SameGuid(type->typeGUID, kKinefuseType);
}

// A library or a combiner: what a combiner's link and the blender take.
bool IsAnyLibrary(Orn_Channel* channel) { return IsKinebank(channel) || IsKinefuse(channel); }

// Folds only the letters A to Z, whatever the locale; the bytes of accented letters stay as they
// are, so names differing in the case of those letters remain different.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool IsNumber(const std::string& text) {
    // At most nine digits pass, so the std::stoi calls that follow cannot overflow: 999999999 fits
    // a 32-bit int. A sign, a space or a tenth digit makes the text a name instead of an index.
    return !text.empty() && text.size() < 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 100 ns intervals since 1601 of the file's modification time, as the library reads it.
std::optional<std::uint64_t> FileTime(const std::string& path) {
    std::uint32_t low = 0, high = 0;
    // Both an empty path and a time that cannot be read give nullopt, so the caller needs just one
    // test.
    if (path.empty() || !kinebank::ReadFileTime(path.c_str(), low, high)) return std::nullopt;
    // The high word is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // High 1 and low 2 give 4294967298.
    return (std::uint64_t(high) << 32) | low;
}

// What a motion set's record tells that its operations do not: its kind, the
// file and file time of a file motion, the link position of a link motion.
struct MotionRecord {
    // The defaults stand for what a record does not hold: an empty file leaves nothing to compare
    // or reload from, and position -1 is no link.
    MotionKind kind = MotionKind::Unknown;
    std::string file;
    std::uint64_t fileTime = 0;
    int linkPosition = -1;
};

// Has the motion set save its channel into memory, then walks the tags of that record. This asks
// the set itself what it is, so the kind returned can decide which subclass a caller casts to.
MotionRecord ReadRecord(MotionSet* motion) {
    MotionRecord out;
    OrnFileSaver saver;
    saver.OpenMemory();
    motion->SaveChannel(saver);
    OrnFileLoader in;
    in.SetBuffer(saver.GetBuffer(), saver.GetBufferSize(), false);
    // One kind tag opens the record, and the tests are tried in turn. They rely on a failed
    // GetInfoIfTag leaving the reader where it was; without a match the kind stays Unknown.
    if (in.GetInfoIfTag(tag::kFileMotion)) {
        out.kind = MotionKind::File;
        // The nested interpolate set's record comes first; the path size follows it.
        if (in.GetInfoIfTag(tag::kFileMotionSet))
            kinebank::SkipNestedRecord(in, nullptr,
                                       [](const char next[4]) { return tag::Is(next, tag::kFileMotionPathSize); });
        // The size value is not needed here, but its block has to be passed before the path tag
        // can be met.
        if (in.GetInfoIfTag(tag::kFileMotionPathSize)) in.CopyTagDataToPointer(nullptr, 0);
        if (in.GetInfoIfTag(tag::kFileMotionPath))
            if (auto path = velmora::ReadBlockText(in)) out.file = path.get();
        // Two 32-bit words, low word first, are joined into the same 64-bit form that FileTime
        // returns. If the block is absent or cannot be read, the time stays 0.
        std::array<std::uint32_t, 2> time{};
        if (in.GetInfoIfTag(tag::kFileMotionTime) && velmora::ReadBlockValue(in, time))
            out.fileTime = (std::uint64_t(time[1]) << 32) | time[0];
    } else if (in.GetInfoIfTag(tag::kLinkMotion)) {
        out.kind = MotionKind::Link;
        // Starting from -1 means a link record without a position block does not pass for position
        // 0.
        std::int32_t position = -1;
        if (in.GetInfoIfTag(tag::kLinkMotionPosition)) velmora::ReadBlockValue(in, position);
        out.linkPosition = position;
    } else if (in.GetInfoIfTag(tag::kSubsetMotion)) {
        out.kind = MotionKind::Subset;
    }
    return out;
}

// Empty entries are kept as null, so a place in the snapshot equals the motion index. ChangedEntry
// depends on that.
std::vector<MotionSet*> Motions(Zyn_Kinebank& library) {
    std::vector<MotionSet*> out;
    for (int i = 0; i < library.GetMotionCount(); ++i) out.push_back(library.GetMotion(i));
    return out;
}

// The entry that changed between two snapshots of the motion list, or -1.
int ChangedEntry(const std::vector<MotionSet*>& before, const std::vector<MotionSet*>& after) {
    // Entries are compared by address. From {A, null} to {A, B} the answer is 1, and so it is from
    // {A} to {A, B}. An entry that became empty is passed over, and the lowest changed index wins.
    for (std::size_t i = 0; i < after.size(); ++i)
        if (after[i] && (i >= before.size() || before[i] != after[i])) return static_cast<int>(i);
    return -1;
}

// The absolute folder of the scene being edited: motion names (paths of the
// files they came from) are shown relative to it.
std::string& SceneFolder() {
    // One string serves the whole process and is empty until SetSceneFolder runs. Opening another
    // scene changes how names are shown from then on, for labels of the earlier scene too.
    static std::string folder;
    return folder;
}

// Open and Create call this before they load or make anything, so that messages from the first
// step on can show short names.
void SetSceneFolder(const std::string& scenePath) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(scenePath, error);
    // Normalising by text alone turns /a/b/../c/s into the folder /a/c without needing the file to
    // exist. When no absolute path can be formed the folder becomes empty.
    SceneFolder() = error ? std::string() : absolute.lexically_normal().parent_path().string();
}

// Gives "motion 3 'name'", or just "motion 3" for an empty entry or a motion without a name. It
// never throws, so error messages can use it freely, but after a removal the name is gone: take
// the label first.
std::string MotionLabel(Zyn_Kinebank& library, int index) {
    MotionSet* motion = library.GetMotion(index);
    const char* name = motion ? motion->GetName() : nullptr;
    return "motion " + std::to_string(index) + (name ? " " + Quote(ShownName(name)) : std::string());
}

// Works like MotionLabel, but shows the name as stored, since a mask's name is not a file path.
std::string MaskLabel(Zyn_Kinebank& library, int index) {
    DummySet* mask = library.GetDummySet(index);
    const char* name = mask ? mask->GetName() : nullptr;
    return "mask " + std::to_string(index) + (name ? " " + Quote(name) : std::string());
}

// Edits that must fit motions or masks to the skeleton call this first, so the user is told of the
// missing reference set rather than of some later refusal.
void RequireReference(Zyn_Kinebank& library) {
    if (!library.GetReferenceSetInterpolateSet())
        throw BankError("the library has no reference set (make the scene with 'velmora bank new --reference')");
}

// Lets callers use the motion without a null test. A null within the range is an empty entry and
// one outside it a wrong number, and the message says which: index 4 of a library with one motion
// reads "there is no motion 4 (the library has 1 motion entry)".
MotionSet* RequireMotion(Zyn_Kinebank& library, int index) {
    MotionSet* motion = library.GetMotion(index);
    if (!motion) {
        const int count = library.GetMotionCount();
        throw BankError(index >= 0 && index < count
                            ? "motion " + std::to_string(index) + " is an empty entry"
                            : "there is no motion " + std::to_string(index) + " (the library has " +
                                  std::to_string(count) + " motion entr" + (count == 1 ? "y)" : "ies)"));
    }
    return motion;
}

// Adds a check of the kind to RequireMotion. The text in `what` becomes the subject of the
// refusal, as in "a subset needs a motion read from an X file", so pass a noun phrase.
FileMotionSet* RequireFileMotion(Zyn_Kinebank& library, int index, const char* what) {
    MotionSet* motion = RequireMotion(library, index);
    const MotionKind kind = ReadRecord(motion).kind;
    if (kind != MotionKind::File)
        throw BankError(MotionLabel(library, index) + " is a " + KindName(kind) + " motion; " + what +
                            " needs a motion read from an X file",
                        kExitRefused);
    // The kind was read from the record the set itself wrote.
    return static_cast<FileMotionSet*>(motion);
}

// A motion read from standard input keeps no file to reload from.
void MarkFromStdin(MotionSet* motion) {
    // The path at hand is that of a temporary copy, which the InputFile's destructor deletes. With
    // the file name cleared, DescribeMotion looks for no file and Reload asks for one. The motion
    // must be a file motion, since the cast is not checked.
    static_cast<FileMotionSet*>(motion)->SetFileInfo("", 0, 0);
    motion->SetName("stdin");
}

// Counts the fewest single-character insertions, deletions and replacements that turn one text
// into the other, keeping one row of the table instead of all of it. "spin" to "spine" is 1;
// "spnie" to "spine" is 2, as a swap costs two edits.
std::size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    // Turning an empty prefix of `a` into the first j characters of `b` takes j insertions.
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The cell about to be overwritten is the diagonal neighbour of the next column, so it
            // is saved first; after the write it would already belong to the new row.
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// These are the characters that send MakeMask to fnmatch; a name without them is compared whole.
bool HasGlob(const std::string& pattern) { return pattern.find_first_of("*?[") != std::string::npos; }

}  // namespace

std::string ShownName(const std::string& name) { return play::NameInFolder(name, SceneFolder()); }

// ---------------------------------------------------------------- recorder

namespace {

// A box's text on one line: its first `maxLines` non-empty lines joined with "; ".
std::string OneLine(const std::string& text, std::size_t maxLines) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    // The counter goes up only for lines that are kept, so blank lines do not use up the limit:
    // "a", "", "b", "c" with a limit of 2 gives "a; b".
    for (std::size_t n = 0; n < maxLines && std::getline(in, line);) {
        // getline splits at the newline only, so text with CR LF endings leaves a carriage return
        // to strip; otherwise a blank line would not look empty.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (!out.empty()) out += "; ";
        out += line;
        ++n;
    }
    return out;
}

}  // namespace

// Takes over the engine's message sink and its box answerer. Both handlers capture `this`, so the
// Recorder must stay where it is while it is installed, and the engine must outlive it.
Recorder::Recorder(EngineInterface& engine, MessageBoxAnswerer answerer) : engine_(engine) {
    engine_.SetMessageSink([this](MessageLevel level, const std::string& text) {
        lines.push_back(std::string(MessageLevelName(level)) + ": " + text);
        // Only errors and warnings feed Why; the full list in `lines` keeps messages of the other
        // levels as well.
        if (level == MessageLevel::Error || level == MessageLevel::Warning) errors.push_back(text);
    });
    engine_.SetMessageBoxAnswerer([this, answerer](const char* text, const char* caption, unsigned style) {
        // The hook runs before the answerer, so it can act ahead of a prompt that may wait for the
        // user.
        if (beforeBox) beforeBox();
        const int result = answerer(text, caption, style);
        // The type bits are masked out first, because the style also carries flags such as the
        // icon. Only a yes/no box counts as a question; other boxes are taken below as the engine
        // refusing something.
        const bool question = (style & ORN_MB_TYPEMASK) == ORN_MB_YESNO;
        // A question about a bone name: the matrix and the two names are
        // what tells one from another; the rest is the same every time.
        std::string line = std::string("box \"") + (caption ? caption : "") +
                           "\": " + OneLine(text ? text : "", question ? 3 : SIZE_MAX);
        if (question) {
            line += result == ORN_IDYES ? " -> yes" : " -> no";
            // Counted so that AddMotion and AddLink can report that bone names were accepted by an
            // answer rather than by an exact match.
            if (result == ORN_IDYES) ++yesAnswers;
        } else {
            refused = true;
        }
        lines.push_back(std::move(line));
        return result;
    });
}

Recorder::~Recorder() {
    // The handlers above point at this object: leave the engine with none of it.
    engine_.SetMessageSink(nullptr);
    engine_.SetMessageBoxAnswerer(nullptr);
}

// Edits that report through a Recorder clear it just before the engine works; otherwise Why,
// `refused` and `yesAnswers` could still speak of an earlier edit.
void Recorder::Clear() {
    lines.clear();
    errors.clear();
    yesAnswers = 0;
    refused = false;
}

// The engine's own errors and warnings are preferred; the fallback is for a failure that came
// without a message.
std::string Recorder::Why(const std::string& fallback) const { return errors.empty() ? fallback : Join(errors, "; "); }

// ---------------------------------------------------------------- scenes

void LoadKinebank(EngineInterface& engine) {
    std::string error;
    if (!engine.LoadPluginForType(kKinebankType, &error)) throw BankError("cannot load the Kinebank plug-in: " + error);
}

// Leaves out channels of the library type that could not be read: they are UnknownChannel objects,
// and the cast below would be wrong for them.
std::vector<Zyn_Kinebank*> Libraries(Scene& scene) {
    std::vector<Zyn_Kinebank*> out;
    for (Orn_Channel* channel : scene.GetChannels())
        if (IsKinebank(channel) && !dynamic_cast<UnknownChannel*>(channel))
            out.push_back(static_cast<Zyn_Kinebank*>(channel));
    return out;
}

// Picks the one library meant by `name`, where an empty name means the scene's only library. It
// returns a library or throws, and the message lists what the scene holds so the user can choose.
Zyn_Kinebank* FindLibrary(Scene& scene, const std::string& name, const std::string& sceneLabel) {
    std::vector<std::string> names;
    std::vector<Zyn_Kinebank*> matches;
    for (Orn_Channel* channel : scene.GetChannels()) {
        if (!IsKinebank(channel)) continue;
        const std::string channelName = channel->GetChannelName();
        if (auto* unknown = dynamic_cast<UnknownChannel*>(channel)) {
            // An unreadable library matters only if it could be the one asked for. With no name
            // given it stops the search, as picking another library silently could edit the wrong
            // one; with a different name it is passed over.
            if (name.empty() || name == channelName)
                throw BankError(sceneLabel + ": the library " + Quote(channelName) +
                                " could not be read: " + unknown->GetReason());
            continue;
        }
        names.push_back(Quote(channelName));
        if (name.empty() || name == channelName) matches.push_back(static_cast<Zyn_Kinebank*>(channel));
    }
    if (names.empty())
        throw BankError(sceneLabel +
                        ": the scene holds no motion library (no Kinebank channel); "
                        "make one with 'velmora bank new'");
    if (matches.size() == 1) return matches.front();
    if (matches.empty()) {
        // A combiner is not among the candidates above, so its name would otherwise be reported as
        // unknown. This loop gives the more useful answer.
        for (Orn_Channel* channel : scene.GetChannels())
            if (IsKinefuse(channel) && name == channel->GetChannelName())
                throw BankError(sceneLabel + ": " + Quote(name) +
                                " is a combiner: it holds no motions, masks or groups of its own; edit one of its "
                                "libraries (the scene holds " +
                                Join(names, ", ") + ")");
        throw BankError(sceneLabel + ": no library named " + Quote(name) + "; the scene holds " + Join(names, ", "));
    }
    // Reached with two or more matches. Without a name the choices are listed; with one, several
    // libraries share it and listing them would not help.
    throw BankError(
        sceneLabel + ": the scene holds " + std::to_string(matches.size()) + " libraries" +
        (name.empty() ? " (" + Join(names, ", ") + "); pick one with --library NAME" : " named " + Quote(name)));
}

void CheckWritable(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return;  // a new file: the save itself tells
    // stat follows symbolic links, so a link to a regular file passes and a folder or a device is
    // refused before a save could touch it.
    if (!S_ISREG(info.st_mode)) throw BankError(path + ": not a regular file");
    // Checked by the permission bits too: the superuser passes access(), but
    // a file nobody may write is read-only for this tool as well.
    if (::access(path.c_str(), W_OK) != 0 || (info.st_mode & 0222) == 0)
        throw BankError(path + ": the scene is read-only; nothing was written");
}

// Only stores the path and makes an empty scene; locking, loading and picking a library are left
// to Open, Create and Append.
BankScene::BankScene(EngineInterface& engine, std::string path)
    : path_(std::move(path)), scene_(std::make_unique<Scene>(&engine)) {}

// Closing the descriptor gives up the flock. The lock thus covers load, edits and save as long as
// the BankScene lives.
BankScene::~BankScene() {
    if (lock_ >= 0) ::close(lock_);
}

// Takes an exclusive lock on the scene file so that commands editing the same scene run one after
// another, each loading what the one before it saved. It has to be taken before the load: a scene
// read earlier could be out of date by the time the lock is granted. Without a regular file to
// open it returns holding nothing.
void BankScene::Lock() {
    // A save replaces the file, so a lock taken on the old file while it was
    // being replaced is taken again on the file now at the path.
    for (;;) {
        // Reading rights are enough for flock. O_NONBLOCK keeps the open from hanging on a pipe,
        // O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps a
        // started program from inheriting the descriptor and with it the lock.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return;  // a new scene, or one the load reports on
        struct stat held, there;
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            ::close(fd);
            return;
        }
        // The first try does not wait, so the notice appears only when another command really
        // holds the lock.
        int locked = ::flock(fd, LOCK_EX | LOCK_NB);
        if (locked != 0 && errno == EWOULDBLOCK) {
            std::cerr << "velmora: waiting for another command that edits " << path_ << "\n";
            // A signal can interrupt the wait; only that case is retried, and other errors fall
            // through to the check below.
            while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
            }
        }
        if (locked != 0) {
            ::close(fd);
            return;  // a file system without locks: edits are not serialised
        }
        // Device and inode tell whether the path still leads to the file that was locked. If
        // another command replaced the file during the wait, they differ, the descriptor is closed
        // and the loop starts over on the new file.
        if (::stat(path_.c_str(), &there) == 0 && there.st_dev == held.st_dev && there.st_ino == held.st_ino) {
            // An earlier lock is given up only once the new one is held, so a repeated call does
            // not leak a descriptor.
            if (lock_ >= 0) ::close(lock_);
            lock_ = fd;
            return;
        }
        ::close(fd);
    }
}

namespace {

// A new library channel of `scene` named `name` with the reference set read from `reference`.
Zyn_Kinebank* NewLibrary(Scene& scene, const std::string& reference, const std::string& name, Recorder& recorder) {
    Orn_Channel* channel = scene.CreateChannel(kKinebankType);
    if (!channel) throw BankError("the engine made no Kinebank channel");
    auto* library = static_cast<Zyn_Kinebank*>(channel);
    // An empty name leaves the channel with the name the engine gave it.
    if (!name.empty()) library->SetChannelName(name.c_str());
    // The InputFile must live through SetReferenceSet: for standard input it owns the temporary
    // copy being read and deletes it on return.
    InputFile file(reference);
    if (!library->SetReferenceSet(file.Path()))
        throw BankError(file.Label() + ": cannot be used as the reference set: " +
                        recorder.Why("it holds no skinned character (no frame hierarchy) to take the skeleton from"));
    return library;
}

// Libraries and combiners are picked by name: a new one needs a name of its own.
void RequireFreeName(Scene& scene, const std::string& name, const std::string& sceneLabel) {
    // The comparison is exact, so names differing only in case may coexist. Libraries that could
    // not be read count as taken as well, since the test goes by type alone.
    for (Orn_Channel* channel : scene.GetChannels())
        if (IsAnyLibrary(channel) && name == channel->GetChannelName())
            throw BankError(sceneLabel + ": the scene already holds a " +
                            (IsKinefuse(channel) ? "combiner" : "library") + " named " + Quote(name) +
                            "; choose another name");
}

}  // namespace

// Loads an existing scene for editing. The order matters: the plug-in comes first so that library
// channels can be read, then the lock, then the load under it. With `pick` false no library is
// looked for, so a scene without one can be opened too.
std::unique_ptr<BankScene> BankScene::Open(EngineInterface& engine, const std::string& path,
                                           const std::string& libraryName, bool pick) {
    LoadKinebank(engine);
    struct stat info;
    // A path that does not exist passes here and is reported by the load, while a folder or a
    // device is refused before anything opens it.
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) throw BankError(path + ": not a regular file");
    std::unique_ptr<BankScene> out(new BankScene(engine, path));
    SetSceneFolder(path);
    out->Lock();
    SceneResult loaded = out->scene_->Load(path);
    if (!loaded) {
        // When the file is not a scene at all, that explanation replaces the loader's own error.
        const std::string what = cli::NotASceneFile(path);
        throw BankError(what.empty() ? loaded.error : what);
    }
    out->warnings_ = loaded.warnings;
    if (pick) out->library_ = FindLibrary(*out->scene_, libraryName, path);
    return out;
}

// Starts a scene in memory with one new library. Nothing reaches the disk until Save, so a failure
// while reading the reference set leaves a file that --force would replace as it was.
std::unique_ptr<BankScene> BankScene::Create(EngineInterface& engine, const std::string& path,
                                             const std::string& reference, const std::string& name, bool force,
                                             Recorder& recorder) {
    struct stat info;
    // lstat looks at the link itself, so even a symbolic link that leads nowhere counts as an
    // existing file and needs --force.
    if (::lstat(path.c_str(), &info) == 0) {
        if (!force) throw BankError(path + ": the file exists; give --force to replace it");
        // Checked before the reference set is read, so a read-only target is refused early; Save
        // checks again.
        CheckWritable(path);
    }
    LoadKinebank(engine);
    std::unique_ptr<BankScene> out(new BankScene(engine, path));
    SetSceneFolder(path);
    out->Lock();  // an existing file replaced with --force
    out->library_ = NewLibrary(*out->scene_, reference, name, recorder);
    return out;
}

// Opens the scene under its lock with no library picked, then adds one. The name is checked after
// the load, as only then are the scene's channels known. An empty name is no clash in itself and
// leaves the engine's name in place.
std::unique_ptr<BankScene> BankScene::Append(EngineInterface& engine, const std::string& path,
                                             const std::string& reference, const std::string& name,
                                             Recorder& recorder) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        throw BankError(path + ": " + std::strerror(errno) + "; --append adds a library to an existing scene");
    std::unique_ptr<BankScene> out = Open(engine, path, "", false);
    RequireFreeName(*out->scene_, name, path);
    out->library_ = NewLibrary(*out->scene_, reference, name, recorder);
    return out;
}

std::vector<std::string> BankScene::Save() {
    // Repeated here because the file's permissions may have changed since the scene was opened.
    CheckWritable(path_);
    // The scene's atomic save writes through symbolic links and keeps the
    // replaced file's permissions.
    SceneResult saved = scene_->Save(path_);
    if (!saved) throw BankError(saved.error);
    return saved.warnings;
}

// ---------------------------------------------------------------- combiners

void LoadKinefuse(EngineInterface& engine) {
    std::string error;
    if (!engine.LoadPluginForType(kKinefuseType, &error)) throw BankError("cannot load the Kinefuse plug-in: " + error);
}

// The counterpart of Libraries for combiners, with the same exclusion of unreadable channels. The
// cast treats a combiner as a Zyn_Kinebank, the interface through which ListCombiner reads it.
std::vector<Zyn_Kinebank*> Combiners(Scene& scene) {
    std::vector<Zyn_Kinebank*> out;
    for (Orn_Channel* channel : scene.GetChannels())
        if (IsKinefuse(channel) && !dynamic_cast<UnknownChannel*>(channel))
            out.push_back(static_cast<Zyn_Kinebank*>(channel));
    return out;
}

// Returns null when there is no match and leaves the message to the caller, unlike FindLibrary,
// which throws. Of several combiners with the same name the first in channel order is returned.
Zyn_Kinebank* FindCombiner(Scene& scene, const std::string& name) {
    for (Zyn_Kinebank* combiner : Combiners(scene))
        if (name == combiner->GetChannelName()) return combiner;
    return nullptr;
}

// Creates a combiner linked to the named libraries, in the order given. That order fixes their
// positions in the combiner and so the group numbers ListCombiner shows.
Zyn_Kinebank* AddCombiner(Scene& scene, const std::string& name, const std::vector<std::string>& libraries,
                          const std::string& sceneLabel) {
    if (name.empty()) throw BankError("a combiner needs a name", kExitRefused);
    RequireFreeName(scene, name, sceneLabel);
    // Every name is resolved before the combiner is created, so a misspelt, ambiguous or
    // unreadable library leaves the scene without a half-linked channel.
    std::vector<Orn_Channel*> linked;
    for (const std::string& wanted : libraries) {
        std::vector<Orn_Channel*> found;
        std::vector<std::string> names;
        for (Orn_Channel* channel : scene.GetChannels()) {
            // Other combiners are accepted as well as libraries, so one combiner can be linked
            // into another.
            if (!IsAnyLibrary(channel)) continue;
            names.push_back(Quote(channel->GetChannelName()));
            if (wanted == channel->GetChannelName()) found.push_back(channel);
        }
        if (found.empty())
            throw BankError(
                sceneLabel + ": no library named " + Quote(wanted) +
                (names.empty() ? std::string("; the scene holds none") : "; the scene holds " + Join(names, ", ")));
        // Links go to channels, but the user names them by text; with two channels of the same
        // name there is no way to tell which is meant.
        if (found.size() > 1)
            throw BankError(sceneLabel + ": " + std::to_string(found.size()) + " libraries are named " + Quote(wanted) +
                            "; a combiner names its libraries by name");
        if (auto* unknown = dynamic_cast<UnknownChannel*>(found.front()))
            throw BankError(sceneLabel + ": the library " + Quote(wanted) +
                            " could not be read: " + unknown->GetReason());
        linked.push_back(found.front());
    }
    LoadKinefuse(*scene.GetEngine());
    auto* combiner = static_cast<Zyn_Kinebank*>(scene.CreateChannel(kKinefuseType));
    if (!combiner) throw BankError("the engine made no Kinefuse channel");
    combiner->SetChannelName(name.c_str());
    for (Orn_Channel* library : linked)
        if (!combiner->SetChild(library, 0, -1))
            throw BankError(sceneLabel + ": " + Quote(library->GetChannelName()) + " cannot be linked to the combiner");
    return combiner;
}

// Gives the groups of the linked libraries one running number, in child order. With children of 3
// groups, nothing live and 2 groups, the positions start at 0, 3 and 3, and the last two groups
// become rows 3 and 4.
CombinerListing ListCombiner(Zyn_Kinebank& combiner) {
    CombinerListing out;
    out.name = combiner.GetChannelName();
    int first = 0;
    for (int position = 0; position < combiner.GetChildCount(); ++position) {
        Orn_Channel* child = combiner.GetChild(position);
        CombinedLibrary entry;
        entry.position = position;
        entry.name = child ? child->GetChannelName() : "";
        entry.first = first;
        // The combiner skips what is not a live library, as an empty position.
        entry.empty = !IsAnyLibrary(child) || dynamic_cast<UnknownChannel*>(child);
        if (!entry.empty) {
            // The check above is what makes this cast right: it leaves a channel of a library or
            // combiner type that was actually read.
            auto* library = static_cast<Zyn_Kinebank*>(child);
            entry.combiner = IsKinefuse(child);
            entry.groups = library->GetMotionDummyGroupCount();
            for (int k = 0; k < entry.groups; ++k) {
                MotionDummyGroup* group = library->GetMotionDummyGroup(k);
                CombinedGroup row;
                row.index = first + k;
                row.position = position;
                row.library = entry.name;
                row.group = k;
                // An empty group keeps its row and its number; the remaining fields stay at their
                // defaults because there is no group to ask.
                row.empty = group == nullptr;
                if (group) {
                    row.motion = group->GetMotionIndex();
                    const char* motion = group->GetMotionName();
                    row.motionName = motion ? motion : "";
                    row.mask = group->GetDummySetIndex();
                    const char* mask = group->GetDummySetName();
                    row.maskName = mask ? mask : "";
                    row.loop = group->GetLooping();
                    row.priority = group->priority;
                }
                out.groups.push_back(std::move(row));
            }
            // Only a live child moves the start, by its full number of entries, empty ones
            // included.
            first += entry.groups;
        }
        out.libraries.push_back(std::move(entry));
    }
    return out;
}

// Makes a path the engine can open out of a file argument, or out of standard input when the
// argument is "-". The label keeps the user's wording for messages, while the path may become
// absolute or point at a temporary copy.
InputFile::InputFile(const std::string& path) : path_(path), label_(path) {
    if (path != "-") {
        // The library keeps the path to reload from: absolute, so that the
        // scene works from any folder. An animation chosen with "#NAME"
        // stays as it was given.
        const ximport::AnimationSource source = ximport::SplitAnimationSource(path);
        std::error_code error;
        auto absolute = std::filesystem::absolute(source.file, error);
        // The "#NAME" part was split off beforehand, so only the file part is made absolute: in
        // /work, "a.x#Run" becomes "/work/a.x#Run". If that fails, the path stays as it was given.
        if (!error && !source.file.empty())
            path_ = absolute.lexically_normal().string() + (source.chosen ? "#" + source.animation : "");
        return;
    }
    stdin_ = true;
    label_ = "standard input";
    // Without redirected input the read would sit waiting for someone to type an X file.
    if (::isatty(STDIN_FILENO))
        throw BankError("'-' reads an X file from standard input, which is a terminal", kExitRefused);
    const char* dir = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. The name ends in .x, so the copy carries the
    // extension of an X file.
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/velmora-stdin-XXXXXX.x";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemps replaces the six X characters in place and creates the file, so it needs a
    // writable, zero-terminated buffer; 2 is the length of the ".x" after them.
    const int fd = ::mkstemps(name.data(), 2);
    if (fd < 0) throw BankError("cannot keep standard input in a temporary file: " + std::string(std::strerror(errno)));
    path_ = name.data();
    char buffer[65536];
    bool ok = true;
    // The same limit as for a file: more than the reader would take is
    // refused here, before it fills the disk.
    const std::size_t limit = xfile::ReadOptions{}.maxFileBytes;
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
        // The limit is checked before this part is written, so the copy never grows past it. The
        // destructor does not run for a constructor that throws, which is why the file is closed
        // and deleted by hand here and on the failure below.
        if (total > limit) {
            ::close(fd);
            ::unlink(path_.c_str());
            throw BankError("standard input: too large (more than " + std::to_string(limit) + " bytes)");
        }
        // write may take fewer bytes than asked, so the rest is sent again from where it stopped:
        // of 100 bytes with 60 written, the next call sends 40.
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else done += w;
        }
        if (!ok) break;
    }
    // Saved before close and unlink, since either may change errno before the message is built.
    const int err = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(path_.c_str());
        throw BankError("cannot read standard input: " + std::string(std::strerror(err)));
    }
}

// Both texts get the animation name, so that messages show the same choice that the library loads.
void InputFile::ChooseAnimation(const std::string& name) {
    path_ = ximport::ChooseAnimation(path_, name);
    label_ = ximport::ChooseAnimation(label_, name);
}

// Only a temporary copy is deleted, never a file the user named. Anything that reads Path must be
// done by now.
InputFile::~InputFile() {
    if (stdin_) ::unlink(path_.c_str());
}

// ---------------------------------------------------------------- listing

const char* KindName(MotionKind kind) {
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // here when a kind is added; Unknown leaves through the return at the end.
    switch (kind) {
        case MotionKind::File: return "file";
        case MotionKind::Link: return "link";
        case MotionKind::Subset: return "subset";
        case MotionKind::Unknown: break;
    }
    return "unknown";
}

const char* FileStateName(FileState state) {
    switch (state) {
        case FileState::Current: return "current";
        case FileState::Newer: return "newer";
        case FileState::Older: return "older";
        case FileState::Missing: return "missing";
        case FileState::None: break;
    }
    return "none";
}

// Fills the parts common to all motions first, then those of the kind that ReadRecord found.
// RequireMotion throws for an empty entry, which is why List tests each entry before calling this.
MotionInfo DescribeMotion(Zyn_Kinebank& library, int index) {
    MotionInfo info;
    info.index = index;
    MotionSet* motion = RequireMotion(library, index);
    const MotionRecord record = ReadRecord(motion);
    info.kind = record.kind;
    if (const char* name = motion->GetName()) info.name = name;
    if (motion->HasLength()) info.frames = motion->length;
    // Start and end are tested separately against -1, the value SetLoop stores for "not set", so
    // such a position is left out instead of being shown as a frame.
    if (motion->loopStartPosition != -1.0f) info.loopStart = motion->loopStartPosition;
    if (motion->loopEndPosition != -1.0f) info.loopEnd = motion->loopEndPosition;
    switch (record.kind) {
        case MotionKind::File: {
            info.file = record.file;
            info.fileTime = record.fileTime;
            // A motion read from standard input has no file, so the file state keeps its default
            // instead of becoming Missing.
            if (info.file.empty()) break;
            const auto now = FileTime(info.file);
            // Compares the file's present time with the one kept in the record. With 100 stored,
            // 120 on disk is Newer, 100 is Current and 90 is Older, which can happen when an older
            // copy was put back.
            info.fileState = !now                      ? FileState::Missing
                             : *now > record.fileTime  ? FileState::Newer
                             : *now == record.fileTime ? FileState::Current
                                                       : FileState::Older;
            break;
        }
        case MotionKind::Subset: {
            auto* subset = static_cast<SubsetMotionSet*>(motion);
            info.source = subset->GetSourceMotionIndex();
            info.startFrame = subset->GetStartFrame();
            // The end is the start plus the number of frames: start 10 with 5 frames gives 15, the
            // same pair of numbers AddSubset takes.
            info.endFrame = info.startFrame + subset->GetFrameCount();
            break;
        }
        case MotionKind::Link:
            info.linkPosition = record.linkPosition;
            // The position is looked up on link 0, where AddLink puts its channels. If no channel
            // is found there, the name stays unset and the listing still succeeds.
            if (Orn_Channel* linked = library.GetChildFromLinkPosition(0, record.linkPosition))
                info.linkedChannel = linked->GetChannelName();
            break;
        case MotionKind::Unknown: break;
    }
    return info;
}

// Lists the matrices of the reference set in order, so a bone's index doubles as its flag number
// in a mask; MakeMask relies on this. Without a reference set the list is empty.
std::vector<Bone> Bones(Zyn_Kinebank& library) {
    std::vector<Bone> out;
    Zyn_DX8_MatrixInterpolateSet* set = library.GetReferenceSetInterpolateSet();
    if (!set) return out;
    for (int i = 0; i < set->GetMatrixCount(); ++i) {
        const char* name = set->GetMatrixName(i);
        const dx8::MatrixTrack* track = set->GetTrack(i);
        // A matrix without a name gives an empty text rather than a null, and one without a track
        // gives parent -1, which ends the walk up the tree in MakeMask.
        out.push_back({i, name ? name : "", track ? track->parent : -1});
    }
    return out;
}

// Takes a full picture of one library. Empty entries stay in the lists as empty places, so
// positions match the indices that the editing commands accept.
Listing List(Zyn_Kinebank& library) {
    Listing out;
    out.library = library.GetChannelName();
    // Stored separately because an empty bone list could also come from a reference set without
    // matrices.
    out.hasReference = library.GetReferenceSetInterpolateSet() != nullptr;
    out.bones = Bones(library);
    // The test comes first because DescribeMotion throws on an empty entry, and one such entry
    // would otherwise end the whole listing.
    for (int i = 0; i < library.GetMotionCount(); ++i)
        out.motions.push_back(library.GetMotion(i) ? std::optional(DescribeMotion(library, i)) : std::nullopt);
    for (int i = 0; i < library.GetDummySetCount(); ++i) {
        DummySet* mask = library.GetDummySet(i);
        if (!mask) {
            out.masks.emplace_back();
            continue;
        }
        MaskInfo info{i, mask->GetName() ? mask->GetName() : "", {}, mask->GetMatrixCount()};
        // Only the active indices are stored: flags on, off, on become {0, 2}, and the matrix
        // count of 3 tells how many flags there were.
        for (int b = 0; b < mask->GetMatrixCount(); ++b)
            if (mask->GetMatrixActive(b)) info.on.push_back(b);
        out.masks.push_back(std::move(info));
    }
    for (int i = 0; i < library.GetMotionDummyGroupCount(); ++i) {
        MotionDummyGroup* group = library.GetMotionDummyGroup(i);
        if (!group) {
            out.groups.emplace_back();
            continue;
        }
        out.groups.push_back(
            GroupInfo{i, group->GetMotionIndex(), group->GetDummySetIndex(), group->GetLooping(), group->priority});
    }
    return out;
}

// ---------------------------------------------------------------- editing

namespace {

// An index as it is; else the one entry named `what`, or failing that the one
// whose name `loosely` accepts.
int Pick(const std::string& what, const char* kind, int count, const std::function<const char*(int)>& nameOf,
         const std::function<bool(const std::string& name)>& loosely) {
    // Digits are taken as an index even if an entry bears that name, and the index is not checked
    // against the count; the function that uses it does that.
    if (IsNumber(what)) return std::stoi(what);
    std::vector<int> exact, loose;
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        const char* name = nameOf(i);
        if (!name) continue;
        names.push_back(Quote(name));
        if (name == what) exact.push_back(i);
        if (loosely(name)) loose.push_back(i);
    }
    // Loose matches count only when there is no exact one. With masks "Arm" and "arm", asking for
    // "arm" finds one exact match, while "ARM" finds two loose ones and is refused as ambiguous.
    const std::vector<int>& found = exact.empty() ? loose : exact;
    if (found.size() == 1) return found.front();
    if (found.empty())
        throw BankError(std::string("no ") + kind + " named " + Quote(what) + "; the library holds " +
                        (names.empty() ? std::string("none") : Join(names, ", ")));
    std::vector<std::string> which;
    for (int i : found) which.push_back(std::to_string(i));
    throw BankError(Quote(what) + " names " + kind + "s " + Join(which, ", ") + "; give the index");
}

}  // namespace

// Turns a user's text into a motion index. Names go through play::MatchName, and zero or several
// matches throw with a list to choose from. A plain number is returned unchecked, and
// RequireMotion reports it later if there is no such motion.
int FindMotion(Zyn_Kinebank& library, const std::string& what) {
    const std::string& folder = SceneFolder();
    if (IsNumber(what)) return std::stoi(what);
    // The rule `velmora play` names motions by, too.
    std::vector<std::optional<std::string>> names;
    std::vector<std::string> shown;
    for (int i = 0; i < library.GetMotionCount(); ++i) {
        MotionSet* motion = library.GetMotion(i);
        const char* name = motion ? motion->GetName() : nullptr;
        // Empty and unnamed motions are kept as nullopt, so a place in `names` is the motion
        // index; MatchName's results are used as indices directly.
        names.push_back(name ? std::optional<std::string>(name) : std::nullopt);
        if (name) shown.push_back(Quote(play::NameInFolder(name, folder)));
    }
    const std::vector<int> found = play::MatchName(what, names);
    if (found.size() == 1) return found.front();
    if (found.empty())
        throw BankError("no motion named " + Quote(what) + "; the library holds " +
                        (shown.empty() ? std::string("none") : Join(shown, ", ")));
    std::vector<std::string> which;
    for (int i : found)
        which.push_back(std::to_string(i) + " " +
                        Quote(play::NameInFolder(*names[static_cast<std::size_t>(i)], folder)));
    throw BankError(Quote(what) + " names motions " + Join(which, ", ") + "; give the index");
}

// Accepts an index, an exact name, or a name that differs only in ASCII case. The name lookup
// returns null for an empty entry, and Pick skips it.
int FindMask(Zyn_Kinebank& library, const std::string& what) {
    return Pick(
        what, "mask", library.GetDummySetCount(),
        [&](int i) { return library.GetDummySet(i) ? library.GetDummySet(i)->GetName() : nullptr; },
        [&](const std::string& name) { return Lower(name) == Lower(what); });
}

// Imports one motion, appending it or replacing an entry. A file the library refuses is not an
// exception: the result says whether it was read and whether it fitted, and carries the messages,
// so the caller decides what to do.
AddResult AddMotion(Zyn_Kinebank& library, const InputFile& file, int replaceIndex, Recorder& recorder) {
    RequireReference(library);
    // Here -1 means "append", so it is let through; other values must name an entry, and for a
    // library with 3 motions those are 0 to 2.
    if (replaceIndex != -1 && (replaceIndex < 0 || replaceIndex >= library.GetMotionCount()))
        throw BankError("--replace " + std::to_string(replaceIndex) +
                        ": there is no such motion entry (the library has " + std::to_string(library.GetMotionCount()) +
                        ")");
    AddResult result;
    result.label = file.Label();
    recorder.Clear();
    // Taken before the import, since for an appended motion the index is found by comparing the
    // two lists.
    const std::vector<MotionSet*> before = Motions(library);
    if (library.AddNewMotionFromXFile(file.Path(), replaceIndex)) {
        result.read = result.fits = true;
        result.index = replaceIndex >= 0 ? replaceIndex : ChangedEntry(before, Motions(library));
        MotionSet* motion = library.GetMotion(result.index);
        // The mark is set only after the import has finished, because the library records the
        // temporary path while it reads.
        if (motion && file.FromStdin()) MarkFromStdin(motion);
        if (motion) result.frames = motion->length;
        result.namesAccepted = recorder.yesAnswers > 0;
    } else {
        // The library shows its "could not be imported" box only for a motion it read.
        result.read = recorder.refused;
    }
    result.messages = recorder.lines;
    return result;
}

// Adds a motion that plays a range of frames of another one and returns its index. The source must
// be a file motion, so a subset cannot be cut from a link or from another subset.
int AddSubset(Zyn_Kinebank& library, int source, int startFrame, int endFrame) {
    MotionSet* motion = RequireFileMotion(library, source, "a subset");
    // The end may equal the length: for 30 frames, 10 to 30 is accepted, 10 to 31 is not, and 10
    // to 10 is refused as empty.
    if (startFrame < 0 || endFrame <= startFrame || static_cast<float>(endFrame) > motion->length)
        throw BankError(
            "frames " + std::to_string(startFrame) + " to " + std::to_string(endFrame) + " are not a range of " +
                MotionLabel(library, source) + " (frames 0 to " +
                [&] {
                    // The length is a float; a stream prints 30 where std::to_string would give
                    // 30.000000.
                    std::ostringstream text;
                    text << motion->length;
                    return text.str();
                }() +
                ")",
            kExitRefused);
    const std::vector<MotionSet*> before = Motions(library);
    if (!library.AddNewSubsetMotion(source, startFrame, endFrame))
        throw BankError("the library refused the subset of " + MotionLabel(library, source));
    return ChangedEntry(before, Motions(library));
}

// Imports an interpolate set as a channel of the scene, links it to the library and adds a motion
// that reads from it. The data is then part of the scene, unlike a file motion, which remembers a
// path to reload from.
LinkResult AddLink(Scene& scene, Zyn_Kinebank& library, const InputFile& file, Recorder& recorder) {
    RequireReference(library);
    EngineInterface* engine = scene.GetEngine();
    recorder.Clear();
    kinebank::XFileImport import(engine);
    Orn_Channel* found = nullptr;
    // The order of the tests matters: nothing is imported without an importer, and nothing is
    // searched before the import succeeded. The first failure leads to the one message below.
    if (!import.HasImporter() || !import.Import(file.Path()) ||
        !(found = import.Find(dx8::kMatrixInterpolateSetType, true)) || import.AnimationCount() == 0)
        throw BankError(file.Label() +
                        ": cannot be linked: " + recorder.Why("it holds no animation to take an interpolate set from"));
    Orn_Channel* set = scene.CreateChannel(dx8::kMatrixInterpolateSetType);
    if (!set) throw BankError("the engine made no matrix interpolate set");
    OrnFileSaver saver;
    saver.OpenMemory();
    // The set that was found belongs to the import, so its contents are copied into the channel
    // created in the scene, which is the one that gets linked.
    kinebank::CopyThroughMemory(found, set, saver, engine);
    set->SetChannelName(file.FromStdin() ? "stdin" : std::filesystem::path(file.Label()).stem().c_str());
    // A linked channel is read as it is, so it has to fit the skeleton as an
    // imported motion has to.
    if (!library.InterpolateSetFitsToReferenceSet(static_cast<Zyn_DX8_MatrixInterpolateSet*>(set))) {
        // From here on a refusal must take the new channel out again, or a scene saved later would
        // carry a set that nothing uses.
        scene.RemoveChannel(set);
        throw BankError(file.Label() + ": its interpolate set does not fit the reference set; nothing was linked",
                        kExitRefused);
    }
    if (!library.SetChild(set, 0, -1)) {
        scene.RemoveChannel(set);
        throw BankError("the library's \"Motion Sets\" link refused the interpolate set");
    }
    LinkResult result;
    result.namesAccepted = recorder.yesAnswers > 0;
    // Counts only the children on link 0 that come before the new one. Children on other links do
    // not shift the position, so this can differ from the child index.
    for (int i = 0; i < library.GetChildCount() && library.GetChild(i) != set; ++i)
        if (library.GetChildLink(i) == 0) ++result.linkPosition;
    ++result.linkPosition;
    const std::vector<MotionSet*> before = Motions(library);
    library.AddNewMotionFromChild(result.linkPosition, -1);
    result.index = ChangedEntry(before, Motions(library));
    return result;
}

// Reads a file motion again, from its own file or from the one given. The entry keeps its index,
// so groups and subsets that refer to it by number still reach it.
void Reload(Zyn_Kinebank& library, int index, const InputFile* file, Recorder& recorder) {
    FileMotionSet* motion = RequireFileMotion(library, index, "a reload");
    const std::string own = ReadRecord(motion).file;
    // An empty stored name is what MarkFromStdin leaves behind, so a new file has to be given in
    // that case.
    if (!file && own.empty())
        throw BankError(MotionLabel(library, index) +
                        " keeps no file name (it was read from standard input); "
                        "name the file to reload it from");
    const std::string path = file ? file->Path() : own;
    const std::string label = file ? file->Label() : own;
    recorder.Clear();
    // The old pointer is kept only for comparison and must not be used after the reload, which may
    // have freed the set.
    Zyn_DX8_MatrixInterpolateSet* old = motion->GetInterpolateSet();
    library.ReloadMotionFromXFile(path.c_str(), index);
    // A successful reload replaces the interpolate set; a failed one keeps it.
    if (motion->GetInterpolateSet() == old)
        throw BankError(label + ": cannot reload " + MotionLabel(library, index) + ": " +
                        recorder.Why("the file holds no animation"));
    // A reload from standard input has again used a temporary path, so the file name is cleared
    // once more.
    if (file && file->FromStdin()) MarkFromStdin(motion);
    // The reloaded data is already in the library at this point. The throw keeps it out of the
    // file only as long as the caller does not go on to Save.
    if (!library.MotionFitsToReferenceSet(motion))
        throw BankError(label + ": the reloaded " + MotionLabel(library, index) +
                            " does not fit the reference set; nothing was written",
                        kExitRefused);
}

// Lets the library reload its outdated file motions and returns the indices of those that changed.
// The engine call gives no such list, so the interpolate sets are compared before and after.
std::vector<int> Update(Zyn_Kinebank& library, Recorder& recorder) {
    recorder.Clear();
    // File motions only: a subset reads its source's interpolate set.
    std::vector<Zyn_DX8_MatrixInterpolateSet*> before;
    for (int i = 0; i < library.GetMotionCount(); ++i) {
        MotionSet* motion = library.GetMotion(i);
        // A null marks entries to ignore below. A subset would otherwise show up as reloaded
        // whenever its source was.
        before.push_back(motion && ReadRecord(motion).kind == MotionKind::File ? motion->GetInterpolateSet() : nullptr);
    }
    library.UpdateXFileMotions();
    std::vector<int> reloaded;
    for (int i = 0; i < library.GetMotionCount(); ++i) {
        MotionSet* motion = library.GetMotion(i);
        Zyn_DX8_MatrixInterpolateSet* was = before[static_cast<std::size_t>(i)];
        // The same set as before means the motion was not reloaded, either because it was up to
        // date or because reading its file failed.
        if (!motion || !was || motion->GetInterpolateSet() == was) continue;
        reloaded.push_back(i);
        // The first motion that no longer fits ends the update with an exception, so the caller
        // gets no list and should not save.
        if (!library.MotionFitsToReferenceSet(motion))
            throw BankError("the reloaded " + MotionLabel(library, i) +
                                " does not fit the reference set any more; nothing was written",
                            kExitRefused);
    }
    return reloaded;
}

void SetLoop(Zyn_Kinebank& library, int index, std::optional<std::pair<float, float>> range) {
    MotionSet* motion = RequireMotion(library, index);
    // No range clears the loop by storing -1 at both ends, the value DescribeMotion treats as "not
    // set".
    if (!range) {
        motion->loopStartPosition = motion->loopEndPosition = -1.0f;
        return;
    }
    const auto [start, end] = *range;
    // -1 means "not set" to the blender, so no negative frame is taken.
    const bool inside = !motion->HasLength() || end <= motion->length;
    // The comparisons are written negated so that a NaN is refused too: `start < 0` would be false
    // for NaN, but `!(start >= 0)` is true. For 30 frames, 0 to 30 is accepted, while 5 to 5 and 0
    // to 31 are not.
    if (!(start >= 0.0f) || !(end > start) || !inside) {
        std::ostringstream text;
        text << "loop " << start << " to " << end << " is not a range of frames of " << MotionLabel(library, index);
        if (motion->HasLength()) text << " (frames 0 to " << motion->length << ")";
        throw BankError(text.str(), kExitRefused);
    }
    motion->loopStartPosition = start;
    motion->loopEndPosition = end;
}

// Finds candidates to suggest for a misspelt name, closest first and at most `max` of them. The
// names are compared in lower case but returned in their own spelling.
std::vector<std::string> NearMatches(const std::string& name, const std::vector<std::string>& candidates,
                                     std::size_t max) {
    const std::string key = Lower(name);
    std::vector<std::pair<std::size_t, std::string>> scored;
    for (const auto& candidate : candidates) {
        const std::string folded = Lower(candidate);
        std::size_t distance = EditDistance(key, folded);
        // A name that holds the other (Spine in UpperSpine) is close whatever its length.
        if (!key.empty() && (folded.find(key) != std::string::npos || key.find(folded) != std::string::npos))
            distance = std::min<std::size_t>(distance, 1);
        // The allowance is a third of the length but at least 2: a name of 5 letters may differ by
        // 2 edits, one of 12 letters by 4.
        if (distance <= std::max<std::size_t>(2, key.size() / 3)) scored.emplace_back(distance, candidate);
    }
    // A stable sort keeps candidates of equal distance in the order they were given, so the
    // suggestions do not vary.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (const auto& [distance, candidate] : scored)
        if (out.size() < max && std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
    return out;
}

// Works out one on/off flag per bone from the patterns, then writes the flags to the mask of that
// name, or to a new one. All patterns are resolved before the library is touched, so a misspelt
// bone name changes nothing.
MaskResult MakeMask(Zyn_Kinebank& library, const MaskSpec& spec) {
    RequireReference(library);
    if (spec.name.empty()) throw BankError("a mask needs a name", kExitRefused);
    const std::vector<Bone> bones = Bones(library);
    std::vector<std::string> names;
    for (const Bone& bone : bones) names.push_back(bone.name);

    // Returns the error instead of throwing it, so the caller's `throw` makes it plain that the
    // path ends there.
    auto unknown = [&](const std::string& what, const std::string& option) {
        const auto near = NearMatches(what, names);
        std::string text = option + " " + Quote(what) + ": no bone of the reference set has this name";
        if (!near.empty()) {
            std::vector<std::string> quoted;
            for (const auto& n : near) quoted.push_back(Quote(n));
            text += "; did you mean " + Join(quoted, ", ") + "?";
        }
        return BankError(text, kExitRefused);
    };
    // The bones a pattern names; a plain name is compared like the
    // reference set compares names (ASCII case folded).
    auto matching = [&](const std::string& pattern, const std::string& option) {
        // The result is never empty: a name or pattern that matches nothing throws, so a typing
        // error cannot silently yield a mask with too few bones. Several bones may match one plain
        // name if they differ only in case.
        std::vector<int> out;
        for (const Bone& bone : bones)
            if (HasGlob(pattern) ? fnmatch(pattern.c_str(), bone.name.c_str(), FNM_CASEFOLD) == 0
                                 : Lower(bone.name) == Lower(pattern))
                out.push_back(bone.index);
        if (out.empty()) {
            if (!HasGlob(pattern)) throw unknown(pattern, option);
            throw BankError(option + " " + Quote(pattern) + ": the pattern matches no bone of the reference set",
                            kExitRefused);
        }
        return out;
    };

    const bool named = !spec.bones.empty() || !spec.subtrees.empty();
    // Without --bones or --subtree all flags start on, so --off alone means "everything but
    // these". With either of them all start off and only the named bones are switched on.
    std::vector<bool> on(bones.size(), !named);
    for (const auto& pattern : spec.bones)
        for (int b : matching(pattern, "--bones")) on[static_cast<std::size_t>(b)] = true;
    for (const auto& root : spec.subtrees) {
        if (HasGlob(root))
            throw BankError("--subtree " + Quote(root) + ": give a bone name, not a pattern", kExitRefused);
        for (int r : matching(root, "--subtree"))
            for (const Bone& bone : bones) {
                // Parents come before their children; walk up from each bone.
                int at = bone.index;
                // With parents {-1, 0, 1, 0} and root 1, bone 2 steps to 1 and is switched on,
                // while bone 3 goes to 0, then -1, and is not. The root matches itself at once.
                // The step limit ends the walk even if the parents form a loop.
                for (std::size_t steps = 0; at >= 0 && at != r && steps <= bones.size(); ++steps)
                    at = bones[static_cast<std::size_t>(at)].parent;
                if (at == r) on[static_cast<std::size_t>(bone.index)] = true;
            }
    }
    // Applied last, so --off wins over --bones and --subtree whatever the order on the command
    // line.
    for (const auto& pattern : spec.off)
        for (int b : matching(pattern, "--off")) on[static_cast<std::size_t>(b)] = false;

    MaskResult result{-1, false, 0, static_cast<int>(bones.size())};
    // An existing mask is found by its exact name, case included. There is no early exit, so among
    // several masks of the same name the last one is updated.
    for (int i = 0; i < library.GetDummySetCount(); ++i)
        if (DummySet* mask = library.GetDummySet(i); mask && mask->GetName() && spec.name == mask->GetName()) {
            result.index = i;
            result.updated = true;
        }
    if (result.index < 0) {
        library.AddDummySet(spec.name.c_str());
        result.index = library.GetDummySetCount() - 1;
    }
    DummySet* mask = library.GetDummySet(result.index);
    // The flags are written by bone index, so a mask with another number of matrices would get
    // them on the wrong bones or past its end.
    if (!mask || mask->GetMatrixCount() != static_cast<int>(bones.size()))
        throw BankError(MaskLabel(library, result.index) + " does not have one flag per bone of the reference set");
    for (std::size_t b = 0; b < bones.size(); ++b) {
        // Every flag is written, on or off, so updating a mask replaces its old contents and does
        // not add to them.
        mask->SetMatrixActive(static_cast<int>(b), on[b]);
        result.on += on[b] ? 1 : 0;
    }
    return result;
}

// Pairs a motion with a mask and returns the index of the new group. Both are checked first, so
// the user hears which of the two is missing instead of a general refusal.
int AddGroup(Zyn_Kinebank& library, int motion, int mask, bool loop, int priority) {
    RequireMotion(library, motion);
    if (!library.GetDummySet(mask))
        throw BankError("there is no mask " + std::to_string(mask) + " (the library has " +
                        std::to_string(library.GetDummySetCount()) + ")");
    std::vector<MotionDummyGroup*> before;
    for (int i = 0; i < library.GetMotionDummyGroupCount(); ++i) before.push_back(library.GetMotionDummyGroup(i));
    if (!library.AddNewMotionDummyGroup(motion, mask)) throw BankError("the library refused the group");
    for (int i = 0; i < library.GetMotionDummyGroupCount(); ++i) {
        MotionDummyGroup* group = library.GetMotionDummyGroup(i);
        // The new group may fill an empty entry or extend the list; in both cases it is the first
        // entry whose pointer differs from the snapshot. Loop and priority can be set only now, as
        // AddNewMotionDummyGroup does not take them.
        if (group && (i >= static_cast<int>(before.size()) || before[static_cast<std::size_t>(i)] != group)) {
            group->SetLooping(loop);
            group->priority = priority;
            return i;
        }
    }
    throw BankError("the new group is not in the library");
}

// Removes one entry and returns sentences telling what else is affected. Motions and groups leave
// an empty entry and keep the other indices, whereas masks close the gap, which is why masks need
// the check of the groups.
std::vector<std::string> Remove(Zyn_Kinebank& library, Entry entry, int index) {
    std::vector<std::string> said;
    switch (entry) {
        case Entry::Motion: {
            // The label is taken before the removal, as the name cannot be read afterwards.
            const std::string label = MotionLabel(library, index);
            RequireMotion(library, index);
            // Groups and subsets that use the motion are collected while it still exists, because
            // removing it releases the groups and they could no longer be found.
            std::vector<std::string> released;
            for (int g = 0; g < library.GetMotionDummyGroupCount(); ++g)
                if (MotionDummyGroup* group = library.GetMotionDummyGroup(g); group && group->GetMotionIndex() == index)
                    released.push_back(std::to_string(g));
            std::vector<std::string> dependants;
            for (int i = 0; i < library.GetMotionCount(); ++i)
                if (MotionSet* other = library.GetMotion(i);
                    other && i != index && ReadRecord(other).kind == MotionKind::Subset &&
                    static_cast<SubsetMotionSet*>(other)->GetSourceMotionIndex() == index)
                    dependants.push_back(std::to_string(i));
            library.RemoveMotion(index);
            said.push_back(label + " removed; its entry stays empty, so the other motions keep their indices");
            said.push_back(released.empty() ? "no group played it"
                                            : "released the groups that played it: " + Join(released, ", ") +
                                                  " (their entries stay empty)");
            if (!dependants.empty())
                said.push_back("subset motions " + Join(dependants, ", ") +
                               " cut from it now find no source and yield the rest pose");
            break;
        }
        case Entry::Mask: {
            if (!library.GetDummySet(index))
                throw BankError("there is no mask " + std::to_string(index) + " (the library has " +
                                std::to_string(library.GetDummySetCount()) + ")");
            const std::string label = MaskLabel(library, index);
            // The old count is needed below to tell groups that named an existing mask from those
            // that already pointed past the end.
            const int count = library.GetDummySetCount();
            library.RemoveDummySet(index);
            said.push_back(label + " removed; the masks after it moved down one index");
            for (int g = 0; g < library.GetMotionDummyGroupCount(); ++g) {
                MotionDummyGroup* group = library.GetMotionDummyGroup(g);
                const int used = group ? group->GetDummySetIndex() : -1;
                // Groups on masks below the removed one are unaffected. With 3 masks and mask 1
                // removed, a group storing 1 now gets the former mask 2, and a group storing 2
                // finds no mask; both are reported.
                if (used < index || used >= count) continue;
                // Groups keep the number they store; say what it names now.
                said.push_back("group " + std::to_string(g) + " still refers to mask " + std::to_string(used) +
                               ", which is now " +
                               (library.GetDummySet(used) ? MaskLabel(library, used) : std::string("no mask")));
            }
            break;
        }
        case Entry::Group:
            if (!library.GetMotionDummyGroup(index))
                throw BankError("there is no group " + std::to_string(index) + " (the library has " +
                                std::to_string(library.GetMotionDummyGroupCount()) + " group entries)");
            library.RemoveMotionDummyGroup(index);
            said.push_back("group " + std::to_string(index) +
                           " removed; its entry stays empty, so the other groups keep their indices");
            break;
    }
    return said;
}

}  // namespace velmora::bank
