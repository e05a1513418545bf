// Text tables for the command line: columns aligned by the width a terminal
// gives each character (names may be in any script), and names shown so that
// nothing in them hides.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::cli {

// Terminal columns of UTF-8 text: wide (East Asian, emoji) characters take
// two, combining marks none; a byte that is not UTF-8 takes one.
std::size_t DisplayWidth(std::string_view text);

// A name as a table shows it: as it is, or in double quotes with escapes
// when it is empty, has a blank at either end, or holds a quote, a backslash,
// a control character or a byte that is not UTF-8.
std::string ShowName(std::string_view name);

class Table {
public:
    explicit Table(std::vector<std::string> header) : rows_{std::move(header)} {}
    void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    // Columns two blanks apart; the last column is not padded.
    void Print(std::ostream& out) const;

private:
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace velmora::cli
