// Writes the seed corpus of the chunk loader fuzzer into the given folder.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/seed_file.h"
#include "host/channel/channel.h"
#include "host/stream/stream.h"

namespace {
// Reads the saver's current buffer, so each seed must be written before the next OpenMemory starts
// another in the same saver.
bool Write(const std::string& dir, const char* name, const OrnFileSaver& saver) {
    return WriteSeed(dir + "/" + name, saver.GetBuffer(), saver.GetBufferSize());
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;
    OrnFileSaver s;

    s.OpenMemory();
    Orn_Channel channel;
    channel.SetChannelName("Kinebank");
    channel.SaveChannel(s);
    ok &= Write(dir, "channel_record", s);

    s.OpenMemory();
    // A tag saved without a size or data is a marker; here markers stand between sized blocks and
    // a whole channel record.
    s.SaveTag("ASSR");
    channel.SaveChannel(s);
    std::int32_t count = 2;
    s.SaveValue("ASWC", count);
    s.SaveTag("ASMS");
    s.SaveTag("MSFS");
    float frame = 12.5f;
    s.SaveValue("MSLS", frame);
    s.SaveTag("ASNS");
    // An empty block still differs from a marker: its size is stored, as 0.
    s.SaveChunk("ASDC", "", 0);
    ok &= Write(dir, "nested_markers", s);

    s.OpenMemory();
    // Repeats one tag with the values 0 to 7, so only position tells the chunks apart.
    for (int i = 0; i < 8; ++i) s.SaveValue("KNBG", i);
    ok &= Write(dir, "many_blocks", s);
    return ok ? 0 : 1;
}
