// The fast path for the decimal numbers that text .x files are made of
// ("-12.345678", "24", "0.5"): digits read 8 at a time and one division,
// with the exact result of a full conversion, or no result at all for what
// it cannot decide (the caller then converts in full). Inside of
// libvelmora-xfile (not installed).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora::xfile::detail {

inline constexpr float kPow10f[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
inline constexpr double kPow10d[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline constexpr std::uint64_t kPow10u[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The decimal digits at the start of q[0..7] (8 readable bytes): how many
// (8 when all are) and their value, without a branch per digit.
[[gnu::always_inline]] inline int Digits8(const char* q, std::uint32_t& value) {
    std::uint64_t v;
    std::memcpy(&v, q, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    const std::uint64_t t = v ^ 0x3030303030303030u;  // digits become 0..9
    // A byte of `bad` is nonzero where q holds no digit.
    const std::uint64_t bad =
        (t & 0xF0F0F0F0F0F0F0F0u) | (((t & 0x0F0F0F0F0F0F0F0Fu) + 0x0606060606060606u) & 0x1010101010101010u);
    const std::uint64_t flags = (((bad & 0x7F7F7F7F7F7F7F7Fu) + 0x7F7F7F7F7F7F7F7Fu) | bad) & 0x8080808080808080u;
    const int n = std::countr_zero(flags) / 8;
    if (n == 0) {
        value = 0;
        return 0;
    }
    std::uint64_t x = t << (8 * (8 - n));  // the digits, first one highest, behind zeros
    x = x * 10 + (x >> 8);
    x = (((x & 0x000000FF000000FFu) * 0x000F424000000064u) +
         (((x >> 16) & 0x000000FF000000FFu) * 0x0000271000000001u)) >>
        32;
    value = static_cast<std::uint32_t>(x);
    return n;
}

// Up to 16 digits at q (16 readable bytes) appended to `m`; their count.
// More digits may follow when it is 16.
[[gnu::always_inline]] inline int DigitRun(const char* q, std::uint64_t& m) {
    std::uint32_t v;
    int n = Digits8(q, v);
    m = m * kPow10u[n] + v;
    if (n < 8) return n;
    const int more = Digits8(q + 8, v);
    m = m * kPow10u[more] + v;
    return 8 + more;
}

// The number at the last bytes of [p, end), one digit at a time: at most
// 2^24 as an integer and at most 10 decimals, so that one float division
// rounds correctly. As FastDecimal.
template <class IsEnd>
[[gnu::noinline]] const char* ShortDecimal(const char* p, const char* end, IsEnd isEnd, float& out) {
    const char* q = p;
    const bool negative = q < end && *q == '-';
    q += negative;
    const char* limit = end - q > 19 ? q + 19 : end;  // no overflow of 64 bits
    std::uint64_t mantissa = 0;
    const char* first = q;
    while (q < limit && static_cast<unsigned>(*q - '0') < 10)
        mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
    const char* dot = q;
    std::ptrdiff_t decimals = 0;
    if (q < limit && *q == '.') {
        ++q;
        while (q < limit && static_cast<unsigned>(*q - '0') < 10)
            mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
        decimals = q - dot - 1;
    }
    if (q == first || (q == dot + 1 && dot == first)) return nullptr;  // no digit at all
    if (mantissa > (1u << 24) || decimals > 10 || (q < end && (!isEnd(*q) || *q == '#'))) return nullptr;
    float v = static_cast<float>(mantissa) / kPow10f[decimals];
    out = negative ? -v : v;
    return q;
}

// "-12.345678" at p, with at most 19 digits and followed by a character for
// which `isEnd` is true (other than '#', which starts Microsoft's special
// values): the float a full conversion gives in `out`, and the position
// after the number. Null, with `out` unchanged, for anything else.
//
// With at most 2^53 as an integer and at most 22 decimals, the integer and
// the power of ten are exact doubles and one division rounds correctly;
// rounding that double to float again gives the correctly rounded float
// unless it fell exactly halfway between two floats, which is left to the
// full conversion. Needs 48 readable bytes; ShortDecimal serves the end.
template <class IsEnd>
[[gnu::always_inline]] inline const char* FastDecimal(const char* p, const char* end, IsEnd isEnd, float& out) {
    if (end - p < 48) return ShortDecimal(p, end, isEnd, out);
    const char* q = p;
    const bool negative = *q == '-';
    q += negative;
    std::uint64_t mantissa = 0;
    const int whole = DigitRun(q, mantissa);
    q += whole;
    int decimals = 0;
    if (*q == '.') {
        decimals = DigitRun(q + 1, mantissa);
        q += 1 + decimals;
    }
    if (whole + decimals == 0 || whole + decimals > 19 || !isEnd(*q) || *q == '#') return nullptr;
    float v;
    if (mantissa <= (1u << 24) && decimals <= 10) {
        v = static_cast<float>(mantissa) / kPow10f[decimals];
    } else if (mantissa <= (std::uint64_t{1} << 53)) {
        const double d = static_cast<double>(mantissa) / kPow10d[decimals];
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        if ((bits & 0x1FFFFFFFu) == 0x10000000u) return nullptr;  // halfway between two floats
        v = static_cast<float>(d);
    } else {
        return nullptr;
    }
    out = negative ? -v : v;
    return q;
}

}  // namespace velmora::xfile::detail
