// Chunk loader on hostile bytes: no read past the end, every consumed chunk
// re-saved gives back exactly the bytes that were read, and the base channel
// record loads or fails cleanly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/channel/channel.h"
#include "host/stream/stream.h"

namespace {

// Walks the stream with whole-block copies and re-saves every chunk.
void WalkAndResave(const std::uint8_t* data, std::size_t size) {
    OrnFileLoader loader;
    loader.SetBuffer(data, static_cast<std::uint32_t>(size), false);
    OrnFileSaver saver;
    saver.OpenMemory();
    char tag[4];
    while (loader.PeekTag(tag)) {
        char text[5] = {tag[0], tag[1], tag[2], tag[3], 0};
        if (std::memchr(tag, 0, 4)) break;  // not a tag the saver can write
        if (!loader.CheckHeader(text, false) || !loader.GetInfoIfTag(text)) std::abort();
        saver.SaveTag(text);
        if (!loader.IsMarker()) {
            const std::uint32_t n = loader.GetSizeDataBlock(false);
            if (n > size) std::abort();
            std::vector<std::uint8_t> block(n);
            if (!loader.CopyTagDataToPointer(block.data())) std::abort();
            if (!saver.SaveBlockSize(n) || !saver.SaveDataToFile(block.data(), n)) std::abort();
        }
    }
    if (loader.GetPosition() > size) std::abort();
    const std::uint32_t consumed = loader.GetPosition();
    if (saver.GetBufferSize() != consumed || (consumed && std::memcmp(saver.GetBuffer(), data, consumed) != 0))
        std::abort();
    if (loader.Ok() && loader.AtEnd() != (consumed == size)) std::abort();
}

// Walks with the other accessors: bounded copies, skipped blocks, tag tests.
void WalkMixed(const std::uint8_t* data, std::size_t size) {
    OrnFileLoader loader;
    loader.SetBuffer(data, static_cast<std::uint32_t>(size), true);
    int step = 0;
    char tag[4];
    while (loader.Ok() && loader.PeekTag(tag) && step < 100000) {
        char text[5] = {tag[0], tag[1], tag[2], tag[3], 0};
        if (std::memchr(tag, 0, 4)) {
            if (!loader.SkipChunk()) break;
            continue;
        }
        loader.CheckHeader("OCNA", false);
        if (!loader.GetInfoIfTag(text)) break;
        std::uint8_t small[8];
        switch (step++ % 3) {
            case 0: loader.CopyTagDataToPointer(small, sizeof small); break;
            case 1: break;  // left for the next GetInfoIfTag to skip
            default: loader.CopyTagDataToPointer(nullptr, 0); break;
        }
    }
    Orn_Channel channel;
    OrnFileLoader record;
    record.SetBuffer(data, static_cast<std::uint32_t>(size), false);
    channel.LoadChannel(record, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    WalkAndResave(data, size);
    WalkMixed(data, size);
    return 0;
}
