/*
 * Measures UTF-8 text in terminal columns, quotes names that would be unclear as they stand, and
 * prints rows as aligned columns. Measuring and quoting share one decoder, which moves the byte
 * offset forward on success and on failure, so the loops built on it end for any input. The table
 * is printed in two passes over its rows, widths first and padding second. Cells are printed as
 * given, so a name that needs escaping must go through ShowName before it is added.
 */
#include "tools/velmora/table.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>

namespace velmora::cli {

namespace {

// Decodes one UTF-8 sequence at `at`; false (and one byte consumed) when it is not UTF-8.
bool Decode(std::string_view text, std::size_t& at, char32_t& out) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 matches no case and gets 0.
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    // Checked before any further byte is read, so a sequence cut off by the end of the text is not
    // read past it.
    if (length == 0 || at + length > text.size()) {
        ++at;
        return false;
    }
    // The mask keeps the lead's payload bits: for E2 82 AC it is 0x0F, leaving 2, and the loop
    // builds 0x20AC.
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            ++at;
            return false;
        }
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // Smallest value that needs each length, indexed by length. C0 AF decodes to 0x2F, below 0x80,
    // and is refused as overlong.
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++at;
        return false;
    }
    at += length;
    out = value;
    return true;
}

struct Range {
    char32_t first, last;
};

bool In(char32_t c, const Range* ranges, std::size_t count) {
    return std::any_of(ranges, ranges + count, [c](const Range& r) { return c >= r.first && c <= r.last; });
}

constexpr Range kZeroWidth[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
                                {0x064B, 0x065F}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF},
                                {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
                                {0xFE20, 0xFE2F}};
constexpr Range kWide[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},  {0x3041, 0x33FF}, {0x3400, 0x4DBF},
                           {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},  {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
                           {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},  {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
                           {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD}};

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = 0;
        // Decode has already moved past the character, so the continue for zero width cannot stall
        // the loop.
        if (!Decode(text, at, c)) ++width;
        else if (In(c, kZeroWidth, std::size(kZeroWidth))) continue;
        else width += In(c, kWide, std::size(kWide)) ? 2 : 1;
    }
    return width;
}

namespace {

// A character a name shows as it is (no quote, backslash or control character).
bool Plain(char32_t c) { return c >= 0x20 && c != 0x7F && c != '"' && c != '\\' && !(c >= 0x80 && c < 0xA0); }

}  // namespace

std::string ShowName(std::string_view name) {
    bool plain = !name.empty() && name.front() != ' ' && name.back() != ' ';
    for (std::size_t at = 0; plain && at < name.size();) {
        char32_t c = 0;
        plain = Decode(name, at, c) && Plain(c);
    }
    if (plain) return std::string(name);
    std::string out = "\"";
    for (std::size_t at = 0; at < name.size();) {
        // Start of the sequence, so that all its bytes can be copied or escaped together.
        const std::size_t from = at;
        char32_t c = 0;
        const bool ok = Decode(name, at, c);
        if (ok && Plain(c)) {
            out.append(name.substr(from, at - from));
            continue;
        }
        if (ok && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (ok && c == '\n') {
            out += "\\n";
        } else if (ok && c == '\t') {
            out += "\\t";
        } else {
            // Escapes bytes, not code points: U+0085 comes out as \xC2\x85.
            for (std::size_t i = from; i < at; ++i) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(name[i]));
                out += hex;
            }
        }
    }
    return out + "\"";
}

void Table::Print(std::ostream& out) const {
    std::vector<std::size_t> widths;
    for (const auto& row : rows_)
        for (std::size_t c = 0; c < row.size(); ++c) {
            // Rows may differ in length; c grows by one, so one push is enough.
            if (widths.size() <= c) widths.push_back(0);
            widths[c] = std::max(widths[c], DisplayWidth(row[c]));
        }
    for (const auto& row : rows_) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // The width is the column's maximum, so the subtraction cannot wrap: a cell of 3 in a
            // column of 5 gets 4 blanks.
            if (c + 1 < row.size()) line.append(widths[c] - DisplayWidth(row[c]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << '\n';
    }
}

}  // namespace velmora::cli
