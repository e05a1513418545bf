/*
 * Writes and checks the format version of a channel's record, and carries a load through to
 * success or a reported failure. A RecordLoad is made before anything is read, then Open, the
 * caller's own parsing and Finish follow in that order. Failures in any of these go through Fail,
 * which returns false for the caller to pass on.
 */
#include "host/dx8/payload.h"

#include "host/engine/engine.h"

namespace dx8::detail {

bool WriteVersion(OrnFileSaver& saver, const char* tag, std::uint32_t version) { return saver.SaveValue(tag, version); }

velmora::Status ReadVersion(OrnFileLoader& loader, const char* tag, std::uint32_t newest) {
    std::uint32_t version = 1;
    if (!velmora::ReadValueChunk(loader, tag, version))
        return velmora::Status::Failure(std::string("malformed version chunk ") + tag);
    // With newest 1, version 1 passes, while 0 and 2 fail.
    if (version == 0 || version > newest)
        return velmora::Status::Failure("format version " + std::to_string(version) + " is not supported (newest " +
                                        std::to_string(newest) + ")");
    return {};
}

void ReportLoadError(Orn_Channel& channel, const char* what, const std::string& problem, const OrnFileLoader& loader) {
    // Without an engine the message is dropped, but the load still fails.
    if (!channel.engineInterface) return;
    std::string text = std::string(what) + " record: " + problem;
    if (!loader.Ok()) text += " (" + loader.Error() + ")";
    else text += " (byte " + std::to_string(loader.GetPosition()) + ")";
    channel.engineInterface->warningMessage(text.c_str());
}

RecordLoad::RecordLoad(Orn_Channel& channel, OrnFileLoader& loader, const char* what)
    : channel_(channel), loader_(loader), what_(what), name_(channel.GetChannelName()) {}

bool RecordLoad::Open(Orn_ChannelGroup* group, const char* versionTag, std::uint32_t newest) {
    // Qualified, so that the base reader runs and not the override that is calling Open.
    if (!channel_.Orn_Channel::LoadChannel(loader_, group)) return Fail("bad base channel record");
    const velmora::Status version = ReadVersion(loader_, versionTag, newest);
    return version || Fail(version.error);
}

bool RecordLoad::Fail(const std::string& problem) {
    channel_.SetChannelName(name_.c_str());
    ReportLoadError(channel_, what_, problem, loader_);
    return false;
}

bool RecordLoad::Finish() { return loader_.Ok() || Fail("stream error"); }

}  // namespace dx8::detail
