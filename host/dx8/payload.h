// Inside of libvelmora-dx8 (not installed): type records, the format version
// chunk and load error reports shared by the outside types. Their data
// blocks are built and parsed with host/stream/record.h.
#pragma once

#include <cstdint>
#include <string>

#include "host/channel/channel.h"
#include "host/status.h"
#include "host/stream/record.h"

namespace dx8::detail {

// The format version chunk every record of this library starts its own part
// with. Reading fails, saying why, for a version this build cannot read.
bool WriteVersion(OrnFileSaver& saver, const char* tag, std::uint32_t version);
velmora::Status ReadVersion(OrnFileLoader& loader, const char* tag, std::uint32_t newest);

// The type record of one of this library's types (name, own GUID as base
// type, flags 0), and setting it on a channel built with `new`.
ChannelType TypeRecord(const GUID& type);
void SetOwnType(Orn_Channel& channel, const GUID& type);

// Reports a record that could not be loaded through the engine's warning
// messages: "<what> record: <problem> (byte <offset>)".
void ReportLoadError(Orn_Channel& channel, const char* what, const std::string& problem, const OrnFileLoader& loader);

// The opening and the failure path every LoadChannel of this library shares.
// The base record sets the channel's name before the rest of the record is
// checked, so the name is kept first and put back when the load fails.
//
//     RecordLoad load(*this, loader, "Value channel");
//     if (!load.Open(group, tag::kValueVersion, kValueVersion)) return false;
//     ...
//     if (problem) return load.Fail("what is wrong");
//     return load.Finish();
class RecordLoad {
public:
    RecordLoad(Orn_Channel& channel, OrnFileLoader& loader, const char* what);

    // Reads the base channel record and the version chunk; false (reported)
    // when either cannot be read.
    bool Open(Orn_ChannelGroup* group, const char* versionTag, std::uint32_t newest);
    // Puts the saved name back and reports "<what> record: <problem>"; false.
    bool Fail(const std::string& problem);
    // True while the stream is good, else fails with "stream error".
    bool Finish();

private:
    Orn_Channel& channel_;
    OrnFileLoader& loader_;
    const char* what_;
    std::string name_;
};

}  // namespace dx8::detail
