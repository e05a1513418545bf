/*
 * Turns a glTF 2.0 file, text or binary, into a Character of frames, meshes, skin weights and
 * animation tracks. The path is fixed: split the container, check the JSON's nesting, parse it
 * into a Model of plain records, give every buffer its bytes, then convert skeleton, meshes and
 * animations in that order. The Model holds indices as the file gives them and views into the
 * input bytes, so those bytes must outlive it, and each index is checked where it is used. One
 * Budget runs through the whole read and caps the memory a file can ask for. Errors are thrown as
 * GltfError from any depth and leave through ReadGltf.
 */
#include "host/ximport/gltf.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "host/d3dx/mirror.h"
#include "host/ximport/guarded_read.h"

namespace velmora::ximport {

namespace {

namespace fs = std::filesystem;

// The four ASCII letters of a chunk's type, read as a little-endian number: the bytes 4A 53 4F 4E
// ('JSON') give 0x4E4F534A, and 'BIN' with a closing NUL gives 0x004E4942.
constexpr std::uint32_t kChunkJson = 0x4E4F534A;
constexpr std::uint32_t kChunkBin = 0x004E4942;
// The GLB header is magic, version and total length; a chunk header is the chunk's length and
// type. The JSON text of a GLB therefore starts at byte 20.
constexpr std::size_t kGlbHeader = 12, kChunkHeader = 8;

// Reads a little-endian number from the highest byte down, whatever the host's byte order or the
// position's alignment: 02 00 00 00 gives 2. There is no range check here, so the caller must know
// that four bytes lie at `at`.
std::uint32_t U32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

std::string Quote(std::string_view text) { return "'" + std::string(text) + "'"; }

// A number for a message: "0.0001", "2.5e+05".
std::string Short(double value) {
    // Three significant digits with sign and exponent take far less than 32 characters, so the
    // text is not cut.
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

// Thrown inside this file only; ReadGltf turns it into its result.
struct GltfError {
    std::string what;
};
// Being noreturn lets callers go on after a failed check as if it had held, with no return value
// to carry errors through the parser's callbacks.
[[noreturn]] void Fail(const std::string& what) { throw GltfError{what}; }

// ------------------------------------------------------------ the budget

// The bytes one read builds (the model of the JSON text, decoded buffers,
// the character's arrays), each taken before it is allocated: at most
// kBaseBytes and kBytesPerByte for each byte of the file and its buffers.
class Budget {
public:
    explicit Budget(std::size_t inputBytes) { AddInput(inputBytes); }
    // External buffers are input too: they raise the limit.
    void AddInput(std::size_t bytes) {
        // The sum stops at SIZE_MAX instead of wrapping, since a wrapped sum would shrink the
        // limit.
        input_ = bytes > SIZE_MAX - input_ ? SIZE_MAX : input_ + bytes;
        // The input is capped before it is multiplied, at the largest size whose product plus
        // kBaseBytes still fits a size_t. The limit can only rise, because input is added and not
        // taken back.
        limit_ = kBaseBytes + std::min(input_, (SIZE_MAX - kBaseBytes) / kBytesPerByte) * kBytesPerByte;
    }
    void Take(std::size_t bytes, std::string_view where) {
        // Compared by subtraction because used_ + bytes could wrap. The subtraction itself cannot:
        // used_ grows only after this check, and limit_ never falls, so used_ <= limit_ holds
        // throughout.
        if (bytes > limit_ - used_)
            Fail(std::string(where) + ": the file asks for more than " + std::to_string(limit_) +
                 " bytes of memory in all (" + std::to_string(kBaseBytes >> 20) + " MiB and " +
                 std::to_string(kBytesPerByte) + " for each byte of it and its buffers)");
        used_ += bytes;
    }
    // `count` items of `size` bytes, without overflow.
    void Take(std::size_t count, std::size_t size, std::string_view where) {
        // A product that would overflow becomes SIZE_MAX, a request the check above refuses. The
        // test of `size` first keeps a size of zero from dividing by zero.
        Take(size && count > SIZE_MAX / size ? SIZE_MAX : count * size, where);
    }

private:
    std::size_t input_ = 0;
    std::size_t limit_ = 0;
    // Counts what was ever taken, not what is alive: nothing is given back when a list is replaced
    // or a temporary ends.
    std::size_t used_ = 0;
};

// The heap block a string holds beyond its own object (none while it fits
// in the object itself).
std::size_t HeapBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// Appends to `v`, taking what its storage grows by from the budget first.
template <class T>
T& Grow(std::vector<T>& v, Budget& budget, std::string_view where) {
    // Capacity goes 0, 4, 8, 16 and so on, and each step charges only the difference, so what a
    // vector has been charged adds up to its present capacity. A vector that was cleared keeps its
    // capacity and is not charged again until it outgrows it.
    if (v.size() == v.capacity()) {
        const std::size_t next = std::max<std::size_t>(4, v.capacity() * 2);
        budget.Take(next - v.capacity(), sizeof(T), where);
        v.reserve(next);
    }
    // The reference is good until the same vector grows again, so callers must fill the item
    // before they append the next one.
    return v.emplace_back();
}

// ------------------------------------------------------------ the container

struct Container {
    // Both views point into the file's bytes; nothing is copied out of the container.
    std::string_view json;
    std::string_view bin;  // the GLB's BIN chunk, if any
    bool binary = false;
    bool hasBin = false;
};

// Finds the JSON text and the binary chunk of a file. Every position is checked against the
// header's length before it is used, in 64-bit sums, so a chunk length near 4 GiB cannot wrap
// round to a small one.
Container SplitContainer(std::string_view bytes) {
    Container c;
    // A text file is all JSON: `binary` stays false, which later makes every buffer need a URI.
    if (KindOf(bytes) != FileKind::GltfBinary) {
        c.json = bytes;
        return c;
    }
    c.binary = true;
    // This one check covers the fixed reads at bytes 4, 8, 12 and 16 below.
    if (bytes.size() < kGlbHeader + kChunkHeader) Fail("byte 0: a GLB file needs at least 20 bytes");
    if (const std::uint32_t version = U32(bytes, 4); version != 2)
        Fail("byte 4: GLB version " + std::to_string(version) + " (only 2 is read)");
    // The header's length, not the file's, bounds the chunks from here on. It may be shorter than
    // the file, and bytes after it are then not looked at.
    const std::uint64_t length = U32(bytes, 8);
    if (length > bytes.size())
        Fail("byte 8: the GLB header gives a length of " + std::to_string(length) + " bytes, the file has " +
             std::to_string(bytes.size()));
    const std::uint64_t jsonLength = U32(bytes, 12);
    if (U32(bytes, 16) != kChunkJson) Fail("byte 16: the first GLB chunk is not JSON");
    // For a length of 100 the JSON chunk may have up to 80 bytes, as 20 go to the two headers.
    if (kGlbHeader + kChunkHeader + jsonLength > length)
        Fail("byte 12: the JSON chunk (" + std::to_string(jsonLength) + " bytes) reaches past the file's end");
    c.json = bytes.substr(kGlbHeader + kChunkHeader, static_cast<std::size_t>(jsonLength));
    std::uint64_t at = kGlbHeader + kChunkHeader + jsonLength;
    // A file may end after its JSON chunk. Fewer than 8 bytes left cannot hold a chunk header and
    // are passed over.
    if (at + kChunkHeader <= length) {
        const std::uint64_t binLength = U32(bytes, static_cast<std::size_t>(at));
        // Only the chunk right after the JSON is considered. One of another type is ignored and
        // leaves hasBin false, which becomes an error only if a buffer relies on it.
        if (U32(bytes, static_cast<std::size_t>(at + 4)) == kChunkBin) {
            if (at + kChunkHeader + binLength > length)
                Fail("byte " + std::to_string(at) + ": the BIN chunk (" + std::to_string(binLength) +
                     " bytes) reaches past the file's end");
            c.bin = bytes.substr(static_cast<std::size_t>(at + kChunkHeader), static_cast<std::size_t>(binLength));
            c.hasBin = true;
        }
    }
    return c;
}

// The nesting of a JSON text, checked before the parser (which recurses into
// what it skips) sees it.
void CheckNesting(std::string_view json) {
    // Brackets are only counted, not matched. A closing one too many takes the depth below zero
    // without complaint, as the parser refuses such a text itself.
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char ch = json[i];
        if (inString) {
            // Steps over the escaped character, so that \" does not end the string and the
            // brackets after it are not taken for structure.
            if (ch == '\\') ++i;
            else if (ch == '"') inString = false;
            continue;
        }
        if (ch == '"') inString = true;
        else if (ch == '[' || ch == '{') {
            // This limit is what bounds the recursion of Json::Skip and of the nested readers, so
            // it has to run before any of them.
            if (++depth > kMaxJsonDepth)
                Fail("JSON byte " + std::to_string(i) + ": nested deeper than " + std::to_string(kMaxJsonDepth));
        } else if (ch == ']' || ch == '}') {
            --depth;
        }
    }
}

// ------------------------------------------------------------ JSON

// A pull parser over the JSON text (RFC 8259): the reader asks for the value
// it expects where it expects it, and what it does not know is skipped (and
// still checked). Nothing is built but what the reader keeps: no document
// tree, so the model of a file is a fraction of its text.
class Json {
public:
    // End is the end of the text; Other is a character that can begin no JSON value.
    enum class Kind { End, Object, Array, String, Number, Bool, Null, Other };

    // Keeps bare pointers into `text`, which must outlive the parser and every view it hands out.
    explicit Json(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {
        // Only p_ moves past the mark, so the offsets in messages still count from the text's
        // first byte.
        if (text.substr(0, 3) == "\xEF\xBB\xBF") p_ += 3;  // a UTF-8 byte order mark
    }

    std::size_t Offset() const { return static_cast<std::size_t>(p_ - begin_); }
    [[noreturn]] void Fail(std::string_view what) const {
        velmora::ximport::Fail("JSON byte " + std::to_string(Offset()) + ": " + std::string(what));
    }

    // Judges the coming value by its first character alone and consumes nothing but the white
    // space before it. The value is checked when it is read, so a 't' answers Bool even if the
    // word turns out not to be 'true'.
    Kind Peek() {
        Space();
        if (p_ == end_) return Kind::End;
        switch (*p_) {
            case '{': return Kind::Object;
            case '[': return Kind::Array;
            case '"': return Kind::String;
            case 't':
            case 'f': return Kind::Bool;
            case 'n': return Kind::Null;
            default: return *p_ == '-' || IsDigit(*p_) ? Kind::Number : Kind::Other;
        }
    }

    // `member(key)` reads or skips the member's value. The key stays valid
    // until the member's value is read.
    template <class F>
    void Object(F&& member) {
        // `member` must consume exactly one value, or the check for ',' or '}' after it fails at
        // the wrong place. Members of the same name are each passed on; what a repeat means is the
        // caller's choice.
        Space();
        Expect('{', "expected '{'");
        Space();
        if (Take('}')) return;
        // Local to this call, so an object nested in a member's value decodes its keys into its
        // own string and leaves this key alone.
        std::string scratch;
        for (;;) {
            Space();
            if (p_ == end_ || *p_ != '"') Fail("expected a member name in quotes");
            const std::string_view key = StringView(scratch);
            Space();
            Expect(':', "expected ':' after a member name");
            member(key);
            Space();
            // After a comma the loop insists on another quoted name, which is how a trailing comma
            // before '}' is refused.
            if (Take(',')) continue;
            Expect('}', "expected ',' or '}' after an object's member");
            return;
        }
    }

    // `element(index)` reads or skips each element.
    template <class F>
    void Array(F&& element) {
        Space();
        Expect('[', "expected '['");
        Space();
        if (Take(']')) return;
        for (std::size_t i = 0;; ++i) {
            // After a comma this is called without a look at what follows, so `element` meets the
            // ']' of a trailing comma and must refuse it as no value.
            element(i);
            Space();
            if (Take(',')) continue;
            Expect(']', "expected ',' or ']' after an array's element");
            return;
        }
    }

    // A string's text: a view of the JSON text itself when it has no escape,
    // else of `scratch`, which holds it decoded.
    std::string_view StringView(std::string& scratch) {
        Space();
        Expect('"', "expected a string");
        const char* start = p_;
        const char* q = p_;
        while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
        // The common case: no escape up to the closing quote, so the text can be lent out without
        // a copy.
        if (q < end_ && *q == '"') {
            p_ = q + 1;
            return {start, static_cast<std::size_t>(q - start)};
        }
        // An escape, a control character or the end of the text stopped the scan. What was passed
        // so far is kept, and Rest goes on from there, decoding or reporting the error.
        scratch.assign(start, q);
        p_ = q;
        Rest(&scratch);
        return scratch;
    }
    std::string String() {
        std::string scratch;
        const std::string_view text = StringView(scratch);
        // The view's address tells which case it was: if it lies in `scratch` the decoded text can
        // be moved out, otherwise it is copied from the JSON text.
        return text.data() == scratch.data() ? std::move(scratch) : std::string(text);
    }

    double Number() {
        bool integral = false;
        const std::string_view token = NumberToken(integral);
        double v = 0;
        // from_chars does not depend on the locale, and the token has already passed the JSON
        // grammar, so being out of range is the one failure left to handle.
        const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
        if (ec == std::errc::result_out_of_range) {  // as strtod: +-inf above, +-0 below
            // The exponent's sign decides the direction: 1e400 becomes infinity, 1e-400 becomes 0
            // and -1e-400 becomes -0. The grammar guarantees a character after the 'e', so token[e
            // + 1] exists.
            const std::size_t e = token.find_first_of("eE");
            const bool big = e == std::string_view::npos || token[e + 1] != '-';
            v = big ? std::numeric_limits<double>::infinity() : 0.0;
            if (token[0] == '-') v = -v;
        }
        return v;
    }
    // A number that is a whole one within the 64-bit range; false (and the
    // number read) when it is not.
    bool Integer(std::int64_t& out) {
        bool integral = false;
        // Remembered so that a number with a fraction or an exponent can be read a second time, as
        // a double.
        const char* start = p_;
        const std::string_view token = NumberToken(integral);
        if (integral) {
            const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
            // A run of digits too long for 64 bits ends here as false. It is not tried as a
            // double, which would round it.
            return ec == std::errc();
        }
        p_ = start;
        const double v = Number();
        // Accepts whole numbers in other spellings: 1e3 gives 1000 and 2.0 gives 2, while 2.5 is
        // refused. The bound lies just below 2 to the 63rd, so the cast below stays in range;
        // infinity fails it too.
        if (!(v == std::floor(v) && std::fabs(v) < 9.2e18)) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }
    bool Bool() {
        Space();
        if (Literal("true")) return true;
        if (Literal("false")) return false;
        Fail("expected true or false");
    }

    // Any value, checked as it is passed over.
    void Skip() {
        // Recurses into objects and arrays, to a depth that CheckNesting has already limited.
        // Unknown members thus still have to be valid JSON.
        switch (Peek()) {
            case Kind::Object: Object([this](std::string_view) { Skip(); }); return;
            case Kind::Array: Array([this](std::size_t) { Skip(); }); return;
            case Kind::String:
                // Peek has seen the opening quote. Rest then checks the escapes up to the closing
                // one, storing nothing.
                ++p_;
                Rest(nullptr);
                return;
            case Kind::Number: {
                bool integral = false;
                (void)NumberToken(integral);
                return;
            }
            case Kind::Bool: (void)Bool(); return;
            case Kind::Null:
                if (!Literal("null")) Fail("expected a value");
                return;
            case Kind::End: Fail("the JSON text ends where a value belongs");
            case Kind::Other: Fail("expected a value");
        }
    }

    // Only white space may follow the document's value (and NUL bytes, which
    // some writers pad a GLB's JSON chunk with, and JSON libraries take for
    // its end).
    void End() {
        // Ordinary white space goes first; after that only NUL bytes and spaces are passed over,
        // in any mixture.
        Space();
        while (p_ < end_ && (*p_ == '\0' || *p_ == ' ')) ++p_;
        if (p_ != end_) Fail("more text after the glTF object");
    }

private:
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
    void Space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool Take(char c) {
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    void Expect(char c, std::string_view what) {
        // On failure p_ has not moved, so the offset in the message is that of the unexpected
        // character.
        if (!Take(c)) Fail(p_ == end_ ? std::string(what) + ", the JSON text ends" : what);
    }
    bool Literal(std::string_view word) {
        // The length is compared first, so the view never reaches past the end of the text.
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    // The rest of a string from p_ (inside its quotes), appended decoded to
    // `out` when there is one.
    void Rest(std::string* out) {
        // Alternates between copying a run of plain characters and decoding one escape, until the
        // closing quote. With no `out` it makes the same checks and stores nothing.
        for (;;) {
            const char* q = p_;
            while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
            if (out) out->append(p_, q);
            p_ = q;
            if (p_ == end_) Fail("a string runs to the end of the JSON text");
            if (*p_ == '"') {
                ++p_;
                return;
            }
            // The scan stops only at the end, a quote, a backslash or a byte below 0x20. The first
            // two are dealt with above, so anything but a backslash here is a control character.
            if (*p_ != '\\') Fail("a control character in a string");
            ++p_;
            if (p_ == end_) Fail("a string runs to the end of the JSON text");
            const char e = *p_++;
            char plain = 0;
            switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    std::uint32_t cp = Hex4();
                    // Surrogates must come as a high one followed directly by a low one. Either
                    // alone is no character and has no valid UTF-8 form.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) Fail("a lone low surrogate in a string");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (!Literal("\\u")) Fail("a high surrogate without its low one in a string");
                        const std::uint32_t low = Hex4();
                        if (low < 0xDC00 || low > 0xDFFF) Fail("a high surrogate without its low one in a string");
                        // Joins the pair into one code point: D83D and DE00 give 0x10000 + (0x3D
                        // << 10) + 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    if (out) Utf8(cp, *out);
                    // Goes round the push_back below, which is for the one-character escapes.
                    continue;
                }
                // Two characters back is the backslash, so the message points at the start of the
                // escape.
                default: p_ -= 2; Fail("an unknown escape in a string");
            }
            if (out) out->push_back(plain);
        }
    }
    // Both letter cases are accepted. The length is checked once for all four digits, before any
    // is read.
    std::uint32_t Hex4() {
        if (end_ - p_ < 4) Fail("a \\u escape needs four hexadecimal digits");
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) Fail("a \\u escape needs four hexadecimal digits");
            v = v << 4 | static_cast<std::uint32_t>(d);
        }
        return v;
    }
    // Writes one code point in one to four bytes: 0xE9 becomes C3 A9. It does not check its input;
    // Rest has ruled out lone surrogates, and a joined pair cannot exceed 0x10FFFF.
    static void Utf8(std::uint32_t cp, std::string& out) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    // A number's text, by the JSON grammar; `integral` when it has neither
    // fraction nor exponent.
    std::string_view NumberToken(bool& integral) {
        Space();
        const char* start = p_;
        const char* q = p_;
        if (q < end_ && *q == '-') ++q;
        if (q == end_ || !IsDigit(*q)) Fail("expected a number");
        // A leading zero stands alone in JSON. Of 012 only the 0 is taken, and the 1 left behind
        // fails where a comma or bracket is expected.
        if (*q == '0') {
            ++q;
        } else {
            while (q < end_ && IsDigit(*q)) ++q;
        }
        integral = true;
        if (q < end_ && *q == '.') {
            integral = false;
            ++q;
            if (q == end_ || !IsDigit(*q)) {
                // Moves the position to the faulty character before failing, so that the message
                // names its byte and not the number's start.
                p_ = q;
                Fail("expected a digit after a decimal point");
            }
            while (q < end_ && IsDigit(*q)) ++q;
        }
        if (q < end_ && (*q == 'e' || *q == 'E')) {
            integral = false;
            ++q;
            if (q < end_ && (*q == '+' || *q == '-')) ++q;
            if (q == end_ || !IsDigit(*q)) {
                p_ = q;
                Fail("expected a digit in an exponent");
            }
            while (q < end_ && IsDigit(*q)) ++q;
        }
        p_ = q;
        return {start, static_cast<std::size_t>(q - start)};
    }

    // begin_ serves only to turn positions into offsets; p_ is the next character to read and
    // stays between begin_ and end_.
    const char* begin_;
    const char* p_;
    const char* end_;
};

// ------------------------------------------------------------ the model

// What the reader keeps of the JSON text: only the members it converts,
// each in a small record (the rest is skipped).
enum class Type : std::uint8_t { Unknown, Scalar, Vec2, Vec3, Vec4, Mat2, Mat3, Mat4 };

// The codes a glTF accessor uses for its component type.
constexpr int kByte = 5120, kUnsignedByte = 5121, kShort = 5122, kUnsignedShort = 5123, kInt = 5124,
              kUnsignedInt = 5125, kFloat = 5126;
// The mode a primitive has when the file names none, and the only one that is converted.
constexpr int kModeTriangles = 4;

// How a run of typed elements lies in a buffer view, as the file states it. Nothing here is
// checked beyond its JSON type; AccessorReader::Read does that before a byte is touched. -1 means
// that no buffer view was given.
struct Accessor {
    std::uint64_t byteOffset = 0;
    std::uint64_t count = 0;
    int bufferView = -1;
    int componentType = 0;
    Type type = Type::Unknown;
    bool normalized = false;
    // Only noted when parsing. An accessor that is sparse is refused if it is read, so one that
    // nothing converted refers to does no harm.
    bool sparse = false;
};

struct BufferView {
    std::uint64_t byteOffset = 0;
    std::uint64_t byteLength = 0;
    int buffer = -1;
    // 0 means that the elements follow each other without a gap.
    std::uint32_t byteStride = 0;
};

// A buffer's source and, after LoadBuffers, its bytes. `data` may be a view of `owned`, so a
// Buffer must not be copied or moved once it is loaded: the view would still point at the old
// string.
struct Buffer {
    std::string_view uriInText;  // the URI as the JSON text holds it
    std::string uriDecoded;      // the URI when it had escapes
    bool hasUri = false, uriEscaped = false;
    std::uint64_t byteLength = 0;
    std::string_view data;  // the BIN chunk, or owned
    std::string owned;      // decoded from a data: URI, or read from a file

    // The view is made on each call instead of being stored, because Buffers move while their list
    // grows and a short uriDecoded string moves with them.
    std::string_view Uri() const { return uriEscaped ? std::string_view(uriDecoded) : uriInText; }
};

// The attributes a mesh is built from, in this order.
constexpr const char* kAttributes[] = {"POSITION", "NORMAL", "TEXCOORD_0", "JOINTS_0", "WEIGHTS_0"};
// The position in kAttributes is the index used throughout: 0 for positions, 1 normals, 2 texture
// coordinates, 3 joints, 4 weights. MeshBuilder uses these numbers directly, so the order must not
// change.
constexpr std::size_t kAttributeCount = std::size(kAttributes);

struct Primitive {
    // Accessor indices, -1 where the primitive lacks the attribute. There must be one -1 for each
    // attribute: an entry left out would be 0, which is a valid accessor.
    std::array<int, kAttributeCount> attributes{-1, -1, -1, -1, -1};
    int indices = -1;
    int material = -1;
    int mode = kModeTriangles;
};

struct MeshRecord {
    std::string name;
    std::vector<Primitive> primitives;
};

struct MaterialRecord {
    std::vector<double> baseColorFactor;  // empty: white
};

// A node with its transform as the file spells it: either 16 matrix values or separate
// translation, rotation and scale. Empty vectors mean not given, and the lengths are checked in
// RestOf.
struct Node {
    std::string name;
    std::vector<int> children;
    std::vector<double> matrix, translation, rotation, scale;
    int mesh = -1;
    int skin = -1;
};

struct Skin {
    // Node indices. The position in this list is the joint number that JOINTS_0 values and the
    // inverse bind matrices go by, so two numberings meet here: joint number and node index.
    std::vector<int> joints;
    int inverseBindMatrices = -1;
};

struct Channel {
    int sampler = -1;
    // Stays -1 when the target names no node; ReadAnimation refuses such a channel.
    int node = -1;
    std::string path;
};

struct Sampler {
    // Accessor indices: `input` holds the key times, `output` the values.
    int input = -1;
    int output = -1;
    std::string interpolation;  // empty: LINEAR
};

struct AnimationRecord {
    std::string name;
    std::vector<Channel> channels;
    std::vector<Sampler> samplers;
};

struct Scene {
    std::vector<int> nodes;
};

// The converted part of the JSON text. Lists refer to each other by index, and the indices are
// kept unchecked because the file may define the lists in any order.
struct Model {
    std::vector<Accessor> accessors;
    std::vector<BufferView> bufferViews;
    std::vector<Buffer> buffers;
    std::vector<Node> nodes;
    std::vector<MeshRecord> meshes;
    std::vector<MaterialRecord> materials;
    std::vector<Skin> skins;
    std::vector<AnimationRecord> animations;
    std::vector<Scene> scenes;
    // -1 when the file names no scene; BuildSkeleton then goes by scene 0.
    int defaultScene = -1;
    std::vector<std::string> extensionsRequired;
};

// Reads the JSON text into a Model, member by member.
class ModelReader {
public:
    ModelReader(std::string_view json, Budget& budget) : json_(json), budget_(budget) {}

    // Goes through the top-level members once, in the order the file has them. The asset check
    // comes last because 'asset' need not be the first member.
    Model Read() {
        Model m;
        if (json_.Peek() != Json::Kind::Object) Fail("the JSON text is not a glTF object");
        bool asset = false;
        json_.Object([&](std::string_view key) {
            if (key == "asset") {
                ReadAsset();
                asset = true;
            } else if (key == "accessors") {
                List(m.accessors, key, "accessor", [&](Accessor& a, const std::string& at) { ReadAccessor(a, at); });
            } else if (key == "bufferViews") {
                List(m.bufferViews, key, "buffer view", [&](BufferView& v, const std::string& at) { ReadView(v, at); });
            } else if (key == "buffers") {
                List(m.buffers, key, "buffer", [&](Buffer& b, const std::string& at) { ReadBuffer(b, at); });
            } else if (key == "nodes") {
                List(m.nodes, key, "node", [&](Node& n, const std::string& at) { ReadNode(n, at); });
            } else if (key == "meshes") {
                List(m.meshes, key, "mesh", [&](MeshRecord& r, const std::string& at) { ReadMesh(r, at); });
            } else if (key == "materials") {
                List(m.materials, key, "material",
                     [&](MaterialRecord& r, const std::string& at) { ReadMaterial(r, at); });
            } else if (key == "skins") {
                List(m.skins, key, "skin", [&](Skin& s, const std::string& at) { ReadSkin(s, at); });
            } else if (key == "animations") {
                List(m.animations, key, "animation",
                     [&](AnimationRecord& a, const std::string& at) { ReadAnimationRecord(a, at); });
            } else if (key == "scenes") {
                List(m.scenes, key, "scene", [&](Scene& s, const std::string& at) {
                    Members(at, [&](std::string_view k) {
                        // Answering false makes Members skip the value, so a scene's name and
                        // extras are passed over here.
                        if (k != "nodes") return false;
                        Indices(s.nodes, at, "nodes");
                        return true;
                    });
                });
            } else if (key == "scene") {
                m.defaultScene = Index("the document", "scene");
            } else if (key == "extensionsRequired") {
                Require(Json::Kind::Array, "the document", "extensionsRequired", "an array of strings");
                // As with the other lists, a repeated member replaces the earlier one instead of
                // adding to it.
                m.extensionsRequired.clear();
                json_.Array([&](std::size_t) {
                    Require(Json::Kind::String, "the document", "extensionsRequired", "an array of strings");
                    std::string& name = Grow(m.extensionsRequired, budget_, "extensionsRequired");
                    name = json_.String();
                    budget_.Take(HeapBytes(name), "extensionsRequired");
                });
            } else {
                json_.Skip();
            }
        });
        json_.End();
        if (!asset) Fail("no 'asset' object with a 'version' (not a glTF 2.0 file)");
        return m;
    }

private:
    // The elements of an array member, each an object read by `read(item,
    // "WHAT N")`; a second member of the same name replaces the first.
    template <class T, class F>
    void List(std::vector<T>& out, std::string_view key, const char* what, F&& read) {
        // Checking the kind first gives a message that names the member; Json::Array alone would
        // only say which character it missed.
        Require(Json::Kind::Array, "the document", key, "an array");
        out.clear();
        json_.Array([&](std::size_t i) {
            // The label, such as 'node 3', heads every message about this element and what lies
            // within it.
            const std::string at = std::string(what) + " " + std::to_string(i);
            // A reference into `out`, which holds because `read` fills only the item and does not
            // append to `out` itself.
            T& item = Grow(out, budget_, at);
            read(item, at);
        });
    }
    // An object's members: `known(key)` reads the value of each member it
    // knows and answers true; the others are skipped.
    template <class F>
    void Members(const std::string& at, F&& known) {
        // The empty key selects the shorter message, 'node 3 is not an object'.
        if (json_.Peek() != Json::Kind::Object) TypeError(at, "", "an object");
        json_.Object([&](std::string_view key) {
            // A callback that answers false must not have consumed the value, and one that answers
            // true must have: Skip reads exactly what was left unread.
            if (!known(key)) json_.Skip();
        });
    }
    void Require(Json::Kind kind, const std::string& at, std::string_view key, std::string_view what) {
        if (json_.Peek() != kind) TypeError(at, key, what);
    }
    [[noreturn]] void TypeError(const std::string& at, std::string_view key, std::string_view what) {
        // Two forms: 'node 3 is not an object' without a key, and 'node 3: 'name' is not a string'
        // with one, each followed by the JSON byte.
        Fail(at + (key.empty() ? std::string(" is not ") : ": " + Quote(key) + " is not ") + std::string(what) +
             " (JSON byte " + std::to_string(json_.Offset()) + ")");
    }

    std::int64_t Integer(const std::string& at, std::string_view key, std::int64_t low, std::int64_t high,
                         std::string_view what) {
        std::int64_t v = 0;
        if (json_.Peek() != Json::Kind::Number) TypeError(at, key, what);
        // Taken before the number is read, so that the message points at its first digit and not
        // behind it. Peek has already passed the white space.
        const std::size_t offset = json_.Offset();
        if (!json_.Integer(v) || v < low || v > high)
            Fail(at + ": " + Quote(key) + " is not " + std::string(what) + " (JSON byte " + std::to_string(offset) +
                 ")");
        return v;
    }
    int Index(const std::string& at, std::string_view key) {
        // The whole int range is let through, negative numbers too. Whether an index exists can
        // only be told once all lists are read, so its user decides.
        return static_cast<int>(Integer(at, key, INT32_MIN, INT32_MAX, "an index"));
    }
    std::uint64_t Size(const std::string& at, std::string_view key) {
        // The lower bound of 0 makes the cast to an unsigned type keep the value.
        return static_cast<std::uint64_t>(Integer(at, key, 0, INT64_MAX, "a size (a whole number from 0)"));
    }
    double Real(const std::string& at, std::string_view key) {
        Require(Json::Kind::Number, at, key, "a number");
        return json_.Number();
    }
    std::string Text(const std::string& at, std::string_view key) {
        Require(Json::Kind::String, at, key, "a string");
        std::string s = json_.String();
        // Only text too long to sit inside the string object costs extra; the object itself was
        // paid for with the record that holds it.
        budget_.Take(HeapBytes(s), at);
        return s;
    }
    void Indices(std::vector<int>& out, const std::string& at, std::string_view key) {
        Require(Json::Kind::Array, at, key, "an array of indices");
        out.clear();
        // The right side of an assignment is evaluated first, so the number is read before the
        // vector grows to take it.
        json_.Array([&](std::size_t) { Grow(out, budget_, at) = Index(at, key); });
    }
    void Reals(std::vector<double>& out, const std::string& at, std::string_view key) {
        Require(Json::Kind::Array, at, key, "an array of numbers");
        out.clear();
        json_.Array([&](std::size_t) { Grow(out, budget_, at) = Real(at, key); });
    }
    [[noreturn]] static void Missing(const std::string& at, std::string_view key) {
        Fail(at + " has no " + Quote(key));
    }

    void ReadAsset() {
        bool version = false;
        Members("the asset", [&](std::string_view key) {
            if (key != "version") return false;
            std::string scratch;
            Require(Json::Kind::String, "the asset", key, "a string");
            // A view suffices because the version is only tested and not kept.
            const std::string_view text = json_.StringView(scratch);
            // '2.0' and '2.1' pass, '2' and '1.0' do not. The message quotes at most 16 characters
            // of what the file has there.
            if (text.substr(0, 2) != "2.") Fail("glTF version " + Quote(text.substr(0, 16)) + " (only 2.x is read)");
            version = true;
            return true;
        });
        if (!version) Fail("no 'asset' object with a 'version' (not a glTF 2.0 file)");
    }

    void ReadAccessor(Accessor& a, const std::string& at) {
        // Flags and not sentinel values, since 0 is a legal count and any number may stand as a
        // component type. The type needs no flag: Unknown can only mean that it was absent.
        bool componentType = false, count = false;
        Members(at, [&](std::string_view key) {
            if (key == "bufferView") {
                a.bufferView = Index(at, key);
            } else if (key == "byteOffset") {
                a.byteOffset = Size(at, key);
            } else if (key == "componentType") {
                a.componentType = Index(at, key);
                componentType = true;
            } else if (key == "normalized") {
                Require(Json::Kind::Bool, at, key, "true or false");
                a.normalized = json_.Bool();
            } else if (key == "count") {
                a.count = Size(at, key);
                count = true;
            } else if (key == "type") {
                std::string scratch;
                Require(Json::Kind::String, at, key, "a string");
                const std::string_view t = json_.StringView(scratch);
                a.type = t == "SCALAR" ? Type::Scalar
                         : t == "VEC2" ? Type::Vec2
                         : t == "VEC3" ? Type::Vec3
                         : t == "VEC4" ? Type::Vec4
                         : t == "MAT2" ? Type::Mat2
                         : t == "MAT3" ? Type::Mat3
                         : t == "MAT4" ? Type::Mat4
                                       : Type::Unknown;
                if (a.type == Type::Unknown) Fail(at + ": unknown type " + Quote(t.substr(0, 32)));
            } else if (key == "sparse") {
                a.sparse = true;
                // Notes the member but leaves its value unread, so that Members skips over it.
                return false;
            } else {
                return false;
            }
            return true;
        });
        if (!componentType) Missing(at, "componentType");
        if (!count) Missing(at, "count");
        if (a.type == Type::Unknown) Missing(at, "type");
    }

    void ReadView(BufferView& v, const std::string& at) {
        bool buffer = false, byteLength = false;
        Members(at, [&](std::string_view key) {
            if (key == "buffer") {
                v.buffer = Index(at, key);
                buffer = true;
            } else if (key == "byteOffset") {
                v.byteOffset = Size(at, key);
            } else if (key == "byteLength") {
                v.byteLength = Size(at, key);
                byteLength = true;
            } else if (key == "byteStride") {
                const std::uint64_t stride = Size(at, key);
                // glTF allows strides from 4 to 252 in steps of 4. A stride of 0 is accepted too
                // and has the same effect as none.
                if (stride != 0 && (stride < 4 || stride > 252 || stride % 4 != 0))
                    Fail(at + ": its byte stride " + std::to_string(stride) + " is not a multiple of 4 from 4 to 252");
                v.byteStride = static_cast<std::uint32_t>(stride);
            } else {
                return false;
            }
            return true;
        });
        if (!buffer) Missing(at, "buffer");
        if (!byteLength) Missing(at, "byteLength");
    }

    void ReadBuffer(Buffer& b, const std::string& at) {
        bool byteLength = false;
        Members(at, [&](std::string_view key) {
            if (key == "byteLength") {
                b.byteLength = Size(at, key);
                byteLength = true;
            } else if (key == "uri") {
                Require(Json::Kind::String, at, key, "a string");
                std::string scratch;
                const std::string_view uri = json_.StringView(scratch);
                b.hasUri = true;
                // When the URI had escapes, the view points into `scratch`, which ends with this
                // callback; the text must then be moved into the record. Otherwise the view of the
                // JSON text lasts as long as the file's bytes, and a long data: URI is not copied.
                b.uriEscaped = uri.data() == scratch.data();
                if (b.uriEscaped) {
                    // Measured before the move, as the capacity of `scratch` says nothing useful
                    // afterwards.
                    budget_.Take(HeapBytes(scratch), at);
                    b.uriDecoded = std::move(scratch);
                } else {
                    b.uriInText = uri;
                }
            } else {
                return false;
            }
            return true;
        });
        if (!byteLength) Missing(at, "byteLength");
    }

    void ReadNode(Node& n, const std::string& at) {
        Members(at, [&](std::string_view key) {
            // A member that appears twice simply overwrites the first. Unlike most records a node
            // has no required members, so an empty object is a valid node: the identity transform
            // without mesh or children.
            if (key == "name") n.name = Text(at, key);
            else if (key == "children") Indices(n.children, at, key);
            else if (key == "matrix") Reals(n.matrix, at, key);
            else if (key == "translation") Reals(n.translation, at, key);
            else if (key == "rotation") Reals(n.rotation, at, key);
            else if (key == "scale") Reals(n.scale, at, key);
            else if (key == "mesh") n.mesh = Index(at, key);
            else if (key == "skin") n.skin = Index(at, key);
            else return false;
            return true;
        });
    }

    void ReadMesh(MeshRecord& r, const std::string& at) {
        bool primitives = false;
        Members(at, [&](std::string_view key) {
            if (key == "name") {
                r.name = Text(at, key);
            } else if (key == "primitives") {
                Require(Json::Kind::Array, at, key, "an array");
                r.primitives.clear();
                json_.Array([&](std::size_t p) {
                    const std::string where = at + " primitive " + std::to_string(p);
                    // The new primitive is passed on by reference and filled before the next one
                    // can make the vector grow.
                    ReadPrimitive(Grow(r.primitives, budget_, where), where);
                });
                primitives = true;
            } else {
                return false;
            }
            return true;
        });
        if (!primitives) Missing(at, "primitives");
    }

    void ReadPrimitive(Primitive& p, const std::string& at) {
        bool attributes = false;
        Members(at, [&](std::string_view key) {
            if (key == "attributes") {
                Members(at + " attributes", [&](std::string_view name) {
                    // Attributes that are not in kAttributes, such as TANGENT or COLOR_0, answer
                    // false and are skipped.
                    for (std::size_t i = 0; i < kAttributeCount; ++i)
                        if (name == kAttributes[i]) {
                            p.attributes[i] = Index(at, name);
                            return true;
                        }
                    return false;
                });
                attributes = true;
            } else if (key == "indices") {
                p.indices = Index(at, key);
            } else if (key == "material") {
                p.material = Index(at, key);
            } else if (key == "mode") {
                p.mode = Index(at, key);
            } else {
                return false;
            }
            return true;
        });
        if (!attributes) Missing(at, "attributes");
    }

    void ReadMaterial(MaterialRecord& r, const std::string& at) {
        Members(at, [&](std::string_view key) {
            if (key != "pbrMetallicRoughness") return false;
            // The colour sits one object deeper, hence a second Members. Its number of values is
            // not checked here; AddTriangles uses it only when there are four.
            Members(at + " pbrMetallicRoughness", [&](std::string_view k) {
                if (k != "baseColorFactor") return false;
                Reals(r.baseColorFactor, at, k);
                return true;
            });
            return true;
        });
    }

    void ReadSkin(Skin& s, const std::string& at) {
        bool joints = false;
        Members(at, [&](std::string_view key) {
            if (key == "joints") {
                Indices(s.joints, at, key);
                joints = true;
            } else if (key == "inverseBindMatrices") {
                s.inverseBindMatrices = Index(at, key);
            } else {
                return false;
            }
            return true;
        });
        if (!joints) Missing(at, "joints");
    }

    void ReadAnimationRecord(AnimationRecord& a, const std::string& at) {
        Members(at, [&](std::string_view key) {
            if (key == "name") {
                a.name = Text(at, key);
            } else if (key == "channels") {
                Require(Json::Kind::Array, at, key, "an array");
                a.channels.clear();
                json_.Array([&](std::size_t c) {
                    const std::string where = at + ", channel " + std::to_string(c);
                    ReadChannel(Grow(a.channels, budget_, where), where);
                });
            } else if (key == "samplers") {
                Require(Json::Kind::Array, at, key, "an array");
                a.samplers.clear();
                json_.Array([&](std::size_t s) {
                    const std::string where = at + ", sampler " + std::to_string(s);
                    ReadSampler(Grow(a.samplers, budget_, where), where);
                });
            } else {
                return false;
            }
            return true;
        });
    }

    void ReadChannel(Channel& c, const std::string& at) {
        // Three required parts in two levels: 'sampler' and 'target' in the channel, 'path' in the
        // target. Each has its own flag so that the message can say which is missing.
        bool sampler = false, target = false, path = false;
        Members(at, [&](std::string_view key) {
            if (key == "sampler") {
                c.sampler = Index(at, key);
                sampler = true;
            } else if (key == "target") {
                target = true;
                Members(at + " target", [&](std::string_view k) {
                    if (k == "node") {
                        c.node = Index(at, k);
                    } else if (k == "path") {
                        c.path = Text(at, k);
                        path = true;
                    } else {
                        return false;
                    }
                    return true;
                });
            } else {
                return false;
            }
            return true;
        });
        if (!sampler) Missing(at, "sampler");
        if (!target) Missing(at, "target");
        if (!path) Fail(at + ": its target has no 'path'");
    }

    void ReadSampler(Sampler& s, const std::string& at) {
        bool input = false, output = false;
        Members(at, [&](std::string_view key) {
            if (key == "input") {
                s.input = Index(at, key);
                input = true;
            } else if (key == "output") {
                s.output = Index(at, key);
                output = true;
            } else if (key == "interpolation") {
                // The word is kept as it stands and judged in ReadAnimation, so an unknown one
                // matters only if a converted channel uses the sampler.
                s.interpolation = Text(at, key);
            } else {
                return false;
            }
            return true;
        });
        if (!input) Missing(at, "input");
        if (!output) Missing(at, "output");
    }

    Json json_;
    Budget& budget_;
};

// ------------------------------------------------------------ buffers

// Percent-decoding, as a URI names a file.
std::string DecodeUri(std::string_view uri) {
    std::string out;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        // Two hexadecimal digits must follow the '%': 'a%20b' gives 'a b', while a '%' without
        // them is kept as an ordinary character.
        if (uri[i] == '%' && i + 2 < uri.size() && std::isxdigit(static_cast<unsigned char>(uri[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(uri[i + 2]))) {
            // Both characters are known to be hexadecimal digits, so stoi cannot throw here.
            out.push_back(static_cast<char>(std::stoi(std::string(uri.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else if (uri[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(uri[i]);
        }
    }
    return out;
}

bool IsDataUri(std::string_view uri) { return uri.substr(0, 5) == "data:"; }

// The bytes of a base64 text (the standard alphabet, '=' padding optional),
// or an error naming the first character that is none of it.
void DecodeBase64(std::string_view text, std::string& out, const std::string& where) {
    // Built at compile time: the value of each base64 digit by character code, and -1 for every
    // other byte, so one lookup both decodes and checks.
    static constexpr auto kValues = [] {
        std::array<std::int8_t, 256> t{};
        t.fill(-1);
        const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(digits[i])] = static_cast<std::int8_t>(i);
        return t;
    }();
    // Strips at most two '=' from the end. A third stays in the text and is then refused as a
    // character outside the alphabet.
    std::size_t n = text.size();
    while (n > 0 && text[n - 1] == '=' && text.size() - n < 2) --n;
    // Each digit carries 6 bits, so one digit left over after whole groups of four cannot make up
    // a byte.
    if (n % 4 == 1) Fail(where + ": its data: URI is not base64 (" + std::to_string(n) + " digits)");
    out.clear();
    // The exact size: 6 digits give 6 / 4 * 3 + 1 = 4 bytes, matching the 4 whole bytes in 36
    // bits.
    out.reserve(n / 4 * 3 + (n % 4 ? n % 4 - 1 : 0));
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int8_t v = kValues[static_cast<unsigned char>(text[i])];
        if (v < 0) Fail(where + ": its data: URI is not base64 (character " + std::to_string(i) + ")");
        // Old bits shift out at the top of the unsigned number harmlessly, as at most the lowest
        // 12 are still needed. For 'TWFu', T = 19 and W = 22 make 1238 in 12 bits; its upper 8 are
        // 77, the letter M, and 4 bits wait for the next digit.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
}

// Gives every buffer its bytes: the GLB's BIN chunk, a decoded data: URI, or
// a file in `folder` (a regular file inside it, under the reader's size
// limit, all of them together too), whose size the budget adds as input.
void LoadBuffers(Model& model, const Container& container, const std::string& folder, const xfile::ReadOptions& options,
                 Budget& budget) {
    // The folder is resolved once, links included, to compare each external file's resolved path
    // with it.
    std::error_code error;
    const fs::path root = fs::weakly_canonical(folder.empty() ? "." : folder, error);
    // Bytes read from external files so far. BIN chunks and data: URIs do not count, since they
    // are part of a file already read.
    std::size_t total = 0;
    for (std::size_t i = 0; i < model.buffers.size(); ++i) {
        Buffer& buffer = model.buffers[i];
        const std::string where = "buffer " + std::to_string(i);
        if (!buffer.hasUri) {
            // Only the first buffer of a binary file may lack a URI; it then stands for the BIN
            // chunk.
            if (!container.binary || i != 0) Fail(where + " has no URI and no data");
            if (!container.hasBin) Fail(where + ": the GLB file has no BIN chunk to hold it");
            // The chunk may be longer than the buffer, as chunks are padded; the surplus is cut
            // off below. A shorter one is refused.
            if (buffer.byteLength > container.bin.size())
                Fail(where + ": its byte length " + std::to_string(buffer.byteLength) +
                     " is more than the BIN chunk's " + std::to_string(container.bin.size()) + " bytes");
            buffer.data = container.bin.substr(0, static_cast<std::size_t>(buffer.byteLength));
            continue;
        }
        const std::string_view text = buffer.Uri();
        if (IsDataUri(text)) {
            const std::size_t comma = text.find(',');
            // ';base64' must come right before the comma; data: URIs in other encodings are
            // refused. What stands before it, the media type, is not looked at.
            if (comma == std::string_view::npos || text.substr(0, comma).ends_with(";base64") == false)
                Fail(where + ": its data: URI is not base64");
            const std::string_view digits = text.substr(comma + 1);
            // An upper bound, taken before decoding: 7 digits ask for 3 + 3 = 6 bytes and yield 5.
            budget.Take(digits.size() / 4 * 3 + 3, where);
            DecodeBase64(digits, buffer.owned, where);
        } else {
            const std::string decoded = DecodeUri(text);
            const fs::path relative(decoded);
            const bool climbs =
                std::any_of(relative.begin(), relative.end(), [](const fs::path& p) { return p == ".."; });
            // Judged on the decoded name, so that a '..' written with percent signs is seen as
            // well. A ':' is refused because it would begin a drive or a URI scheme, and a NUL
            // because it would cut the name short for the system.
            if (decoded.empty() || relative.is_absolute() || climbs || decoded.find('\0') != std::string::npos ||
                decoded.find(':') != std::string::npos)
                Fail(where + ": the URI " + Quote(text) + " points outside the file's folder");
            const std::string base = folder.empty() ? std::string(".") : folder;
            const std::string path = base + (base.back() == '/' ? "" : "/") + decoded;
            // A symbolic link inside the folder must not lead out of it either.
            const fs::path real = fs::weakly_canonical(path, error);
            // Compares whole path components: the folder must be used up completely as the
            // beginning of the file's path. For the folder /a/b the file /a/b/c passes, while
            // /a/bc differs at the second name.
            const auto [end, _] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
            if (error || end != root.end())
                Fail(where + ": the URI " + Quote(text) + " points outside the file's folder");
            xfile::ReadOptions limit = options;
            // The limit holds for all external buffers together, so each file gets what the
            // earlier ones left: of 100 bytes with 60 read, 40 remain.
            limit.maxFileBytes = options.maxFileBytes > total ? options.maxFileBytes - total : 0;
            if (Status read = xfile::ReadFileBytes(path, buffer.owned, limit); !read)
                Fail(where + " (" + Quote(text) + ") cannot be read: " + read.error);
            total += buffer.owned.size();
            // External bytes raise the budget's limit and are not taken from it, in the same way
            // as the main file's own bytes.
            budget.AddInput(buffer.owned.size());
        }
        // Reached by data: URIs and external files alike. Too few bytes are an error, while extra
        // ones are left out of the view below.
        if (buffer.owned.size() < buffer.byteLength)
            Fail(where + ": it holds " + std::to_string(buffer.owned.size()) + " bytes, its byte length is " +
                 std::to_string(buffer.byteLength));
        // Set last, when `owned` no longer changes. From here on the Model's buffers must stay
        // where they are.
        buffer.data = std::string_view(buffer.owned).substr(0, static_cast<std::size_t>(buffer.byteLength));
    }
}

// ------------------------------------------------------------ accessors

int ComponentSize(int componentType) {
    // 0 for an unknown code. AccessorReader::Read compares the code with the caller's list before
    // it divides or multiplies by anything derived from this.
    switch (componentType) {
        case kByte:
        case kUnsignedByte: return 1;
        case kShort:
        case kUnsignedShort: return 2;
        case kInt:
        case kUnsignedInt:
        case kFloat: return 4;
        default: return 0;
    }
}

const char* ComponentName(int componentType) {
    switch (componentType) {
        case kByte: return "byte";
        case kUnsignedByte: return "unsigned byte";
        case kShort: return "short";
        case kUnsignedShort: return "unsigned short";
        case kInt: return "int";
        case kUnsignedInt: return "unsigned int";
        case kFloat: return "float";
        default: return "unknown";
    }
}

const char* TypeName(Type type) {
    switch (type) {
        case Type::Scalar: return "SCALAR";
        case Type::Vec2: return "VEC2";
        case Type::Vec3: return "VEC3";
        case Type::Vec4: return "VEC4";
        case Type::Mat2: return "MAT2";
        case Type::Mat3: return "MAT3";
        case Type::Mat4: return "MAT4";
        default: return "unknown";
    }
}

// A matrix counts all its cells. Read is asked for MAT4 only, among the matrix types.
std::size_t ComponentCount(Type type) {
    switch (type) {
        case Type::Scalar: return 1;
        case Type::Vec2: return 2;
        case Type::Vec3: return 3;
        case Type::Vec4: return 4;
        case Type::Mat2: return 4;
        case Type::Mat3: return 9;
        case Type::Mat4: return 16;
        default: return 0;
    }
}

// Float, or (quantised files) integers read as they are or normalised.
constexpr std::initializer_list<int> kAnyNumber = {kFloat, kByte, kUnsignedByte, kShort, kUnsignedShort};

// The elements of a checked accessor, read where they lie in their buffer.
class Elements {
public:
    Elements() = default;
    // Owns nothing: `base` points into a loaded buffer of the Model. Access is unchecked, so count
    // and stride must already have been proved to fit, as AccessorReader::Read does.
    Elements(const unsigned char* base, std::size_t count, std::size_t components, std::size_t stride,
             int componentType, bool normalized)
        : base_(base),
          count_(count),
          components_(components),
          stride_(stride),
          componentSize_(static_cast<std::size_t>(ComponentSize(componentType))),
          componentType_(componentType),
          normalized_(normalized) {}

    std::size_t Count() const { return count_; }
    std::size_t Components() const { return components_; }
    std::size_t Values() const { return count_ * components_; }
    // Component `c` of element `e`, as a double (integers normalised to
    // [0, 1] or [-1, 1] when the accessor says so).
    double operator()(std::size_t e, std::size_t c) const {
        // The stride leads to the element, the component's size to the value in it. With a stride
        // of 16 and floats, component 2 of element 3 lies at byte 3 * 16 + 2 * 4 = 56.
        return Component(base_ + e * stride_ + c * componentSize_, componentType_, normalized_);
    }
    // Value `i` in element order, component by component.
    double Value(std::size_t i) const { return (*this)(i / components_, i % components_); }

private:
    static double Component(const unsigned char* p, int componentType, bool normalized) {
        // Copies the bytes out because nothing guarantees that they are aligned for the type. The
        // argument serves only to choose that type.
        auto get = [p](auto value) {
            std::memcpy(&value, p, sizeof value);
            return value;
        };
        switch (componentType) {
            case kFloat: return get(float{});
            // Whole numbers of 32 bits fit a double exactly, so indices survive the way through
            // it. `normalized` has no effect on them.
            case kUnsignedInt: return get(std::uint32_t{});
            case kInt: return get(std::int32_t{});
            case kUnsignedShort: {
                const double v = get(std::uint16_t{});
                return normalized ? v / 65535.0 : v;
            }
            case kShort: {
                const double v = get(std::int16_t{});
                // Signed types reach one step further down than up: -32768 / 32767 is slightly
                // below -1, so it is raised to -1. The byte case does the same for -128.
                return normalized ? std::max(v / 32767.0, -1.0) : v;
            }
            case kUnsignedByte: {
                const double v = get(std::uint8_t{});
                return normalized ? v / 255.0 : v;
            }
            case kByte: {
                const double v = get(std::int8_t{});
                return normalized ? std::max(v / 127.0, -1.0) : v;
            }
            default: return 0.0;
        }
    }

    const unsigned char* base_ = nullptr;
    // components_ starts at 1 so that Value does not divide by zero on an object built by default,
    // which has no elements to read.
    std::size_t count_ = 0, components_ = 1, stride_ = 0, componentSize_ = 0;
    int componentType_ = kFloat;
    bool normalized_ = false;
};

// Checks accessors against their buffer views and buffers.
class AccessorReader {
public:
    explicit AccessorReader(const Model& model) : model_(model) {}

    // The only way from an accessor index to its bytes. It checks index, type and component type,
    // then view against buffer, then elements against view, each step relying on the one before.
    // LoadBuffers must have run. `what` names the accessor's use in messages.
    Elements Read(int index, Type type, std::initializer_list<int> componentTypes, const std::string& what) const {
        const std::string where = "accessor " + std::to_string(index) + " (" + what + ")";
        if (index < 0 || static_cast<std::size_t>(index) >= model_.accessors.size()) Fail(where + " does not exist");
        const Accessor& a = model_.accessors[static_cast<std::size_t>(index)];
        // Checked ahead of the rest so that the message gives the true reason; a sparse accessor
        // may also lack a buffer view.
        if (a.sparse) Fail(where + " is sparse, which is not supported");
        if (a.type != type) Fail(where + " is " + TypeName(a.type) + ", expected " + TypeName(type));
        if (std::find(componentTypes.begin(), componentTypes.end(), a.componentType) == componentTypes.end()) {
            std::string expected;
            for (int c : componentTypes) expected += (expected.empty() ? "" : " or ") + std::string(ComponentName(c));
            Fail(where + " holds " + ComponentName(a.componentType) + " components, expected " + expected);
        }
        if (a.bufferView < 0 || static_cast<std::size_t>(a.bufferView) >= model_.bufferViews.size())
            Fail(where + " has no buffer view");
        const BufferView& view = model_.bufferViews[static_cast<std::size_t>(a.bufferView)];
        if (view.buffer < 0 || static_cast<std::size_t>(view.buffer) >= model_.buffers.size())
            Fail(where + ": its buffer view " + std::to_string(a.bufferView) + " names no buffer");
        const std::string_view data = model_.buffers[static_cast<std::size_t>(view.buffer)].data;
        // Length is compared with what is left after the offset, which is valid only because the
        // offset was tested first. Adding the two could wrap.
        if (view.byteOffset > data.size() || view.byteLength > data.size() - view.byteOffset)
            Fail(where + ": its buffer view " + std::to_string(a.bufferView) + " reaches past the end of buffer " +
                 std::to_string(view.buffer) + " (" + std::to_string(data.size()) + " bytes)");
        const std::size_t componentSize = static_cast<std::size_t>(ComponentSize(a.componentType));
        const std::size_t components = ComponentCount(type);
        const std::size_t elementSize = componentSize * components;
        // An explicit stride serves interleaved attributes: positions of 12 bytes with a stride of
        // 32 leave 20 for others.
        const std::size_t stride = view.byteStride ? view.byteStride : elementSize;
        if (stride < elementSize)
            Fail(where + ": its byte stride " + std::to_string(stride) + " is below its element size");
        // The last element needs only its own size, not a whole stride. Three elements of 12 bytes
        // at a stride of 16 need 2 * 16 + 12 = 44 bytes: a view of 44 gives (44 - 12) / 16 = 2
        // steps and passes, one of 40 gives 1 and fails. Dividing avoids the overflow that count *
        // stride could have. An accessor of no elements reads nothing and needs no room.
        if (a.count > 0) {
            const std::uint64_t available = a.byteOffset <= view.byteLength ? view.byteLength - a.byteOffset : 0;
            if (a.byteOffset > view.byteLength || available < elementSize ||
                (a.count - 1) > (available - elementSize) / stride)
                Fail(where + " reaches past the end of its buffer view (" + std::to_string(a.count) + " elements of " +
                     std::to_string(elementSize) + " bytes from byte " + std::to_string(a.byteOffset) +
                     ", the view has " + std::to_string(view.byteLength) + ")");
        }
        const auto* base = reinterpret_cast<const unsigned char*>(data.data()) + view.byteOffset + a.byteOffset;
        return Elements(base, static_cast<std::size_t>(a.count), components, stride, a.componentType, a.normalized);
    }

    // The count as the file claims it, unproved, and 0 for an index that does not exist.
    // MeshBuilder::Add asks for it just before Read checks the same accessor.
    std::size_t Count(int index) const {
        return index >= 0 && static_cast<std::size_t>(index) < model_.accessors.size()
                   ? static_cast<std::size_t>(model_.accessors[static_cast<std::size_t>(index)].count)
                   : 0;
    }

private:
    const Model& model_;
};

// ------------------------------------------------------------ conversions

D3DXVECTOR3 Point(double x, double y, double z) {
    // glTF is right-handed and the result left-handed, so z changes sign. Positions, normals and
    // translations go through here; scales must not.
    return {static_cast<float>(x), static_cast<float>(y), -static_cast<float>(z)};
}
D3DXVECTOR3 Point(const double* v) { return Point(v[0], v[1], v[2]); }

// A glTF rotation, normalised, in this system's hand; false for a zero or
// non-finite one.
bool Rotation(const double* v, D3DXQUATERNION& out) {
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
    // Written as a negation so that a NaN length fails as well.
    if (!(length > 0) || !std::isfinite(length)) return false;
    // Mirroring z turns rotations about x and y the other way round and leaves those about z
    // alone: (0.6, 0, 0, 0.8) becomes (-0.6, 0, 0, 0.8).
    out = {static_cast<float>(-v[0] / length), static_cast<float>(-v[1] / length), static_cast<float>(v[2] / length),
           static_cast<float>(v[3] / length)};
    return true;
}

// 16 column-major values: read row by row they are the row-vector matrix.
D3DXMATRIX Matrix(const double* v) {
    D3DXMATRIX m;
    // The file stores columns for column vectors, which cell by cell equals rows for row vectors:
    // values 12 to 14, the translation, land in row 3. Only after that is the matrix mirrored.
    for (int i = 0; i < 16; ++i) m.m[i / 4][i % 4] = static_cast<float>(v[i]);
    return MirrorZ(m);
}

D3DXMATRIX Compose(const D3DXVECTOR3& s, const D3DXQUATERNION& r, const D3DXVECTOR3& t) {
    D3DXMATRIX scale, rotation, translation, out;
    D3DXMatrixScaling(&scale, s.x, s.y, s.z);
    D3DXMatrixRotationQuaternion(&rotation, &r);
    D3DXMatrixTranslation(&translation, t.x, t.y, t.z);
    // With row vectors the leftmost matrix acts first, so this scales, then turns, then moves,
    // which is glTF's order for a node.
    D3DXMatrixMultiply(&out, &scale, &rotation);
    D3DXMatrixMultiply(&out, &out, &translation);
    return out;
}

// A node's rest transform in the target hand. The lengths of the JSON arrays are checked here, and
// only for nodes that become frames.
D3DXMATRIX RestOf(const Node& node, int index) {
    // A full matrix wins over separate parts, which are then not looked at. A matrix of another
    // length is passed over in favour of the parts.
    if (node.matrix.size() == 16) return Matrix(node.matrix.data());
    const std::string where = "node " + std::to_string(index) + " " + Quote(node.name);
    D3DXVECTOR3 s{1, 1, 1}, t;
    D3DXQUATERNION r;
    if (!node.scale.empty()) {
        if (node.scale.size() != 3) Fail(where + ": its scale has " + std::to_string(node.scale.size()) + " values");
        // Not negated along z: a stretch along an axis is the same in either hand.
        s = {static_cast<float>(node.scale[0]), static_cast<float>(node.scale[1]), static_cast<float>(node.scale[2])};
    }
    if (!node.rotation.empty()) {
        if (node.rotation.size() != 4 || !Rotation(node.rotation.data(), r))
            Fail(where + ": its rotation is not a quaternion of non-zero length");
    }
    if (!node.translation.empty()) {
        if (node.translation.size() != 3)
            Fail(where + ": its translation has " + std::to_string(node.translation.size()) + " values");
        t = Point(node.translation.data());
    }
    return Compose(s, r, t);
}

// ------------------------------------------------------------ the node tree

struct Skeleton {
    // parentOf covers the whole node tree, not only the frames.
    std::vector<int> parentOf;  // per node, -1 for a root
    std::vector<int> frameOf;   // per node, its frame index or -1
    // The inverse of frameOf: frameOf[nodeOf[f]] == f for every frame f. Parents have lower frame
    // numbers than their children.
    std::vector<int> nodeOf;    // per frame
    std::vector<bool> joint;    // per node
};

// Turns the node lists into a checked tree and numbers the frames. It proves three things that
// later code relies on: each node has at most one parent, no node is its own ancestor, and every
// joint has a frame.
Skeleton BuildSkeleton(const Model& model, const Skin& skin) {
    const std::size_t n = model.nodes.size();
    Skeleton s;
    s.parentOf.assign(n, -1);
    s.frameOf.assign(n, -1);
    s.joint.assign(n, false);
    for (std::size_t i = 0; i < n; ++i)
        for (int child : model.nodes[i].children) {
            if (child < 0 || static_cast<std::size_t>(child) >= n)
                Fail("node " + std::to_string(i) + ": child " + std::to_string(child) + " does not exist");
            // Also catches a child listed twice by the same node, and a node that lists itself.
            if (s.parentOf[static_cast<std::size_t>(child)] != -1 || static_cast<std::size_t>(child) == i)
                Fail("node " + std::to_string(child) + " has more than one parent");
            s.parentOf[static_cast<std::size_t>(child)] = static_cast<int>(i);
        }
    // A node among its own ancestors: walking up meets the walk itself. Each
    // node is walked once (later walks stop at a node known to reach a root).
    enum : char { kUnseen, kWalking, kRooted };
    // For each node: not visited, on the walk now under way, or known to lead up to a root.
    // Without this, a chain of n nodes could take about n * n / 2 steps.
    std::vector<char> state(n, kUnseen);
    for (std::size_t i = 0; i < n; ++i) {
        int p = static_cast<int>(i);
        // The walk ends above a root, at a node already known to be rooted, or at one marked
        // kWalking. Earlier walks leave no such marks, so the last case means that this walk has
        // come back to itself.
        while (p != -1 && state[static_cast<std::size_t>(p)] == kUnseen) {
            state[static_cast<std::size_t>(p)] = kWalking;
            p = s.parentOf[static_cast<std::size_t>(p)];
        }
        if (p != -1 && state[static_cast<std::size_t>(p)] == kWalking)
            Fail("node " + std::to_string(p) + " is its own ancestor");
        // Goes over the same nodes again to mark them as rooted, which both saves later walks and
        // clears the kWalking marks.
        for (int q = static_cast<int>(i); q != -1 && state[static_cast<std::size_t>(q)] == kWalking;
             q = s.parentOf[static_cast<std::size_t>(q)])
            state[static_cast<std::size_t>(q)] = kRooted;
    }
    // The nodes that become frames: the joints and all their ancestors, since a joint's place
    // depends on every transform above it.
    std::vector<bool> inFrames(n, false);
    for (int j : skin.joints) {
        if (j < 0 || static_cast<std::size_t>(j) >= n) Fail("skin joint " + std::to_string(j) + " does not exist");
        if (s.joint[static_cast<std::size_t>(j)]) Fail("node " + std::to_string(j) + " is a joint of the skin twice");
        s.joint[static_cast<std::size_t>(j)] = true;
        // Can stop at the first marked node, because whoever marked it has marked everything above
        // it too.
        for (int p = j; p != -1 && !inFrames[static_cast<std::size_t>(p)]; p = s.parentOf[static_cast<std::size_t>(p)])
            inFrames[static_cast<std::size_t>(p)] = true;
    }
    // Roots in scene order, then the others in node order; children in order.
    std::vector<int> roots;
    std::vector<bool> rooted(n, false);
    // Takes a node only if it exists, has no parent and was not added before. A scene that lists
    // anything else is not refused; such entries are passed over.
    auto addRoot = [&](int node) {
        if (node >= 0 && static_cast<std::size_t>(node) < n && s.parentOf[static_cast<std::size_t>(node)] == -1 &&
            !rooted[static_cast<std::size_t>(node)]) {
            rooted[static_cast<std::size_t>(node)] = true;
            roots.push_back(node);
        }
    };
    // If the index names no scene, the roots simply come in node order.
    const int sceneIndex = model.defaultScene >= 0 ? model.defaultScene : 0;
    if (static_cast<std::size_t>(sceneIndex) < model.scenes.size())
        for (int node : model.scenes[static_cast<std::size_t>(sceneIndex)].nodes) addRoot(node);
    for (std::size_t i = 0; i < n; ++i) addRoot(static_cast<int>(i));
    std::vector<int> stack;
    for (int root : roots) {
        // A stack of its own in place of recursion, so the depth of the node tree cannot exhaust
        // the call stack.
        stack.push_back(root);
        while (!stack.empty()) {
            const int node = stack.back();
            stack.pop_back();
            // Skipping the node skips its whole subtree, and that loses no frame: if a descendant
            // were one, this node would have been marked as its ancestor.
            if (!inFrames[static_cast<std::size_t>(node)]) continue;
            // Numbered when taken off the stack, hence before any of its children.
            s.frameOf[static_cast<std::size_t>(node)] = static_cast<int>(s.nodeOf.size());
            s.nodeOf.push_back(node);
            const std::vector<int>& children = model.nodes[static_cast<std::size_t>(node)].children;
            // Pushed backwards so that the first child comes off first: children 4 and 7 go on as
            // 7, 4, and 4 with all below it is numbered before 7.
            for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
        }
    }
    return s;
}

// ------------------------------------------------------------ animations

std::uint32_t Tick(double seconds, const std::string& where, std::size_t key) {
    // The last moment whose tick still fits 32 bits. `key` is used for the message only.
    constexpr double kLast = 4294967295.0 / dx8::kTicksPerSecond;
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kLast)
        Fail(where + ": key " + std::to_string(key) + " has the time " + std::to_string(seconds) + " s, outside 0 to " +
             std::to_string(kLast) + " s");
    // Rounds to the nearest tick. Two close key times can fall on the same tick, but a later one
    // cannot get an earlier tick.
    return static_cast<std::uint32_t>(std::llround(seconds * dx8::kTicksPerSecond));
}

using Value4 = std::array<double, 4>;  // 3 or 4 used

// Hermite curve of one segment at s in [0, 1], per component.
double Hermite(double v0, double b0, double v1, double a1, double span, double s) {
    // v0 and v1 are the values at the ends, b0 the tangent leaving the first key and a1 the one
    // arriving at the second. Tangents are per second, so `span` scales them to s. At s = 0 only
    // v0 remains, at s = 1 only v1; with flat tangents and values 0 and 1 the middle is -0.25 +
    // 0.75 = 0.5.
    const double s2 = s * s, s3 = s2 * s;
    return (2 * s3 - 3 * s2 + 1) * v0 + span * (s3 - 2 * s2 + s) * b0 + (-2 * s3 + 3 * s2) * v1 + span * (s3 - s2) * a1;
}

// A rotation as played: normalised (false for one of no length).
bool Normalised(const Value4& v, Value4& out) {
    // Unlike Rotation this stays in doubles and in glTF's hand, as it only serves the error
    // measurement.
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
    if (!(length > 0) || !std::isfinite(length)) return false;
    for (std::size_t c = 0; c < 4; ++c) out[c] = v[c] / length;
    return true;
}

// Between two unit quaternions at t, on the shorter arc, as the
// interpolate set plays its keys.
Value4 Slerp(const Value4& a, Value4 b, double t) {
    double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    // q and -q are the same rotation; turning the sign makes the way between them the shorter one.
    // `b` is a copy for this reason.
    if (dot < 0) {
        for (double& c : b) c = -c;
        dot = -dot;
    }
    double wa = 1 - t, wb = t;
    // For nearly equal rotations sin(angle) comes close to zero and the division would lose its
    // precision; plain linear weights are as good there.
    if (dot < 0.9999) {
        const double angle = std::acos(std::min(dot, 1.0));
        wa = std::sin((1 - t) * angle) / std::sin(angle);
        wb = std::sin(t * angle) / std::sin(angle);
    }
    Value4 out;
    for (std::size_t c = 0; c < 4; ++c) out[c] = wa * a[c] + wb * b[c];
    return out;
}

// The largest difference of two rotations in any component, the sign of a
// quaternion aside (q and -q turn alike).
double RotationDistance(const Value4& a, const Value4& b) {
    // Compares with both signs of b and takes the better one: for b = -a the first maximum is
    // large and the second is 0.
    double same = 0, opposite = 0;
    for (std::size_t c = 0; c < 4; ++c) {
        same = std::max(same, std::fabs(a[c] - b[c]));
        opposite = std::max(opposite, std::fabs(a[c] + b[c]));
    }
    return std::min(same, opposite);
}

// How far linear keys at `pieces` even steps of a CUBICSPLINE segment stray
// from the curve, measured between every two keys (for rotations as they are
// played: normalised, on the shorter arc).
double MeasuredError(const Value4& v0, const Value4& b0, const Value4& v1, const Value4& a1, double span,
                     std::size_t width, bool rotation, const std::vector<double>& at) {
    // Each stretch between two keys is split in eight, which gives seven points to compare; at the
    // keys themselves there is nothing to measure.
    constexpr int kBetween = 8;
    double worst = 0;
    auto curve = [&](double s) {
        Value4 v{};
        for (std::size_t c = 0; c < width; ++c) v[c] = Hermite(v0[c], b0[c], v1[c], a1[c], span, s);
        return v;
    };
    // `at` holds the keys' places on the segment in rising order, the closing 1.0 included, so n
    // entries make n - 1 stretches.
    for (std::size_t p = 0; p + 1 < at.size(); ++p) {
        const Value4 from = curve(at[p]), to = curve(at[p + 1]);
        Value4 fromUnit{}, toUnit{};
        if (rotation && (!Normalised(from, fromUnit) || !Normalised(to, toUnit))) continue;  // refused elsewhere
        for (int i = 1; i < kBetween; ++i) {
            const double t = static_cast<double>(i) / kBetween;
            const Value4 exact = curve(at[p] + t * (at[p + 1] - at[p]));
            if (rotation) {
                Value4 exactUnit{};
                if (!Normalised(exact, exactUnit)) continue;
                // The exact point is normalised as well, since only the direction of an
                // interpolated quaternion counts when it is played.
                worst = std::max(worst, RotationDistance(Slerp(fromUnit, toUnit, t), exactUnit));
            } else {
                for (std::size_t c = 0; c < width; ++c)
                    worst = std::max(worst, std::fabs(from[c] + t * (to[c] - from[c]) - exact[c]));
            }
        }
    }
    return worst;
}

// The keys of one sampler at its key times (in ticks), in the glTF hand:
// LINEAR as they are, STEP as pairs, CUBICSPLINE sampled. `emit(tick,
// value)` takes each; `reserve(count)` comes first, once the count is known
// and taken from the budget (`keyBytes` a key).
template <class Reserve, class Emit>
void Sample(const Elements& times, const Elements& output, std::size_t width, const std::string& interpolation,
            const std::string& path, const std::string& where, Budget& budget, std::size_t keyBytes,
            std::vector<std::string>& notices, Reserve&& reserve, Emit&& emit) {
    // All checks of count and time come before the first key is emitted. Ticks are emitted in
    // rising order, though two keys may share one. The sink sees values in glTF's hand and does
    // the mirroring itself.
    const std::size_t n = times.Count();
    const bool cubic = interpolation == "CUBICSPLINE";
    // CUBICSPLINE stores three outputs for each key: arriving tangent, value, leaving tangent.
    // Four key times thus need 12 outputs.
    const std::size_t perKey = cubic ? 3 : 1;
    if (output.Count() != n * perKey)
        Fail(where + ": " + std::to_string(n) + " key times but " + std::to_string(output.Count()) +
             " output values (" + interpolation + " needs " + std::to_string(n * perKey) + ")");
    // Equal times are allowed, going back is not. The differences of ticks below are unsigned and
    // rely on this.
    for (std::size_t k = 0; k < n; ++k) {
        (void)Tick(times(k, 0), where, k);
        if (k > 0 && times(k, 0) < times(k - 1, 0))
            Fail(where + ": key " + std::to_string(k) + " comes before key " + std::to_string(k - 1));
    }
    auto tick = [&](std::size_t k) { return Tick(times(k, 0), where, k); };
    // `part` chooses within a cubic key: 0 the arriving tangent, 1 the value, 2 the leaving
    // tangent. The other modes have one value a key and pass 0.
    auto value = [&](std::size_t key, std::size_t part) {
        Value4 v{};
        for (std::size_t c = 0; c < width; ++c) v[c] = output(key * perKey + part, c);
        return v;
    };
    if (interpolation == "STEP") {
        // Each key after the first becomes two: values a, b, c at ticks 0, 10, 20 give 0:a, 10:a,
        // 10:b, 20:b, 20:c, which is 2 * 3 - 1 = 5 keys.
        const std::size_t count = n ? 2 * n - 1 : 0;
        budget.Take(count, keyBytes, where);
        reserve(count);
        for (std::size_t k = 0; k < n; ++k) {
            // Repeats the old value on the tick of the change, so that linear playback holds it
            // level up to there and then jumps.
            if (k > 0) emit(tick(k), value(k - 1, 0));
            emit(tick(k), value(k, 0));
        }
        return;
    }
    if (!cubic) {
        budget.Take(n, keyBytes, where);
        reserve(n);
        for (std::size_t k = 0; k < n; ++k) emit(tick(k), value(k, 0));
        return;
    }
    // The vectors below have n - 1 entries, which for 0 would wrap to a huge size.
    if (n == 0) return;
    // CUBICSPLINE: per segment the most curvature (the second derivative of a
    // cubic is linear, so its largest size is at an end) gives the number of
    // linear pieces that keeps the chord within a quarter of the tolerance:
    // a chord of length h in s strays at most h^2 |p''| / 8. A segment gets
    // at most kMaxCubicPieces pieces, and no more than it has ticks; where
    // that is too few, the error the keys reach is measured and told.
    std::vector<std::uint64_t> pieces(n - 1);
    std::vector<bool> tooFew(n - 1);
    // Starts at 1 for the closing key of the curve; each segment adds only the keys from its own
    // start on.
    std::size_t total = 1;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const double span = times(k + 1, 0) - times(k, 0);
        const Value4 v0 = value(k, 1), b0 = value(k, 2), a1 = value(k + 1, 0), v1 = value(k + 1, 1);
        double curvature = 0;
        for (std::size_t c = 0; c < width; ++c) {
            // The second derivative of the Hermite curve by s, at s = 0 and on the next line at s
            // = 1. The component that bends most decides for all of them, since they share their
            // keys.
            const double d0 = 6 * (v1[c] - v0[c]) - span * (4 * b0[c] + 2 * a1[c]);
            const double d1 = -6 * (v1[c] - v0[c]) + span * (2 * b0[c] + 4 * a1[c]);
            curvature = std::max({curvature, std::fabs(d0), std::fabs(d1)});
        }
        if (!std::isfinite(curvature)) Fail(where + ": key " + std::to_string(k) + " has a value that is not finite");
        const std::uint64_t tickSpan = tick(k + 1) - tick(k);
        // With n pieces the step is 1 / n, so the chord error is at most curvature / (8 n^2), and
        // solving for a quarter of the tolerance gives this root. If the quotient is 90, the root
        // is 9.49 and 10 pieces are wanted. The cap of 1e18 keeps the conversion to an integer in
        // range.
        const auto wanted =
            static_cast<std::uint64_t>(std::min(std::ceil(std::sqrt(curvature / (8 * kCubicTolerance / 4))), 1e18));
        // At least one piece even for a straight segment or one of no ticks, because the segment's
        // first key must be emitted in any case.
        pieces[k] = std::max<std::uint64_t>(1, std::min<std::uint64_t>({wanted, tickSpan, kMaxCubicPieces}));
        tooFew[k] = pieces[k] < wanted;
        total += static_cast<std::size_t>(pieces[k]);
    }
    // The first pass only counts, so that the exact number of keys is charged and reserved before
    // the second pass emits them.
    budget.Take(total, keyBytes, where);
    reserve(total);
    const bool rotation = width == 4;
    double worst = 0;
    std::size_t strays = 0, worstSegment = 0;
    std::vector<double> at;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const double span = times(k + 1, 0) - times(k, 0);
        const Value4 v0 = value(k, 1), b0 = value(k, 2), a1 = value(k + 1, 0), v1 = value(k + 1, 1);
        const std::uint64_t tickSpan = tick(k + 1) - tick(k);
        const std::uint64_t count = pieces[k];
        const bool capped = tooFew[k];
        at.clear();
        for (std::uint64_t p = 0; p < count; ++p) {
            // Splits the segment at whole ticks: 10 ticks in 4 pieces give 0, 2, 5 and 7. There
            // are no more pieces than ticks, so no tick is used twice within a segment.
            const std::uint64_t step = tickSpan * p / count;
            // Taken from the rounded tick and not from p / count, so that the value is the curve's
            // at the very time the key gets. Two keys on the same tick leave a span of 0, where
            // the segment yields only its start.
            const double s = tickSpan ? static_cast<double>(step) / static_cast<double>(tickSpan) : 0.0;
            Value4 v{};
            for (std::size_t c = 0; c < width; ++c) v[c] = Hermite(v0[c], b0[c], v1[c], a1[c], span, s);
            emit(tick(k) + static_cast<std::uint32_t>(step), v);
            // The places are needed only where the error will be measured.
            if (capped) at.push_back(s);
        }
        if (!capped) continue;
        // Fewer pieces than the tolerance wants, or one a tick: measured.
        at.push_back(1.0);
        const double error = MeasuredError(v0, b0, v1, a1, span, width, rotation, at);
        // Running short of pieces is no proof of a visible error, as the estimate is cautious.
        // Only a segment measured beyond the tolerance is reported, and the report names the worst
        // one.
        if (error > kCubicTolerance) {
            ++strays;
            if (error > worst) worst = error, worstSegment = k;
        }
    }
    // The end of the last segment, which the loop leaves out because every segment emits just its
    // start. For a sampler with a single key this is the only key.
    emit(tick(n - 1), value(n - 1, 1));
    if (strays)
        notices.push_back(where + ": its CUBICSPLINE " + path + " curve is followed only within " + Short(worst) +
                          ", not " + Short(kCubicTolerance) + ": " +
                          (strays == 1 ? "segment " + std::to_string(worstSegment) + " needs"
                                       : std::to_string(strays) + " segments need (the worst: segment " +
                                             std::to_string(worstSegment) + ")") +
                          " more keys than a segment gets (at most " + std::to_string(kMaxCubicPieces) +
                          ", one a tick)");
}

void ReadAnimation(const Model& model, const AnimationRecord& animation, std::size_t index, const Skeleton& skeleton,
                   const AccessorReader& accessors, Budget& budget, Animation& out, std::vector<std::string>& notices) {
    const std::string label =
        "animation " + std::to_string(index) + (animation.name.empty() ? std::string() : " " + Quote(animation.name));
    // These three keep the notices short and settle duplicates: one notice for each node outside
    // the skin, one for morph weights, and the first channel wins for each pair of node and path.
    std::set<int> ignoredNodes;
    bool weightsNoted = false;
    std::set<std::pair<int, std::string>> seen;
    for (std::size_t c = 0; c < animation.channels.size(); ++c) {
        const Channel& channel = animation.channels[c];
        const std::string where = label + ", channel " + std::to_string(c);
        // -1, a target without a node, fails the check below like any other index that does not
        // exist.
        const int node = channel.node;
        if (node < 0 || static_cast<std::size_t>(node) >= model.nodes.size())
            Fail(where + ": it targets node " + std::to_string(node) + ", which does not exist");
        if (channel.path == "weights") {
            if (!weightsNoted) notices.push_back(label + ": morph-target weights are ignored");
            weightsNoted = true;
            continue;
        }
        if (channel.path != "translation" && channel.path != "rotation" && channel.path != "scale")
            Fail(where + ": unknown target path " + Quote(channel.path));
        // Ancestors of joints are frames too, but their channels are ignored like those of other
        // nodes; only joints are animated.
        if (!skeleton.joint[static_cast<std::size_t>(node)]) {
            if (ignoredNodes.insert(node).second)
                notices.push_back(label + ": node " + std::to_string(node) + " " +
                                  Quote(model.nodes[static_cast<std::size_t>(node)].name) +
                                  " is animated but is no joint of the skin; its channels are ignored");
            continue;
        }
        // Comes before the sampler is looked at, so a repeated channel is not checked any further.
        if (!seen.emplace(node, channel.path).second) {
            notices.push_back(where + ": a second " + channel.path + " channel of node " + std::to_string(node) +
                              " is ignored");
            continue;
        }
        if (channel.sampler < 0 || static_cast<std::size_t>(channel.sampler) >= animation.samplers.size())
            Fail(where + ": sampler " + std::to_string(channel.sampler) + " does not exist");
        const Sampler& sampler = animation.samplers[static_cast<std::size_t>(channel.sampler)];
        const std::string interpolation = sampler.interpolation.empty() ? "LINEAR" : sampler.interpolation;
        if (interpolation != "LINEAR" && interpolation != "STEP" && interpolation != "CUBICSPLINE")
            Fail(where + ": unknown interpolation " + Quote(interpolation));
        const bool rotation = channel.path == "rotation";
        const Type type = rotation ? Type::Vec4 : Type::Vec3;
        // Key times must be floats, while the values may also be integers, normalised or not.
        const Elements times = accessors.Read(sampler.input, Type::Scalar, {kFloat}, where + " key times");
        const Elements output =
            accessors.Read(sampler.output, type, kAnyNumber, where + " " + channel.path + " values");
        // A joint has a frame, so the index is not negative, and Convert has given `out.tracks`
        // one track for each frame before this is called.
        dx8::MatrixTrack& track =
            out.tracks[static_cast<std::size_t>(skeleton.frameOf[static_cast<std::size_t>(node)])];
        if (rotation) {
            // Counts emitted keys, not the file's: for STEP and CUBICSPLINE the number in the
            // message can be higher than the key's index in the sampler.
            std::size_t k = 0;
            Sample(
                times, output, 4, interpolation, channel.path, where, budget, sizeof(dx8::QuaternionKey), notices,
                [&](std::size_t count) { track.rotationKeys.reserve(count); },
                [&](std::uint32_t tick, const Value4& v) {
                    D3DXQUATERNION q;
                    // A cubic curve can pass through zero between two sound keys, so this can fail
                    // on a sampled value too.
                    if (!Rotation(v.data(), q)) Fail(where + ": rotation key " + std::to_string(k) + " has no length");
                    track.rotationKeys.push_back({tick, q});
                    ++k;
                });
        } else {
            std::vector<dx8::VectorKey>& keys = channel.path == "translation" ? track.translationKeys : track.scaleKeys;
            // A translation changes sign in z as a point does; a scale stays as it is.
            const bool mirrored = channel.path == "translation";
            Sample(
                times, output, 3, interpolation, channel.path, where, budget, sizeof(dx8::VectorKey), notices,
                [&](std::size_t count) { keys.reserve(count); },
                [&](std::uint32_t tick, const Value4& v) {
                    keys.push_back({tick, mirrored ? Point(v.data())
                                                   : D3DXVECTOR3(static_cast<float>(v[0]), static_cast<float>(v[1]),
                                                                 static_cast<float>(v[2]))});
                });
        }
    }
}

// ------------------------------------------------------------ meshes

// What a face of dx8::Mesh holds: its index list and the block for them.
constexpr std::size_t kFaceBytes = sizeof(std::vector<std::uint32_t>) + 32 + sizeof(std::uint32_t);

// One mesh of the object data, built primitive by primitive. Primitives that
// share their attributes share their vertices; normals and texture
// coordinates, where only some primitives have them, are padded so that
// they stay one per vertex.
class MeshBuilder {
public:
    // Keeps references to all but the flag, so a builder must not outlive what it was given.
    // `skinned` tells whether the node uses the skin; without it joint and weight attributes are
    // ignored.
    MeshBuilder(const Model& model, const Skin& skin, const AccessorReader& accessors, Budget& budget, bool skinned)
        : model_(model), skin_(skin), accessors_(accessors), budget_(budget), skinned_(skinned) {}

    void Add(const Primitive& primitive, const std::string& at, std::vector<std::string>& notices) {
        if (primitive.mode != kModeTriangles) {
            notices.push_back(at + ": not triangles; ignored");
            return;
        }
        const std::array<int, kAttributeCount>& key = primitive.attributes;
        if (key[0] < 0) {
            notices.push_back(at + ": no POSITION; ignored");
            return;
        }
        budget_.Take(64, at);  // the entry below
        // The vertices to come start at the present number of positions. If the same set of
        // accessors was seen before, that entry's first vertex is returned, and only triangles are
        // added: primitives that differ in indices or material then share one block of vertices.
        auto [found, added] = firstVertex_.try_emplace(key, static_cast<std::uint32_t>(mesh.positions.size()));
        const std::uint32_t base = found->second;
        const std::size_t count = accessors_.Count(key[0]);
        if (added) AddVertices(key, count, at);
        AddTriangles(primitive, base, count, at);
    }

    // The mesh with its skin weights, one entry per joint that weighs any vertex.
    dx8::Mesh Finish(const Skeleton& skeleton, const std::vector<D3DXMATRIX>& inverseBind, const std::string& at) {
        // Runs once, after the last Add: it moves the mesh out. Primitives added last may have
        // lacked normals or texture coordinates, so both are filled up to one per vertex here.
        if (!mesh.normals.empty()) {
            // The minimum keeps the unsigned difference from wrapping should there be no gap.
            budget_.Take(mesh.positions.size() - std::min(mesh.positions.size(), mesh.normals.size()),
                         sizeof(D3DXVECTOR3), at);
            mesh.normals.resize(mesh.positions.size(), D3DXVECTOR3(0, 1, 0));
            budget_.Take(mesh.faces.size(), kFaceBytes, at);
            // Normals are numbered like the vertices, so the faces' own indices serve for them as
            // well.
            mesh.normalFaces = mesh.faces;
        }
        if (!mesh.texCoords.empty()) {
            budget_.Take(mesh.positions.size() - std::min(mesh.positions.size(), mesh.texCoords.size()),
                         sizeof(std::array<float, 2>), at);
            mesh.texCoords.resize(mesh.positions.size(), {0.0f, 0.0f});
        }
        for (const auto& [joint, list] : weightsByJoint_) {
            // From joint number to node index; the frame is looked up by node, the offset matrix
            // below by joint number.
            const int node = skin_.joints[static_cast<std::size_t>(joint)];
            dx8::SkinWeights w;
            w.boneName = model_.nodes[static_cast<std::size_t>(node)].name;
            w.frameIndex = skeleton.frameOf[static_cast<std::size_t>(node)];
            w.vertexIndices.reserve(list.size());
            w.weights.reserve(list.size());
            for (const auto& [vertex, weight] : list) {
                w.vertexIndices.push_back(vertex);
                w.weights.push_back(weight);
            }
            w.offset = inverseBind[static_cast<std::size_t>(joint)];
            mesh.skinWeights.push_back(std::move(w));
        }
        // Leaves the builder's own mesh empty of content, which is why Add must not follow.
        return std::move(mesh);
    }

    dx8::Mesh mesh;

private:
    Elements Attribute(int accessor, Type type, std::initializer_list<int> kinds, std::size_t count,
                       const std::string& what) {
        const Elements values = accessors_.Read(accessor, type, kinds, what);
        // Each attribute must have exactly one value per position, as one vertex index is used for
        // all of them.
        if (values.Count() != count)
            Fail(what + ": " + std::to_string(values.Count()) + " values for " + std::to_string(count) + " positions");
        return values;
    }

    void AddVertices(const std::array<int, kAttributeCount>& key, std::size_t count, const std::string& at) {
        // The number of vertices before this set; taken before positions are added, since the
        // padding and the weights below depend on it.
        const std::size_t base = mesh.positions.size();
        const Elements positions = accessors_.Read(key[0], Type::Vec3, kAnyNumber, at + " POSITION");
        budget_.Take(count, sizeof(D3DXVECTOR3), at);
        mesh.positions.reserve(base + count);
        for (std::size_t v = 0; v < count; ++v)
            mesh.positions.push_back(Point(positions(v, 0), positions(v, 1), positions(v, 2)));
        if (key[1] >= 0) {
            const Elements normals = Attribute(key[1], Type::Vec3, kAnyNumber, count, at + " NORMAL");
            // Charges the padding along with the new normals: with 100 vertices before, 40 normals
            // so far and 50 to come, 110 are taken.
            budget_.Take(base + count - std::min(base + count, mesh.normals.size()), sizeof(D3DXVECTOR3), at);
            mesh.normals.reserve(base + count);
            // Gives earlier vertices without a normal one that points up. This can only lengthen
            // the list: it never holds more normals than there were vertices.
            mesh.normals.resize(base, D3DXVECTOR3(0, 1, 0));
            for (std::size_t v = 0; v < count; ++v)
                mesh.normals.push_back(Point(normals(v, 0), normals(v, 1), normals(v, 2)));
        }
        if (key[2] >= 0) {
            const Elements uv = Attribute(key[2], Type::Vec2, kAnyNumber, count, at + " TEXCOORD_0");
            budget_.Take(base + count - std::min(base + count, mesh.texCoords.size()), sizeof(std::array<float, 2>),
                         at);
            mesh.texCoords.reserve(base + count);
            mesh.texCoords.resize(base, {0.0f, 0.0f});
            for (std::size_t v = 0; v < count; ++v)
                mesh.texCoords.push_back({static_cast<float>(uv(v, 0)), static_cast<float>(uv(v, 1))});
        }
        // Joints and weights mean nothing without each other, and nothing at all on a node without
        // the skin.
        if (key[3] < 0 || key[4] < 0 || !skinned_) return;
        const Elements joints = Attribute(key[3], Type::Vec4, {kUnsignedByte, kUnsignedShort}, count, at + " JOINTS_0");
        const Elements weights =
            Attribute(key[4], Type::Vec4, {kFloat, kUnsignedByte, kUnsignedShort}, count, at + " WEIGHTS_0");
        std::size_t influences = 0;
        // Counted first so that the charge comes before the lists grow. Each vertex has four
        // slots, of which many usually weigh nothing.
        for (std::size_t i = 0; i < joints.Values(); ++i) influences += weights.Value(i) > 0 ? 1 : 0;
        // Each kept twice for a while (here, then in the mesh), here with room to grow.
        budget_.Take(influences, 3 * sizeof(std::pair<std::uint32_t, float>), at);
        for (std::size_t i = 0; i < joints.Values(); ++i) {
            const double weight = weights.Value(i);
            // Drops zero and negative weights, and NaN by the form of the test. What remains is
            // stored as it is, not scaled to a sum of 1.
            if (!(weight > 0)) continue;
            const auto joint = static_cast<std::size_t>(joints.Value(i));
            // Checked only for slots with weight, so unused slots may hold any joint number.
            if (joint >= skin_.joints.size())
                Fail(at + ": vertex " + std::to_string(i / 4) + " names joint " + std::to_string(joint) +
                     " of a skin with " + std::to_string(skin_.joints.size()));
            auto [entry, fresh] = weightsByJoint_.try_emplace(static_cast<int>(joint));
            // The first weight of a joint is charged for the map's entry and for the record Finish
            // will make of it, its bone name included.
            if (fresh)
                budget_.Take(sizeof(dx8::SkinWeights) + 64 +
                                 HeapBytes(model_.nodes[static_cast<std::size_t>(skin_.joints[joint])].name),
                             at);
            // Values run four to a vertex, so value 9 belongs to vertex 2 of this set; `base`
            // makes it the mesh's number.
            entry->second.emplace_back(static_cast<std::uint32_t>(base + i / 4), static_cast<float>(weight));
        }
    }

    void AddTriangles(const Primitive& primitive, std::uint32_t base, std::size_t count, const std::string& at) {
        Elements indices;
        // Without indices the vertices themselves are taken in order, three to a triangle.
        std::size_t n = count;
        if (primitive.indices >= 0) {
            indices = accessors_.Read(primitive.indices, Type::Scalar, {kUnsignedByte, kUnsignedShort, kUnsignedInt},
                                      at + " indices");
            n = indices.Count();
        }
        auto index = [&](std::size_t i) -> std::uint32_t {
            if (primitive.indices < 0) return static_cast<std::uint32_t>(i);
            const double v = indices(i, 0);
            // Indices count from the primitive's own first vertex and must stay below its number
            // of positions; the mesh's offset is added later.
            if (v >= static_cast<double>(count))
                Fail(at + ": index " + std::to_string(static_cast<std::uint64_t>(v)) + " is out of range (" +
                     std::to_string(count) + " vertices)");
            return static_cast<std::uint32_t>(v);
        };
        // Fails before a material or face is added.
        for (std::size_t i = 0; i < n; ++i) (void)index(i);  // every index, those no triangle takes too
        // Every primitive gets a material entry of its own, even when two name the same one in the
        // file, so its faces can all point at this index.
        const auto material = static_cast<std::uint32_t>(mesh.materials.size());
        dx8::Material m;
        if (primitive.material >= 0 && static_cast<std::size_t>(primitive.material) < model_.materials.size()) {
            const std::vector<double>& colour =
                model_.materials[static_cast<std::size_t>(primitive.material)].baseColorFactor;
            // Any other number of values, none included, leaves the material at its defaults.
            if (colour.size() == 4)
                m.faceColor = {static_cast<float>(colour[0]), static_cast<float>(colour[1]),
                               static_cast<float>(colour[2]), static_cast<float>(colour[3])};
        }
        budget_.Take(sizeof(dx8::Material), at);
        mesh.materials.push_back(m);
        // Triangles back in the X file's winding (the mirror turns it round).
        const std::size_t triangles = n / 3;
        budget_.Take(triangles, kFaceBytes, at);
        mesh.faces.reserve(mesh.faces.size() + triangles);
        mesh.faceMaterials.reserve(mesh.faceMaterials.size() + triangles);
        for (std::size_t t = 0; t < triangles; ++t) {
            const std::uint32_t a = index(3 * t), b = index(3 * t + 1), c = index(3 * t + 2);
            // The last two corners are swapped: with a base of 10, the indices 0, 1, 2 give 10,
            // 12, 11. Mirroring z reverses how a triangle appears to turn, so this keeps its front
            // side in front.
            mesh.faces.push_back({base + a, base + c, base + b});
            mesh.faceMaterials.push_back(material);
        }
    }

    const Model& model_;
    const Skin& skin_;
    const AccessorReader& accessors_;
    Budget& budget_;
    bool skinned_;
    // The first vertex of each set of accessors already added, by the complete set: primitives
    // that share positions but differ in normals get separate vertices.
    std::map<std::array<int, kAttributeCount>, std::uint32_t> firstVertex_;
    // By joint number, so the skin weights come out in the skin's order, each a list of vertex and
    // weight.
    std::map<int, std::vector<std::pair<std::uint32_t, float>>> weightsByJoint_;
};

// The meshes of the nodes that use the first skin or none, in node order.
void ReadMeshes(const Model& model, const Skeleton& skeleton, const std::vector<D3DXMATRIX>& inverseBind,
                const AccessorReader& accessors, Budget& budget, dx8::ObjectData& data,
                std::vector<std::string>& notices) {
    // Works through nodes and not through the file's mesh list: a mesh that two nodes use is built
    // twice, and one that no node uses is left out.
    for (std::size_t n = 0; n < model.nodes.size(); ++n) {
        const Node& node = model.nodes[n];
        if (node.mesh < 0) continue;
        const std::string where = "node " + std::to_string(n) + " " + Quote(node.name);
        if (static_cast<std::size_t>(node.mesh) >= model.meshes.size())
            Fail(where + ": mesh " + std::to_string(node.mesh) + " does not exist");
        // The character has one skeleton, that of skin 0; weights of another skin would refer to
        // joints it may not have.
        if (node.skin > 0) {
            notices.push_back(where + ": its mesh uses skin " + std::to_string(node.skin) +
                              ", not the first one; it is ignored");
            continue;
        }
        const MeshRecord& source = model.meshes[static_cast<std::size_t>(node.mesh)];
        budget.Take(sizeof(dx8::Mesh) + HeapBytes(source.name), where);
        MeshBuilder builder(model, model.skins[0], accessors, budget, node.skin == 0);
        builder.mesh.name = source.name;
        // A skinned mesh is placed by its bones and so gets no frame. An unskinned one hangs on
        // its node's frame, or gets -1 too if the node is neither a joint nor above one.
        builder.mesh.frameIndex = node.skin == 0 ? -1 : skeleton.frameOf[n];
        for (std::size_t p = 0; p < source.primitives.size(); ++p)
            builder.Add(source.primitives[p],
                        where + ", mesh " + std::to_string(node.mesh) + " primitive " + std::to_string(p), notices);
        data.meshes.push_back(builder.Finish(skeleton, inverseBind, where));
    }
}

// Extensions that change how geometry or keys are stored: a file that
// requires one cannot be read without it.
constexpr const char* kUnsupportedExtensions[] = {"KHR_draco_mesh_compression", "EXT_meshopt_compression",
                                                  "KHR_mesh_quantization"};

// Builds the character from a Model whose buffers are loaded. The skeleton comes first because
// meshes and tracks both refer to frames by number; frames come before animations because each
// animation starts as a copy of them.
void Convert(const Model& model, Budget& budget, Character& out) {
    for (const std::string& required : model.extensionsRequired)
        for (const char* unsupported : kUnsupportedExtensions)
            if (required == unsupported) Fail(std::string(unsupported) + " is not supported (the file requires it)");
    if (model.skins.empty()) Fail("the file has no skin (a character needs one, with its joints)");
    if (model.skins.size() > 1) out.notices.push_back("skins after the first are ignored");
    const Skin& skin = model.skins[0];
    // BuildSkeleton would return no frames at all for an empty list.
    if (skin.joints.empty()) Fail("skin 0 has no joints");
    const Skeleton skeleton = BuildSkeleton(model, skin);
    const AccessorReader accessors(model);

    std::vector<D3DXMATRIX> inverseBind(skin.joints.size());
    if (skin.inverseBindMatrices >= 0) {
        const Elements values = accessors.Read(skin.inverseBindMatrices, Type::Mat4, {kFloat}, "inverse bind matrices");
        // More matrices than joints are accepted and the extra ones ignored; fewer would leave
        // joints without an offset.
        if (values.Count() < skin.joints.size())
            Fail("accessor " + std::to_string(skin.inverseBindMatrices) + " (inverse bind matrices) holds " +
                 std::to_string(values.Count()) + " matrices for " + std::to_string(skin.joints.size()) + " joints");
        for (std::size_t j = 0; j < skin.joints.size(); ++j) {
            double m[16];
            for (std::size_t i = 0; i < 16; ++i) m[i] = values(j, i);
            // Stored by joint number, the same order as skin.joints, which is how Finish looks
            // them up.
            inverseBind[j] = Matrix(m);
        }
    }

    // What one track of an animation holds (the rest pose's tracks hold as
    // much), and the object data's frames.
    std::size_t trackBytes = 0;
    // The name counts twice because both the frame and the track hold one.
    for (int node : skeleton.nodeOf)
        trackBytes += sizeof(dx8::MatrixTrack) + sizeof(dx8::Frame) +
                      2 * HeapBytes(model.nodes[static_cast<std::size_t>(node)].name);
    budget.Take(trackBytes, "the skeleton");
    out.data.frames.reserve(skeleton.nodeOf.size());
    out.frames.reserve(skeleton.nodeOf.size());
    for (int node : skeleton.nodeOf) {
        const Node& source = model.nodes[static_cast<std::size_t>(node)];
        const int parent = skeleton.parentOf[static_cast<std::size_t>(node)];
        // The parent of a frame is a frame itself, since all ancestors of a joint are included,
        // and it has been added already: -1 occurs for roots only.
        const int parentFrame = parent < 0 ? -1 : skeleton.frameOf[static_cast<std::size_t>(parent)];
        const D3DXMATRIX rest = RestOf(source, node);
        // The object data's frames and the rest tracks are filled side by side, so one frame
        // number is valid in both.
        out.data.frames.push_back({source.name, parentFrame, rest});
        dx8::MatrixTrack track;
        track.name = source.name;
        track.hasName = !source.name.empty();
        track.parent = parentFrame;
        track.rest = rest;
        out.frames.push_back(std::move(track));
    }
    ReadMeshes(model, skeleton, inverseBind, accessors, budget, out.data, out.notices);

    budget.Take(model.animations.size(), sizeof(Animation), "the animations");
    out.animations.reserve(model.animations.size());
    for (std::size_t a = 0; a < model.animations.size(); ++a) {
        const std::string where = "animation " + std::to_string(a);
        Animation& animation = out.animations.emplace_back();
        animation.name = model.animations[a].name;
        // Charged anew for each animation, since every one gets a full set of tracks even if it
        // moves a single joint.
        budget.Take(HeapBytes(animation.name) + trackBytes, where);
        // Starts from the rest pose: tracks with name, parent and rest matrix but no keys. A frame
        // without channels keeps exactly that.
        animation.tracks = out.frames;
        ReadAnimation(model, model.animations[a], a, skeleton, accessors, budget, animation, out.notices);
    }
}

}  // namespace

// Runs the stages in the one order that works; each relies on what the one before has checked or
// filled in. The container and the Model live until the conversion is done, because buffer data
// are views into them and into `bytes`.
Result<Character> ReadGltf(std::string_view bytes, const std::string& path, const xfile::ReadOptions& options) {
    return GuardedRead<GltfError>(path, [&](Character& out) {
        const Container container = SplitContainer(bytes);
        CheckNesting(container.json);
        // Starts from the size of the whole file, BIN chunk included; LoadBuffers raises it for
        // each external file.
        Budget budget(bytes.size());
        // Not const, as LoadBuffers still has to fill in the buffers.
        Model model = ModelReader(container.json, budget).Read();
        // Empty for a bare file name; LoadBuffers then takes the current folder.
        const std::string folder = fs::path(path).parent_path().string();
        LoadBuffers(model, container, folder, options, budget);
        Convert(model, budget, out);
        out.format = container.binary ? "glTF 2.0 (binary)" : "glTF 2.0 (text)";
        out.units = "metres";
        out.conversions.push_back("mirrored z: right-handed to left-handed");
        // The notices were collected without the file's name; it is put in front of each here,
        // once, after the last one has been added.
        for (std::string& notice : out.notices) notice = path + ": " + notice;
    });
}

}  // namespace velmora::ximport
