/*
 * Redraws one line by going back to its start and writing over it. Items and Percent scale
 * progress to kWidth cells and pass the count to Bar; drawn_ lets Done, which the destructor also
 * runs, end the line once and do nothing on a second call.
 */
#include "tools/velmora/progress.h"

#include <ostream>

namespace velmora::cli {

// `filled` must lie in 0..kWidth, as both counts become unsigned string lengths.
void ProgressBar::Bar(int filled, char empty) {
    err_ << '[' << std::string(static_cast<std::size_t>(filled), '#')
         << std::string(static_cast<std::size_t>(kWidth - filled), empty) << "] ";
}

void ProgressBar::Items(std::size_t done, std::size_t total, const std::string& label) {
    if (!shown_) return;
    const std::size_t width = kWidth;
    // 3 of 10 fills 3 * 30 / 10 = 9 cells; a zero total gives a full bar instead of a division by
    // zero.
    const std::size_t filled = total ? done * width / total : width;
    err_ << "\r\033[K";
    Bar(static_cast<int>(filled), ' ');
    err_ << done << '/' << total << ' ' << label << std::flush;
    drawn_ = true;
}

void ProgressBar::Percent(std::int64_t done, std::int64_t total, const char* unit) {
    if (!shown_ || total <= 0) return;
    const int percent = static_cast<int>(done * 100 / total);
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    err_ << '\r';
    Bar(percent * kWidth / 100, '.');
    err_ << percent << "% " << done << "/" << total << ' ' << unit << std::flush;
    drawn_ = true;
}

void ProgressBar::Done() {
    if (drawn_) err_ << (end_ == End::Erase ? "\r\033[K" : "\n") << std::flush;
    drawn_ = false;
}

}  // namespace velmora::cli
