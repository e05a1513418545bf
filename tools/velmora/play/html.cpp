// The browser viewer of a playback: one self-contained HTML file that opens
// from disk with no network and no server. It holds the glTF (as base64),
// the three.js modules it needs (read at write time from the installed npm
// package `three`, as data: URLs in an import map), the SVG plot and, per
// output frame, the instructions with their weights and shares.
//
// The page: the skinned character on a tiled ground with an orbit camera that
// follows it (root motion; with "follow" off the camera stands where it sees
// the clip's whole path), play/pause (space), a scrub bar with the time and
// the frame (the arrow keys step one), the playback speed, a clip choice
// (the playback or a motion as authored, which greys what is the
// timeline's), one panel of the plot with a playhead, and the instructions
// playing at the current time. The 3D view spans the window's width, the
// plot and the instructions under it stay in the window.
// `page.html#t=2.5` opens it paused at 2.5 s, and `#t=2.5&follow=0` with the
// camera standing still.
//
// The page's script (the scene, the controls and the plot's playhead) is
// viewer.mjs, built in as its bytes (viewer_script.h, generated).
//
// three.js is found in $VELMORA_THREE_DIR, else in three/ under
// $VELMORA_TOOLS_DIR, else under $XDG_CACHE_HOME/velmora, else under
// ~/.cache/velmora: the folder that holds node_modules/three.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>

#include "tools/velmora/play/output.h"
#include "tools/velmora/play/viewer_script.h"

namespace velmora::play {

namespace {

namespace fs = std::filesystem;

// The version scripts/deps.sh installs.
constexpr const char* kThreeVersion = "0.188.0";
// A module file larger than this is not what the package ships.
constexpr std::uintmax_t kMaxModuleBytes = 16u << 20;
constexpr std::size_t kMaxModules = 64;

// The modules the page imports, as paths inside the package.
constexpr const char* kCore = "build/three.module.js";
constexpr const char* kEntries[] = {kCore, "examples/jsm/loaders/GLTFLoader.js",
                                    "examples/jsm/controls/OrbitControls.js"};

// A string as a JSON string literal, safe inside a <script> element.
std::string Json(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') out += std::string("\\") + c;
        else if (c == '<') out += "\\u003c";
        else if (u < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
            out += buffer;
        } else out += c;
    }
    return out + "\"";
}

std::string Number(double v, const char* format = "%.4g") {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, std::isfinite(v) ? v : 0.0);
    return buffer;
}

bool ReadModule(const fs::path& path, std::string& text) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error || size > kMaxModuleBytes) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    return static_cast<std::uintmax_t>(in.gcount()) == size;
}

// The key of a module of the package in the import map.
std::string KeyOf(const std::string& path) { return path == kCore ? std::string("three") : "three/" + path; }

// The text of module `path` with each relative import that names a file of
// the package renamed to its key; `imported` gets those files' paths in the
// package, in the order they come.
std::string RewriteImports(const fs::path& package, const std::string& path, const std::string& text,
                           std::vector<std::string>& imported) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        // A specifier: a quote after `from` or `import`, starting with "./" or "../".
        std::size_t quote = text.find_first_of("'\"", at);
        if (quote == std::string::npos) break;
        const char q = text[quote];
        const std::size_t close = text.find(q, quote + 1);
        if (close == std::string::npos) break;
        std::size_t before = quote;
        while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t')) --before;
        const bool afterKeyword = (before >= 4 && text.compare(before - 4, 4, "from") == 0) ||
                                  (before >= 6 && text.compare(before - 6, 6, "import") == 0);
        const std::string specifier = text.substr(quote + 1, close - quote - 1);
        out.append(text, at, quote + 1 - at);
        at = close;
        if (!afterKeyword || specifier.rfind(".", 0) != 0 || specifier.find('\n') != std::string::npos) {
            out += specifier;
            continue;
        }
        const fs::path resolved = (fs::path(path).parent_path() / specifier).lexically_normal();
        const std::string target = resolved.generic_string();
        std::error_code error;
        if (target.rfind("..", 0) == 0 || !fs::is_regular_file(package / resolved, error)) {
            out += specifier;
            continue;
        }
        out += KeyOf(target);
        imported.push_back(target);
    }
    out.append(text, at, std::string::npos);
    return out;
}

// The import map of the page: every module reachable from the entries, its
// relative imports renamed to keys of the map ("three/<path in package>";
// "three" is the core), each a data: URL. Imports that name no file of the
// package (in comments, say) stay as they are. The map goes into `map`.
Status ImportMap(const fs::path& package, std::string& map) {
    std::map<std::string, std::string> modules;  // path in package -> rewritten text
    std::deque<std::string> queue(std::begin(kEntries), std::end(kEntries));
    std::set<std::string> queued(queue.begin(), queue.end());
    while (!queue.empty()) {
        const std::string path = queue.front();
        queue.pop_front();
        std::string text;
        if (!ReadModule(package / path, text)) return Status::Failure((package / path).string() + ": cannot be read");
        std::vector<std::string> imported;
        modules[path] = RewriteImports(package, path, text, imported);
        for (const std::string& target : imported)
            if (queued.insert(target).second) {
                if (queued.size() > kMaxModules)
                    return Status::Failure(package.string() + ": more modules than three.js has");
                queue.push_back(target);
            }
    }
    map = "{\"imports\":{";
    bool first = true;
    for (const auto& [path, text] : modules) {
        map += (first ? "" : ",\n") + Json(KeyOf(path)) + ":\"data:text/javascript;base64," + Base64(text) + "\"";
        first = false;
    }
    map += "}}";
    return {};
}

// Per output frame: its time and the instructions [group, weight, share, frame].
std::string FrameData(const Playback& playback) {
    std::string out = "{\"fps\":" + std::to_string(playback.fps) +
                      ",\"rootMotion\":" + (playback.rootMotion ? "true" : "false") + ",\"groups\":{";
    std::set<int> groups;
    for (const FrameRecord& frame : playback.frames)
        for (const InstructionSample& s : frame.instructions) groups.insert(s.group);
    bool first = true;
    for (int group : groups) {
        out += (first ? "\"" : ",\"") + std::to_string(group) + "\":" + Json(playback.GroupLabel(group));
        first = false;
    }
    out += "},\"times\":[";
    for (std::size_t f = 0; f < playback.frames.size(); ++f)
        out += (f ? "," : "") + Number(static_cast<double>(playback.frames[f].milliseconds) / 1000.0, "%.3f");
    out += "],\"instructions\":[";
    for (std::size_t f = 0; f < playback.frames.size(); ++f) {
        out += f ? ",[" : "[";
        const auto& list = playback.frames[f].instructions;
        for (std::size_t i = 0; i < list.size(); ++i)
            out += std::string(i ? "," : "") + "[" + std::to_string(list[i].group) + "," + Number(list[i].weight) +
                   "," + Number(list[i].share) + "," + Number(list[i].frame, "%.2f") + "]";
        out += "]";
    }
    out += "],\"placements\":[";
    for (std::size_t f = 0; f < playback.frames.size(); ++f) {
        const Placement& p = playback.frames[f].placement;
        out += std::string(f ? "," : "") + "[" + Number(p.x, "%.4f") + "," + Number(p.z, "%.4f") + "," +
               Number(p.heading, "%.4f") + "]";
    }
    return out + "]}";
}

// Counts console errors and warnings and uncaught errors from the start.
constexpr const char* kErrorCounter = R"JS(
window.velmoraErrors = 0;
for (const kind of ['error', 'warn']) {
  const original = console[kind].bind(console);
  console[kind] = (...args) => { window.velmoraErrors++; original(...args); };
}
window.addEventListener('error', () => window.velmoraErrors++);
window.addEventListener('unhandledrejection', () => window.velmoraErrors++);
)JS";

constexpr const char* kStyle = R"CSS(
* { box-sizing: border-box; }
html, body { height: 100%; }
/* The window: the 3D view across its width, taking what the controls and
   the plot under it leave, so that the plot shows without scrolling. */
body { margin: 0; font: 13px sans-serif; color: #222; background: #fff; display: flex; flex-direction: column; }
#view { position: relative; flex: 1 1 auto; width: 100%; min-height: 200px; overflow: hidden; }
#view canvas { position: absolute; left: 0; top: 0; display: block; }
#bar { flex: none; display: flex; flex-wrap: wrap; gap: 4px 12px; align-items: center; padding: 6px 8px; }
#scrub { flex: 1 1 200px; min-width: 150px; }
#clock { font-family: monospace; white-space: pre; }
#keys { color: #666; }
#below { flex: none; display: flex; height: clamp(120px, 30vh, 300px); border-top: 1px solid #ddd; }
#plot { flex: 1 1 0; min-width: 0; overflow: hidden; }
#plot svg { display: block; margin: 0 auto; }
#playing { flex: none; width: clamp(220px, 28vw, 380px); overflow: auto; padding: 4px 10px; font-family: monospace; }
.swatch { display: inline-block; width: 12px; height: 12px; margin-right: 6px; vertical-align: middle; }
/* A motion as authored: what belongs to the timeline is greyed. */
.authored #plot, .authored #playing { opacity: 0.35; }
.authored #plot { pointer-events: none; }
#status { position: absolute; top: 4px; left: 8px; z-index: 1; color: #666; pointer-events: none; }
)CSS";

}  // namespace

Status FindThree(std::string& package) {
    std::vector<fs::path> places;
    if (const char* dir = std::getenv("VELMORA_THREE_DIR"); dir && *dir) places.emplace_back(dir);
    else if (const char* tools = std::getenv("VELMORA_TOOLS_DIR"); tools && *tools)
        places.push_back(fs::path(tools) / "three");
    else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache)
        places.push_back(fs::path(cache) / "velmora" / "three");
    else if (const char* home = std::getenv("HOME"); home && *home)
        places.push_back(fs::path(home) / ".cache" / "velmora" / "three");
    for (const fs::path& place : places) {
        std::error_code error;
        if (fs::is_regular_file(place / "node_modules" / "three" / kCore, error)) {
            package = (place / "node_modules" / "three").string();
            return {};
        }
    }
    return Status::Failure(std::string("the browser viewer needs three.js (npm package three), which is not in ") +
                           (places.empty() ? std::string("~/.cache/velmora/three") : places[0].string()) +
                           ": run scripts/deps.sh, or npm install --prefix ~/.cache/velmora/three three@" +
                           kThreeVersion + ", or set VELMORA_THREE_DIR to the folder that holds node_modules/three");
}

namespace {

// The page up to the import map's text: the style and the error counter.
void WritePageHead(std::ostream& page) {
    page << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         << "<title>velmora play</title>\n<style>" << kStyle << "</style>\n"
         << "<script>" << kErrorCounter << "</script>\n"
         << "<script type=\"importmap\">";
}

// The page from the end of the import map to the glTF's text: the view, the
// controls, the plot and the per-frame data.
void WritePageBody(std::ostream& page, const Playback& playback) {
    std::string svg = SvgText(playback);
    if (svg.rfind("<?xml", 0) == 0) svg.erase(0, svg.find('\n') + 1);
    page << "</script>\n</head>\n<body>\n"
         << "<div id=\"view\"><div id=\"status\">loading...</div></div>\n"
         << "<div id=\"bar\"><button id=\"play\">pause</button>"
         << "<input id=\"scrub\" type=\"range\" min=\"0\" max=\"1\" step=\"" << Number(1.0 / playback.fps, "%.6f")
         << "\" value=\"0\"><span id=\"clock\"></span>"
         << "<label>speed <select id=\"speed\"><option value=\"0.25\">0.25x</option>"
         << "<option value=\"0.5\">0.5x</option>"
         << "<option value=\"1\" selected>1x</option><option value=\"2\">2x</option></select></label>"
         << "<label>clip <select id=\"clip\"></select></label>"
         << "<label><input id=\"follow\" type=\"checkbox\" checked> follow</label>"
         << "<label>plot <select id=\"panel\"><option value=\"weight\" selected>weights</option>"
         << "<option value=\"share\">shares</option><option value=\"frame\">frames</option></select></label>"
         << "<span id=\"keys\">space: play or pause, arrow keys: a frame</span></div>\n"
         << "<div id=\"below\"><div id=\"plot\">" << svg << "</div><div id=\"playing\"></div></div>\n"
         << "<script type=\"application/json\" id=\"velmora-data\">" << FrameData(playback) << "</script>\n"
         << "<script type=\"text/plain\" id=\"velmora-glb\">";
}

// The page is written once the playback is complete: it bakes the frames
// for its glTF as they come (as the glTF writer does) and keeps nothing else
// of them; the plot and the per-frame data come from the record's times and
// instructions.
class HtmlWriter : public OutputWriter {
public:
    using OutputWriter::OutputWriter;
    Status Frame(const Playback& playback, const FrameRecord& frame) override {
        bake_.Add(playback, frame);
        ++frames_;
        return {};
    }

protected:
    // three.js is read before any frame, so a missing package fails at once.
    Status Start(const Playback&) override {
        std::string package;
        Status ready = FindThree(package);
        if (ready) ready = ImportMap(package, imports_);
        return ready ? ready : Status::Failure(Path() + ": " + ready.error);
    }
    Status End(const Playback& playback) override {
        if (frames_ == 0 || playback.frames.empty()) return Status::Failure(Path() + ": the playback has no frames");
        if (const Status built = bake_.Build(playback); !built) return Status::Failure(Path() + ": " + built.error);
        // Straight into the temporary file, not gathered into one page
        // first; the glTF as base64 as it is written.
        PutBuffer file(*this);
        std::ostream page(&file);
        WritePageHead(page);
        page << imports_;
        WritePageBody(page, playback);
        Base64Buffer encoder(page);
        std::ostream glb(&encoder);
        const Status baked = bake_.Write(glb, true);
        encoder.Finish();
        page << "</script>\n<script type=\"module\">\n" << kViewerScript << "</script>\n</body>\n</html>\n";
        page.flush();
        if (!file.Written()) return file.Written();
        if (!baked) return Status::Failure(Path() + ": " + baked.error);
        return {};
    }

private:
    GltfBake bake_;
    std::string imports_;
    std::int64_t frames_ = 0;
};

}  // namespace

std::unique_ptr<OutputWriter> MakeHtmlWriter(const std::string& path) { return std::make_unique<HtmlWriter>(path); }

}  // namespace velmora::play
