// Token readers for the two encodings of .x data. Both offer the same
// operations so that one parser serves text and binary files. Errors are
// thrown as ParseError and caught at the library boundary.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "host/xfile/decimal.h"
#include "host/xfile/document.h"
#include "host/xfile/format.h"

namespace velmora::xfile::detail {

// The message is complete when thrown: Fail puts the input's name and position in front, as line
// and column for text or as a byte offset for binary.
struct ParseError {
    std::string message;
};

// What Peek reports. Integers and floats are both Number, and the Read call chosen by the caller
// decides the type. Commas and semicolons are skipped and never reported.
enum class Tok { End, Word, Number, String, Guid, OpenBrace, CloseBrace, Template, Other };

// ---------------------------------------------------------------- text

class TextLexer {
public:
    // Each value needs at least this many bytes of input: a digit and what
    // ends it (a separator, or the brace that closes the object).
    static constexpr std::size_t kMinValueBytes = 2;

    // Reading begins at the offset, but begin_ stays at the start of the data so that reported
    // lines count from there. Data and name are held as views and must outlive the lexer.
    TextLexer(std::string_view data, std::size_t offset, std::string_view name)
        : begin_(data.data()), p_(data.data() + offset), end_(data.data() + data.size()), name_(name) {}

    std::size_t Remaining() const { return static_cast<std::size_t>(end_ - p_); }

    // Reports the position in start_, so a reader has to set start_ after skipping separators and
    // before its first check.
    [[noreturn]] void Fail(std::string_view what) const { FailAt(start_, what); }
    // Line and column are found by rescanning from the start, which costs nothing until an error
    // occurs. Both count from 1 and columns count bytes: in "a\nbc" the c is at 2:2.
    [[noreturn]] void FailAt(const char* at, std::string_view what) const {
        int line = 1, column = 1;
        for (const char* q = begin_; q < at && q < end_; ++q) {
            if (*q == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw ParseError{std::string(name_) + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " +
                         std::string(what)};
    }

    [[gnu::always_inline]] void SkipSeparators() {
        for (;;) {
            // Mostly one or two commas or semicolons, or a line break and indentation.
            while (p_ < end_ && (*p_ == ',' || *p_ == ';')) ++p_;
            // A result of 8 means that the whole block was separators and the next one is tried;
            // less leaves p_ on the first other byte. The last 7 bytes of input cannot be loaded
            // this way and go through the table below.
            while (end_ - p_ >= 8) {  // 8 bytes at a time
                const int n = Separators8(p_);
                p_ += n;
                if (n < 8) break;
            }
            while (p_ < end_ && (kClass[static_cast<unsigned char>(*p_)] & kSeparator)) ++p_;
            // A comment runs to the line break, or to the end of the data if there is none. More
            // separators or comments may follow, hence the outer loop. A single slash is not a
            // comment.
            if (p_ < end_ && (*p_ == '#' || (*p_ == '/' && p_ + 1 < end_ && p_[1] == '/'))) {
                const void* nl = std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_));
                p_ = nl ? static_cast<const char*>(nl) + 1 : end_;
                continue;
            }
            return;
        }
    }

    // Consumes separators and comments but not the token itself, so calling it again gives the
    // same answer.
    Tok Peek() {
        SkipSeparators();
        start_ = p_;
        if (p_ == end_) return Tok::End;
        char c = *p_;
        switch (c) {
            case '{': return Tok::OpenBrace;
            case '}': return Tok::CloseBrace;
            case '"': return Tok::String;
            case '<': return Tok::Guid;
            case '[':
            case ']':
            case '(':
            case ')':
            case '>': return Tok::Other;
            default: break;
        }
        // Decided by the first character alone: a name such as "2box" is reported as Number,
        // though ReadName would accept it.
        if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') return Tok::Number;
        // The whole word has to match, so "templates" is an ordinary word.
        std::string_view w = PeekWord();
        if (w == "template") return Tok::Template;
        return Tok::Word;
    }

    // Any word: an identifier, or a name that a careless exporter began with a digit.
    std::string_view ReadName(const char* what) {
        SkipSeparators();
        start_ = p_;
        std::string_view w = PeekWord();
        if (w.empty()) Fail(std::string("expected ") + what);
        p_ += w.size();
        // The result is a view into the input, valid only as long as the data is.
        return w;
    }

    std::string ReadString(const char* what) {
        SkipSeparators();
        start_ = p_;
        if (p_ < end_ && *p_ == '"') {
            // The string ends at the next quote. There are no escapes, so the backslashes of a
            // path are kept as written.
            const char* q = static_cast<const char*>(std::memchr(p_ + 1, '"', static_cast<std::size_t>(end_ - p_ - 1)));
            if (!q) Fail("unterminated string");
            std::string s(p_ + 1, q);
            p_ = q + 1;
            return s;
        }
        // Some exporters leave file names unquoted.
        std::string_view w = PeekWord();
        // An unquoted string ends at the first space, comma, semicolon, bracket or brace, so such
        // a name cannot contain spaces.
        if (w.empty()) Fail(std::string("expected a string for ") + what);
        p_ += w.size();
        return std::string(w);
    }

    [[gnu::always_inline]] std::uint32_t ReadUInt(const char* what) {
        SkipSeparators();
        start_ = p_;
        // Eight bytes are loaded at once, so fewer left means the slow path. A count of 8 goes
        // there too, since the number may continue beyond the block, and so does a '#' directly
        // after the digits.
        if (end_ - p_ >= 8) {  // up to 7 plain digits, the common case
            std::uint32_t v;
            const int n = Digits8(p_, v);
            if (n > 0 && n < 8 && IsEnd(p_[n]) && p_[n] != '#') {
                p_ += n;
                return v;
            }
        }
        return ReadUIntSlow(what);
    }

    [[gnu::always_inline]] float ReadFloat(const char* what) {
        SkipSeparators();
        start_ = p_;
        // FastFloat moves p_ only on success, so the slow path starts at the same character.
        if (float v; FastFloat(v)) return v;
        return ReadFloatSlow(what);
    }

    // Everything else a number can look like, out of line so that the
    // short paths above stay small enough to inline.
    [[gnu::noinline]] std::uint32_t ReadUIntSlow(const char* what) {
        {  // longer plain decimals
            // At most 11 digits are taken, which cannot overflow 64 bits, and the range is checked
            // afterwards. 4294967295 is returned here; 4294967296 falls through and fails at the
            // end.
            const char* q = p_;
            std::uint64_t v = 0;
            while (q < end_ && q - p_ < 11 && static_cast<unsigned>(*q - '0') < 10)
                v = v * 10 + static_cast<unsigned>(*q++ - '0');
            if (q > p_ && v <= 0xFFFFFFFFu && (q == end_ || (IsEnd(*q) && *q != '#'))) {
                p_ = q;
                return static_cast<std::uint32_t>(v);
            }
        }
        const char* q = p_;
        if (q < end_ && *q == '+') ++q;
        // Refuses "+-5", where a plus was already skipped. A plain "-5" goes on and is rejected by
        // the test d >= 0, while "-0" passes it and reads as 0.
        if (q < end_ && *q == '-' && q > p_) Fail(std::string("expected an unsigned 32-bit integer for ") + what);
        std::uint64_t v = 0;
        auto [ptr, ec] = std::from_chars(q, end_, v);
        // The end test matters: for "24.000000" the integer conversion succeeds but stops at the
        // dot, which sends the text on to the conversion below.
        if (ec == std::errc() && (ptr == end_ || IsEnd(*ptr)) && v <= 0xFFFFFFFFu) {
            p_ = ptr;
            return static_cast<std::uint32_t>(v);
        }
        // "24.000000" where an integer belongs.
        double d = 0;
        auto [ptr2, ec2] = std::from_chars(q, end_, d);
        // 24.000000 gives 24, while 24.5 differs from its floor and fails. The range test comes
        // before the cast, which would be undefined for a larger value.
        if (ec2 == std::errc() && (ptr2 == end_ || IsEnd(*ptr2)) && d >= 0 && d <= 4294967295.0 && d == std::floor(d)) {
            p_ = ptr2;
            return static_cast<std::uint32_t>(d);
        }
        Fail(std::string("expected an unsigned 32-bit integer for ") + what);
    }

    // A value beyond the float range rounds as strtof rounds it: to +-inf
    // above, to a denormal or +-0 below.
    [[gnu::noinline]] float ReadFloatSlow(const char* what) {
        const char* q = p_;
        // from_chars accepts no leading plus, so it is skipped by hand. A second sign is refused
        // here, as "+-1" would otherwise read as -1.
        if (q < end_ && *q == '+') {
            ++q;
            if (q < end_ && (*q == '-' || *q == '+')) Fail(std::string("expected a number for ") + what);
        }
        float v = 0;
        auto [ptr, ec] = std::from_chars(q, end_, v);
        // from_chars leaves v unchanged when the value is out of range, but ptr still marks the
        // end of the number, which OutOfRange needs.
        if (ec == std::errc::result_out_of_range) v = OutOfRange(q, ptr);
        if (ec == std::errc() || ec == std::errc::result_out_of_range) {
            // Has to precede the end test: '#' also ends a number, so "1.#INF00" would be read as
            // 1 followed by a comment.
            if (ptr < end_ && *ptr == '#' && ptr + 1 < end_ && ptr[1] >= 'A' && ptr[1] <= 'Z')
                return SpecialFloat(ptr, std::signbit(v) || *q == '-', what);
            if (ptr == end_ || IsEnd(*ptr)) {
                p_ = ptr;
                return v;
            }
        }
        Fail(std::string("expected a number for ") + what);
    }
    // The float nearest to the decimal in [q, end) that from_chars found
    // outside the float range: +-inf when it overflows, +-0 when it underflows
    // (denormals are in range).
    static float OutOfRange(const char* q, const char* end) {
        const bool negative = *q == '-';
        bool big;
        double d = 0;
        // Most such values fit a double, whose size tells the direction: 1e50 is above 1 and
        // becomes infinity, 1e-50 is below 1 and becomes 0.
        if (auto [ptr, ec] = std::from_chars(q, end, d); ec == std::errc()) {
            big = std::fabs(d) > 1.0;
        } else {  // beyond double too: the sign of the exponent says which way
            // "1e-400" has a minus after the e and becomes 0; "1e400", or a very long number
            // without an exponent, becomes infinity.
            std::string_view text(q, static_cast<std::size_t>(end - q));
            const std::size_t e = text.find_first_of("eE");
            big = e == std::string_view::npos || e + 1 >= text.size() || text[e + 1] != '-';
        }
        const float magnitude = big ? std::numeric_limits<float>::infinity() : 0.0f;
        return negative ? -magnitude : magnitude;
    }

    Guid ReadGuid() {
        SkipSeparators();
        start_ = p_;
        if (p_ == end_ || *p_ != '<') Fail("expected a GUID");
        Guid g;
        // p_ moves only after the whole GUID has been accepted, and the error points at its '<'.
        const char* q = ParseGuidText(p_, end_, g);
        if (!q) Fail("malformed GUID");
        p_ = q;
        return g;
    }

    // Consumes one token of any kind; braces are left to the caller.
    void SkipToken() {
        Tok t = Peek();
        switch (t) {
            case Tok::End: Fail("unexpected end of file");
            case Tok::String: (void)ReadString("a value"); return;
            case Tok::Guid: (void)ReadGuid(); return;
            case Tok::Word:
            case Tok::Template:
            case Tok::Number: {
                std::string_view w = PeekWord();
                // Moves by at least one byte, so a loop of SkipToken calls makes progress.
                p_ += w.empty() ? 1 : w.size();
                return;
            }
            default: ++p_; return;
        }
    }

    // Valid only right after Peek has returned such a token, because p_ is then on its single
    // character.
    void Consume() { ++p_; }  // the brace or punctuation just peeked

    // Skips the rest of an object whose opening brace was consumed, up to
    // and including its closing brace, allowing `limit` further levels.
    void SkipBody(int limit) {
        // Counts the brace already consumed, so the body ends when the count returns to 0.
        int open = 1;
        // Looks at bytes instead of tokens, so skipped numbers are not converted or checked.
        // Strings and comments need handling of their own because braces inside them must not
        // count.
        while (p_ < end_) {
            char c = *p_;
            if (c == '{') {
                start_ = p_;
                if (++open > limit) Fail("objects nested too deeply");
            } else if (c == '}') {
                if (--open == 0) {
                    ++p_;
                    return;
                }
            } else if (c == '"') {
                start_ = p_;
                const void* q = std::memchr(p_ + 1, '"', static_cast<std::size_t>(end_ - p_ - 1));
                if (!q) Fail("unterminated string");
                // Stays on the closing quote, which the increment at the end of the loop steps
                // over.
                p_ = static_cast<const char*>(q);
            } else if (c == '#' || (c == '/' && p_ + 1 < end_ && p_[1] == '/')) {
                const void* nl = std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_));
                // Stops on the line break or at end_, and the continue avoids the increment, which
                // would pass end_ when the comment is the last thing in the data.
                p_ = nl ? static_cast<const char*>(nl) : end_;
                continue;
            }
            ++p_;
        }
        // Moves the reported position from the last token to the end of the data, where the brace
        // was expected.
        start_ = p_;
        Fail("missing '}' before the end of the file");
    }

    // Bulk reads are a binary-list shortcut; text values go one by one.
    static constexpr bool kBulkLists = false;
    // False with nothing consumed, so a caller can fall back to reading single values for either
    // encoding.
    bool TakeFloats(float*, std::uint32_t) { return false; }
    bool TakeUInts(std::uint32_t*, std::uint32_t) { return false; }

private:
    // The common decimal forms (host/xfile/decimal.h); false leaves the
    // number to the full conversion.
    [[gnu::always_inline]] bool FastFloat(float& out) {
        // Null means that the short form did not apply, and p_ is then left alone.
        const char* q = FastDecimal(p_, end_, IsEnd, out);
        if (!q) return false;
        p_ = q;
        return true;
    }

    // How many of q[0..7] from the start are spaces, control characters,
    // commas or semicolons.
    [[gnu::always_inline]] static int Separators8(const char* q) {
        // memcpy allows any alignment. The swap puts the first character in the lowest byte on
        // big-endian hosts too, as the count of trailing zeros requires.
        std::uint64_t v;
        std::memcpy(&v, q, 8);
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
        constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu, kHigh = 0x8080808080808080u;
        // Sets the top bit of each byte that is not zero. Adding 0x7F to the low seven bits
        // reaches bit 7 unless they are all 0, and the OR with x covers 0x80. The sum is at most
        // 0xFE, so no carry enters the next byte.
        auto nonzero = [](std::uint64_t x) { return (((x & kLow7) + kLow7) | x) & kHigh; };
        // The same method with a threshold: 0x20 + 0x5F is 0x7F and leaves the top bit clear, 0x21
        // + 0x5F is 0x80 and sets it.
        const std::uint64_t above_space = (((v & kLow7) + 0x5F5F5F5F5F5F5F5Fu) | v) & kHigh;  // byte > ' '
        const std::uint64_t other = above_space & nonzero(v ^ 0x2C2C2C2C2C2C2C2Cu) & nonzero(v ^ 0x3B3B3B3B3B3B3B3Bu);
        // For ", 1" the lowest set bit is bit 23, and 23 / 8 gives 2 separators. If no bit is set,
        // countr_zero returns 64 and the result is 8.
        return std::countr_zero(other) / 8;
    }
    static constexpr std::uint8_t kSeparator = 4;
    // Character classes: bit 1 ends a number, bit 2 belongs to a word, bit 4
    // separates values (space, comma, semicolon).
    static constexpr std::array<std::uint8_t, 256> kClass = [] {
        std::array<std::uint8_t, 256> t{};
        for (int c = 0; c < 256; ++c) {
            // Includes the control characters. Bytes above 127 count as word characters, which is
            // why lookups cast to unsigned char first.
            bool space = c <= ' ';
            // A slash or '#' ends a number because a comment may follow it directly, yet both also
            // belong to words, as in an unquoted path.
            bool end = space || c == ',' || c == ';' || c == '}' || c == '{' || c == '/' || c == '#' || c == '"' ||
                       c == '<' || c == ']' || c == ')';
            bool punct = c == '{' || c == '}' || c == '[' || c == ']' || c == '(' || c == ')' || c == '<' || c == '>' ||
                         c == ',' || c == ';' || c == '"';
            t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(
                (end ? 1 : 0) | (!space && !punct ? 2 : 0) | (space || c == ',' || c == ';' ? kSeparator : 0));
        }
        return t;
    }();
    static bool IsEnd(char c) { return kClass[static_cast<unsigned char>(c)] & 1; }
    static bool IsWordChar(char c) { return kClass[static_cast<unsigned char>(c)] & 2; }
    std::string_view PeekWord() const {
        const char* q = p_;
        while (q < end_ && IsWordChar(*q)) {
            // A double slash starts a comment even inside a word: "tex/a.bmp//x" gives
            // "tex/a.bmp".
            if (q + 1 < end_ && q[0] == '/' && q[1] == '/') break;
            ++q;
        }
        return {p_, static_cast<std::size_t>(q - p_)};
    }
    // Microsoft's C library prints "1.#QNAN0", "-1.#IND00", "1.#INF00".
    float SpecialFloat(const char* hash, bool negative, const char* what) {
        std::string_view rest(hash, static_cast<std::size_t>(end_ - hash));
        // substr shortens at the end of the data, so a cut-off name compares unequal without
        // reading past it.
        auto starts = [&](std::string_view s) { return rest.substr(0, s.size()) == s; };
        float v;
        if (starts("#QNAN") || starts("#SNAN") || starts("#IND")) {
            // Keeps the written sign: "-1.#IND00" becomes a NaN with its sign bit set.
            v = std::copysign(std::numeric_limits<float>::quiet_NaN(), negative ? -1.0f : 1.0f);
        } else if (starts("#INF")) {
            v = negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
        } else {
            Fail(std::string("expected a number for ") + what);
        }
        // Begins after the '#', where the loop would otherwise stop at once, and drops the digits
        // that pad the name, such as the 00 in "#INF00".
        const char* q = hash + 1;
        while (q < end_ && IsWordChar(*q) && *q != '#') ++q;
        p_ = q;
        return v;
    }

    // begin_ serves only to work out positions for messages; reading moves p_ towards end_.
    const char* begin_;
    const char* p_;
    const char* end_;
    const char* start_ = nullptr;  // where the token being read begins
    std::string_view name_;
};

// ---------------------------------------------------------------- binary

class BinaryLexer {
public:
    // The smallest value is a 4-byte list element. Doubles take 8 bytes and a single integer token
    // takes 6.
    static constexpr std::size_t kMinValueBytes = 4;

    // `base` is added to offsets in messages (the header before `data`).
    BinaryLexer(std::string_view data, std::size_t base, bool doubles, std::string_view name)
        : begin_(reinterpret_cast<const std::uint8_t*>(data.data())),
          p_(begin_),
          end_(begin_ + data.size()),
          base_(base),
          doubles_(doubles),
          name_(name) {}

    std::size_t Remaining() const { return static_cast<std::size_t>(end_ - p_); }

    // With start_ 12 bytes into the data and a base of 16, the message says byte 28.
    [[noreturn]] void Fail(std::string_view what) const {
        throw ParseError{std::string(name_) + ": byte " +
                         std::to_string(base_ + static_cast<std::size_t>(start_ - begin_)) + ": " + std::string(what)};
    }

    void SkipSeparators() {
        // Inside a list the bytes are raw values. The integer 19 starts with the same two bytes as
        // a comma token and must not be skipped.
        if (listLeft_ > 0) return;
        while (end_ - p_ >= 2) {
            std::uint16_t t = U16(p_);
            if (t != kTokComma && t != kTokSemicolon) break;
            p_ += 2;
        }
    }

    Tok Peek() {
        for (;;) {
            SkipSeparators();
            start_ = p_;
            // An open list reports a Number for each element that is left, with no token in
            // between.
            if (listLeft_ > 0) return Tok::Number;
            if (p_ == end_) return Tok::End;
            if (end_ - p_ < 2) Fail("truncated token");
            switch (U16(p_)) {
                case kTokName: return Tok::Word;
                case kTokString: return Tok::String;
                case kTokInteger: return Tok::Number;
                case kTokGuid: return Tok::Guid;
                case kTokIntList:
                case kTokFloatList:
                    // StartList consumes the list's token and count, so p_ is then on the first
                    // value while start_ still marks the token.
                    if (StartList()) return Tok::Number;
                    continue;  // an empty list holds nothing
                case kTokOBrace: return Tok::OpenBrace;
                case kTokCBrace: return Tok::CloseBrace;
                case kTokTemplate: return Tok::Template;
                case kTokOParen:
                case kTokCParen:
                case kTokOBracket:
                case kTokCBracket:
                case kTokOAngle:
                case kTokCAngle:
                case kTokDot: return Tok::Other;
                default:
                    // Type keywords are passed on as tokens of two bytes. Any other code has to
                    // fail, because its length is unknown and reading could not continue after it.
                    if (U16(p_) >= kTokWord && U16(p_) <= kTokArray) return Tok::Other;
                    Fail("unknown token " + std::to_string(U16(p_)));
            }
        }
    }

    std::string_view ReadName(const char* what) {
        if (Peek() != Tok::Word) Fail(std::string("expected ") + what);
        return Counted(2);
    }

    std::string ReadString(const char* what) {
        Tok t = Peek();
        // A name token is accepted as well, matching the unquoted strings of the text form.
        if (t != Tok::String && t != Tok::Word) Fail(std::string("expected a string for ") + what);
        return std::string(Counted(2));  // the terminator that follows is a separator
    }

    std::uint32_t ReadUInt(const char* what) {
        // Needs no bounds check, since StartList has already verified that the whole list lies
        // within the data.
        if (listLeft_ > 0 && listKind_ == kTokIntList) {  // the common case, kept short
            --listLeft_;
            std::uint32_t v = U32(p_);
            p_ += 4;
            return v;
        }
        // Peek may open a new list, so listLeft_ is tested again below.
        if (Peek() != Tok::Number) Fail(std::string("expected an integer for ") + what);
        if (listLeft_ > 0) {
            --listLeft_;
            if (listKind_ == kTokIntList) return Take32();
            double d = TakeFloat();
            // Written as a negation so that NaN, for which each comparison is false, is refused
            // before the cast.
            if (!(d >= 0 && d <= 4294967295.0 && d == std::floor(d)))
                Fail(std::string("expected an unsigned 32-bit integer for ") + what);
            return static_cast<std::uint32_t>(d);
        }
        // Two bytes of token and four of value.
        Need(6);
        p_ += 2;
        return Take32();
    }

    float ReadFloat(const char* what) {
        if (listLeft_ > 0 && listKind_ == kTokFloatList) {
            --listLeft_;
            return TakeSingle();
        }
        if (Peek() != Tok::Number) Fail(std::string("expected a number for ") + what);
        if (listLeft_ > 0) {
            --listLeft_;
            if (listKind_ == kTokFloatList) return TakeSingle();
            return static_cast<float>(Take32());
        }
        Need(6);
        p_ += 2;
        return static_cast<float>(Take32());
    }

    Guid ReadGuid() {
        if (Peek() != Tok::Guid) Fail("expected a GUID");
        Need(18);
        Guid g;
        // The 16 bytes are taken in stored order; only the text form needs the reordering done in
        // ParseGuidText.
        std::memcpy(g.bytes.data(), p_ + 2, 16);
        p_ += 18;
        return g;
    }

    void SkipToken() {
        Tok t = Peek();
        if (t == Tok::End) Fail("unexpected end of file");
        if (listLeft_ > 0) {  // the rest of the list at once
            // Needs no check because the list is known to fit: three remaining doubles advance p_
            // by 24 bytes.
            p_ += static_cast<std::size_t>(listLeft_) * ElementSize();
            listLeft_ = 0;
            return;
        }
        switch (U16(p_)) {
            case kTokName:
            case kTokString: (void)Counted(2); return;
            case kTokInteger:
                Need(6);
                p_ += 6;
                return;
            case kTokGuid:
                Need(18);
                p_ += 18;
                return;
            // What remains are codes without data. Peek has already refused unknown ones.
            default: p_ += 2; return;
        }
    }

    // Every brace or punctuation token is two bytes long. Valid only right after Peek has returned
    // one.
    void Consume() { p_ += 2; }

    void SkipBody(int limit) {
        int open = 1;
        for (;;) {
            // Unlike the text version this must go token by token, because the bytes of a value
            // can equal a brace code: the integer 10 starts like an opening brace.
            Tok t = Peek();
            if (t == Tok::End) Fail("missing '}' before the end of the file");
            if (t == Tok::OpenBrace) {
                if (++open > limit) Fail("objects nested too deeply");
                Consume();
            } else if (t == Tok::CloseBrace) {
                Consume();
                if (--open == 0) return;
            } else {
                SkipToken();
            }
        }
    }

    // `k` values at once when the current list holds them all. No values is
    // always taken: `out` may then be null (an empty vector's storage), which
    // memcpy must not be given even for no bytes.
    static constexpr bool kBulkLists = true;
    bool TakeFloats(float* out, std::uint32_t k) {
        if (k == 0) return true;
        if (listKind_ != kTokFloatList || listLeft_ < k) return false;
        if (doubles_) {
            for (std::uint32_t i = 0; i < k; ++i) out[i] = TakeSingle();
        } else {
            std::memcpy(out, p_, std::size_t{k} * 4);
            p_ += std::size_t{k} * 4;
        }
        listLeft_ -= k;
        return true;
    }
    bool TakeUInts(std::uint32_t* out, std::uint32_t k) {
        if (k == 0) return true;
        if (listKind_ != kTokIntList || listLeft_ < k) return false;
        for (std::uint32_t i = 0; i < k; ++i) out[i] = U32(p_ + 4 * std::size_t{i});
        p_ += std::size_t{k} * 4;
        listLeft_ -= k;
        return true;
    }

private:
    static std::uint16_t U16(const std::uint8_t* q) { return static_cast<std::uint16_t>(q[0] | (q[1] << 8)); }
    static std::uint32_t U32(const std::uint8_t* q) {
        return static_cast<std::uint32_t>(q[0]) | (static_cast<std::uint32_t>(q[1]) << 8) |
               (static_cast<std::uint32_t>(q[2]) << 16) | (static_cast<std::uint32_t>(q[3]) << 24);
    }
    void Need(std::size_t n) const {
        if (static_cast<std::size_t>(end_ - p_) < n) Fail("truncated token");
    }
    std::size_t ElementSize() const { return listKind_ == kTokFloatList && doubles_ ? 8 : 4; }
    // At a list token: reads its count; false (and consumed) when it is empty.
    bool StartList() {
        Need(6);
        listKind_ = U16(p_);
        std::uint32_t count = U32(p_ + 2);
        std::size_t size = listKind_ == kTokFloatList && doubles_ ? 8 : 4;
        if (count > (static_cast<std::size_t>(end_ - p_) - 6) / size)
            Fail("list of " + std::to_string(count) + " values runs past the end of the data");
        p_ += 6;
        listLeft_ = count;
        return count > 0;
    }
    std::uint32_t Take32() {
        Need(4);
        std::uint32_t v = U32(p_);
        p_ += 4;
        return v;
    }
    double TakeFloat() {
        if (doubles_) {
            double d;
            std::memcpy(&d, p_, 8);
            p_ += 8;
            return d;
        }
        float f;
        std::memcpy(&f, p_, 4);
        p_ += 4;
        return f;
    }
    // A float element as the file holds it: a 32-bit value keeps its bits
    // (a round trip through double would quiet a signalling NaN).
    float TakeSingle() {
        if (doubles_) return static_cast<float>(TakeFloat());
        float f;
        std::memcpy(&f, p_, 4);
        p_ += 4;
        return f;
    }
    // A counted name or string at p_ (token, 32-bit length, bytes).
    std::string_view Counted(std::size_t tokenBytes) {
        Need(tokenBytes + 4);
        std::uint32_t n = U32(p_ + tokenBytes);
        if (n > static_cast<std::size_t>(end_ - p_) - tokenBytes - 4)
            Fail("name or string runs past the end of the data");
        std::string_view s(reinterpret_cast<const char*>(p_ + tokenBytes + 4), n);
        p_ += tokenBytes + 4 + n;
        return s;
    }

    const std::uint8_t* begin_;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    const std::uint8_t* start_ = nullptr;
    std::size_t base_;
    // Tells whether the elements of float lists take 8 bytes or 4; integer lists are not affected.
    bool doubles_;
    std::string_view name_;
    std::uint16_t listKind_ = 0;
    // Values of the current list not yet read. While it is above 0, p_ stands on raw values and
    // not on a token.
    std::uint32_t listLeft_ = 0;
};

}  // namespace velmora::xfile::detail
