/*
 * Pins how GUIDs are parsed, formatted, laid out in memory and compared. One sample text is parsed
 * and checked field by field, then written to sixteen bytes and read back, and the formatted text
 * must parse to the same value again. Malformed text has to give an empty result, and changing a
 * single byte has to break equality. Most checks start from the parser, so a parser failure shows
 * up in several tests at once.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/channel/guid.h"

namespace {

constexpr const char* kText = "6E2A9C41-3B7D-4F58-9D12-A47C0E5B83F6";

TEST(GuidTest, ParsesTheCanonicalFormIntoTheWindowsLayout) {
    auto g = velmora::ParseGuid(kText);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Data1, 0x6E2A9C41u);
    EXPECT_EQ(g->Data2, 0x3B7D);
    EXPECT_EQ(g->Data3, 0x4F58);
    const std::uint8_t tail[8] = {0x9D, 0x12, 0xA4, 0x7C, 0x0E, 0x5B, 0x83, 0xF6};
    EXPECT_EQ(std::memcmp(g->Data4, tail, 8), 0);
    // In memory: the three leading fields little-endian, the tail as written.
    std::uint8_t bytes[16];
    velmora::GuidToBytes(*g, bytes);
    const std::uint8_t expected[16] = {0x41, 0x9C, 0x2A, 0x6E, 0x7D, 0x3B, 0x58, 0x4F,
                                       0x9D, 0x12, 0xA4, 0x7C, 0x0E, 0x5B, 0x83, 0xF6};
    EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);
    EXPECT_EQ(std::memcmp(&*g, expected, 16), 0) << "the struct itself has the Windows layout";
    EXPECT_EQ(velmora::GuidFromBytes(bytes), *g);
}

TEST(GuidTest, FormatsUpperCaseAndRoundTrips) {
    auto lower = velmora::ParseGuid("{6e2a9c41-3b7d-4f58-9d12-a47c0e5b83f6}");
    ASSERT_TRUE(lower);
    EXPECT_EQ(velmora::FormatGuid(*lower), kText);
    EXPECT_EQ(velmora::ParseGuid(velmora::FormatGuid(*lower)), lower);
    // Forces MakeGuid to work at compile time. The last two digits of the text, 01, land in the
    // last byte, Data4[7].
    static_assert(velmora::MakeGuid("00000000-0000-0000-0000-000000000001").Data4[7] == 1);
}

TEST(GuidTest, RejectsMalformedText) {
    // Covers wrong length, a wrong separator, a non-hex digit and an unclosed brace. The two texts
    // with a shifted hyphen keep the right length and digit count, so only a check of the hyphen
    // positions rejects them.
    for (const char* bad : {"", "6E2A9C41-3B7D-4F58-9D12-A47C0E5B83F", "6E2A9C41-3B7D-4F58-9D12-A47C0E5B83F6A",
                            "6E2A9C41+3B7D-4F58-9D12-A47C0E5B83F6", "6E2A9C41-3B7D-4F58-9D12-A47C0E5B83FG",
                            "{6E2A9C41-3B7D-4F58-9D12-A47C0E5B83F6", "6E2A9C4-13B7D-4F58-9D12-A47C0E5B83F6",
                            "6E2A9C41-3B7D-4F58-9D1-2A47C0E5B83F6"})
        EXPECT_FALSE(velmora::ParseGuid(bad)) << bad;
}

TEST(GuidTest, ComparesAllSixteenBytes) {
    const GUID base = *velmora::ParseGuid(kText);
    std::uint8_t bytes[16];
    velmora::GuidToBytes(base, bytes);
    for (int i = 0; i < 16; ++i) {
        std::uint8_t changed[16];
        std::memcpy(changed, bytes, 16);
        changed[i] ^= 0x01;
        const GUID other = velmora::GuidFromBytes(changed);
        EXPECT_FALSE(other == base) << "byte " << i;
        // Exactly one direction may be true, whichever byte differs. Which of the two is not
        // pinned, so the order of comparison stays open.
        EXPECT_NE(other < base, base < other) << "byte " << i;
    }
    EXPECT_TRUE(velmora::GuidFromBytes(bytes) == base);
}

}  // namespace
