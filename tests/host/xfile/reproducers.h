// Files that once made the X reader misbehave, written token by token: the
// reader's tests read them, and the fuzzer's seed corpus holds them
// (fuzz/xfile/make_seeds.cpp) so that a change that brings a fault back is
// found from the first run.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace xfile_test {

// The tokens of a binary X file, after its 16-byte header.
class BinaryTokens {
public:
    explicit BinaryTokens(bool doubles) : doubles_(doubles), out_(doubles ? "xof 0303bin 0064" : "xof 0303bin 0032") {}

    BinaryTokens& Name(std::string_view name) {
        return Token(1).U32(static_cast<std::uint32_t>(name.size())).Bytes(name);
    }
    BinaryTokens& String(std::string_view text) {
        return Token(2).U32(static_cast<std::uint32_t>(text.size())).Bytes(text).Token(20);  // ';' ends it
    }
    BinaryTokens& Open() { return Token(10); }
    BinaryTokens& Close() { return Token(11); }
    BinaryTokens& Ints(std::initializer_list<std::uint32_t> values) {
        Token(6).U32(static_cast<std::uint32_t>(values.size()));
        for (std::uint32_t v : values) U32(v);
        return *this;
    }
    BinaryTokens& Floats(std::initializer_list<double> values) {
        Token(7).U32(static_cast<std::uint32_t>(values.size()));
        for (double v : values) {
            char bytes[8];
            if (doubles_) {
                std::memcpy(bytes, &v, 8);
                out_.append(bytes, 8);
            } else {
                const float f = static_cast<float>(v);
                std::memcpy(bytes, &f, 4);
                out_.append(bytes, 4);
            }
        }
        return *this;
    }
    // A 32-bit float list given by the values' bits, for values (such as a
    // signalling NaN) that no double converts to.
    BinaryTokens& FloatBits(std::initializer_list<std::uint32_t> bits) {
        Token(7).U32(static_cast<std::uint32_t>(bits.size()));
        for (std::uint32_t b : bits) U32(b);
        return *this;
    }
    const std::string& Bytes() const { return out_; }

private:
    BinaryTokens& Token(std::uint16_t t) {
        out_ += static_cast<char>(t & 0xFF);
        out_ += static_cast<char>(t >> 8);
        return *this;
    }
    BinaryTokens& U32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xFF);
        return *this;
    }
    BinaryTokens& Bytes(std::string_view s) {
        out_ += s;
        return *this;
    }

    bool doubles_;
    std::string out_;
};

// A mesh of no vertices with skin weights for none, whose weight count is the
// first value of the float list that holds its offset matrix: the reader
// took the empty weights from that list with memcpy into no storage at all
// (a null destination, undefined behaviour even for no bytes).
inline std::string EmptySkinWeightsInAFloatList(bool doubles) {
    BinaryTokens t(doubles);
    t.Name("Mesh").Name("M").Open().Ints({0, 0});
    t.Name("SkinWeights").Open().String("Bone");
    t.Floats({0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}).Close();
    t.Close();
    return t.Bytes();
}

// Skin weights whose offset matrix holds a signalling NaN. Each float went
// through a double on its way in, and the conversion quietened the NaN
// where the compiler kept it (Clang): a read and write of the file changed
// its bytes.
inline constexpr std::uint32_t kSignallingNaNBits = 0x7F800001;
inline std::string SignallingNaNInAMatrix() {
    BinaryTokens t(false);
    t.Name("Mesh").Name("M").Open().Ints({0, 0});
    t.Name("SkinWeights").Open().String("Bone").Ints({0});
    t.FloatBits({0x3F800000, 0, 0, 0, 0, 0x3F800000, 0, 0, 0, 0, kSignallingNaNBits, 0, 0, 0, 0, 0x3F800000}).Close();
    t.Close();
    return t.Bytes();
}

}  // namespace xfile_test
