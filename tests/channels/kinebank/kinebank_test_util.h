// Shared helpers of the Kinebank tests: an engine that finds the built
// plug-in, interpolate sets with named matrices, and library records built
// chunk by chunk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "channels/kinebank/records.h"
#include "host/engine/engine.h"
#include "host/stream/stream.h"

namespace kinebank_test {

namespace tag = kinebank::tag;

struct Message {
    MessageLevel level;
    std::string text;
};

struct Box {
    std::string text;
    std::string caption;
    unsigned style;
};

// An engine bound for the test's lifetime that loads plug-ins from the build
// tree and records messages and message boxes.
class TestEngine {
public:
    TestEngine() {
        engine.SetPluginSearchPath({VELMORA_PLUGIN_BUILD_DIR});
        engine.SetMessageSink([this](MessageLevel level, const std::string& text) {
            messages.push_back({level, text});
        });
        engine.SetMessageBoxAnswerer([this](const char* text, const char* caption, unsigned style) {
            boxes.push_back({text, caption, style});
            int answer = answers.empty() ? ORN_IDNO : answers.front();
            if (!answers.empty()) answers.erase(answers.begin());
            return (style & ORN_MB_TYPEMASK) == ORN_MB_YESNO ? answer : ORN_IDOK;
        });
    }

    // A library made by the engine from the plug-in file, called only
    // through its virtual interface. The engine owns it.
    Zyn_Kinebank* NewLibrary() {
        Orn_Channel* channel = engine.CreateChannelOfType(kKinebankType, 0, 0);
        EXPECT_NE(channel, nullptr) << "the Kinebank plug-in was not found in " VELMORA_PLUGIN_BUILD_DIR;
        return static_cast<Zyn_Kinebank*>(channel);
    }

    bool HasMessage(MessageLevel level, const std::string& text) const {
        for (const auto& m : messages)
            if (m.level == level && m.text.find(text) != std::string::npos) return true;
        return false;
    }

    EngineInterface engine;
    EngineBinding binding{&engine};
    std::vector<Message> messages;
    std::vector<Box> boxes;
    std::vector<int> answers;  // Yes/No answers, in order; No when none left
};

using Bytes = std::vector<std::uint8_t>;

inline Bytes BytesOf(const OrnFileSaver& saver) {
    return Bytes(saver.GetBuffer(), saver.GetBuffer() + saver.GetBufferSize());
}

// One chunk of a stream: its tag, whether it is a marker, and its block.
struct Chunk {
    std::string tag;
    bool marker;
    Bytes data;
};

// The chunk with `tag` at or after `from` (searched header by header from a
// known chunk boundary is not possible across nested records, so this looks
// for the tag's bytes and reads the header found there).
inline bool FindChunk(const Bytes& stream, const std::string& tag, Chunk& out, std::size_t from = 0) {
    for (std::size_t i = from; i + 8 <= stream.size(); ++i) {
        if (std::memcmp(stream.data() + i, tag.data(), 4) != 0) continue;
        std::uint32_t size;
        std::memcpy(&size, stream.data() + i + 4, 4);
        out.tag = tag;
        out.marker = size == ORN_MARKER_SIZE;
        out.data.clear();
        if (!out.marker) {
            if (i + 8 + size > stream.size()) return false;
            out.data.assign(stream.begin() + static_cast<std::ptrdiff_t>(i + 8),
                            stream.begin() + static_cast<std::ptrdiff_t>(i + 8 + size));
        }
        return true;
    }
    return false;
}

// Offset of the first occurrence of `tag`, or npos.
inline std::size_t TagOffset(const Bytes& stream, const std::string& tag) {
    for (std::size_t i = 0; i + 4 <= stream.size(); ++i)
        if (std::memcmp(stream.data() + i, tag.data(), 4) == 0) return i;
    return std::string::npos;
}

template <class T>
Bytes BytesOfValue(const T& value) {
    Bytes b(sizeof(T));
    std::memcpy(b.data(), &value, sizeof(T));
    return b;
}

// Loads `saver`'s stream into `channel`.
inline bool LoadFrom(Orn_Channel& channel, const OrnFileSaver& saver, Orn_ChannelGroup* group = nullptr) {
    OrnFileLoader loader;
    loader.SetBuffer(saver.GetBuffer(), saver.GetBufferSize(), false);
    return channel.LoadChannel(loader, group);
}

}  // namespace kinebank_test
