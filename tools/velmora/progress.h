// The tool's progress bar: redrawn in place on the error stream while a long
// step runs (`bank add` over many files, `play` over many frames). Whether it
// is shown at all (a terminal, enough work, no --quiet) is the caller's call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace velmora::cli {

class ProgressBar {
public:
    // What becomes of the bar's line when it is done: erased (messages that
    // follow take its place), or kept with a line break after it.
    enum class End { Erase, Keep };

    ProgressBar(std::ostream& err, bool shown, End end) : err_(err), shown_(shown), end_(end) {}
    ~ProgressBar() { Done(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // "[#####     ] 3/10 LABEL" in place of the line: `done` of `total` items.
    void Items(std::size_t done, std::size_t total, const std::string& label);
    // "[#####.....] 45% 3/10 UNIT", redrawn only when the percentage changes.
    void Percent(std::int64_t done, std::int64_t total, const char* unit);
    // Erases or ends the bar's line, as `End` says (nothing when not drawn).
    void Done();

private:
    static constexpr int kWidth = 30;
    // "[" `filled` times '#', the rest of the width `empty', "] ".
    void Bar(int filled, char empty);

    std::ostream& err_;
    bool shown_;
    End end_;
    bool drawn_ = false;
    int lastPercent_ = -1;
};

}  // namespace velmora::cli
