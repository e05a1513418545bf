// The SVG plot of a playback, three panels over time: every instruction's
// weight, its share of the blended pose (what the bones really get after
// priorities and masks, so a level that hides another shows), and its frame;
// one coloured line per group with a legend, and a dashed marker at each
// timeline event, labelled above the plot. A line has gaps where its group
// has no instruction; weights and shares drop to 0 where it ends. In the
// weight and share panels each group's line is drawn a little apart from the
// others, so that several at the same value all show.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "tools/velmora/play/output.h"

namespace velmora::play {

namespace {

constexpr double kWidth = 960;
constexpr std::size_t kMaxMarkers = 1000;
constexpr double kLeft = 60, kRight = 200, kTop = 72, kPanel = 200, kGap = 50;
constexpr int kPanels = 3;
constexpr double kHeight = kTop + kPanels * kPanel + (kPanels - 1) * kGap + 40;
// Lines of several groups at the same value stay apart by this much (pixels).
constexpr double kLane = 2.5;
// Weights and shares of 1 sit below the panel's top edge.
constexpr double kHeadroom = 1.12;
constexpr const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                    "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // Control characters are not allowed in XML 1.0.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t') out += ' ';
                else out += c;
        }
    }
    return out;
}

std::string Num(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", std::isfinite(v) ? v : 0.0);
    return buffer;
}

// A tick step of 1, 2 or 5 times a power of ten that cuts `maximum` into
// at most about `ticks` parts.
double TickStep(double maximum, int ticks) {
    if (!(maximum > 0) || !std::isfinite(maximum)) return 1.0 / ticks;
    const double rough = maximum / ticks;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (double step : {1.0, 2.0, 5.0})
        if (step * power >= rough) return step * power;
    return 10 * power;
}

std::string Label(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", std::fabs(v) < 1e-9 ? 0.0 : v);
    return buffer;
}

struct Axis {
    double step, top;
    int ticks;
    Axis(double maximum, int wanted, double headroom = 1.0) {
        step = TickStep(maximum, wanted);
        ticks = std::max(1, static_cast<int>(std::ceil(maximum / step - 1e-9)));
        top = std::max(ticks * step, maximum * headroom);
    }
};

}  // namespace

// The whole document; the plot needs every frame's instructions, which the
// playback record keeps.
std::string SvgText(const Playback& playback) {
    const double plotW = kWidth - kLeft - kRight;
    double seconds = 0;
    double maxWeight = 1, maxShare = 1, maxFrame = 0;
    std::set<int> groups;
    for (const FrameRecord& frame : playback.frames) {
        seconds = std::max(seconds, static_cast<double>(frame.milliseconds) / 1000.0);
        for (const InstructionSample& s : frame.instructions) {
            groups.insert(s.group);
            if (std::isfinite(s.weight)) maxWeight = std::max(maxWeight, static_cast<double>(s.weight));
            if (std::isfinite(s.share)) maxShare = std::max(maxShare, static_cast<double>(s.share));
            if (std::isfinite(s.frame)) maxFrame = std::max(maxFrame, static_cast<double>(std::fabs(s.frame)));
        }
    }
    for (const Marker& m : playback.markers) seconds = std::max(seconds, m.milliseconds / 1000.0);
    const Axis xAxis(seconds, 10);
    double panelTop[kPanels];
    for (int panel = 0; panel < kPanels; ++panel) panelTop[panel] = kTop + panel * (kPanel + kGap);
    const Axis yAxis[kPanels] = {Axis(maxWeight, 4, kHeadroom), Axis(maxShare, 4, kHeadroom),
                                 Axis(std::max(maxFrame, 1.0), 5)};
    auto X = [&](double s) { return kLeft + s / xAxis.top * plotW; };
    auto Y = [&](int panel, double v) { return panelTop[panel] + kPanel - v / yAxis[panel].top * kPanel; };

    std::ostringstream svg;
    // The data attributes place the time axis, for a page that draws a playhead over the plot.
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << kHeight
        << "\" viewBox=\"0 0 " << kWidth << " " << kHeight << "\" font-family=\"sans-serif\" font-size=\"12\""
        << " data-plot-left=\"" << Num(kLeft) << "\" data-plot-width=\"" << Num(plotW) << "\" data-plot-top=\""
        << Num(panelTop[0]) << "\" data-plot-bottom=\"" << Num(panelTop[kPanels - 1] + kPanel) << "\" data-seconds=\""
        << xAxis.top << "\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    const char* titles[kPanels] = {"weight", "share", "frame"};
    const char* captions[kPanels] = {"weight", "share of the blended pose (after priorities and masks)", "frame"};
    for (int panel = 0; panel < kPanels; ++panel) {
        const double top = panelTop[panel];
        // The weight panel's title sits above the band of event labels.
        const double titleY = panel == 0 ? top - 44 : top - 8;
        svg << "<g class=\"panel\" id=\"" << titles[panel] << "\">\n"
            << "<text x=\"" << Num(kLeft) << "\" y=\"" << Num(titleY) << "\" font-weight=\"bold\">" << captions[panel]
            << "</text>\n"
            << "<rect x=\"" << Num(kLeft) << "\" y=\"" << Num(top) << "\" width=\"" << Num(plotW) << "\" height=\""
            << Num(kPanel) << "\" fill=\"none\" stroke=\"#888\"/>\n";
        for (int tick = 0; tick <= yAxis[panel].ticks; ++tick) {
            const double v = yAxis[panel].step * tick;
            svg << "<line x1=\"" << Num(kLeft) << "\" y1=\"" << Num(Y(panel, v)) << "\" x2=\"" << Num(kLeft + plotW)
                << "\" y2=\"" << Num(Y(panel, v)) << "\" stroke=\"#eee\"/>\n"
                << "<text x=\"" << Num(kLeft - 6) << "\" y=\"" << Num(Y(panel, v) + 4) << "\" text-anchor=\"end\">"
                << Label(v) << "</text>\n";
        }
        for (int tick = 0; tick <= xAxis.ticks; ++tick) {
            const double s = xAxis.step * tick;
            svg << "<text x=\"" << Num(X(s)) << "\" y=\"" << Num(top + kPanel + 16) << "\" text-anchor=\"middle\">"
                << Label(s) << "</text>\n";
        }
        // One marker per event; a timeline of thousands draws one per pixel
        // column, so the picture (and its memory) stays the size of the plot.
        const bool crowded = playback.markers.size() > kMaxMarkers;
        double lastColumn = -1;
        for (const Marker& m : playback.markers) {
            const double x = X(m.milliseconds / 1000.0);
            if (crowded && std::floor(x) == lastColumn) continue;
            lastColumn = std::floor(x);
            svg << "<line class=\"marker\" x1=\"" << Num(x) << "\" y1=\"" << Num(top) << "\" x2=\"" << Num(x)
                << "\" y2=\"" << Num(top + kPanel) << "\" stroke=\"#999\" stroke-dasharray=\"4 3\"/>\n";
            // Labels above the plot, where no line runs, in three staggered
            // rows so that close events stay readable.
            if (panel == 0) {
                const double y = top - 26 + 11 * static_cast<double>((&m - playback.markers.data()) % 3);
                svg << "<line x1=\"" << Num(x) << "\" y1=\"" << Num(y + 2) << "\" x2=\"" << Num(x) << "\" y2=\""
                    << Num(top) << "\" stroke=\"#ccc\"/>\n"
                    << "<text class=\"marker-label\" x=\"" << Num(x + 3) << "\" y=\"" << Num(y) << "\" font-size=\"9\""
                    << " fill=\"#555\">" << Escape(m.label) << "</text>\n";
            }
        }
        int lane = 0;
        const double lanes = static_cast<double>(groups.size());
        for (int group : groups) {
            // Weights and shares: each group in its own lane, a little apart,
            // so lines at the same value all show; the frame panel as it is.
            const double offset = panel < 2 ? (lane - (lanes - 1) / 2) * kLane : 0.0;
            std::string d;
            bool open = false;
            for (const FrameRecord& frame : playback.frames) {
                const double x = X(static_cast<double>(frame.milliseconds) / 1000.0);
                auto it = std::find_if(frame.instructions.begin(), frame.instructions.end(),
                                       [&](const InstructionSample& s) { return s.group == group; });
                if (it == frame.instructions.end()) {
                    // Gone: weight and share have come down to 0.
                    if (open && panel < 2) d += " L" + Num(x) + " " + Num(Y(panel, 0) + offset);
                    open = false;
                    continue;
                }
                const double v = panel == 0 ? it->weight : panel == 1 ? it->share : it->frame;
                d += (open ? " L" : (d.empty() ? "M" : " M")) + Num(x) + " " +
                     Num(Y(panel, std::isfinite(v) ? v : 0) + offset);
                open = true;
            }
            svg << "<path class=\"group\" data-group=\"" << group << "\" d=\"" << d << "\" fill=\"none\" stroke=\""
                << kColours[lane % static_cast<int>(std::size(kColours))] << "\" stroke-width=\"2\"/>\n";
            ++lane;
        }
        svg << "</g>\n";
    }
    svg << "<text x=\"" << Num(kLeft + plotW / 2) << "\" y=\"" << Num(kHeight - 8)
        << "\" text-anchor=\"middle\">time (s)</text>\n<g class=\"legend\">\n";
    int row = 0;
    for (int group : groups) {
        const double y = kTop + 10 + row * 20;
        svg << "<line x1=\"" << Num(kWidth - kRight + 20) << "\" y1=\"" << Num(y) << "\" x2=\""
            << Num(kWidth - kRight + 44) << "\" y2=\"" << Num(y) << "\" stroke=\""
            << kColours[row % static_cast<int>(std::size(kColours))] << "\" stroke-width=\"3\"/>\n"
            << "<text x=\"" << Num(kWidth - kRight + 50) << "\" y=\"" << Num(y + 4) << "\">group "
            << Escape(playback.GroupLabel(group)) << "</text>\n";
        ++row;
    }
    svg << "</g>\n</svg>\n";
    return svg.str();
}

namespace {

class SvgWriter : public OutputWriter {
public:
    using OutputWriter::OutputWriter;
    std::string Frame(const Playback&, const FrameRecord&) override { return {}; }

protected:
    std::string Start(const Playback&) override { return {}; }
    std::string End(const Playback& playback) override { return Put(SvgText(playback)); }
};

}  // namespace

std::unique_ptr<OutputWriter> MakeSvgWriter(const std::string& path) { return std::make_unique<SvgWriter>(path); }

}  // namespace velmora::play
