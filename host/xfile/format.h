// Pieces of the .x format that the reader and the writer share: the codes
// of binary tokens, the text form of GUIDs and the convention of rotation
// keys. Inside of libvelmora-xfile (not installed).
#pragma once

#include <cstdint>

#include "host/xfile/document.h"

namespace velmora::xfile::detail {

// The tokens of the binary encoding, each a little-endian u16 code.
// clang-format off
enum : std::uint16_t {
    kTokName = 1, kTokString = 2, kTokInteger = 3, kTokGuid = 5, kTokIntList = 6, kTokFloatList = 7,
    kTokOBrace = 10, kTokCBrace = 11, kTokOParen = 12, kTokCParen = 13, kTokOBracket = 14, kTokCBracket = 15,
    kTokOAngle = 16, kTokCAngle = 17, kTokDot = 18, kTokComma = 19, kTokSemicolon = 20, kTokTemplate = 31,
    kTokWord = 40, kTokDword = 41, kTokFloat = 42, kTokDouble = 43, kTokChar = 44, kTokUchar = 45,
    kTokSword = 46, kTokSdword = 47, kTokVoid = 48, kTokLpstr = 49, kTokUnicode = 50, kTokCstring = 51,
    kTokArray = 52,
};
// clang-format on

// The conjugate (-x, -y, -z, w), turning a file's rotation key into the
// convention of the matrices and back. A zero stays +0, so that a key written
// from computed values never shows "-0.0".
inline D3DXQUATERNION ConjugateKey(const D3DXQUATERNION& q) {
    return D3DXQUATERNION(0.0f - q.x, 0.0f - q.y, 0.0f - q.z, q.w);
}

inline int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "<xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx>" at `p`, spaces allowed inside
// the brackets: the GUID in `out` and the position after '>', or null when
// the text is no GUID. Data1, Data2 and Data3 are stored little-endian, the
// last 8 bytes as written.
inline const char* ParseGuidText(const char* p, const char* end, Guid& out) {
    if (p == end || *p != '<') return nullptr;
    const char* q = p + 1;
    int digits[32];
    int n = 0;
    static constexpr int kDash[4] = {8, 12, 16, 20};
    int dash = 0;
    while (q < end && *q == ' ') ++q;
    while (n < 32) {
        if (dash < 4 && n == kDash[dash]) {
            if (q == end || *q != '-') return nullptr;
            ++q;
            ++dash;
        }
        if (q == end) return nullptr;
        const int h = HexValue(*q);
        if (h < 0) return nullptr;
        digits[n++] = h;
        ++q;
    }
    while (q < end && *q == ' ') ++q;
    if (q == end || *q != '>') return nullptr;
    auto byte = [&](int i) { return static_cast<std::uint8_t>(digits[2 * i] * 16 + digits[2 * i + 1]); };
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) out.bytes[static_cast<std::size_t>(i)] = byte(kOrder[i]);
    return q + 1;
}

}  // namespace velmora::xfile::detail
