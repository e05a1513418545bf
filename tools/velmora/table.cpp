#include "tools/velmora/table.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>

#include <utf8proc.h>

namespace velmora::cli {

namespace {

// Decodes one UTF-8 sequence at `at`; false (and one byte consumed) when it
// is not UTF-8 (overlong forms and surrogates included).
bool Decode(std::string_view text, std::size_t& at, char32_t& out) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + at,
                                                     static_cast<utf8proc_ssize_t>(text.size() - at), &c);
    if (length <= 0) {
        ++at;
        return false;
    }
    at += static_cast<std::size_t>(length);
    out = static_cast<char32_t>(c);
    return true;
}

}  // namespace

// Terminal columns as utf8proc's character widths count them (East Asian
// wide and emoji characters two, combining marks none); a byte that does not
// start a UTF-8 sequence shows as one column, as terminals show a
// replacement character.
std::size_t DisplayWidth(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = 0;
        if (!Decode(text, at, c)) ++width;
        else width += static_cast<std::size_t>(std::max(utf8proc_charwidth(static_cast<utf8proc_int32_t>(c)), 0));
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
