// Scenes, the recorder and input files of bank_ops.h.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "host/scene/unknown_channel.h"
#include "host/xfile/xfile.h"
#include "host/ximport/source.h"
#include "tools/velmora/bank_detail.h"
#include "tools/velmora/bank_ops.h"
#include "tools/velmora/play/names.h"
#include "tools/velmora/scene_kind.h"

namespace velmora::bank {

using namespace detail;

namespace detail {

std::string& SceneFolder() {
    static std::string folder;
    return folder;
}

}  // namespace detail

namespace {

void SetSceneFolder(const std::string& scenePath) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(scenePath, error);
    SceneFolder() = error ? std::string() : absolute.lexically_normal().parent_path().string();
}

}  // namespace

std::string ShownName(const std::string& name) { return play::NameInFolder(name, SceneFolder()); }

// ---------------------------------------------------------------- recorder

namespace {

// A box's text on one line: its first `maxLines` non-empty lines joined with "; ".
std::string OneLine(const std::string& text, std::size_t maxLines) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    for (std::size_t n = 0; n < maxLines && std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (!out.empty()) out += "; ";
        out += line;
        ++n;
    }
    return out;
}

}  // namespace

Recorder::Recorder(EngineInterface& engine, MessageBoxAnswerer answerer) : engine_(engine) {
    engine_.SetMessageSink([this](MessageLevel level, const std::string& text) {
        lines.push_back(std::string(MessageLevelName(level)) + ": " + text);
        if (level == MessageLevel::Error || level == MessageLevel::Warning) errors.push_back(text);
    });
    engine_.SetMessageBoxAnswerer([this, answerer](const char* text, const char* caption, unsigned style) {
        if (beforeBox) beforeBox();
        const int result = answerer(text, caption, style);
        const bool question = (style & ORN_MB_TYPEMASK) == ORN_MB_YESNO;
        // A question about a bone name: the matrix and the two names are
        // what tells one from another; the rest is the same every time.
        std::string line = std::string("box \"") + (caption ? caption : "") +
                           "\": " + OneLine(text ? text : "", question ? 3 : SIZE_MAX);
        if (question) {
            line += result == ORN_IDYES ? " -> yes" : " -> no";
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

void Recorder::Clear() {
    lines.clear();
    errors.clear();
    yesAnswers = 0;
    refused = false;
}

std::string Recorder::Why(const std::string& fallback) const { return errors.empty() ? fallback : Join(errors, "; "); }

// ---------------------------------------------------------------- scenes

namespace {

// Makes the plug-in of `type` known to the engine; `plugin` names it in the message.
void LoadPlugin(EngineInterface& engine, const GUID& type, const char* plugin) {
    std::string error;
    if (!engine.LoadPluginForType(type, &error))
        throw BankError(std::string("cannot load the ") + plugin + " plug-in: " + error);
}

}  // namespace

void LoadKinebank(EngineInterface& engine) { LoadPlugin(engine, kKinebankType, "Kinebank"); }

void LoadKinefuse(EngineInterface& engine) { LoadPlugin(engine, kKinefuseType, "Kinefuse"); }

std::vector<Zyn_Kinebank*> Combiners(Scene& scene) {
    std::vector<Zyn_Kinebank*> out;
    for (Orn_Channel* channel : scene.GetChannels())
        if (IsKinefuse(channel) && !dynamic_cast<UnknownChannel*>(channel))
            out.push_back(static_cast<Zyn_Kinebank*>(channel));
    return out;
}

Zyn_Kinebank* FindCombiner(Scene& scene, const std::string& name) {
    for (Zyn_Kinebank* combiner : Combiners(scene))
        if (name == combiner->GetChannelName()) return combiner;
    return nullptr;
}

Zyn_Kinebank* FindLibrary(Scene& scene, const std::string& name, const std::string& sceneLabel) {
    std::vector<std::string> names;
    std::vector<Zyn_Kinebank*> matches;
    for (Orn_Channel* channel : scene.GetChannels()) {
        if (!IsKinebank(channel)) continue;
        const std::string channelName = channel->GetChannelName();
        if (auto* unknown = dynamic_cast<UnknownChannel*>(channel)) {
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
        for (Orn_Channel* channel : scene.GetChannels())
            if (IsKinefuse(channel) && name == channel->GetChannelName())
                throw BankError(sceneLabel + ": " + Quote(name) +
                                " is a combiner: it holds no motions, masks or groups of its own; edit one of its "
                                "libraries (the scene holds " +
                                Join(names, ", ") + ")");
        throw BankError(sceneLabel + ": no library named " + Quote(name) + "; the scene holds " + Join(names, ", "));
    }
    throw BankError(
        sceneLabel + ": the scene holds " + std::to_string(matches.size()) + " libraries" +
        (name.empty() ? " (" + Join(names, ", ") + "); pick one with --library NAME" : " named " + Quote(name)));
}

void CheckWritable(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return;  // a new file: the save itself tells
    if (!S_ISREG(info.st_mode)) throw BankError(path + ": not a regular file");
    // Checked by the permission bits too: the superuser passes access(), but
    // a file nobody may write is read-only for this tool as well.
    if (::access(path.c_str(), W_OK) != 0 || (info.st_mode & 0222) == 0)
        throw BankError(path + ": the scene is read-only; nothing was written");
}

BankScene::BankScene(EngineInterface& engine, std::string path)
    : path_(std::move(path)), scene_(std::make_unique<Scene>(&engine)) {}

BankScene::~BankScene() {
    if (lock_ >= 0) ::close(lock_);
}

void BankScene::Lock() {
    // A save replaces the file, so a lock taken on the old file while it was
    // being replaced is taken again on the file now at the path.
    for (;;) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return;  // a new scene, or one the load reports on
        struct stat held, there;
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            ::close(fd);
            return;
        }
        int locked = ::flock(fd, LOCK_EX | LOCK_NB);
        if (locked != 0 && errno == EWOULDBLOCK) {
            std::cerr << "velmora: waiting for another command that edits " << path_ << "\n";
            while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
            }
        }
        if (locked != 0) {
            ::close(fd);
            return;  // a file system without locks: edits are not serialised
        }
        if (::stat(path_.c_str(), &there) == 0 && there.st_dev == held.st_dev && there.st_ino == held.st_ino) {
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
    if (!name.empty()) library->SetChannelName(name.c_str());
    InputFile file(reference);
    if (!library->SetReferenceSet(file.Path()))
        throw BankError(file.Label() + ": cannot be used as the reference set: " +
                        recorder.Why("it holds no skinned character (no frame hierarchy) to take the skeleton from"));
    return library;
}

}  // namespace

namespace detail {

void RequireFreeName(Scene& scene, const std::string& name, const std::string& sceneLabel) {
    for (Orn_Channel* channel : scene.GetChannels())
        if (IsAnyLibrary(channel) && name == channel->GetChannelName())
            throw BankError(sceneLabel + ": the scene already holds a " +
                            (IsKinefuse(channel) ? "combiner" : "library") + " named " + Quote(name) +
                            "; choose another name");
}

}  // namespace detail

std::unique_ptr<BankScene> BankScene::Open(EngineInterface& engine, const std::string& path,
                                           const std::string& libraryName, bool pick) {
    LoadKinebank(engine);
    struct stat info;
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) throw BankError(path + ": not a regular file");
    std::unique_ptr<BankScene> out(new BankScene(engine, path));
    SetSceneFolder(path);
    out->Lock();
    Status loaded = out->scene_->Load(path);
    if (!loaded) {
        const Status kind = cli::CheckLooksLikeScene(path);
        throw BankError(kind ? loaded.error : kind.error);
    }
    out->warnings_ = loaded.warnings;
    if (pick) out->library_ = FindLibrary(*out->scene_, libraryName, path);
    return out;
}

std::unique_ptr<BankScene> BankScene::Create(EngineInterface& engine, const std::string& path,
                                             const std::string& reference, const std::string& name, bool force,
                                             Recorder& recorder) {
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) {
        if (!force) throw BankError(path + ": the file exists; give --force to replace it");
        CheckWritable(path);
    }
    LoadKinebank(engine);
    std::unique_ptr<BankScene> out(new BankScene(engine, path));
    SetSceneFolder(path);
    out->Lock();  // an existing file replaced with --force
    out->library_ = NewLibrary(*out->scene_, reference, name, recorder);
    return out;
}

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
    CheckWritable(path_);
    // The scene's atomic save writes through symbolic links and keeps the
    // replaced file's permissions.
    Status saved = scene_->Save(path_);
    if (!saved) throw BankError(saved.error);
    return saved.warnings;
}

InputFile::InputFile(const std::string& path) : path_(path), label_(path) {
    if (path != "-") {
        // The library keeps the path to reload from: absolute, so that it
        // reads the same file from any folder (a scene file stores it
        // relative to its own folder). An animation chosen with "#NAME"
        // stays as it was given.
        source_ = ximport::MotionSource::Parse(path);
        std::error_code error;
        auto absolute = std::filesystem::absolute(source_.file, error);
        if (!error && !source_.file.empty()) {
            source_.file = absolute.lexically_normal().string();
            path_ = source_.Text();
        }
        return;
    }
    stdin_ = true;
    label_ = "standard input";
    if (::isatty(STDIN_FILENO))
        throw BankError("'-' reads an X file from standard input, which is a terminal", kExitRefused);
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/velmora-stdin-XXXXXX.x";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemps(name.data(), 2);
    if (fd < 0) throw BankError("cannot keep standard input in a temporary file: " + std::string(std::strerror(errno)));
    path_ = name.data();
    source_.file = path_;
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
        if (total > limit) {
            ::close(fd);
            ::unlink(path_.c_str());
            throw BankError("standard input: too large (more than " + std::to_string(limit) + " bytes)");
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else done += w;
        }
        if (!ok) break;
    }
    const int err = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(path_.c_str());
        throw BankError("cannot read standard input: " + std::string(std::strerror(err)));
    }
}

void InputFile::ChooseAnimation(const std::string& name) {
    path_ = ximport::ChooseAnimation(path_, name);
    label_ = ximport::ChooseAnimation(label_, name);
    // A name after one the path already chose is part of that one's name.
    if (name.empty()) return;
    source_.animation = source_.chosen ? source_.animation + "#" + name : name;
    source_.chosen = true;
}

InputFile::~InputFile() {
    if (stdin_) ::unlink(path_.c_str());
}

}  // namespace velmora::bank
