// The fast decimal path of the text reader: whatever it reads is exactly what
// a full conversion reads, and it reads the common short forms itself.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "host/xfile/decimal.h"

namespace {

using velmora::xfile::detail::Digits8;
using velmora::xfile::detail::FastDecimal;

bool EndsNumber(char c) { return static_cast<unsigned char>(c) <= ' ' || c == ';' || c == ',' || c == '#'; }

struct Read {
    bool taken;
    std::size_t length;  // of the number, when taken
    float value;
};

// `number` followed by ";" and, when padded, enough bytes for the 8-byte path.
Read ReadNumber(const std::string& number, bool padded) {
    const std::string text = number + ";" + (padded ? std::string(64, ' ') : "");
    float value = -123.0f;
    const char* after = FastDecimal(text.data(), text.data() + text.size(), EndsNumber, value);
    if (!after) {
        EXPECT_EQ(value, -123.0f) << "a refused number leaves the output alone";
    }
    return {after != nullptr, after ? static_cast<std::size_t>(after - text.data()) : 0, value};
}

float FullConversion(const std::string& number) {
    float expected = 0;
    std::from_chars(number.data(), number.data() + number.size(), expected);
    return expected;
}

void ExpectExact(const std::string& number, const Read& read) {
    ASSERT_EQ(read.length, number.size()) << number;
    const float expected = FullConversion(number);
    EXPECT_EQ(std::memcmp(&read.value, &expected, 4), 0) << number << " read as " << read.value;
}

TEST(FastDecimal, RandomDecimalsAreExactAndShortOnesAreTaken) {
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        std::string s = rng() % 2 ? "-" : "";
        const int whole = static_cast<int>(rng() % 10), frac = static_cast<int>(rng() % 14);
        std::string digits;
        for (int d = 0; d < whole; ++d) digits += static_cast<char>('0' + rng() % 10);
        if (whole == 0) digits += '0';
        s += digits;
        if (frac > 0) s += '.';
        for (int d = 0; d < frac; ++d) s += static_cast<char>('0' + rng() % 10);
        for (bool padded : {true, false}) {
            SCOPED_TRACE(s + (padded ? " (padded)" : " (at the end)"));
            const Read read = ReadNumber(s, padded);
            if (read.taken) ExpectExact(s, read);
            // Up to 7 digits and 10 decimals: one float division, always taken.
            if (digits.size() + static_cast<std::size_t>(frac) <= 7 && frac <= 10) {
                EXPECT_TRUE(read.taken);
            }
        }
    }
}

TEST(FastDecimal, EdgeCases) {
    struct Case {
        const char* number;
        bool taken;  // in a padded buffer
    } cases[] = {
        {"0", true},
        {"-0.0", true},
        {"5.", true},
        {"33554435", true},               // above 2^24: through the double
        {"0.1234567890123456", true},     // 16 decimals
        {"16777217", false},              // halfway between two floats
        {"0.99999997019767761", false},   // halfway as well
        {"9007199254740993", false},      // above 2^53
        {"12345678901234567890", false},  // 20 digits
        {"1.0000000596046448", false},    // halfway between two floats
        {"1e5", false},                   // exponents: the full conversion
        {"1.#QNAN0", false},              // Microsoft's special values
        {"12a", false},                   // not followed by an end of number
        {"-", false},
        {".", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        const Read read = ReadNumber(c.number, true);
        EXPECT_EQ(read.taken, c.taken);
        if (read.taken) ExpectExact(c.number, read);
    }
}

TEST(FastDecimal, EightDigitsAtOnce) {
    struct Case {
        const char* text;  // 8 bytes
        int count;
        std::uint32_t value;
    } cases[] = {{"12345678", 8, 12345678}, {"0000024;", 7, 24},       {"7;;;;;;;", 1, 7},
                 {";1234567", 0, 0},        {"99999999", 8, 99999999}, {"1.5     ", 1, 1}};
    for (const Case& c : cases) {
        std::uint32_t value = 1;
        EXPECT_EQ(Digits8(c.text, value), c.count) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

}  // namespace
