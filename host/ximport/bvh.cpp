#include "host/ximport/bvh.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/d3dx/mirror.h"

namespace velmora::ximport {

namespace {

// ---------------------------------------------------------------- words

enum Channel : std::uint8_t { kXposition, kYposition, kZposition, kXrotation, kYrotation, kZrotation };
constexpr std::array<std::string_view, 6> kChannelNames = {"Xposition", "Yposition", "Zposition",
                                                           "Xrotation", "Yrotation", "Zrotation"};

bool Space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
bool LineEnd(char c) { return c == '\n' || c == '\r'; }
bool Blank(char c) { return Space(c) || LineEnd(c); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// A piece of the file as a message shows it: quoted, cut after 40 bytes (at
// a character's start), control bytes as '?', so that a hostile file cannot
// write to the terminal through its messages.
std::string Shown(std::string_view word) {
    constexpr std::size_t kLongest = 40;
    std::size_t size = word.size();
    if (size > kLongest) {
        size = kLongest;
        while (size > 0 && (static_cast<unsigned char>(word[size]) & 0xC0) == 0x80) --size;
    }
    std::string out = "\"";
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(word[i]);
        out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    if (size < word.size()) out += "...";
    out += '"';
    return out;
}

// from_chars reads no leading '+', which some exporters write; "+-1" stays
// refused.
const char* PastPlus(const char* p, const char* end) {
    return p + 1 < end && *p == '+' && p[1] != '-' && p[1] != '+' ? p + 1 : p;
}

enum class Number { kOk, kNotANumber, kOutOfRange, kNotFinite };

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The numbers of motion data ("-12.3456"): at most 19 digits, no exponent,
// then a blank or the end. The integer of the digits and the power of ten
// are exact doubles then and one division rounds correctly, so the value is
// the one from_chars gives; null for anything else, which from_chars reads.
inline const char* FastDecimal(const char* p, const char* end, double& out) {
    const char* q = p;
    const bool negative = *q == '-';
    q += negative || *q == '+';
    std::uint64_t mantissa = 0;
    const char* digits = q;
    while (q < end && static_cast<unsigned>(*q - '0') < 10)
        mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
    std::ptrdiff_t count = q - digits, decimals = 0;
    if (q < end && *q == '.') {
        const char* first = ++q;
        while (q < end && static_cast<unsigned>(*q - '0') < 10)
            mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
        decimals = q - first;
        count += decimals;
    }
    if (count == 0 || count > 19 || mantissa > (std::uint64_t{1} << 53) || (q < end && !Blank(*q))) return nullptr;
    const double value = static_cast<double>(mantissa) / kPowersOfTen[decimals];
    out = negative ? -value : value;
    return q;
}

// The shape FastDecimal reads (at most 19 digits, no exponent, then a blank
// or the end), checked without reading the value: such a number is always
// finite and within a float's range. Null for any other word.
inline const char* PlainDecimal(const char* p, const char* end) {
    const char* q = p + (*p == '-' || *p == '+');
    const char* digits = q;
    while (q < end && static_cast<unsigned>(*q - '0') < 10) ++q;
    std::ptrdiff_t count = q - digits;
    if (q < end && *q == '.') {
        const char* first = ++q;
        while (q < end && static_cast<unsigned>(*q - '0') < 10) ++q;
        count += q - first;
    }
    if (count == 0 || count > 19 || (q < end && !Blank(*q))) return nullptr;
    return q;
}

Number ToDouble(std::string_view word, double& value) {
    const char* end = word.data() + word.size();
    const auto [next, ec] = std::from_chars(PastPlus(word.data(), end), end, value);
    if (ec == std::errc::result_out_of_range) return Number::kOutOfRange;
    if (ec != std::errc() || next != end || word.empty()) return Number::kNotANumber;
    return std::isfinite(value) ? Number::kOk : Number::kNotFinite;
}

std::string NumberProblem(Number problem, std::string_view word) {
    switch (problem) {
        case Number::kOk: break;
        case Number::kNotANumber: return Shown(word) + " is not a number";
        case Number::kOutOfRange: return Shown(word) + " is out of range";
        case Number::kNotFinite: return Shown(word) + " is not a finite number";
    }
    return {};
}

// sin and cos of the rotation channels' half angles, for keys that keep
// floats: x less the nearest multiple k of pi/2 (pi/2 in three parts, so
// that k times each of the first two is exact for |x| below 1e5; beyond
// that std::sin and std::cos), then the Taylor series to the 13th and 12th
// power, which leave out less than 4e-13 within pi/4. Two at a time in the
// lanes of a vector: reading rotation channels spent most of its time in
// sincos otherwise.
using Double2 = double __attribute__((vector_size(16)));
using Int2 = std::int64_t __attribute__((vector_size(16)));

constexpr double kLargestFastAngle = 1e5;

inline void SinCos2(Double2 x, Double2& sine, Double2& cosine) {
    constexpr double kTwoOverPi = 0.63661977236758134308;
    constexpr double kPiOver2a = 1.57079632673412561417e+00;  // the first 33 bits
    constexpr double kPiOver2b = 6.07710050630396597660e-11;  // the next 33
    constexpr double kPiOver2c = 2.02226624879595063154e-21;  // the rest
    const Int2 signBit = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()};
    const Double2 half = {0.5, 0.5};
    // The nearest k, away from 0 at halves: truncation of x 2/pi + 1/2 with
    // x's sign.
    const Int2 n = __builtin_convertvector(x * kTwoOverPi + (Double2)((Int2)half | ((Int2)x & signBit)), Int2);
    const Double2 k = __builtin_convertvector(n, Double2);
    const Double2 r = ((x - k * kPiOver2a) - k * kPiOver2b) - k * kPiOver2c;
    const Double2 r2 = r * r, r4 = r2 * r2;
    // Pairs of terms side by side, which shortens the chains of dependent
    // operations.
    const Double2 s = r + r * r2 *
                              ((-1.0 / 6 + r2 * (1.0 / 120)) + r4 * ((-1.0 / 5040 + r2 * (1.0 / 362880)) +
                                                                     r4 * (-1.0 / 39916800 + r2 * (1.0 / 6227020800))));
    const Double2 c = 1 + r2 * ((-0.5 + r2 * (1.0 / 24)) + r4 * ((-1.0 / 720 + r2 * (1.0 / 40320)) +
                                                                 r4 * (-1.0 / 3628800 + r2 * (1.0 / 479001600))));
    // The quadrant: odd k swaps sine and cosine; k & 2 turns the sine's
    // sign, (k + 1) & 2 the cosine's.
    const Int2 swap = -(n & 1);
    const Int2 sv = ((Int2)c & swap) | ((Int2)s & ~swap), cv = ((Int2)s & swap) | ((Int2)c & ~swap);
    sine = (Double2)(sv ^ ((n & 2) << 62));
    cosine = (Double2)(cv ^ (((n + 1) & 2) << 62));
}

// The sines and cosines of x[0..count), count even.
void SinCos(const double* x, double* sine, double* cosine, std::size_t count) {
    for (std::size_t i = 0; i < count; i += 2) {
        const Double2 v = {x[i], x[i + 1]};
        if (std::fabs(v[0]) < kLargestFastAngle && std::fabs(v[1]) < kLargestFastAngle) [[likely]] {
            Double2 s, c;
            SinCos2(v, s, c);
            sine[i] = s[0], sine[i + 1] = s[1], cosine[i] = c[0], cosine[i + 1] = c[1];
        } else {
            for (std::size_t j = i; j < i + 2; ++j) sine[j] = std::sin(x[j]), cosine[j] = std::cos(x[j]);
        }
    }
}

// ---------------------------------------------------------------- reading

// Lengths are kept as floats: larger ones would be infinite.
constexpr double kLargestLength = std::numeric_limits<float>::max();

// A point of the file, right-handed, in this system's hand (the mirror of
// the z axis), without the -0 that the mirror makes of 0.
D3DXVECTOR3 Point(const double* p) {
    const D3DXVECTOR3 mirrored =
        MirrorZ(D3DXVECTOR3(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])));
    return {mirrored.x + 0.0f, mirrored.y + 0.0f, mirrored.z + 0.0f};
}

struct BvhError {
    std::size_t line;
    std::string what;
};

[[noreturn]] void Fail(std::size_t line, std::string what) { throw BvhError{line, std::move(what)}; }

// The file's bytes with the line the reader is on. Lines end at LF, CR LF
// or a lone CR.
class Cursor {
public:
    explicit Cursor(std::string_view bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {
        if (bytes.starts_with("\xEF\xBB\xBF")) at_ += 3;
    }

    std::size_t line() const { return line_; }
    std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }
    bool AtEnd() const { return at_ == end_; }

    void SkipBlanks() {
        while (at_ < end_) {
            const char c = *at_;
            if (c == '\n') {
                ++line_;
                ++at_;
            } else if (c == '\r') {
                ++line_;
                ++at_;
                if (at_ < end_ && *at_ == '\n') ++at_;
            } else if (Space(c)) {
                ++at_;
            } else {
                break;
            }
        }
    }

    // The next word: a run of bytes other than blanks and braces, or a brace
    // on its own; empty at the end of the file. The line is then the word's.
    std::string_view Word() {
        SkipBlanks();
        const char* start = at_;
        if (at_ < end_ && (*at_ == '{' || *at_ == '}')) {
            ++at_;
        } else {
            while (at_ < end_ && !Blank(*at_) && *at_ != '{' && *at_ != '}') ++at_;
        }
        return {start, static_cast<std::size_t>(at_ - start)};
    }

    // The rest of the line up to a brace, without the blanks around it: a
    // joint's name, which may hold spaces.
    std::string_view RestOfLine() {
        while (at_ < end_ && Space(*at_)) ++at_;
        const char* start = at_;
        while (at_ < end_ && !LineEnd(*at_) && *at_ != '{' && *at_ != '}') ++at_;
        const char* stop = at_;
        while (stop > start && Space(stop[-1])) --stop;
        return {start, static_cast<std::size_t>(stop - start)};
    }

    // Checks the values of one line (at most `count` of them) and stops at
    // its end. Returns how many the line holds, count + 1 when it holds
    // more; a value that is not a finite number is `bad`, with its index in
    // `badIndex`. `values` gets each value that may lie beyond a float's
    // range, 0 for the others (the plain decimals of motion data).
    std::size_t CheckLine(double* values, std::size_t count, std::string_view& bad, Number& problem,
                          std::size_t& badIndex) {
        const char* p = at_;
        const char* const end = end_;
        std::size_t n = 0;
        while (p < end) {
            const char c = *p;
            if (c == ' ' || c == '\t') {
                ++p;
                continue;
            }
            if (LineEnd(c)) break;
            if (Space(c)) {
                ++p;
                continue;
            }
            if (n == count) {
                at_ = p;
                return count + 1;
            }
            if (const char* next = PlainDecimal(p, end)) [[likely]] {
                values[n] = 0;
                p = next;
                ++n;
                continue;
            }
            const auto [next, ec] = std::from_chars(PastPlus(p, end), end, values[n]);
            if (ec != std::errc() || (next < end && !Blank(*next)) || !std::isfinite(values[n])) [[unlikely]] {
                const char* stop = p;
                while (stop < end && !Blank(*stop)) ++stop;
                bad = {p, static_cast<std::size_t>(stop - p)};
                double ignored;
                problem = ToDouble(bad, ignored);
                if (problem == Number::kOk) problem = Number::kNotANumber;
                badIndex = n;
                at_ = p;
                return n;
            }
            p = next;
            ++n;
        }
        at_ = p;
        return n;
    }

    // Reads the `count` values of a line that CheckLine has found without a
    // fault, and stops at its end.
    void ReadCheckedLine(double* values, std::size_t count) {
        const char* p = at_;
        for (std::size_t n = 0; n < count; ++n) {
            while (Space(*p)) ++p;
            if (const char* next = FastDecimal(p, end_, values[n])) [[likely]] {
                p = next;
                continue;
            }
            const auto [next, ec] = std::from_chars(PastPlus(p, end_), end_, values[n]);
            assert(ec == std::errc() && std::isfinite(values[n]));
            p = next;
        }
        while (p < end_ && Space(*p)) ++p;
        assert(p == end_ || LineEnd(*p));
        at_ = p;
    }

private:
    const char* at_;
    const char* end_;
    std::size_t line_ = 1;
};

// A joint or an End Site, in the order of the file (depth-first pre-order).
struct Node {
    std::string name;
    int parent = -1;
    std::size_t line = 0;
    double offset[3] = {0, 0, 0};
    bool endSite = false;
    bool hasOffset = false;
    bool hasChannels = false;
    bool hasChildren = false;
    bool hasEndSite = false;
    std::uint8_t channelCount = 0;
    std::uint8_t channels[6] = {};
    std::uint32_t firstSlot = 0;  // where its values start on a frame's line
};

// What a joint with channels makes of its values on each frame.
struct Animated {
    std::uint32_t track = 0;
    std::uint32_t first = 0;
    std::uint8_t rotationCount = 0;
    std::uint8_t rotationSlot[3] = {};
    std::uint8_t rotationAxis[3] = {};
    bool hasPosition = false;
    int positionSlot[3] = {-1, -1, -1};  // -1: that coordinate is the OFFSET's
    double offset[3] = {0, 0, 0};
};

class Parser {
public:
    explicit Parser(std::string_view bytes) : cursor_(bytes) {}

    // The whole file is checked first: the hierarchy and the MOTION header
    // as they are parsed into nodes, then every frame's line. Only then is
    // it converted, from the nodes and lines known to be valid.
    void Read(Character& out, const std::string& motionName) {
        ReadHierarchy();
        ReadMotionHeader();
        const Cursor frameLines = cursor_;
        CheckFrames();

        BuildFrames(out);
        if (frames_ == 0) return;
        Animation animation;
        animation.name = motionName;
        animation.keysPerSecond = frameTime_ > 0 ? 1.0 / frameTime_ : 0.0;
        animation.tracks = out.frames;
        if (slots_ > 0) ConvertFrames(frameLines, animation);
        out.animations.push_back(std::move(animation));
    }

private:
    std::string JointName(int node) const { return Shown(nodes_[static_cast<std::size_t>(node)].name); }

    void ReadHierarchy() {
        std::string_view word = cursor_.Word();
        if (!SameWord(word, "HIERARCHY"))
            Fail(cursor_.line(), word.empty() ? "the file is empty" : "expected HIERARCHY, found " + Shown(word));
        for (;;) {
            word = cursor_.Word();
            if (SameWord(word, "ROOT")) {
                ReadJoints();
            } else if (SameWord(word, "MOTION")) {
                if (nodes_.empty()) Fail(cursor_.line(), "MOTION before any ROOT");
                return;
            } else if (word.empty()) {
                Fail(cursor_.line(), nodes_.empty() ? "the file ends before its ROOT" : "the file ends before MOTION");
            } else {
                Fail(cursor_.line(),
                     (nodes_.empty() ? "expected ROOT, found " : "expected ROOT or MOTION, found ") + Shown(word));
            }
        }
    }

    // One ROOT and everything inside it, the word ROOT read. Iterative, so
    // that the depth limit is the only limit on nesting.
    void ReadJoints() {
        std::vector<int> open{OpenJoint(-1, "ROOT")};
        while (!open.empty()) {
            const int joint = open.back();
            const std::string_view word = cursor_.Word();
            const std::size_t at = cursor_.line();
            Node& node = nodes_[static_cast<std::size_t>(joint)];
            if (SameWord(word, "OFFSET")) {
                if (node.hasChildren) Fail(at, "the OFFSET of joint " + JointName(joint) + " comes after its children");
                if (node.hasOffset) Fail(at, "joint " + JointName(joint) + " has a second OFFSET");
                ReadOffset(joint);
            } else if (SameWord(word, "CHANNELS")) {
                if (node.hasChildren)
                    Fail(at, "the CHANNELS of joint " + JointName(joint) + " come after its children");
                if (node.hasChannels) Fail(at, "joint " + JointName(joint) + " has a second CHANNELS");
                ReadChannels(joint);
            } else if (SameWord(word, "JOINT")) {
                if (open.size() >= static_cast<std::size_t>(kMaxBvhDepth))
                    Fail(at, "joints nested deeper than " + std::to_string(kMaxBvhDepth) + " (inside joint " +
                                 JointName(joint) + ")");
                node.hasChildren = true;
                open.push_back(OpenJoint(joint, "JOINT"));
            } else if (SameWord(word, "End")) {
                const std::string_view site = cursor_.Word();
                if (!SameWord(site, "Site"))
                    Fail(cursor_.line(), "expected \"End Site\" in joint " + JointName(joint) + ", found \"End\" " +
                                             (site.empty() ? "and the end of the file" : Shown(site)));
                ReadEndSite(joint, at);
            } else if (word == "}") {
                if (!node.hasOffset) Fail(at, "joint " + JointName(joint) + " has no OFFSET");
                open.pop_back();
            } else if (word.empty()) {
                Fail(at, "the file ends inside joint " + JointName(joint) + " (a \"}\" is missing)");
            } else if (SameWord(word, "MOTION") || SameWord(word, "ROOT")) {
                Fail(at, Shown(word) + " inside joint " + JointName(joint) + " (a \"}\" is missing)");
            } else {
                Fail(at, "expected OFFSET, CHANNELS, JOINT, End Site or \"}\" in joint " + JointName(joint) +
                             ", found " + Shown(word));
            }
        }
    }

    // After ROOT or JOINT: the name and the opening brace.
    int OpenJoint(int parent, const char* keyword) {
        const std::size_t at = cursor_.line();
        const std::string_view name = cursor_.RestOfLine();
        if (name.empty()) Fail(at, std::string(keyword) + " without a name");
        const std::string_view brace = cursor_.Word();
        if (brace != "{")
            Fail(cursor_.line(), "expected \"{\" after " + std::string(keyword) + " " + Shown(name) + ", found " +
                                     (brace.empty() ? "the end of the file" : Shown(brace)));
        return AddNode(parent, std::string(name), at, false);
    }

    void ReadEndSite(int joint, std::size_t at) {
        if (nodes_[static_cast<std::size_t>(joint)].hasEndSite)
            Fail(at, "joint " + JointName(joint) + " has a second End Site");
        const std::string_view brace = cursor_.Word();
        if (brace != "{")
            Fail(cursor_.line(), "expected \"{\" after the End Site of joint " + JointName(joint) + ", found " +
                                     (brace.empty() ? "the end of the file" : Shown(brace)));
        const int site = AddNode(joint, nodes_[static_cast<std::size_t>(joint)].name + kEndSiteSuffix, at, true);
        Node& parent = nodes_[static_cast<std::size_t>(joint)];
        parent.hasChildren = parent.hasEndSite = true;
        std::string_view word = cursor_.Word();
        if (!SameWord(word, "OFFSET"))
            Fail(cursor_.line(), "expected OFFSET in the End Site of joint " + JointName(joint) + ", found " +
                                     (word.empty() ? "the end of the file" : Shown(word)));
        ReadOffset(site);
        word = cursor_.Word();
        if (word != "}")
            Fail(cursor_.line(), "expected \"}\" closing the End Site of joint " + JointName(joint) + ", found " +
                                     (word.empty() ? "the end of the file" : Shown(word)));
    }

    int AddNode(int parent, std::string name, std::size_t line, bool endSite) {
        const auto [it, fresh] = names_.try_emplace(name, nodes_.size());
        if (!fresh) {
            const Node& other = nodes_[it->second];
            const std::string where = " (line " + std::to_string(other.line) + ")";
            if (endSite)
                Fail(line, "the End Site of joint " + JointName(parent) + " would be named " + Shown(name) +
                               ", as the joint at line " + std::to_string(other.line) + " is");
            if (other.endSite)
                Fail(line, "joint " + Shown(name) + " has the name of the End Site of joint " +
                               JointName(other.parent) + where);
            Fail(line, "joint name " + Shown(name) + " is used twice (lines " + std::to_string(other.line) + " and " +
                           std::to_string(line) + ")");
        }
        Node node;
        node.name = std::move(name);
        node.parent = parent;
        node.line = line;
        node.endSite = endSite;
        nodes_.push_back(std::move(node));
        return static_cast<int>(nodes_.size() - 1);
    }

    void ReadOffset(int node) {
        Node& n = nodes_[static_cast<std::size_t>(node)];
        const bool site = n.endSite;
        for (double& value : n.offset) {
            const std::string_view word = cursor_.Word();
            const std::string what = site ? "the OFFSET of the End Site of joint " + JointName(n.parent)
                                          : "the OFFSET of joint " + JointName(node);
            if (word.empty()) Fail(cursor_.line(), "the file ends in " + what);
            if (const Number problem = ToDouble(word, value); problem != Number::kOk)
                Fail(cursor_.line(), what + ": " + NumberProblem(problem, word));
            if (!(std::fabs(value) <= kLargestLength))
                Fail(cursor_.line(), what + ": " + Shown(word) + " is out of range");
        }
        n.hasOffset = true;
    }

    void ReadChannels(int joint) {
        std::string_view word = cursor_.Word();
        unsigned count = 0;
        const auto [next, ec] = std::from_chars(word.data(), word.data() + word.size(), count);
        if (ec != std::errc() || next != word.data() + word.size() || word.empty())
            Fail(cursor_.line(), "the CHANNELS of joint " + JointName(joint) + ": " +
                                     (word.empty() ? std::string("the file ends") : Shown(word) + " is not a count"));
        if (count > 6)
            Fail(cursor_.line(), "joint " + JointName(joint) + " has " + std::to_string(count) +
                                     " channels (at most 6: three positions, three rotations)");
        Node& node = nodes_[static_cast<std::size_t>(joint)];
        for (unsigned c = 0; c < count; ++c) {
            word = cursor_.Word();
            const std::size_t at = cursor_.line();
            std::size_t kind = 0;
            while (kind < kChannelNames.size() && !SameWord(word, kChannelNames[kind])) ++kind;
            if (kind == kChannelNames.size()) {
                if (word.empty() || word == "}" || word == "{" || SameWord(word, "JOINT") || SameWord(word, "End") ||
                    SameWord(word, "OFFSET"))
                    Fail(at, "CHANNELS " + std::to_string(count) + " of joint " + JointName(joint) + " lists only " +
                                 std::to_string(c) + " channel names");
                Fail(at, "unknown channel " + Shown(word) + " in joint " + JointName(joint));
            }
            for (unsigned k = 0; k < c; ++k)
                if (node.channels[k] == kind)
                    Fail(at,
                         "channel " + std::string(kChannelNames[kind]) + " appears twice in joint " + JointName(joint));
            node.channels[c] = static_cast<std::uint8_t>(kind);
        }
        node.channelCount = static_cast<std::uint8_t>(count);
        node.hasChannels = true;
        node.firstSlot = slots_;
        slots_ += count;
    }

    // "Frames:" and "Frame Time:", the colon also as a word of its own.
    void ExpectLabel(std::string_view first, std::string_view second) {
        const std::string label =
            second.empty() ? std::string(first) + ":" : std::string(first) + " " + std::string(second) + ":";
        const std::string_view last = second.empty() ? first : second;
        std::string_view word = cursor_.Word();
        auto refuse = [&](std::string_view found) {
            Fail(cursor_.line(), "expected " + label + ", found " +
                                     (found.empty() ? std::string("the end of the file") : Shown(found)));
        };
        if (!second.empty()) {
            if (!SameWord(word, first)) refuse(word);
            word = cursor_.Word();
        }
        if (word.ends_with(':')) {
            if (!SameWord(word.substr(0, word.size() - 1), last)) refuse(word);
        } else {
            if (!SameWord(word, last)) refuse(word);
            const std::string_view colon = cursor_.Word();
            if (colon != ":") refuse(colon);
        }
    }

    void ReadMotionHeader() {
        ExpectLabel("Frames", "");
        std::string_view word = cursor_.Word();
        framesLine_ = cursor_.line();
        const auto [next, ec] = std::from_chars(word.data(), word.data() + word.size(), frames_);
        if (word.empty()) Fail(framesLine_, "the file ends before the number of frames");
        if (ec == std::errc::result_out_of_range) Fail(framesLine_, "Frames: " + Shown(word) + " is too many");
        if (ec != std::errc() || next != word.data() + word.size())
            Fail(framesLine_, "Frames: " + Shown(word) +
                                  (word.starts_with('-') ? " is negative" : " is not a whole number of frames"));
        ExpectLabel("Frame", "Time");
        word = cursor_.Word();
        const std::size_t at = cursor_.line();
        if (word.empty()) Fail(at, "the file ends before the Frame Time");
        if (const Number problem = ToDouble(word, frameTime_); problem != Number::kOk)
            Fail(at, "Frame Time: " + NumberProblem(problem, word));
        if (frameTime_ < 0) Fail(at, "Frame Time " + Shown(word) + " is negative");
        if (frames_ > 1) {
            if (frameTime_ == 0) Fail(at, "Frame Time is 0 with " + std::to_string(frames_) + " frames");
            if (frameTime_ * dx8::kTicksPerSecond < 1.0)
                Fail(at, "Frame Time " + Shown(word) + " is shorter than a tick (1/4800 s): frames would share ticks");
            if (static_cast<double>(frames_ - 1) * frameTime_ * dx8::kTicksPerSecond >
                static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
                Fail(at, std::to_string(frames_) + " frames of " + Shown(word) +
                             " s last longer than a motion can (2^32 ticks of 1/4800 s)");
        }
        // Each value takes at least a byte and a blank after it (the last one
        // of the file excepted): a count the bytes left cannot hold is refused
        // before anything is made of it.
        cursor_.SkipBlanks();
        if (slots_ > 0 && frames_ > (cursor_.left() + 1) / (2 * static_cast<std::uint64_t>(slots_)))
            Fail(framesLine_, "Frames: " + std::to_string(frames_) + " is more frames than the " +
                                  std::to_string(cursor_.left()) + " bytes left can hold (" + std::to_string(slots_) +
                                  " values a frame)");
    }

    void BuildFrames(Character& out) {
        out.frames.reserve(nodes_.size());
        out.data.frames.reserve(nodes_.size());
        for (const Node& node : nodes_) {
            const D3DXVECTOR3 offset = Point(node.offset);
            D3DXMATRIX rest;
            D3DXMatrixTranslation(&rest, offset.x, offset.y, offset.z);
            out.data.frames.push_back({node.name, node.parent, rest});
            dx8::MatrixTrack track;
            track.name = node.name;
            track.hasName = true;
            track.parent = node.parent;
            track.rest = rest;
            out.frames.push_back(std::move(track));
        }
    }

    // The joint and channel of value `slot` of a frame's line.
    std::string ChannelOf(std::size_t slot) const {
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            const Node& node = nodes_[i];
            if (slot >= node.firstSlot && slot < node.firstSlot + node.channelCount)
                return std::string(kChannelNames[node.channels[slot - node.firstSlot]]) + " of joint " +
                       Shown(node.name);
        }
        return "no channel";
    }

    // The value slots of the position channels, joint by joint in the
    // order x, y, z, where the lengths they hold are checked.
    std::vector<std::uint32_t> PositionSlots() const {
        std::vector<std::uint32_t> slots;
        for (const Node& node : nodes_)
            for (std::uint8_t axis = kXposition; axis <= kZposition; ++axis)
                for (std::uint8_t s = 0; s < node.channelCount; ++s)
                    if (node.channels[s] == axis) slots.push_back(node.firstSlot + s);
        return slots;
    }

    // Every frame's line: as many values as the joints have channels, each
    // a finite number, positions within a float's range; nothing after the
    // last frame.
    void CheckFrames() {
        if (frames_ > 0 && slots_ == 0) {
            // No channels: the frames' lines are empty, and nothing else may follow.
            cursor_.SkipBlanks();
            if (!cursor_.AtEnd()) Fail(cursor_.line(), "values after the MOTION header, but no joint has channels");
            return;
        }
        const std::vector<std::uint32_t> positions = PositionSlots();
        std::vector<double> values(slots_);
        for (std::uint64_t f = 0; f < frames_; ++f) {
            cursor_.SkipBlanks();
            const std::size_t at = cursor_.line();
            if (cursor_.AtEnd())
                Fail(at, "the file ends after " + std::to_string(f) + " of " + std::to_string(frames_) +
                             " frames (Frames: at line " + std::to_string(framesLine_) + ")");
            std::string_view bad;
            Number problem = Number::kOk;
            std::size_t badIndex = 0;
            const std::size_t n = cursor_.CheckLine(values.data(), slots_, bad, problem, badIndex);
            if (!bad.empty() || problem != Number::kOk)
                Fail(at, "frame " + std::to_string(f + 1) + ", value " + std::to_string(badIndex + 1) + " (" +
                             ChannelOf(badIndex) + "): " + NumberProblem(problem, bad));
            if (n > slots_)
                Fail(at, "frame " + std::to_string(f + 1) + " has more than " + std::to_string(slots_) +
                             " values (the joints' CHANNELS)");
            if (n < slots_)
                Fail(at, "frame " + std::to_string(f + 1) + " has " + std::to_string(n) + " values, " +
                             std::to_string(slots_) + " expected: the first missing is " + ChannelOf(n));
            for (const std::uint32_t slot : positions)
                if (!(std::fabs(values[slot]) <= kLargestLength)) [[unlikely]]
                    Fail(at, "frame " + std::to_string(f + 1) + ", value " + std::to_string(slot + 1) + " (" +
                                 ChannelOf(slot) + "): out of range for a length");
        }
        ExpectEnd();
    }

    // The frames' lines, checked, as keys: a rotation key a frame for each
    // joint with rotation channels, a translation key for each with
    // position channels.
    void ConvertFrames(Cursor lines, Animation& animation) const {
        std::vector<Animated> animated;
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            const Node& node = nodes_[i];
            if (node.channelCount == 0) continue;
            Animated a;
            a.track = static_cast<std::uint32_t>(i);
            a.first = node.firstSlot;
            for (int c = 0; c < 3; ++c) a.offset[c] = node.offset[c];
            for (std::uint8_t s = 0; s < node.channelCount; ++s) {
                const std::uint8_t kind = node.channels[s];
                if (kind <= kZposition) {
                    a.positionSlot[kind] = s;
                    a.hasPosition = true;
                } else {
                    a.rotationSlot[a.rotationCount] = s;
                    a.rotationAxis[a.rotationCount] = static_cast<std::uint8_t>(kind - kXrotation);
                    ++a.rotationCount;
                }
            }
            dx8::MatrixTrack& track = animation.tracks[i];
            if (a.rotationCount) track.rotationKeys.reserve(frames_);
            if (a.hasPosition) track.translationKeys.reserve(frames_);
            animated.push_back(a);
        }

        std::vector<double> values(slots_);
        // Every rotation value of a frame, in the order the joints take them,
        // and their half angles' sines and cosines (an even count).
        std::vector<std::uint32_t> rotationValues;
        for (const Animated& a : animated)
            for (std::uint8_t r = 0; r < a.rotationCount; ++r) rotationValues.push_back(a.first + a.rotationSlot[r]);
        const std::size_t angles = (rotationValues.size() + 1) / 2 * 2;
        std::vector<double> halves(angles, 0.0), sines(angles), cosines(angles);
        constexpr double kHalfRadians = 3.14159265358979323846 / 360.0;
        for (std::uint64_t f = 0; f < frames_; ++f) {
            lines.SkipBlanks();
            lines.ReadCheckedLine(values.data(), slots_);
            const auto tick =
                static_cast<std::uint32_t>(std::llround(static_cast<double>(f) * frameTime_ * dx8::kTicksPerSecond));
            for (std::size_t i = 0; i < rotationValues.size(); ++i)
                halves[i] = values[rotationValues[i]] * kHalfRadians;
            SinCos(halves.data(), sines.data(), cosines.data(), angles);
            std::size_t angle = 0;
            for (const Animated& a : animated) {
                const double* v = values.data() + a.first;
                dx8::MatrixTrack& track = animation.tracks[a.track];
                if (a.rotationCount) {
                    // q = q(c1) q(c2) q(c3) (Hamilton products): each rotation
                    // about the axes the ones before it turned.
                    double w = 1, x = 0, y = 0, z = 0;
                    for (std::uint8_t r = 0; r < a.rotationCount; ++r, ++angle) {
                        const double s = sines[angle], c = cosines[angle];
                        const double pw = w, px = x, py = y, pz = z;
                        switch (a.rotationAxis[r]) {
                            case 0:
                                w = pw * c - px * s, x = px * c + pw * s, y = py * c + pz * s, z = pz * c - py * s;
                                break;
                            case 1:
                                w = pw * c - py * s, x = px * c - pz * s, y = py * c + pw * s, z = pz * c + px * s;
                                break;
                            default:
                                w = pw * c - pz * s, x = px * c + py * s, y = py * c - px * s, z = pz * c + pw * s;
                                break;
                        }
                    }
                    const D3DXQUATERNION q(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                           static_cast<float>(w));
                    track.rotationKeys.push_back({tick, MirrorZ(q)});
                }
                if (a.hasPosition) {
                    double p[3];
                    for (int c = 0; c < 3; ++c) p[c] = a.positionSlot[c] >= 0 ? v[a.positionSlot[c]] : a.offset[c];
                    track.translationKeys.push_back({tick, Point(p)});
                }
            }
        }
    }

    void ExpectEnd() {
        cursor_.SkipBlanks();
        if (!cursor_.AtEnd())
            Fail(cursor_.line(), "more lines of values than Frames: " + std::to_string(frames_) + " (line " +
                                     std::to_string(framesLine_) + ")");
    }

    Cursor cursor_;
    std::vector<Node> nodes_;
    std::unordered_map<std::string, std::size_t> names_;
    std::uint32_t slots_ = 0;
    std::uint64_t frames_ = 0;
    std::size_t framesLine_ = 0;
    double frameTime_ = 0;
};

// The motion's name: the file's name without folder and extension.
std::string MotionName(const std::string& path) {
    if (path == "-" || path == "<stdin>") return "motion";
    std::string_view name = path;
    if (const std::size_t slash = name.find_last_of('/'); slash != std::string_view::npos)
        name = name.substr(slash + 1);
    if (const std::size_t dot = name.find_last_of('.'); dot != std::string_view::npos) name = name.substr(0, dot);
    return name.empty() ? "motion" : std::string(name);
}

// ---------------------------------------------------------------- writing

struct EulerOrder {
    int axis[3] = {2, 0, 1};
    // +1 when the axes follow X, Y, Z cyclically (e_i x e_j = e_k), else -1.
    double parity = 1;
};

bool ParseOrder(std::string_view text, EulerOrder& out) {
    if (text.size() != 3) return false;
    bool seen[3] = {false, false, false};
    for (int i = 0; i < 3; ++i) {
        const char c = Lower(text[static_cast<std::size_t>(i)]);
        if (c < 'x' || c > 'z' || seen[c - 'x']) return false;
        seen[c - 'x'] = true;
        out.axis[i] = c - 'x';
    }
    out.parity = (out.axis[1] - out.axis[0] + 3) % 3 == 1 ? 1.0 : -1.0;
    return true;
}

struct Angles {
    double v[3] = {0, 0, 0};  // degrees, in the order's channel order
};

constexpr double kDegrees = 180.0 / 3.14159265358979323846;

// Euler angles (a, b, c) with R = Ri(a) Rj(b) Rk(c) (column vectors) for the
// rotation matrix r. With `previous`, the one of the two solutions, each
// angle moved by whole turns, that lies nearest to it, so that the channels
// do not jump where b passes 90 degrees or an angle passes 180.
Angles ToEuler(const double r[3][3], const EulerOrder& order, const Angles* previous) {
    const int i = order.axis[0], j = order.axis[1], k = order.axis[2];
    const double s = order.parity;
    // Row i of R is (cos b cos c) e_i - s (cos b sin c) e_j + s (sin b) e_k.
    const double cb = std::hypot(r[i][i], r[i][j]);
    const double b = std::atan2(s * r[i][k], cb);
    // At b = +-90 degrees only a - c or a + c is fixed: c stays where it was.
    const double c = cb > 1e-9 ? std::atan2(-s * r[i][j], r[i][i]) : previous ? previous->v[2] / kDegrees : 0.0;
    // With c known, R Rk(-c) = Ri(a) Rj(b), whose column j is
    // e_j cos a + s e_k sin a: a even where b is near 90 degrees.
    const double cc = std::cos(c), sc = std::sin(c);
    const double mjj = cc * r[j][j] + s * sc * r[j][i];
    const double mkj = cc * r[k][j] + s * sc * r[k][i];
    const double a = std::atan2(s * mkj, mjj);
    Angles first;
    first.v[0] = a * kDegrees;
    first.v[1] = b * kDegrees;
    first.v[2] = c * kDegrees;
    if (!previous) return first;
    // The other solution: (a + 180, 180 - b, c + 180).
    Angles second;
    second.v[0] = first.v[0] + 180.0;
    second.v[1] = 180.0 - first.v[1];
    second.v[2] = first.v[2] + 180.0;
    double distance[2] = {0, 0};
    Angles* candidates[2] = {&first, &second};
    for (int n = 0; n < 2; ++n)
        for (int m = 0; m < 3; ++m) {
            double& angle = candidates[n]->v[m];
            angle += 360.0 * std::round((previous->v[m] - angle) / 360.0);
            distance[n] += (angle - previous->v[m]) * (angle - previous->v[m]);
        }
    return distance[1] < distance[0] ? second : first;
}

// The rotation matrix (column vectors) of a unit quaternion.
void RotationMatrix(double x, double y, double z, double w, double r[3][3]) {
    r[0][0] = 1 - 2 * (y * y + z * z);
    r[0][1] = 2 * (x * y - z * w);
    r[0][2] = 2 * (x * z + y * w);
    r[1][0] = 2 * (x * y + z * w);
    r[1][1] = 1 - 2 * (x * x + z * z);
    r[1][2] = 2 * (y * z - x * w);
    r[2][0] = 2 * (x * z - y * w);
    r[2][1] = 2 * (y * z + x * w);
    r[2][2] = 1 - 2 * (x * x + y * y);
}

// A length as the shortest text that reads back as the same float, never
// in exponent form (not every reader takes one).
void AppendLength(std::string& out, float value) {
    char text[128];
    const auto end = std::to_chars(text, text + sizeof text, value + 0.0f, std::chars_format::fixed).ptr;
    out.append(text, end);
}

// An angle in degrees to 1e-7 degree, without trailing zeros.
void AppendAngle(std::string& out, double degrees) {
    char text[128];
    char* end = std::to_chars(text, text + sizeof text, degrees, std::chars_format::fixed, 7).ptr;
    while (end > text && end[-1] == '0') --end;
    if (end > text && end[-1] == '.') --end;
    if (end - text == 2 && text[0] == '-' && text[1] == '0') {
        out += '0';
        return;
    }
    out.append(text, end);
}

void Indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth), '\t'); }

// "OFFSET x y z" on a line of its own, at `depth`.
void AppendOffset(std::string& out, int depth, const D3DXVECTOR3& offset) {
    Indent(out, depth);
    out += "OFFSET ";
    AppendLength(out, offset.x);
    out += ' ';
    AppendLength(out, offset.y);
    out += ' ';
    AppendLength(out, offset.z);
    out += '\n';
}

// A name every BVH reader takes as one word: no blanks, braces or control
// bytes.
std::string WordName(const dx8::MatrixTrack& track, std::size_t index) {
    if (!track.hasName || track.name.empty()) return "frame_" + std::to_string(index);
    std::string name = track.name;
    for (char& c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '{' || c == '}') c = '_';
    }
    return name;
}

bool HasKeys(const dx8::MatrixTrack& track) {
    return !track.rotationKeys.empty() || !track.scaleKeys.empty() || !track.translationKeys.empty();
}

bool UnitScale(const D3DXVECTOR3& s) {
    constexpr float kTolerance = 1e-5f;
    return std::fabs(s.x - 1) <= kTolerance && std::fabs(s.y - 1) <= kTolerance && std::fabs(s.z - 1) <= kTolerance;
}

constexpr std::uint64_t kMostFrames = std::uint64_t{1} << 24;

}  // namespace

Result<Character> ReadBvh(std::string_view bytes, const std::string& path) {
    Result<Character> result;
    Character& out = result.value;
    try {
        Parser parser(bytes);
        parser.Read(out, MotionName(path));
        out.format = "BVH";
        out.units = "the file's own (BVH files do not say)";
        out.conversions.push_back("mirrored z: right-handed to left-handed");
    } catch (const BvhError& e) {
        return Status::Failure(path + ":" + std::to_string(e.line) + ": " + e.what);
    } catch (const std::bad_alloc&) {
        return Status::Failure(path + ": out of memory");
    } catch (const std::length_error&) {
        return Status::Failure(path + ": out of memory");
    }
    return result;
}

Status WriteBvh(const Character& character, int animation, const BvhWriteOptions& options, std::string& out) {
    out.clear();
    EulerOrder order;
    if (!ParseOrder(options.order, order))
        return Status::Failure("unknown rotation order " + Shown(options.order) +
                               " (one of XYZ, XZY, YXZ, YZX, ZXY, ZYX)");
    const std::vector<dx8::MatrixTrack>& frames = character.frames;
    if (frames.empty()) return Status::Failure("the character has no frames to write");
    if (animation < -1 || animation >= static_cast<int>(character.animations.size()))
        return Status::Failure("no animation " + std::to_string(animation) + " (the character has " +
                               std::to_string(character.animations.size()) + ")");
    const Animation* motion = animation < 0 ? nullptr : &character.animations[static_cast<std::size_t>(animation)];
    const std::vector<dx8::MatrixTrack>& tracks = motion ? motion->tracks : frames;
    if (tracks.size() != frames.size())
        return Status::Failure("animation " + Shown(motion->name) + " has " + std::to_string(tracks.size()) +
                               " tracks for " + std::to_string(frames.size()) + " frames");

    const std::size_t n = frames.size();
    std::vector<std::string> roots;
    std::vector<int> depth(n, 0);
    std::vector<std::vector<std::size_t>> children(n);
    for (std::size_t i = 0; i < n; ++i) {
        const int parent = frames[i].parent;
        if (parent < -1 || parent >= static_cast<int>(i))
            return Status::Failure("frame " + Shown(frames[i].name) + " does not come after its parent");
        if (parent < 0) {
            roots.push_back(Shown(frames[i].name));
        } else {
            depth[i] = depth[static_cast<std::size_t>(parent)] + 1;
            children[static_cast<std::size_t>(parent)].push_back(i);
        }
    }
    if (roots.size() != 1) {
        std::string list;
        for (std::size_t r = 0; r < roots.size() && r < 4; ++r) list += (r ? ", " : "") + roots[r];
        if (roots.size() > 4) list += ", ...";
        return Status::Failure("the character has " + std::to_string(roots.size()) + " top-level frames (" + list +
                               "): a BVH file is written with one ROOT");
    }

    double fps = options.framesPerSecond;
    if (!std::isfinite(fps) || fps < 0 || (fps > 0 && (fps < 0.01 || fps > dx8::kTicksPerSecond))) {
        char text[64];
        const auto end = std::to_chars(text, text + sizeof text, fps, std::chars_format::fixed).ptr;
        return Status::Failure("frame rate " + std::string(text, end) +
                               " is not one a BVH file is written at (0.01 to 4800 frames a second)");
    }
    if (fps == 0) {
        const double own = motion ? KeyRate(*motion) : 0.0;
        fps = own >= 1 && own <= 1000 ? own : 30.0;
    }
    const double frameTime = 1.0 / fps;
    const double ticksPerFrame = frameTime * dx8::kTicksPerSecond;
    const std::uint32_t lastTick = motion ? LastTick(tracks) : 0;
    // Frame n lands on round(n x ticksPerFrame): the first to reach the last
    // key is the last one written.
    const double intervals = std::ceil((static_cast<double>(lastTick) - 0.5) / ticksPerFrame);
    const std::uint64_t frameCount = static_cast<std::uint64_t>(std::max(intervals, 0.0)) + 1;
    if (frameCount > kMostFrames)
        return Status::Failure("the animation would take " + std::to_string(frameCount) + " frames at " +
                               std::to_string(fps) + " a second (at most " + std::to_string(kMostFrames) +
                               " are written)");

    // Names: one word each, unique. A leaf "..._End" without keys is an End
    // Site, which is read back as its joint's name with the suffix: it stays
    // a joint where that name is some joint's own.
    const std::string_view suffix = kEndSiteSuffix;
    std::vector<bool> endSite(n, false);
    for (std::size_t i = 1; i < n; ++i) {
        const std::size_t parent = static_cast<std::size_t>(frames[i].parent);
        if (!children[i].empty() || HasKeys(tracks[i]) || HasKeys(frames[i]) || !frames[i].hasName ||
            !frames[i].name.ends_with(suffix))
            continue;
        bool first = true;
        for (std::size_t sibling : children[parent]) first = first && !(sibling < i && endSite[sibling]);
        endSite[i] = first;
    }
    std::vector<std::string> names(n);
    std::unordered_set<std::string> taken;
    auto takeUnique = [&](std::size_t i) {
        std::string name = WordName(frames[i], i);
        if (taken.count(name))
            for (int k = 2;; ++k)
                if (!taken.count(name + "_" + std::to_string(k))) {
                    name += "_" + std::to_string(k);
                    break;
                }
        taken.insert(name);
        names[i] = std::move(name);
    };
    for (std::size_t i = 0; i < n; ++i)
        if (!endSite[i]) takeUnique(i);
    for (std::size_t i = 0; i < n; ++i) {
        if (!endSite[i]) continue;
        std::string readBack = names[static_cast<std::size_t>(frames[i].parent)] + std::string(suffix);
        if (taken.insert(readBack).second) {
            names[i] = std::move(readBack);
        } else {
            endSite[i] = false;
            takeUnique(i);
        }
    }

    // What each joint writes, and its pose where it has no keys.
    struct Joint {
        std::size_t frame = 0;
        bool position = false;
        bool still = false;  // no keys: the same pose at every frame
        D3DXVECTOR3 scale{1, 1, 1};
        D3DXQUATERNION rotation;
        D3DXVECTOR3 translation;
        Angles previous;
        bool hasPrevious = false;
    };
    std::vector<Joint> joints;
    std::vector<bool> scaled(n, false);

    // The hierarchy, depth first; the joints in that order are the order of
    // the values.
    out += "HIERARCHY\n";
    std::vector<std::pair<std::size_t, bool>> stack{{0, false}};  // frame, closing
    while (!stack.empty()) {
        const auto [i, closing] = stack.back();
        stack.pop_back();
        const int d = depth[i];
        if (closing) {
            Indent(out, d);
            out += "}\n";
            continue;
        }
        D3DXVECTOR3 restScale, restTranslation;
        D3DXQUATERNION restRotation;
        D3DXMatrixDecompose(&restScale, &restRotation, &restTranslation, &tracks[i].rest);
        const D3DXVECTOR3 offset = MirrorZ(restTranslation);
        if (endSite[i]) {
            Indent(out, d);
            out += "End Site\n";
            Indent(out, d);
            out += "{\n";
            AppendOffset(out, d + 1, offset);
            Indent(out, d);
            out += "}\n";
            continue;
        }
        Joint joint;
        joint.frame = i;
        joint.position = i == 0;
        for (const dx8::VectorKey& key : tracks[i].translationKeys)
            joint.position = joint.position || !(key.value == restTranslation);
        joint.still = !HasKeys(tracks[i]);
        if (joint.still) LocalPose(tracks[i], 0, joint.scale, joint.rotation, joint.translation);
        joints.push_back(joint);

        Indent(out, d);
        out += i == 0 ? "ROOT " : "JOINT ";
        out += names[i];
        out += '\n';
        Indent(out, d);
        out += "{\n";
        AppendOffset(out, d + 1, offset);
        Indent(out, d + 1);
        out += joint.position ? "CHANNELS 6 Xposition Yposition Zposition" : "CHANNELS 3";
        for (int a : order.axis) {
            out += ' ';
            out += static_cast<char>('X' + a);
            out += "rotation";
        }
        out += '\n';
        stack.push_back({i, true});
        for (auto child = children[i].rbegin(); child != children[i].rend(); ++child) stack.push_back({*child, false});
    }

    out += "MOTION\nFrames: ";
    out += std::to_string(frameCount);
    out += "\nFrame Time: ";
    {
        char text[64];
        const auto end = std::to_chars(text, text + sizeof text, frameTime, std::chars_format::fixed).ptr;
        out.append(text, end);
    }
    out += '\n';

    for (std::uint64_t f = 0; f < frameCount; ++f) {
        const double exact = std::round(static_cast<double>(f) * frameTime * dx8::kTicksPerSecond);
        const auto tick =
            static_cast<std::uint32_t>(std::min(exact, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
        bool firstValue = true;
        auto separate = [&] {
            if (!firstValue) out += ' ';
            firstValue = false;
        };
        for (Joint& joint : joints) {
            D3DXVECTOR3 scale = joint.scale, translation = joint.translation;
            D3DXQUATERNION rotation = joint.rotation;
            if (!joint.still) LocalPose(tracks[joint.frame], tick, scale, rotation, translation);
            if (!UnitScale(scale)) scaled[joint.frame] = true;
            if (joint.position) {
                const D3DXVECTOR3 t = MirrorZ(translation);
                for (float value : {t.x, t.y, t.z}) {
                    separate();
                    AppendLength(out, value);
                }
            }
            // Left-handed to right-handed, in double from here on.
            const D3DXQUATERNION q = MirrorZ(rotation);
            double x = q.x, y = q.y, z = q.z, w = q.w;
            const double length = std::sqrt(x * x + y * y + z * z + w * w);
            if (length > 0 && std::isfinite(length)) {
                x /= length, y /= length, z /= length, w /= length;
            } else {
                x = y = z = 0, w = 1;
            }
            double r[3][3];
            RotationMatrix(x, y, z, w, r);
            joint.previous = ToEuler(r, order, joint.hasPrevious ? &joint.previous : nullptr);
            joint.hasPrevious = true;
            for (double angle : joint.previous.v) {
                separate();
                AppendAngle(out, angle);
            }
        }
        out += '\n';
    }

    Status status;
    std::string list;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (scaled[i]) {
            if (count < 8) list += (count ? ", " : "") + Shown(names[i]);
            ++count;
        }
    if (count) {
        if (count > 8) list += " and " + std::to_string(count - 8) + " more";
        status.warnings.push_back("a scale other than 1 in " + std::string(count == 1 ? "frame " : "frames ") + list +
                                  ": BVH files hold none, written without it");
    }
    return status;
}

}  // namespace velmora::ximport
