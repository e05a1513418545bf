/*
 * Checks the helpers that pack values into chunks and read them back. Values go through a saver
 * into memory and come back through a loader, and the tests compare what arrives. Block readers
 * must refuse sizes the data cannot hold, while the value and text helpers differ in how they
 * treat blocks that are too long, too short or absent. Variables start with odd values such as 7
 * or 9, so that an untouched output can be told from a written one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "host/stream/record.h"

namespace {

// A loader over a copy of what `fill` saved.
struct Saved {
    // fill runs before the loader gets the buffer, so all chunks must be written inside it;
    // anything saved later would not reach the loader.
    template <class Fill>
    explicit Saved(Fill fill) {
        saver.OpenMemory();
        fill(saver);
        loader.SetBuffer(saver.GetBuffer(), saver.GetBufferSize(), true);
    }
    OrnFileSaver saver;
    OrnFileLoader loader;
};

TEST(RecordBlock, WriterAndReaderRoundTripEveryKind) {
    velmora::BlockWriter out;
    out.Put(std::int32_t{-7});
    // Written as a byte and read back with GetBool, which accepts 0 and 1.
    out.Put(std::uint8_t{1});
    out.PutString("bone");
    out.PutArray(std::vector<float>{1.5f, -2.0f});
    out.PutArray(std::vector<std::uint32_t>{});
    Saved saved([&](OrnFileSaver& s) { ASSERT_TRUE(out.Write(s, "TEST")); });

    ASSERT_TRUE(saved.loader.GetInfoIfTag("TEST"));
    std::vector<std::uint8_t> block;
    ASSERT_TRUE(velmora::ReadBlock(saved.loader, block));
    // In order: the int32, the byte, the string as a count plus 4 letters without a NUL, the count
    // plus two floats, and the count of the empty array. That makes 29 bytes with no padding.
    EXPECT_EQ(block.size(), 4u + 1u + (4u + 4u) + (4u + 8u) + 4u);
    velmora::BlockReader in(block);
    std::int32_t value = 0;
    bool flag = false;
    std::string text;
    std::vector<float> floats;
    // Starts with one element, so reading a count of 0 has to clear the vector and not just add
    // nothing.
    std::vector<std::uint32_t> none{9};
    // && runs left to right, so the reads follow the order of the writes. Done then confirms that
    // no byte is left.
    EXPECT_TRUE(in.Get(value) && in.GetBool(flag) && in.GetString(text) && in.GetArray(floats) && in.GetArray(none) &&
                in.Done());
    EXPECT_EQ(value, -7);
    EXPECT_TRUE(flag);
    EXPECT_EQ(text, "bone");
    EXPECT_EQ(floats, (std::vector<float>{1.5f, -2.0f}));
    EXPECT_TRUE(none.empty());
}

// Each block is read as: a count of 4-byte elements (GetArray<uint32_t>),
// then a counted string, then a bool; the reader must refuse anything the
// block cannot hold before it allocates, and stay failed afterwards.
TEST(RecordBlock, ReaderRefusesWhatTheBlockCannotHold) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"empty block", {}},
        {"count larger than the bytes left", {0xFF, 0xFF, 0xFF, 0x3F, 1, 2, 3, 4}},
        {"count one element too many", {2, 0, 0, 0, 1, 2, 3, 4}},
        {"string size past the end", {0, 0, 0, 0, 5, 0, 0, 0, 'a', 'b'}},
        {"bool that is not 0 or 1", {0, 0, 0, 0, 0, 0, 0, 0, 2}},
        {"bytes left over", {0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        velmora::BlockReader in(c.bytes);
        std::vector<std::uint32_t> items;
        std::string text;
        bool flag = false;
        const bool parsed = in.GetArray(items) && in.GetString(text) && in.GetBool(flag);
        EXPECT_FALSE(parsed && in.Done());
        // Holds for refused counts too: with 8 bytes of input, items may not grow beyond 2
        // elements.
        EXPECT_LE(items.size(), c.bytes.size() / 4);
        // Guarded because left-over bytes make Done false without any read having failed.
        if (!in.Ok()) {
            std::uint8_t byte = 0;
            EXPECT_FALSE(in.Get(byte)) << "a failed reader must stay failed";
        }
    }
}

TEST(RecordChunk, PlainValuesAreReadByTheirSize) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> block;  // empty with marker: a marker
        bool marker;
        bool lenientSets;  // ReadBlockValue sets the value
        // The two readers part ways on a block of 5 bytes for a 4-byte value: the lenient one
        // takes the first 4, the strict one refuses it.
        bool strictOk;     // ReadValueChunk succeeds
    } cases[] = {
        {"exact", {1, 2, 3, 4}, false, true, true},
        {"longer block: cut to the value", {1, 2, 3, 4, 5}, false, true, false},
        {"shorter block", {1, 2}, false, false, false},
        {"marker", {}, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto fill = [&](OrnFileSaver& s) {
            if (c.marker) s.SaveTag("VALU");
            else s.SaveChunk("VALU", c.block.data(), static_cast<std::uint32_t>(c.block.size()));
        };
        Saved lenient(fill);
        std::uint32_t value = 7;
        ASSERT_TRUE(lenient.loader.GetInfoIfTag("VALU"));
        EXPECT_EQ(velmora::ReadBlockValue(lenient.loader, value), c.lenientSets);
        // Bytes 1, 2, 3, 4 are little-endian, giving 0x04030201. On failure the 7 must survive, so
        // a short block may not be copied in part.
        EXPECT_EQ(value, c.lenientSets ? 0x04030201u : 7u);

        // A second loader is needed because the first one has already consumed its chunk.
        Saved strict(fill);
        bool found = false;
        value = 7;
        EXPECT_EQ(velmora::ReadValueChunk(strict.loader, "VALU", value, &found), c.strictOk);
        EXPECT_EQ(found, c.strictOk);
        EXPECT_EQ(value, c.strictOk ? 0x04030201u : 7u);
    }
    // A chunk that is not there is no error and changes nothing.
    Saved other([](OrnFileSaver& s) { s.SaveValue("ELSE", std::uint32_t{1}); });
    std::uint32_t value = 7;
    // Starts as true, so the call has to reset it when the chunk is absent.
    bool found = true;
    EXPECT_TRUE(velmora::ReadValueChunk(other.loader, "VALU", value, &found));
    EXPECT_FALSE(found);
    EXPECT_EQ(value, 7u);
}

TEST(RecordChunk, TextsAreTerminatedAndBounded) {
    struct Case {
        const char* what;
        std::string block;  // saved as is, without an added NUL
        std::uint32_t limit;
        const char* text;
    } cases[] = {
        {"saved with its NUL", std::string("Walk", 5), std::numeric_limits<std::uint32_t>::max(), "Walk"},
        {"no NUL in the block", "Walk", std::numeric_limits<std::uint32_t>::max(), "Walk"},
        {"cut by the limit", std::string("C:/a/walk.x", 12), 4, "C:/a"},
        {"ends at the first NUL", std::string("ab\0cd", 5), 5, "ab"},
        {"empty block", "", 10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Saved saved([&](OrnFileSaver& s) {
            s.SaveChunk("TEXT", c.block.data(), static_cast<std::uint32_t>(c.block.size()));
            // A chunk behind the text, reachable if the reader moved past the entire block even
            // when the limit or an early NUL cut the text.
            s.SaveValue("NEXT", std::uint8_t{1});
        });
        ASSERT_TRUE(saved.loader.GetInfoIfTag("TEXT"));
        auto text = velmora::ReadBlockText(saved.loader, c.limit);
        ASSERT_TRUE(text);
        EXPECT_STREQ(text.get(), c.text);
        EXPECT_TRUE(saved.loader.GetInfoIfTag("NEXT")) << "the whole block is consumed";
    }
    Saved marker([](OrnFileSaver& s) { s.SaveTag("TEXT"); });
    ASSERT_TRUE(marker.loader.GetInfoIfTag("TEXT"));
    // A marker has no block and gives a null pointer, whereas the empty block above gives an empty
    // text.
    EXPECT_FALSE(velmora::ReadBlockText(marker.loader));

    // SaveText writes the NUL; null saves an empty text.
    Saved saved([](OrnFileSaver& s) {
        velmora::SaveText(s, "TEXT", "Main Motion");
        velmora::SaveText(s, "NULL", nullptr);
    });
    ASSERT_TRUE(saved.loader.GetInfoIfTag("TEXT"));
    // "Main Motion" has 11 characters, plus the NUL.
    EXPECT_EQ(saved.loader.GetSizeDataBlock(), 12u);
    // The text block was measured but not read; asking for the next tag skips it.
    ASSERT_TRUE(saved.loader.GetInfoIfTag("NULL"));
    EXPECT_EQ(saved.loader.GetSizeDataBlock(), 1u);
    EXPECT_STREQ(velmora::CopyText(nullptr).get(), "");
}

}  // namespace
