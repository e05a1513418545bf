// Reading back what the playback writers wrote, for the tests that check
// it: GIF pictures as a viewer shows them, the Khronos glTF validator's
// verdict (VELMORA_GLTF_VALIDATOR_DIR, VELMORA_NODE and VELMORA_PLAY_TEST_DIR
// name where it is), how hard the joints of a CSV jerk, and a small XML
// reader for the SVG.
#pragma once

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::play {

// Every picture of a GIF painted over the one before, as a viewer shows them.
inline std::vector<std::vector<GifByteType>> Composite(GifFileType* gif) {
    std::vector<std::vector<GifByteType>> pictures;
    // The canvas holds palette indexes, not colors, and starts filled with the background index.
    std::vector<GifByteType> canvas(static_cast<std::size_t>(gif->SWidth) * gif->SHeight,
                                    static_cast<GifByteType>(gif->SBackGroundColor));
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& image = gif->SavedImages[i];
        const GifImageDesc& d = image.ImageDesc;
        // A picture may cover only part of the screen, so its offset is added and pixels outside
        // it keep the earlier picture. With SWidth 10, Top 2 and Left 3, the pixel x=1, y=1 lands
        // at (2+1)*10+3+1 = 34.
        for (int y = 0; y < d.Height; ++y)
            for (int x = 0; x < d.Width; ++x)
                canvas[static_cast<std::size_t>(d.Top + y) * gif->SWidth + d.Left + x] =
                    image.RasterBits[y * d.Width + x];
        // A copy is stored, since the next picture paints on the same canvas.
        pictures.push_back(canvas);
    }
    return pictures;
}

// The validator's summary of a file, or null when the validator is not installed.
inline std::optional<nlohmann::json> Validate(const std::string& path) {
    const std::string dir = VELMORA_GLTF_VALIDATOR_DIR;
    if (std::string(VELMORA_NODE).empty() ||
        !std::filesystem::exists(dir + "/node_modules/gltf-validator/package.json"))
        return std::nullopt;
    // Each path is quoted so that blanks in a folder name do not split the arguments.
    const std::string command = std::string("\"") + VELMORA_NODE +
                                "\" \"" VELMORA_PLAY_TEST_DIR "/validate_gltf.js\" \"" + dir + "\" \"" + path + "\"";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string output;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // A nonzero exit status fails the calling test and shows the output, but the function goes on
    // to parse it.
    EXPECT_EQ(pclose(pipe), 0) << output;
    // With exceptions off, output that is not JSON comes back as a discarded value inside the
    // optional, which is different from the null for a validator that is not installed.
    return nlohmann::json::parse(output, nullptr, false);
}

// The largest second difference, frame to frame, of any joint's world
// position (m41 m42 m43) in a CSV that `velmora play` wrote: how hard
// anything jerks.
inline double LargestJerk(const std::string& csv) {
    std::ifstream in(csv);
    std::string line;
    auto split = [](const std::string& text) {
        std::vector<std::string> fields;
        std::stringstream row(text);
        for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
        return fields;
    };
    // The header: frame,time,bone,parent,...,m41,m42,m43,m44 (and the
    // offset columns with root motion).
    std::getline(in, line);
    const std::vector<std::string> header = split(line);
    const auto m41 = std::find(header.begin(), header.end(), "m41");
    if (m41 == header.end() || header.end() - m41 < 3) return 0;
    const std::size_t x = static_cast<std::size_t>(m41 - header.begin());
    std::map<std::string, std::vector<std::array<double, 3>>> joints;
    while (std::getline(in, line)) {
        const std::vector<std::string> fields = split(line);
        if (fields.size() != header.size()) continue;
        joints[fields[2]].push_back({std::stod(fields[x]), std::stod(fields[x + 1]), std::stod(fields[x + 2])});
    }
    double largest = 0;
    for (const auto& [name, p] : joints)
        for (std::size_t i = 1; i + 1 < p.size(); ++i) {
            double sum = 0;
            for (int k = 0; k < 3; ++k) sum += std::pow(p[i + 1][k] - 2 * p[i][k] + p[i - 1][k], 2);
            largest = std::max(largest, std::sqrt(sum));
        }
    return largest;
}

// A small XML reader: enough to tell a well-formed document and look at its elements.
struct Element {
    std::string name;
    // Sorted by name, so the order in the document is lost.
    std::map<std::string, std::string> attributes;
    std::vector<Element> children;
    // The pieces of text around the children, joined and decoded with whitespace kept:
    // <a>x<b>y</b>z</a> gives "xz" for a.
    std::string text;
};

// A recursive descent reader over s_, with i_ as the shared cursor. The helpers throw on the first
// error and Parse alone catches, so i_ still tells roughly where reading stopped. The cursor is
// not reset, so one object reads one document. Comments, CDATA and document types are refused,
// because a name must follow the '<' of an element.
class Xml {
public:
    explicit Xml(std::string text) : s_(std::move(text)) {}
    // The root element; an error message when the document is not well formed.
    bool Parse(Element& root, std::string& error) {
        try {
            Skip();
            if (s_.compare(i_, 5, "<?xml") == 0) i_ = Find("?>") + 2;
            Skip();
            root = ReadElement();
            Skip();
            // Only whitespace may follow the root, so a second root element is an error.
            if (i_ != s_.size()) throw std::runtime_error("text after the root element");
            return true;
        } catch (const std::exception& e) {
            error = std::string(e.what()) + " at byte " + std::to_string(i_);
            return false;
        }
    }

private:
    // Searches from the cursor without moving it; the caller sets i_ from the result.
    std::size_t Find(const char* what) {
        const std::size_t at = s_.find(what, i_);
        if (at == std::string::npos) throw std::runtime_error(std::string("missing ") + what);
        return at;
    }
    void Skip() {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    std::string Name() {
        const std::size_t start = i_;
        while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || std::strchr("-_:.", s_[i_])))
            ++i_;
        if (start == i_) throw std::runtime_error("expected a name");
        return s_.substr(start, i_ - start);
    }
    // Serves text and attribute values alike and knows just the five named entities; numeric ones
    // such as &#65; are errors. For "a&lt;b", k is 1 and end is 4, so "lt" adds '<', and k jumps
    // to 4 for the loop to go on at 'b'.
    std::string Decode(const std::string& raw) {
        std::string out;
        for (std::size_t k = 0; k < raw.size(); ++k) {
            // This can only come from an attribute value, since element text is cut at the first
            // '<'.
            if (raw[k] == '<') throw std::runtime_error("'<' in text");
            if (raw[k] != '&') {
                out += raw[k];
                continue;
            }
            const std::size_t end = raw.find(';', k);
            if (end == std::string::npos) throw std::runtime_error("unterminated entity");
            const std::string entity = raw.substr(k + 1, end - k - 1);
            static const std::map<std::string, char> known = {{"amp", '&'},
                                                              {"lt", '<'},
                                                              {"gt", '>'},
                                                              {"quot", '"'},
                                                              {"apos", '\''}};
            if (auto it = known.find(entity); it != known.end()) out += it->second;
            else throw std::runtime_error("unknown entity &" + entity + ";");
            k = end;
        }
        return out;
    }
    Element ReadElement() {
        // At the end of the text, s_[i_] is the string's terminating null, so a document that
        // stops early fails this comparison without a separate length check.
        if (s_[i_] != '<') throw std::runtime_error("expected '<'");
        ++i_;
        Element e;
        e.name = Name();
        // Reads attributes until the tag closes. "/>" returns at once with no content, while ">"
        // leads on to the content loop below.
        for (;;) {
            Skip();
            if (s_.compare(i_, 2, "/>") == 0) {
                i_ += 2;
                return e;
            }
            if (s_[i_] == '>') {
                ++i_;
                break;
            }
            const std::string key = Name();
            Skip();
            if (s_[i_] != '=') throw std::runtime_error("expected '='");
            ++i_;
            Skip();
            const char quote = s_[i_];
            if (quote != '"' && quote != '\'') throw std::runtime_error("unquoted attribute");
            // Looks for the same quote that opened the value, so the other kind may stand inside
            // it.
            const std::size_t end = s_.find(quote, i_ + 1);
            if (end == std::string::npos) throw std::runtime_error("open attribute");
            // emplace does not replace an existing key, and its false result exposes a repeated
            // attribute.
            if (!e.attributes.emplace(key, Decode(s_.substr(i_ + 1, end - i_ - 1))).second)
                throw std::runtime_error("attribute twice: " + key);
            i_ = end + 1;
        }
        // Each round takes the text up to the next '<', then either the end tag, which returns, or
        // a child, which is read by recursion. If no '<' is left, the element was never closed and
        // Find throws.
        for (;;) {
            const std::size_t lt = Find("<");
            e.text += Decode(s_.substr(i_, lt - i_));
            i_ = lt;
            if (s_.compare(i_, 2, "</") == 0) {
                i_ += 2;
                if (Name() != e.name) throw std::runtime_error("mismatched end tag of " + e.name);
                Skip();
                if (s_[i_++] != '>') throw std::runtime_error("expected '>'");
                return e;
            }
            e.children.push_back(ReadElement());
        }
    }
    std::string s_;
    std::size_t i_ = 0;
};

// Visits e itself first and then its children in document order, appending to out. The pointers
// lead into the tree, so the tree must outlive them and stay unchanged.
inline void Collect(const Element& e, const std::string& name, std::vector<const Element*>& out) {
    if (e.name == name) out.push_back(&e);
    for (const Element& c : e.children) Collect(c, name, out);
}

// A plot panel of the SVG: its id, the group of each of its lines in
// document order, and how many event markers it has.
struct Panel {
    std::string id;
    std::vector<std::string> groups;
    int markers = 0;
};

// An SVG file read back; false, with the reason, when it is not well formed.
inline bool ReadSvg(const std::string& path, Element& root, std::string& error) {
    // A file that cannot be opened gives empty text, which is reported as "expected '<' at byte
    // 0".
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return Xml(text.str()).Parse(root, error);
}

inline std::vector<Panel> Panels(const Element& root) {
    // The class attribute is compared as a whole, so class="panel wide" would not count as a
    // panel.
    auto classOf = [](const Element* e) { return e->attributes.count("class") ? e->attributes.at("class") : ""; };
    std::vector<const Element*> groups;
    Collect(root, "g", groups);
    std::vector<Panel> panels;
    for (const Element* g : groups) {
        if (classOf(g) != "panel") continue;
        Panel panel;
        panel.id = g->attributes.count("id") ? g->attributes.at("id") : "";
        std::vector<const Element*> paths, lines;
        Collect(*g, "path", paths);
        // Each path inside a panel has to carry data-group: at() throws when it is absent.
        for (const Element* p : paths) panel.groups.push_back(p->attributes.at("data-group"));
        Collect(*g, "line", lines);
        panel.markers = static_cast<int>(
            std::count_if(lines.begin(), lines.end(), [&](const Element* l) { return classOf(l) == "marker"; }));
        panels.push_back(std::move(panel));
    }
    return panels;
}

// The text of every <text> element.
inline std::vector<std::string> Texts(const Element& root) {
    // Only text directly inside the element is returned; that of a nested element such as tspan
    // belongs to the child.
    std::vector<const Element*> texts;
    Collect(root, "text", texts);
    std::vector<std::string> out;
    for (const Element* t : texts) out.push_back(t->text);
    return out;
}

}  // namespace velmora::play
