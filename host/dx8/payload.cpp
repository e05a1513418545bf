#include "host/dx8/payload.h"

#include <limits>

#include "host/engine/engine.h"

namespace dx8::detail {

bool BlockWriter::Write(OrnFileSaver& saver, const char* tag) const {
    if (bytes_.size() > std::numeric_limits<std::uint32_t>::max() - 1) return false;
    return saver.SaveChunk(tag, bytes_.data(), static_cast<std::uint32_t>(bytes_.size()));
}

bool ReadBlock(OrnFileLoader& loader, std::vector<std::uint8_t>& out) {
    if (loader.IsMarker()) return false;
    // The loader has checked the header against its buffer: the block is
    // there in full, so its size is a justified allocation.
    const std::uint32_t size = loader.GetSizeDataBlock();
    out.resize(size);
    return loader.CopyTagDataToPointer(out.data(), size) == size && loader.Ok();
}

bool WriteVersion(OrnFileSaver& saver, const char* tag, std::uint32_t version) {
    return saver.SaveValue(tag, version);
}

bool ReadVersion(OrnFileLoader& loader, const char* tag, std::uint32_t newest, std::string& error) {
    std::uint32_t version = 1;
    if (!ReadValueChunk(loader, tag, version)) {
        error = std::string("malformed version chunk ") + tag;
        return false;
    }
    if (version == 0 || version > newest) {
        error = "format version " + std::to_string(version) + " is not supported (newest " +
                std::to_string(newest) + ")";
        return false;
    }
    return true;
}

void ReportLoadError(Orn_Channel& channel, const char* what, const std::string& problem,
                     const OrnFileLoader& loader) {
    if (!channel.engineInterface) return;
    std::string text = std::string(what) + " record: " + problem;
    if (!loader.Ok())
        text += " (" + loader.Error() + ")";
    else
        text += " (byte " + std::to_string(loader.GetPosition()) + ")";
    channel.engineInterface->warningMessage(text.c_str());
}

}  // namespace dx8::detail
