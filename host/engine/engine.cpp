#include "host/engine/engine.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <vector>
#include <utility>

#include "host/engine/engine_impl.h"

namespace {
// Each thread has its own current engine: engines on different threads never
// see each other's channels. A binding names the engine by its address and
// by the serial it was given when made, so that a new engine made where a
// destroyed one stood is never taken for it.
struct Binding {
    EngineInterface* engine = nullptr;
    std::uint64_t serial = 0;
};
thread_local Binding g_current;

// The engines alive, by address. An engine handed to another thread and
// destroyed there cannot reach the binding it left on the thread that made
// it; that thread checks its binding against this list (and drops a dead
// one) whenever an engine has been destroyed since it last looked, so the
// check costs one atomic read otherwise.
// (A type of this file, so that nothing of it is exported.)
struct LiveEngine {
    const EngineInterface* engine;
    std::uint64_t serial;
};
struct LiveEngines {
    std::mutex mutex;
    std::vector<LiveEngine> engines;  // a few at a time
    std::uint64_t lastSerial = 0;
    std::atomic<std::uint64_t> destroyed{0};

    bool Alive(const Binding& binding) const {
        return std::any_of(engines.begin(), engines.end(), [&](const LiveEngine& live) {
            return live.engine == binding.engine && live.serial == binding.serial;
        });
    }
};

LiveEngines& Live() {
    static LiveEngines live;
    return live;
}

// How many engines had been destroyed when this thread's binding was last
// known to be alive.
thread_local std::uint64_t g_checked = 0;

void Bind(EngineInterface* engine, std::uint64_t serial) {
    g_current = {engine, engine ? serial : 0};
    g_checked = Live().destroyed.load(std::memory_order_acquire);
}

EngineInterface* CurrentEngine() {
    if (!g_current.engine) return nullptr;
    LiveEngines& live = Live();
    const std::uint64_t destroyed = live.destroyed.load(std::memory_order_acquire);
    if (destroyed != g_checked) {
        std::lock_guard lock(live.mutex);
        if (!live.Alive(g_current)) g_current = {};
        g_checked = destroyed;
    }
    return g_current.engine;
}

// Written while libraries load (their start-up code adds providers), read by
// every new engine: both may happen on several threads at once.
struct ProviderList {
    std::mutex mutex;
    std::vector<BuiltinTypeProvider> providers;
};

ProviderList& Providers() {
    static ProviderList list;
    return list;
}

std::vector<BuiltinTypeProvider> CopyProviders() {
    ProviderList& list = Providers();
    std::lock_guard lock(list.mutex);
    return list.providers;
}
}  // namespace

const char* MessageLevelName(MessageLevel level) {
    switch (level) {
        case MessageLevel::Debug: return "debug";
        case MessageLevel::Notice: return "notice";
        case MessageLevel::Warning: return "warning";
        case MessageLevel::Error: return "error";
    }
    // Reached only by a value cast to the enum from outside the named levels.
    return "message";
}

void ShowDebugMessage::operator()(const char* text) const {
    if (engine_) engine_->PostMessage(level_, text ? text : "");
}

void ShowDebugMessage::operator()(const char* text, int number) const {
    if (engine_) engine_->PostMessage(level_, std::string(text ? text : "") + " " + std::to_string(number));
}

void RegisterBuiltinTypeProvider(BuiltinTypeProvider provider) {
    if (!provider) return;
    {
        ProviderList& list = Providers();
        std::lock_guard lock(list.mutex);
        if (std::find(list.providers.begin(), list.providers.end(), provider) != list.providers.end()) return;
        list.providers.push_back(provider);
    }
    if (EngineInterface* current = CurrentEngine()) provider(*current);
}

EngineInterface* EngineInterface::Current() { return CurrentEngine(); }
void EngineInterface::SetCurrent(EngineInterface* engine) { Bind(engine, engine ? engine->impl_->serial : 0); }

// The previous binding is kept as it is and put back as it was; it is
// checked again at the next look at the current engine, which finds it gone
// if its engine has been destroyed (on any thread) in the meantime.
EngineBinding::EngineBinding(EngineInterface* engine)
    : previous_(g_current.engine), previousSerial_(g_current.serial) {
    Bind(engine, engine ? engine->impl_->serial : 0);
}
EngineBinding::~EngineBinding() {
    g_current = {previous_, previousSerial_};
    g_checked = 0;
}

EngineInterface::EngineInterface()
    : debugMessage(this, MessageLevel::Debug),
      noticeMessage(this, MessageLevel::Notice),
      warningMessage(this, MessageLevel::Warning),
      errorMessage(this, MessageLevel::Error),
      impl_(std::make_unique<Impl>()) {
    {
        LiveEngines& live = Live();
        std::lock_guard lock(live.mutex);
        impl_->serial = ++live.lastSerial;
        live.engines.push_back({this, impl_->serial});
    }
    impl_->searchPath = DefaultPluginSearchPath();
    if (!CurrentEngine()) Bind(this, impl_->serial);
    velmora::RegisterBuiltinTypes(*this);
}

bool velmora::RegisterBuiltinTypes(EngineInterface& engine) {
    const velmora::Status loaded = LoadBuiltinTypeLibraries();
    EngineBinding bind(&engine);
    for (BuiltinTypeProvider provider : CopyProviders()) provider(engine);
    if (!loaded)
        engine.PostMessage(MessageLevel::Warning, "the built-in channel types are not available: " + loaded.error);
    return loaded.ok();
}

EngineInterface::~EngineInterface() {
    {
        EngineBinding bind(this);
        // Oldest first: an owner created before what it owns releases it
        // itself, which takes those channels out of the list before we get there.
        while (!impl_->owned.empty()) {
            Orn_Channel* oldest = impl_->owned.begin()->second;
            impl_->owned.erase(impl_->owned.begin());
            impl_->order.erase(oldest);
            oldest->ownedByEngine_ = false;
            delete oldest;
        }
        // Shared channels that others hold outlive the engine: they must not
        // report back to it.
        for (auto& [key, channel] : impl_->shared) channel->sharedByEngine_ = false;
        impl_->shared.clear();
    }
    if (g_current.engine == this) g_current = {};
    LiveEngines& live = Live();
    std::lock_guard lock(live.mutex);
    std::erase_if(live.engines, [this](const LiveEngine& engine) { return engine.engine == this; });
    live.destroyed.fetch_add(1, std::memory_order_release);
}

// ---------------------------------------------------------------- types

bool EngineInterface::RegisterType(const ChannelType& record, ChannelFactory factory, const std::string& source) {
    if (!factory) return false;
    // The first registration of a GUID wins: a second one returns false and leaves the record,
    // source and factory as they were.
    auto [it, added] = impl_->types.try_emplace(record.typeGUID);
    if (!added) return false;
    it->second.info.record = record;
    // A name that fills the whole array would have no terminator, so the last character is given
    // up for it.
    it->second.info.record.name[sizeof record.name - 1] = '\0';
    it->second.info.source = source;
    it->second.factory = std::move(factory);
    return true;
}

// The pointer leads into the engine's own table, not to a copy; CreateChannelOfType hands the same
// record to new channels.
const ChannelType* EngineInterface::FindType(const GUID& type) const {
    auto it = impl_->types.find(type);
    return it == impl_->types.end() ? nullptr : &it->second.info.record;
}

bool EngineInterface::IsTypeOf(const GUID& type, const GUID& ancestor) const {
    GUID current = type;
    // Walk base types; a type that names itself as its base ends the chain.
    for (int depth = 0; depth < 64; ++depth) {
        // Compared before the lookup, so a type counts as its own ancestor even when it is not
        // registered. If A is based on B and B on itself, asking for C tests A, then B, and stops
        // with false. The depth limit ends chains that loop, such as A to B to A.
        if (current == ancestor) return true;
        const ChannelType* record = FindType(current);
        if (!record || record->baseTypeGUID == current) return false;
        current = record->baseTypeGUID;
    }
    return false;
}

std::vector<ChannelTypeInfo> EngineInterface::GetTypes() const {
    std::vector<ChannelTypeInfo> out;
    for (const auto& [guid, entry] : impl_->types) out.push_back(entry.info);
    return out;
}

// ---------------------------------------------------------------- channels

Orn_Channel* EngineInterface::CreateChannelOfType(const GUID& type, int, int) {
    auto it = impl_->types.find(type);
    if (it == impl_->types.end()) {
        if (!LoadPluginForType(type)) return nullptr;
        it = impl_->types.find(type);
        if (it == impl_->types.end()) return nullptr;
    }
    // The serial is taken before the factory runs: channels that the new
    // channel creates (and owns) in its constructor are younger than it, so
    // shutdown, oldest first, lets it release them itself.
    const std::uint64_t serial = impl_->nextSerial++;
    Orn_Channel* channel = nullptr;
    {
        EngineBinding bind(this);
        channel = it->second.factory();
    }
    if (!channel) return nullptr;
    channel->engineInterface = this;
    channel->SetChannelInterfaceType(&it->second.info.record);
    if (!channel->ownedByEngine_) {
        channel->ownedByEngine_ = true;
        impl_->owned.emplace(serial, channel);
        impl_->order.emplace(channel, serial);
    }
    return channel;
}

// One channel exists per pair of type and name, created on first request; a null name means the
// same as an empty one. The engine also owns the channel like any other it creates, and the shared
// table only finds it again.
Orn_Channel* EngineInterface::GetSharedChannel(const GUID& type, const char* name) {
    auto key = std::make_pair(type, std::string(name ? name : ""));
    auto it = impl_->shared.find(key);
    if (it != impl_->shared.end()) return it->second;
    Orn_Channel* channel = CreateChannelOfType(type, 0, 0);
    if (!channel) return nullptr;
    channel->SetChannelName(key.second.c_str());
    channel->sharedByEngine_ = true;
    impl_->shared[key] = channel;
    return channel;
}

void EngineInterface::DestroyChannel(Orn_Channel* channel) { delete channel; }

void EngineInterface::AdoptChannel(Orn_Channel* channel) {
    if (!channel || channel->ownedByEngine_) return;
    channel->ownedByEngine_ = true;
    channel->engineInterface = this;
    // The serial is new even for a channel that was owned before, so at shutdown it counts as
    // younger than everything recorded up to now.
    std::uint64_t serial = impl_->nextSerial++;
    impl_->owned.emplace(serial, channel);
    impl_->order.emplace(channel, serial);
}

void EngineInterface::ReleaseOwnership(Orn_Channel* channel) {
    // Only the engine the channel names may let go of it; for any other the call does nothing.
    if (!channel || !channel->ownedByEngine_ || channel->engineInterface != this) return;
    ForgetChannel(channel);
    channel->ownedByEngine_ = false;
}

void EngineInterface::ForgetChannel(Orn_Channel* channel) {
    auto it = impl_->order.find(channel);
    if (it == impl_->order.end()) return;
    // The two maps mirror each other, serial to channel and channel to serial, and must change
    // together. The serial is read from the order entry, so that entry is erased last.
    impl_->owned.erase(it->second);
    impl_->order.erase(it);
}

void EngineInterface::ForgetShared(Orn_Channel* channel) {
    // The table is keyed by type and name, so finding a channel takes a full walk. Erasing yields
    // the next position, hence the step forward only in the other branch.
    for (auto s = impl_->shared.begin(); s != impl_->shared.end();) {
        if (s->second == channel) s = impl_->shared.erase(s);
        else ++s;
    }
}

bool EngineInterface::OwnsChannel(const Orn_Channel* channel) const {
    return impl_->order.count(const_cast<Orn_Channel*>(channel)) != 0;
}

std::size_t EngineInterface::GetChannelCount() const { return impl_->owned.size(); }

std::size_t EngineInterface::CountTreeChannels() const {
    std::size_t n = 0;
    for (const auto& [serial, channel] : impl_->owned)
        if (!channelInternal.GetIgnoreTreeCount(channel)) ++n;
    return n;
}

// A snapshot in order of serial, oldest first. The pointers carry no ownership and don't keep the
// channels alive.
std::vector<Orn_Channel*> EngineInterface::GetOwnedChannels() const {
    std::vector<Orn_Channel*> out;
    for (const auto& [serial, channel] : impl_->owned) out.push_back(channel);
    return out;
}

// ---------------------------------------------------------------- messages

void EngineInterface::SetMessageSink(MessageSink sink) { impl_->sink = std::move(sink); }

void EngineInterface::PostMessage(MessageLevel level, const std::string& text) {
    // A sink replaces the output to stderr and gets the text without prefix or level name.
    if (impl_->sink) {
        impl_->sink(level, text);
        return;
    }
    std::fprintf(stderr, "velmora: %s: %s\n", MessageLevelName(level), text.c_str());
}

int EngineInterface::MessageBox(const char* text, const char* caption, unsigned style) {
    const bool yesNo = (style & ORN_MB_TYPEMASK) == ORN_MB_YESNO;
    if (impl_->answerer) {
        int answer = impl_->answerer(text ? text : "", caption ? caption : "", style);
        // For a yes/no box every answer except Yes counts as No; for other styles the answer is
        // ignored and OK returned. With nobody to ask, the text is posted as a warning and the
        // result is No or OK.
        if (yesNo) return answer == ORN_IDYES ? ORN_IDYES : ORN_IDNO;
        return ORN_IDOK;
    }
    PostMessage(MessageLevel::Warning, std::string(caption ? caption : "") + ": " + (text ? text : "") +
                                           (yesNo ? " [answered No: nobody to ask]" : ""));
    return yesNo ? ORN_IDNO : ORN_IDOK;
}

void EngineInterface::SetMessageBoxAnswerer(MessageBoxAnswerer answerer) { impl_->answerer = std::move(answerer); }

// ---------------------------------------------------------------- frames

void EngineInterface::BeginFrame(std::uint32_t elapsedMilliseconds) {
    ++impl_->renderCount;
    // The ticks are replaced, not summed: after frames of 16 and 20 the count has risen by 2 and
    // the ticks are 20.
    impl_->frameTicks = elapsedMilliseconds;
}

std::uint64_t EngineInterface::GetRenderCount() const { return impl_->renderCount; }
std::uint32_t EngineInterface::GetFrameTicks() const { return impl_->frameTicks; }

const std::string& EngineInterface::GetSceneFile() const { return impl_->sceneFile; }
void EngineInterface::SetSceneFile(std::string path) { impl_->sceneFile = std::move(path); }

// ---------------------------------------------------------------- groups

Orn_ChannelGroup::Orn_ChannelGroup() : engine_(nullptr) {}
Orn_ChannelGroup::Orn_ChannelGroup(EngineInterface* engine) : engine_(engine) {}

Orn_ChannelGroup::~Orn_ChannelGroup() {
    // Entry by entry, with the list in place: a channel whose destructor
    // destroys another member empties that member's entry, so it is not
    // destroyed a second time here.
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        Orn_Channel* channel = channels_[i];
        channels_[i] = nullptr;
        if (channel) {
            // The back pointer is cleared first, so the channel's destructor finds no group to
            // leave.
            channel->group_ = nullptr;
            delete channel;
        }
    }
    channels_.clear();
}

// Null means either an index out of range or an emptied slot, so it does not mark the end of the
// list.
Orn_Channel* Orn_ChannelGroup::GetChannel(int i) const {
    if (i < 0 || i >= GetChannelCount()) return nullptr;
    return channels_[static_cast<std::size_t>(i)];
}

int Orn_ChannelGroup::AddChannel(Orn_Channel* channel) {
    if (!channel) return -1;
    if (channel->group_) {
        int existing = channel->group_ == this ? IndexOf(channel) : -1;
        // Adding a member again changes nothing and returns the index it has.
        if (existing >= 0) return existing;
        Orn_ChannelGroup* other = channel->group_;
        // The old group keeps an empty slot so that its other indices stay valid: taking B from A,
        // B, C leaves A, null, C.
        std::replace(other->channels_.begin(), other->channels_.end(), channel, static_cast<Orn_Channel*>(nullptr));
    }
    // The engine must let go before the group takes over, or both would delete the channel.
    if (channel->ownedByEngine_ && channel->engineInterface) channel->engineInterface->ReleaseOwnership(channel);
    channel->group_ = this;
    channels_.push_back(channel);
    return GetChannelCount() - 1;
}

Orn_Channel* Orn_ChannelGroup::ReleaseChannel(int i) {
    Orn_Channel* channel = GetChannel(i);
    if (!channel) return nullptr;
    // The slot is emptied, not removed, so later members keep their indices.
    channels_[static_cast<std::size_t>(i)] = nullptr;
    channel->group_ = nullptr;
    // The channel's own engine takes it back, with the group's engine as fallback. With neither,
    // the caller has to delete it.
    EngineInterface* engine = channel->engineInterface ? channel->engineInterface : engine_;
    if (engine) engine->AdoptChannel(channel);
    return channel;
}

int Orn_ChannelGroup::IndexOf(const Orn_Channel* channel) const {
    for (std::size_t i = 0; i < channels_.size(); ++i)
        if (channels_[i] == channel) return static_cast<int>(i);
    return -1;
}
