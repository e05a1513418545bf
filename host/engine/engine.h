// The host engine: the registry of channel types (built into the host or
// loaded from plug-ins), the channels it owns, shared channels, messages,
// message boxes and render frames.
//
// Threads. One engine per thread:
// - an engine and its channels (everything it created, and the objects
//   those channels hold) are used by one thread at a time;
// - different engines run on different threads at the same time, and the
//   per-frame path (BeginFrame, GetMatrix, the instruction operations) takes
//   no lock and shares nothing with other engines;
// - an engine may move to another thread when it is handed over with a
//   happens-before (a thread start or join, a mutex, a future): the old
//   thread stops using it before the new one starts, and the new thread
//   binds it (`EngineBinding`) if it relies on the current engine.
// What engines share is set up once and then only read (built-in type
// providers, loaded plug-in files), or guarded by a lock that loading takes
// (opening a plug-in file and calling its GetType; the provider list).
// Two engines on two threads may load the same plug-in at the same moment.
//
// Current engine. Channels built with `new` outside `CreateChannelOfType`
// (objects a plug-in holds, channels made in a plug-in's InitDLL) take their
// engine from `EngineInterface::Current()` in the `Orn_Channel` constructor.
// The current engine is per thread: a thread starts with none, a new engine
// binds itself as current on the thread that makes it when that thread has
// none, and `EngineBinding` binds another one for a scope on its thread.
// Destroying an engine unbinds it on every thread: an engine handed to
// another thread and destroyed there is no longer current on the thread
// that made it, so that thread's next engine becomes current there in turn.
//
// Ownership. Every channel created through the engine (`CreateChannelOfType`,
// `GetSharedChannel`, scene loading) belongs to the engine until it is
// destroyed, explicitly or by the channel group that holds it. When the
// engine shuts down it destroys what is left in creation order, oldest first,
// so that a channel that owns channels created after it releases them itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/channel/channel.h"
#include "host/status.h"

class EngineInterface;

enum class MessageLevel { Debug, Notice, Warning, Error };
VELMORA_API const char* MessageLevelName(MessageLevel level);

// Receives every message of an engine, one call per message.
using MessageSink = std::function<void(MessageLevel level, const std::string& text)>;

// One of the engine's message functors (debugMessage, noticeMessage,
// warningMessage): called with a text, or a text and a number.
class VELMORA_API ShowDebugMessage {
public:
    void operator()(const char* text) const;
    void operator()(const char* text, int number) const;

private:
    friend class EngineInterface;
    ShowDebugMessage(EngineInterface* engine, MessageLevel level) : engine_(engine), level_(level) {}
    EngineInterface* engine_;
    MessageLevel level_;
};

// Message box styles and answers (values as the boxes the plug-ins were written for).
inline constexpr unsigned ORN_MB_OK = 0x00000000u;
inline constexpr unsigned ORN_MB_YESNO = 0x00000004u;
inline constexpr unsigned ORN_MB_ICONERROR = 0x00000010u;
inline constexpr unsigned ORN_MB_ICONWARNING = 0x00000030u;
inline constexpr unsigned ORN_MB_ICONINFORMATION = 0x00000040u;
inline constexpr unsigned ORN_MB_TYPEMASK = 0x0000000Fu;
inline constexpr int ORN_IDOK = 1;
inline constexpr int ORN_IDYES = 6;
inline constexpr int ORN_IDNO = 7;

// Answers a modal box: returns ORN_IDOK, ORN_IDYES or ORN_IDNO.
using MessageBoxAnswerer = std::function<int(const char* text, const char* caption, unsigned style)>;

// What the engine knows of a channel type.
struct ChannelTypeInfo {
    ChannelType record;
    std::string source;  // "built-in" or the plug-in file
};

using ChannelFactory = std::function<Orn_Channel*()>;

class VELMORA_API EngineInterface {
public:
    EngineInterface();
    ~EngineInterface();
    EngineInterface(const EngineInterface&) = delete;
    EngineInterface& operator=(const EngineInterface&) = delete;

    // The calling thread's current engine (null when it has none).
    static EngineInterface* Current();
    // Binds `engine` as the calling thread's current engine.
    static void SetCurrent(EngineInterface* engine);

    // ---- channel types
    // Registers a type; false when a type with that GUID is already known.
    bool RegisterType(const ChannelType& record, ChannelFactory factory, const std::string& source);
    // The record of a known type, or null (no plug-in is loaded for this).
    const ChannelType* FindType(const GUID& type) const;
    // True when `type` is `ancestor`, or reaches it through base type GUIDs.
    bool IsTypeOf(const GUID& type, const GUID& ancestor) const;
    std::vector<ChannelTypeInfo> GetTypes() const;

    // ---- plug-ins
    // Folders searched for <GUID>.so, in order: VELMORA_PLUGIN_PATH (colon
    // separated), then the install folder (velmora/plugins beside the
    // library). A build tree's plug-ins are found through VELMORA_PLUGIN_PATH.
    std::vector<std::string> GetPluginSearchPath() const;
    void SetPluginSearchPath(std::vector<std::string> folders);
    // Finds and loads the plug-in of `type`; true when the type is (then)
    // known, else false with `error` (when given) set to what went wrong.
    // These two keep the bool and the error text of the engine's exported
    // interface rather than a Status, so that hosts built against it link.
    bool LoadPluginForType(const GUID& type, std::string* error = nullptr);
    // Loads one plug-in file; its type record must carry the GUID of its file
    // name. A failure's error is "PATH: what".
    bool LoadPluginFile(const std::string& path, std::string* error = nullptr);
    // Loads every <GUID>.so on the search path; returns how many types were added.
    int LoadAllPlugins(std::vector<std::string>* errors = nullptr);

    // ---- channels
    // A new channel of a known type (its plug-in loaded on demand), with its
    // type record and engine set, owned by the engine; null for an unknown type.
    Orn_Channel* CreateChannelOfType(const GUID& type, int reserved1, int reserved2);
    // The one channel of that type and name, created on first use and owned
    // by the engine. It stays the shared one whoever holds it later (a
    // channel group, say) until it is destroyed.
    Orn_Channel* GetSharedChannel(const GUID& type, const char* name);
    // Destroys a channel (through its virtual destructor).
    void DestroyChannel(Orn_Channel* channel);
    // Takes over a channel made elsewhere (it is then destroyed with the engine).
    void AdoptChannel(Orn_Channel* channel);
    // Gives up ownership of an engine-owned channel (for example to a group).
    void ReleaseOwnership(Orn_Channel* channel);
    bool OwnsChannel(const Orn_Channel* channel) const;
    // Channels the engine owns.
    std::size_t GetChannelCount() const;
    // Owned channels, skipping those marked with SetIgnoreTreeCount.
    std::size_t CountTreeChannels() const;
    std::vector<Orn_Channel*> GetOwnedChannels() const;

    // ---- messages
    ShowDebugMessage debugMessage;
    ShowDebugMessage noticeMessage;
    ShowDebugMessage warningMessage;
    ShowDebugMessage errorMessage;
    // Default sink: stderr, one line each with its level.
    void SetMessageSink(MessageSink sink);
    void PostMessage(MessageLevel level, const std::string& text);

    // ---- message boxes
    // The application's stand-in for modal boxes. With no answerer installed
    // a box answers No (OK for a box without Yes/No) and its text is reported
    // as a warning, so nothing waits for a person who is not there.
    int MessageBox(const char* text, const char* caption, unsigned style);
    void SetMessageBoxAnswerer(MessageBoxAnswerer answerer);

    // ---- render frames
    // Starts a rendered frame: advances the render count that
    // `Orn_Channel::CheckRenderCount` compares against and sets the
    // milliseconds of this frame that the tick-count channel reports.
    void BeginFrame(std::uint32_t elapsedMilliseconds);
    std::uint64_t GetRenderCount() const;
    std::uint32_t GetFrameTicks() const;

    // ---- scene files
    // The file the engine's channels are being loaded from or saved to, as
    // the scene was given it (empty: none, or a scene in memory). Scene::Load
    // and Scene::Save set it for their duration, so that a channel that keeps
    // paths of other files (a library's motion files) can store them relative
    // to the scene's folder and read them against it; a host that loads a
    // scene from bytes it read itself may set it around LoadFromMemory.
    const std::string& GetSceneFile() const;
    void SetSceneFile(std::string path);

private:
    friend class Orn_Channel;
    friend class EngineBinding;
    void ForgetChannel(Orn_Channel* channel);
    void ForgetShared(Orn_Channel* channel);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Binds an engine as the calling thread's current one for a scope.
class VELMORA_API EngineBinding {
public:
    explicit EngineBinding(EngineInterface* engine);
    ~EngineBinding();
    EngineBinding(const EngineBinding&) = delete;
    EngineBinding& operator=(const EngineBinding&) = delete;

private:
    EngineInterface* previous_;
    std::uint64_t previousSerial_;
};

// Types built into the host (the outside channel types, the X-file import)
// register through providers; every engine applies every provider when it
// starts, and a provider added later is applied at once to the current engine
// of the thread that adds it. Providers are added while libraries load, on
// any thread.
using BuiltinTypeProvider = void (*)(EngineInterface& engine);
VELMORA_API void RegisterBuiltinTypeProvider(BuiltinTypeProvider provider);

namespace velmora {
// Makes the built-in types known to `engine`. The libraries that hold them
// (libvelmora-ximport and libvelmora-dx8, installed beside libvelmora) are
// loaded first when the program has not linked them, so a program that links
// libvelmora alone gets them too; then every provider is applied. Every
// engine calls this when it starts. False, with the reason posted as a
// warning, when the libraries cannot be loaded.
VELMORA_API bool RegisterBuiltinTypes(EngineInterface& engine);
}  // namespace velmora

// A plug-in's entry points.
using GetTypeFunction = ChannelType* (*)();
using InitDLLFunction = Orn_Channel* (*)();

// A group of channels that it owns: destroying the group destroys them.
// A channel added to a group is no longer owned by the engine.
class VELMORA_API Orn_ChannelGroup {
public:
    Orn_ChannelGroup();
    explicit Orn_ChannelGroup(EngineInterface* engine);
    ~Orn_ChannelGroup();
    Orn_ChannelGroup(const Orn_ChannelGroup&) = delete;
    Orn_ChannelGroup& operator=(const Orn_ChannelGroup&) = delete;

    int GetChannelCount() const { return static_cast<int>(channels_.size()); }
    // Null outside the group or for an empty entry.
    Orn_Channel* GetChannel(int i) const;
    // Takes ownership; returns the index.
    int AddChannel(Orn_Channel* channel);
    // Gives the channel back without destroying it (its entry becomes empty);
    // an engine-made channel goes back to the engine.
    Orn_Channel* ReleaseChannel(int i);
    int IndexOf(const Orn_Channel* channel) const;
    EngineInterface* GetEngine() const { return engine_; }

private:
    friend class Orn_Channel;
    EngineInterface* engine_;
    std::vector<Orn_Channel*> channels_;
};
