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
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr double kHeight = kTop + kPanels * kPanel + (kPanels - 1) * kGap + 40;
// Lines of several groups at the same value stay apart by this much (pixels).
constexpr double kLane = 2.5;
// Weights and shares of 1 sit below the panel's top edge.
constexpr double kHeadroom = 1.12;
constexpr const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                    "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

// Works on single bytes. The cast to unsigned char matters where char is signed: without it the
// bytes of multi-byte UTF-8 characters would compare below 0x20 and turn into spaces.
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

// Formats a coordinate with two decimals. Infinity and NaN become 0.00, because their printed
// forms are not valid SVG numbers.
std::string Num(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", std::isfinite(v) ? v : 0.0);
    return buffer;
}

// A tick step of 1, 2 or 5 times a power of ten that cuts `maximum` into
// at most about `ticks` parts.
double TickStep(double maximum, int ticks) {
    // The negated comparison also catches NaN. The fallback step is positive, so an axis over an
    // empty range still has a top that can be divided by.
    if (!(maximum > 0) || !std::isfinite(maximum)) return 1.0 / ticks;
    const double rough = maximum / ticks;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    // For a maximum of 7 and 10 ticks, rough is 0.7 and power 0.1; 0.1, 0.2 and 0.5 are all too
    // small, so the step falls through to 10 * 0.1 = 1.
    for (double step : {1.0, 2.0, 5.0})
        if (step * power >= rough) return step * power;
    return 10 * power;
}

// Tiny values print as 0, so rounding noise cannot show up as a label in exponent form.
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

// ` name="value"`: a number as the plot writes it (two decimals), or text
// as given (escaped by the caller where it needs it).
std::string Attr(const char* name, const std::string& value) { return std::string(" ") + name + "=\"" + value + "\""; }
std::string Attr(const char* name, double value) { return Attr(name, Num(value)); }

constexpr const char* kTitles[kPanels] = {"weight", "share", "frame"};
constexpr const char* kCaptions[kPanels] = {"weight", "share of the blended pose (after priorities and masks)",
                                            "frame"};

// What the plot spans: the time of the last frame or event, the largest
// weight and share (at least 1) and frame, and the groups that play.
struct Extent {
    double seconds = 0;
    double maxWeight = 1, maxShare = 1, maxFrame = 0;
    std::set<int> groups;

    explicit Extent(const Playback& playback) {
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
    }
};

// Where the panels stand and how time and values map to pixels.
struct Layout {
    Axis xAxis;
    double panelTop[kPanels];
    Axis yAxis[kPanels];

    explicit Layout(const Extent& extent)
        : xAxis(extent.seconds, 10),
          yAxis{Axis(extent.maxWeight, 4, kHeadroom), Axis(extent.maxShare, 4, kHeadroom),
                Axis(std::max(extent.maxFrame, 1.0), 5)} {
        for (int panel = 0; panel < kPanels; ++panel) panelTop[panel] = kTop + panel * (kPanel + kGap);
    }
    double X(double s) const { return kLeft + s / xAxis.top * kPlotWidth; }
    double Y(int panel, double v) const { return panelTop[panel] + kPanel - v / yAxis[panel].top * kPanel; }
};

// The title, the frame, the value lines with their labels and the time labels of a panel.
void PanelAxes(std::ostream& svg, const Layout& at, int panel) {
    const double top = at.panelTop[panel];
    // The weight panel's title sits above the band of event labels.
    const double titleY = panel == 0 ? top - 44 : top - 8;
    svg << "<text" << Attr("x", kLeft) << Attr("y", titleY) << " font-weight=\"bold\">" << kCaptions[panel]
        << "</text>\n"
        << "<rect" << Attr("x", kLeft) << Attr("y", top) << Attr("width", kPlotWidth) << Attr("height", kPanel)
        << " fill=\"none\" stroke=\"#888\"/>\n";
    for (int tick = 0; tick <= at.yAxis[panel].ticks; ++tick) {
        const double v = at.yAxis[panel].step * tick;
        svg << "<line" << Attr("x1", kLeft) << Attr("y1", at.Y(panel, v)) << Attr("x2", kLeft + kPlotWidth)
            << Attr("y2", at.Y(panel, v)) << " stroke=\"#eee\"/>\n"
            << "<text" << Attr("x", kLeft - 6) << Attr("y", at.Y(panel, v) + 4) << " text-anchor=\"end\">" << Label(v)
            << "</text>\n";
    }
    for (int tick = 0; tick <= at.xAxis.ticks; ++tick) {
        const double s = at.xAxis.step * tick;
        svg << "<text" << Attr("x", at.X(s)) << Attr("y", top + kPanel + 16) << " text-anchor=\"middle\">" << Label(s)
            << "</text>\n";
    }
}

// One marker per event; a timeline of thousands draws one per pixel
// column, so the picture (and its memory) stays the size of the plot.
void PanelMarkers(std::ostream& svg, const Layout& at, int panel, const std::vector<Marker>& markers) {
    const double top = at.panelTop[panel];
    const bool crowded = markers.size() > kMaxMarkers;
    double lastColumn = -1;
    for (const Marker& m : markers) {
        const double x = at.X(m.milliseconds / 1000.0);
        if (crowded && std::floor(x) == lastColumn) continue;
        lastColumn = std::floor(x);
        svg << "<line class=\"marker\"" << Attr("x1", x) << Attr("y1", top) << Attr("x2", x) << Attr("y2", top + kPanel)
            << " stroke=\"#999\" stroke-dasharray=\"4 3\"/>\n";
        // Labels above the plot, where no line runs, in three staggered
        // rows so that close events stay readable.
        if (panel == 0) {
            const double y = top - 26 + 11 * static_cast<double>((&m - markers.data()) % 3);
            svg << "<line" << Attr("x1", x) << Attr("y1", y + 2) << Attr("x2", x) << Attr("y2", top)
                << " stroke=\"#ccc\"/>\n"
                << "<text class=\"marker-label\"" << Attr("x", x + 3) << Attr("y", y) << " font-size=\"9\""
                << " fill=\"#555\">" << Escape(m.label) << "</text>\n";
        }
    }
}

// The path data of one group's line in a panel, moved down by `offset`
// pixels: gaps where the group has no instruction, weights and shares
// coming down to 0 where it ends.
std::string GroupPath(const Playback& playback, const Layout& at, int panel, int group, double offset) {
    std::string d;
    bool open = false;
    for (const FrameRecord& frame : playback.frames) {
        const double x = at.X(static_cast<double>(frame.milliseconds) / 1000.0);
        auto it = std::find_if(frame.instructions.begin(), frame.instructions.end(),
                               [&](const InstructionSample& s) { return s.group == group; });
        if (it == frame.instructions.end()) {
            // Gone: weight and share have come down to 0.
            if (open && panel < 2) d += " L" + Num(x) + " " + Num(at.Y(panel, 0) + offset);
            open = false;
            continue;
        }
        const double v = panel == 0 ? it->weight : panel == 1 ? it->share : it->frame;
        d += (open ? " L" : (d.empty() ? "M" : " M")) + Num(x) + " " +
             Num(at.Y(panel, std::isfinite(v) ? v : 0) + offset);
        open = true;
    }
    return d;
}

void PanelLines(std::ostream& svg, const Layout& at, int panel, const Playback& playback, const std::set<int>& groups) {
    int lane = 0;
    const double lanes = static_cast<double>(groups.size());
    for (int group : groups) {
        // Weights and shares: each group in its own lane, a little apart,
        // so lines at the same value all show; the frame panel as it is.
        const double offset = panel < 2 ? (lane - (lanes - 1) / 2) * kLane : 0.0;
        svg << "<path class=\"group\"" << Attr("data-group", std::to_string(group))
            << Attr("d", GroupPath(playback, at, panel, group, offset)) << " fill=\"none\""
            << Attr("stroke", kColours[lane % static_cast<int>(std::size(kColours))]) << " stroke-width=\"2\"/>\n";
        ++lane;
    }
}

// The time axis's caption and the legend of the groups.
void Legend(std::ostream& svg, const Playback& playback, const std::set<int>& groups) {
    svg << "<text" << Attr("x", kLeft + kPlotWidth / 2) << Attr("y", kHeight - 8)
        << " text-anchor=\"middle\">time (s)</text>\n<g class=\"legend\">\n";
    int row = 0;
    for (int group : groups) {
        const double y = kTop + 10 + row * 20;
        svg << "<line" << Attr("x1", kWidth - kRight + 20) << Attr("y1", y) << Attr("x2", kWidth - kRight + 44)
            << Attr("y2", y) << Attr("stroke", kColours[row % static_cast<int>(std::size(kColours))])
            << " stroke-width=\"3\"/>\n"
            << "<text" << Attr("x", kWidth - kRight + 50) << Attr("y", y + 4) << ">group "
            << Escape(playback.GroupLabel(group)) << "</text>\n";
        ++row;
    }
    svg << "</g>\n";
}

}  // namespace

// The whole document; the plot needs every frame's instructions, which the
// playback record keeps.
std::string SvgText(const Playback& playback) {
    const Extent extent(playback);
    const Layout at(extent);
    std::ostringstream svg;
    // The data attributes place the time axis, for a page that draws a playhead over the plot.
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << kHeight
        << "\" viewBox=\"0 0 " << kWidth << " " << kHeight << "\" font-family=\"sans-serif\" font-size=\"12\""
        << Attr("data-plot-left", kLeft) << Attr("data-plot-width", kPlotWidth) << Attr("data-plot-top", at.panelTop[0])
        << Attr("data-plot-bottom", at.panelTop[kPanels - 1] + kPanel) << " data-seconds=\"" << at.xAxis.top << "\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    for (int panel = 0; panel < kPanels; ++panel) {
        svg << "<g class=\"panel\"" << Attr("id", kTitles[panel]) << ">\n";
        PanelAxes(svg, at, panel);
        PanelMarkers(svg, at, panel, playback.markers);
        PanelLines(svg, at, panel, playback, extent.groups);
        svg << "</g>\n";
    }
    Legend(svg, playback, extent.groups);
    svg << "</svg>\n";
    return svg.str();
}

namespace {

class SvgWriter : public OutputWriter {
public:
    using OutputWriter::OutputWriter;
    Status Frame(const Playback&, const FrameRecord&) override { return {}; }

protected:
    Status Start(const Playback&) override { return {}; }
    Status End(const Playback& playback) override { return Put(SvgText(playback)); }
};

}  // namespace

std::unique_ptr<OutputWriter> MakeSvgWriter(const std::string& path) { return std::make_unique<SvgWriter>(path); }

}  // namespace velmora::play
