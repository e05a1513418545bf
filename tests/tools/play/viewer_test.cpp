// The browser viewer (`velmora play ... --out show.html`) opened as a user
// opens it: from a file, in Debian's chromium, headless, with the network
// off. Skips where chromium or the three.js package is not installed.
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An 8-bit RGB or RGBA PNG, not interlaced, as RGB pixels; empty otherwise.
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* At(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

Picture ReadPng(const fs::path& path) {
    const std::string file = Slurp(path);
    Picture picture;
    if (file.size() < 33 || file.compare(1, 3, "PNG") != 0) return picture;
    auto be32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(file[at])) << 24 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 1])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 2])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 3]));
    };
    const int width = static_cast<int>(be32(16)), height = static_cast<int>(be32(20));
    const int depth = file[24], type = file[25], interlace = file[28];
    if (depth != 8 || (type != 2 && type != 6) || interlace != 0 || width <= 0 || height <= 0 || width > 8192 ||
        height > 8192)
        return picture;
    const int channels = type == 6 ? 4 : 3;
    std::string compressed;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = be32(at);
        if (length > file.size() - at - 12) return picture;
        if (file.compare(at + 4, 4, "IDAT") == 0) compressed.append(file, at + 8, length);
        at += 12 + length;
    }
    const std::size_t stride = static_cast<std::size_t>(width) * channels;
    std::vector<unsigned char> raw((stride + 1) * static_cast<std::size_t>(height));
    uLongf size = raw.size();
    if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()) != Z_OK ||
        size != raw.size())
        return picture;
    std::vector<unsigned char> pixels(stride * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const unsigned char filter = raw[static_cast<std::size_t>(y) * (stride + 1)];
        const unsigned char* in = &raw[static_cast<std::size_t>(y) * (stride + 1) + 1];
        unsigned char* out = &pixels[static_cast<std::size_t>(y) * stride];
        const unsigned char* up = y ? out - stride : nullptr;
        for (std::size_t i = 0; i < stride; ++i) {
            const int a = i >= static_cast<std::size_t>(channels) ? out[i - channels] : 0;
            const int b = up ? up[i] : 0;
            const int c = up && i >= static_cast<std::size_t>(channels) ? up[i - channels] : 0;
            int predicted = 0;
            switch (filter) {
                case 0: break;
                case 1: predicted = a; break;
                case 2: predicted = b; break;
                case 3: predicted = (a + b) / 2; break;
                case 4: {
                    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    break;
                }
                default: return picture;
            }
            out[i] = static_cast<unsigned char>(in[i] + predicted);
        }
    }
    picture.width = width;
    picture.height = height;
    for (std::size_t p = 0; p < pixels.size(); p += static_cast<std::size_t>(channels))
        picture.rgb.insert(picture.rgb.end(), {pixels[p], pixels[p + 1], pixels[p + 2]});
    return picture;
}

// The figure's warm skin colour, which neither the ground nor the sky has.
bool IsFigure(const unsigned char* p) { return p[0] > 110 && p[0] >= p[1] && p[0] > p[2] + 35; }

struct Figure {
    int pixels = 0;
    double x = 0, y = 0;  // centre
    int left = 1 << 30, right = -1, top = 1 << 30, bottom = -1;
};

Figure FindFigure(const Picture& picture, int rows) {
    Figure f;
    for (int y = 0; y < rows && y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            if (IsFigure(picture.At(x, y))) {
                ++f.pixels;
                f.x += x;
                f.y += y;
                f.left = std::min(f.left, x), f.right = std::max(f.right, x);
                f.top = std::min(f.top, y), f.bottom = std::max(f.bottom, y);
            }
    if (f.pixels) f.x /= f.pixels, f.y /= f.pixels;
    return f;
}

// The flags of every chromium run, for a shell: headless, rendering in
// software, with no network (every name resolves nowhere and every
// connection goes to a proxy that is not there). Its sandbox cannot run as
// root.
std::string ChromiumFlags(const fs::path& profile) {
    return std::string("--headless ") + (geteuid() == 0 ? "--no-sandbox " : "") +
           "--use-angle=swiftshader --enable-unsafe-swiftshader --user-data-dir=\"" + profile.string() +
           "\" --no-first-run --no-default-browser-check --disable-background-networking "
           "--disable-component-update --disable-sync --proxy-server=127.0.0.1:9 "
           "--host-resolver-rules=\"MAP * ~NOTFOUND\" --enable-logging=stderr --v=0";
}

std::vector<unsigned char> Unbase64(const std::string& text) {
    std::vector<unsigned char> out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = c ? std::strchr(digits, c) : nullptr;
        if (!at) continue;
        bits = bits << 6 | static_cast<unsigned>(at - digits);
        if ((count += 6) >= 8) out.push_back(static_cast<unsigned char>(bits >> (count -= 8)));
    }
    return out;
}

// Chromium driven as a user's browser through its DevTools protocol on a
// pipe (--remote-debugging-pipe: commands on its descriptor 3, answers and
// events on 4, each a JSON text ended by a NUL): pages opened in tabs of a
// given size, real key presses, what the page measures of itself, and
// screenshots. Each wait has a generous limit, so that a browser that hangs
// fails the test instead of holding it; none is a measure of speed.
class Browser {
public:
    // Its log goes to `log`.
    Browser(const fs::path& profile, const fs::path& log) {
        int commands[2], answers[2];
        if (pipe(commands) != 0 || pipe(answers) != 0) return;
        const std::string line = "exec \"" VELMORA_CHROMIUM "\" " + ChromiumFlags(profile) +
                                 " --remote-debugging-pipe about:blank 2>\"" + log.string() + "\"";
        pid_ = fork();
        if (pid_ == 0) {
            dup2(commands[0], 3);
            dup2(answers[1], 4);
            for (int fd : {commands[0], commands[1], answers[0], answers[1]})
                if (fd > 4) close(fd);
            execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(commands[0]);
        close(answers[1]);
        to_ = commands[1];
        from_ = answers[0];
        signal(SIGPIPE, SIG_IGN);
    }
    ~Browser() {
        if (pid_ <= 0) return;
        Call("Browser.close");
        close(to_);
        close(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // A command's result; {"error": ...} when it failed or no answer came.
    nlohmann::json Call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                        const std::string& session = "") {
        nlohmann::json command = {{"id", ++id_}, {"method", method}, {"params", params}};
        if (!session.empty()) command["sessionId"] = session;
        const std::string text = command.dump() + '\0';
        for (std::size_t sent = 0; sent < text.size();) {
            const ssize_t n = write(to_, text.data() + sent, text.size() - sent);
            if (n <= 0) return {{"error", "the browser does not take commands"}};
            sent += static_cast<std::size_t>(n);
        }
        for (;;) {
            const std::size_t end = buffer_.find('\0');
            if (end == std::string::npos) {
                pollfd ready{from_, POLLIN, 0};
                char chunk[65536];
                const ssize_t n = poll(&ready, 1, 120000) == 1 ? read(from_, chunk, sizeof chunk) : -1;
                if (n <= 0) return {{"error", method + ": no answer from the browser"}};
                buffer_.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            const nlohmann::json message = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
            buffer_.erase(0, end + 1);
            if (message.is_object() && message.value("id", -1) == id_)
                return message.contains("error") ? nlohmann::json{{"error", message["error"]}} : message["result"];
        }
    }

    // A new tab of `width` x `height` with the page at `url`, once the page
    // says it is ready; its session, empty when it never was.
    std::string Open(const std::string& url, int width, int height) {
        const nlohmann::json target = Call("Target.createTarget", {{"url", "about:blank"}});
        if (!target.contains("targetId")) return {};
        const nlohmann::json attached =
            Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
        if (!attached.contains("sessionId")) return {};
        const std::string session = attached["sessionId"];
        Resize(session, width, height);
        Call("Emulation.setFocusEmulationEnabled", {{"enabled", true}}, session);
        Call("Page.navigate", {{"url", url}}, session);
        // Until the page's own document answers (the blank one it replaces may, first).
        for (int attempt = 0; attempt < 20; ++attempt) {
            const nlohmann::json ready = Eval(session,
                                              "new Promise((resolve) => { const check = () => "
                                              "document.body && document.body.dataset.ready === 'true' ? "
                                              "resolve(location.href) : setTimeout(check, 20); check(); })");
            if (ready.is_string() && ready.get<std::string>().rfind("file:", 0) == 0) return session;
        }
        return {};
    }
    void Resize(const std::string& session, int width, int height) {
        Call("Emulation.setDeviceMetricsOverride",
             {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}, session);
    }

    // The value of a script (a promise's once it settles); null when it threw.
    nlohmann::json Eval(const std::string& session, const std::string& script) {
        const nlohmann::json result =
            Call("Runtime.evaluate", {{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}},
                 session);
        if (result.contains("error") || result.contains("exceptionDetails") || !result.contains("result"))
            return nullptr;
        return result["result"].value("value", nlohmann::json());
    }
    // After the page has drawn twice: its layout and picture are those of
    // everything before.
    void Settle(const std::string& session) {
        Eval(session, "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");
    }

    // A key pressed and let go, as the keyboard gives it to the focused element.
    void Press(const std::string& session, const std::string& key) {
        struct Key {
            const char* name;
            const char* code;
            int virtualKey;
            const char* text;
        };
        static const Key kKeys[] = {{" ", "Space", 32, " "},
                                    {"ArrowLeft", "ArrowLeft", 37, ""},
                                    {"ArrowRight", "ArrowRight", 39, ""},
                                    {"ArrowDown", "ArrowDown", 40, ""}};
        for (const Key& k : kKeys)
            if (key == k.name) {
                nlohmann::json event = {{"key", k.name}, {"code", k.code}, {"windowsVirtualKeyCode", k.virtualKey}};
                event["type"] = *k.text ? "keyDown" : "rawKeyDown";
                if (*k.text) event["text"] = k.text;
                Call("Input.dispatchKeyEvent", event, session);
                event.erase("text");
                event["type"] = "keyUp";
                Call("Input.dispatchKeyEvent", event, session);
            }
    }

    // The part of the page at (x, y), `width` x `height`, as it shows now.
    Picture Shot(const std::string& session, int x, int y, int width, int height) {
        const nlohmann::json shot =
            Call("Page.captureScreenshot",
                 {{"format", "png"},
                  {"clip", {{"x", x}, {"y", y}, {"width", width}, {"height", height}, {"scale", 1}}}},
                 session);
        if (!shot.contains("data")) return {};
        const fs::path file = fs::temp_directory_path() / ("velmora-shot-" + std::to_string(getpid()) + ".png");
        const std::vector<unsigned char> png = Unbase64(shot["data"]);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        Picture picture = ReadPng(file);
        fs::remove(file);
        return picture;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1, id_ = 0;
    std::string buffer_;
};

class BrowserViewer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::path(::testing::TempDir()) / ("velmora-viewer-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        demo_ = Velmora("demo --quiet --out " + (dir_ / "demo").string(), VELMORA_THREE_DIR);
    }
    static void TearDownTestSuite() {
        if (!std::getenv("VELMORA_KEEP_TEST_OUTPUT")) fs::remove_all(dir_);
    }
    // Runs the tool with three.js looked for in `three`; its exit status
    // (what it says goes to run.txt).
    static int Velmora(const std::string& args, const std::string& three) {
        return Shell("VELMORA_THREE_DIR=\"" + three + "\" \"" VELMORA_CLI "\" " + args + " >\"" +
                     (dir_ / "run.txt").string() + "\" 2>&1");
    }
    static int Play(const std::string& out, const std::string& three) {
        return Velmora("play --quiet " + (dir_ / "demo" / "demo.vsc").string() + " " +
                           (dir_ / "demo" / "demo.timeline").string() + " --out " + out,
                       three);
    }
    // Chromium, headless, with no network (ChromiumFlags). What it prints
    // goes to out.txt, its log to log.txt.
    static int Chromium(const std::string& what, const std::string& url) {
        return Shell("timeout 120 \"" VELMORA_CHROMIUM "\" " + ChromiumFlags(dir_ / "profile") +
                     " --virtual-time-budget=10000 --window-size=960,480 " + what + " \"" + url + "\" >\"" +
                     (dir_ / "out.txt").string() + "\" 2>\"" + (dir_ / "log.txt").string() + "\"");
    }
    void SetUp() override { ASSERT_EQ(demo_, 0) << Slurp(dir_ / "run.txt"); }
    // Why the page cannot be opened here; empty when it can.
    static std::string Missing() {
        if (std::string(VELMORA_CHROMIUM).empty()) return "chromium is not installed (scripts/deps.sh installs it)";
        if (!fs::exists(fs::path(VELMORA_THREE_DIR) / "node_modules/three/package.json"))
            return "three.js is not installed in " VELMORA_THREE_DIR " (scripts/deps.sh installs it)";
        return {};
    }

    // The 3D view as it shows now.
    static Picture ViewShot(Browser& browser, const std::string& tab) {
        browser.Settle(tab);
        const nlohmann::json box =
            browser.Eval(tab,
                         "(() => { const r = document.getElementById('view').getBoundingClientRect(); "
                         "return [r.left, r.top, r.width, r.height].map(Math.round); })()");
        if (!box.is_array()) return {};
        return browser.Shot(tab, box[0], box[1], box[2], box[3]);
    }
    // The figure is in the picture whole, not cut by its edges, and big
    // enough to see: of `pixels` of its skin's colour at least (fewer from
    // a camera that frames a whole path than from one that follows).
    static void ExpectWhole(const Figure& f, const Picture& picture, int pixels) {
        EXPECT_GT(f.pixels, pixels);
        EXPECT_GT(f.left, 5);
        EXPECT_LT(f.right, picture.width - 6);
        EXPECT_GT(f.top, 5);
        EXPECT_LT(f.bottom, picture.height - 6);
    }

    // The playback's last frame, by the page's data.
    static int LastFrame(Browser& browser, const std::string& tab) {
        const nlohmann::json last =
            browser.Eval(tab, "JSON.parse(document.getElementById('velmora-data').textContent).times.length - 1");
        return last.is_number() ? last.get<int>() : -1;
    }
    // The frame counter ("t 1.20 s   frame 30 / 149") and the play button.
    struct Counter {
        std::string clock, button;
        int frame = -1, last = -1;
    };
    static Counter Read(Browser& browser, const std::string& tab) {
        const nlohmann::json shown =
            browser.Eval(tab,
                         "[document.getElementById('clock').textContent, document.getElementById('play').textContent]");
        Counter counter;
        if (!shown.is_array()) return counter;
        counter.clock = shown[0];
        counter.button = shown[1];
        double seconds = 0;
        std::sscanf(counter.clock.c_str(), "t %lf s frame %d / %d", &seconds, &counter.frame, &counter.last);
        return counter;
    }

    static inline fs::path dir_;
    static inline int demo_ = -1;
};

TEST_F(BrowserViewer, WithoutThreeJsSaysHowToInstallItAndWritesNothing) {
    const fs::path page = dir_ / "none.html";
    EXPECT_NE(Play(page.string() + " --out " + (dir_ / "none.csv").string(), (dir_ / "no-such-folder").string()), 0);
    const std::string said = Slurp(dir_ / "run.txt");
    EXPECT_NE(said.find("needs three.js"), std::string::npos) << said;
    EXPECT_NE(said.find("scripts/deps.sh"), std::string::npos) << said;
    EXPECT_NE(said.find("npm install"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(page));
    EXPECT_FALSE(fs::exists(dir_ / "none.csv"));
}

// The page goes through the same writer as every output: through a link the
// link and the file's mode stay; a page that cannot be completed (a full disk,
// here a file size limit) leaves no page, no temporary file, and the other
// outputs of the command as they were.
TEST_F(BrowserViewer, IsWrittenAllOrNothingWithTheOtherOutputs) {
    if (!fs::exists(fs::path(VELMORA_THREE_DIR) / "node_modules/three/package.json"))
        GTEST_SKIP() << "three.js is not installed in " VELMORA_THREE_DIR " (scripts/deps.sh installs it)";
    const fs::path real = dir_ / "real.html", link = dir_ / "link.html";
    std::ofstream(real) << "old page\n";
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(real.filename(), link);
    ASSERT_EQ(Play(link.string(), VELMORA_THREE_DIR), 0) << Slurp(dir_ / "run.txt");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Slurp(real).rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    const fs::path plot = dir_ / "kept.svg", page = dir_ / "big.html";
    std::ofstream(plot) << "old plot\n";
    const int status = Shell("bash -c 'trap \"\" XFSZ; ulimit -f 1024; VELMORA_THREE_DIR=\"" VELMORA_THREE_DIR
                             "\" exec \"" VELMORA_CLI "\" play --quiet \"" +
                             (dir_ / "demo" / "demo.vsc").string() + "\" \"" +
                             (dir_ / "demo" / "demo.timeline").string() + "\" --out \"" + plot.string() +
                             "\" --out \"" + page.string() + "\"' >\"" + (dir_ / "run.txt").string() + "\" 2>&1");
    const std::string said = Slurp(dir_ / "run.txt");
    EXPECT_EQ(status, 1) << said;
    EXPECT_NE(said.find("big.html: cannot be written: write failed: File too large; nothing was written"),
              std::string::npos)
        << said;
    EXPECT_EQ(Slurp(plot), "old plot\n");
    EXPECT_FALSE(fs::exists(page));
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST_F(BrowserViewer, ShowsTheWalkingFigureOfflineWithoutErrors) {
    if (std::string(VELMORA_CHROMIUM).empty())
        GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
    if (!fs::exists(fs::path(VELMORA_THREE_DIR) / "node_modules/three/package.json"))
        GTEST_SKIP() << "three.js is not installed in " VELMORA_THREE_DIR " (scripts/deps.sh installs it)";
    const fs::path page = dir_ / "show.html";
    ASSERT_EQ(Play(page.string(), VELMORA_THREE_DIR), 0) << Slurp(dir_ / "run.txt");
    // One file that names nothing outside itself.
    const std::string html = Slurp(page);
    for (const char* outside : {"<script src", "<link", "<img", "<iframe"})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    const std::string url = "file://" + page.string();

    // The page at 2.5 s: ready, no console message, no request; the
    // instructions playing then with their weights and shares.
    ASSERT_EQ(Chromium("--dump-dom", url + "#t=2.5"), 0) << Slurp(dir_ / "log.txt");
    const std::string dom = Slurp(dir_ / "out.txt"), log = Slurp(dir_ / "log.txt");
    EXPECT_EQ(log.find(":CONSOLE"), std::string::npos) << log;
    EXPECT_NE(dom.find("data-ready=\"true\""), std::string::npos) << dom.substr(0, 2000);
    EXPECT_NE(dom.find("data-errors=\"0\""), std::string::npos);
    EXPECT_NE(dom.find("data-requests=\"0\""), std::string::npos);
    EXPECT_NE(dom.find("t 2.50 s   frame 63 / "), std::string::npos);
    EXPECT_NE(dom.find("0 walk  weight 1.00  share 0.45"), std::string::npos);
    EXPECT_NE(dom.find("1 wave  weight 1.00  share 0.55"), std::string::npos);

    // Two times, 2.4 s of walk apart, in a browser window of 1280 x 720.
    // The camera follows the figure, so it stays near the middle of the 3D
    // view; standing still, the camera sees it move.
    Browser browser(dir_ / "profile", dir_ / "log.txt");
    struct Shot {
        const char* name;
        const char* fragment;
    };
    const Shot shots[] = {{"early", "#t=1.2"},
                          {"late", "#t=3.6"},
                          {"early-still", "#t=1.2&follow=0"},
                          {"late-still", "#t=3.6&follow=0"}};
    std::vector<Picture> pictures;
    std::vector<Figure> figures;
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.name);
        const std::string tab = browser.Open(url + shot.fragment, 1280, 720);
        ASSERT_FALSE(tab.empty()) << Slurp(dir_ / "log.txt");
        pictures.push_back(ViewShot(browser, tab));
        ASSERT_GT(pictures.back().width, 0);
        figures.push_back(FindFigure(pictures.back(), pictures.back().height));
        const bool still = std::string(shot.fragment).find("follow=0") != std::string::npos;
        ExpectWhole(figures.back(), pictures.back(), still ? 300 : 800);
        EXPECT_EQ(browser.Eval(tab, "document.body.dataset.errors"), "0");
    }
    EXPECT_EQ(Slurp(dir_ / "log.txt").find(":CONSOLE"), std::string::npos) << Slurp(dir_ / "log.txt");
    // Followed: near the middle both times, in another pose.
    for (int k : {0, 1}) {
        EXPECT_NEAR(figures[static_cast<std::size_t>(k)].x, pictures[0].width / 2, 60);
        EXPECT_NEAR(figures[static_cast<std::size_t>(k)].y, pictures[0].height / 2, 60);
    }
    int changed = 0;
    for (int y = 0; y < pictures[0].height; ++y)
        for (int x = 0; x < pictures[0].width; ++x)
            changed += IsFigure(pictures[0].At(x, y)) != IsFigure(pictures[1].At(x, y));
    EXPECT_GT(changed, 500);
    // Still camera: the figure walked towards it (forwards is towards the
    // camera's side), lower and larger in the picture.
    EXPECT_GT(figures[3].bottom, figures[2].bottom + 20);
    EXPECT_GT(figures[3].pixels, figures[2].pixels);
}

// Space plays and pauses, the arrow keys step one frame back and forth
// (and pause), wherever the focus is but in a list to choose from: the
// focused button, checkbox or scrub bar does not take the key as well.
TEST_F(BrowserViewer, SpaceTogglesPlayAndArrowKeysStepAFrame) {
    if (const std::string missing = Missing(); !missing.empty()) GTEST_SKIP() << missing;
    const fs::path page = dir_ / "keys.html";
    ASSERT_EQ(Play(page.string(), VELMORA_THREE_DIR), 0) << Slurp(dir_ / "run.txt");
    Browser browser(dir_ / "profile", dir_ / "log.txt");
    const std::string tab = browser.Open("file://" + page.string() + "#t=1.2", 1280, 720);
    ASSERT_FALSE(tab.empty()) << Slurp(dir_ / "log.txt");
    const struct {
        const char* focus;
        const char* script;
    } focuses[] = {{"nothing", "document.activeElement.blur()"},
                   {"the play button", "document.getElementById('play').focus()"},
                   {"the scrub bar", "document.getElementById('scrub').focus()"},
                   {"the follow checkbox", "document.getElementById('follow').focus()"}};
    for (const auto& focus : focuses) {
        SCOPED_TRACE(focus.focus);
        browser.Eval(tab, "velmora.show(1.2)");
        browser.Eval(tab, focus.script);
        EXPECT_EQ(Read(browser, tab).frame, 30);
        const std::pair<const char*, int> steps[] = {{"ArrowRight", 31}, {"ArrowRight", 32}, {"ArrowLeft", 31}};
        for (const auto& [key, frame] : steps) {
            browser.Press(tab, key);
            const Counter now = Read(browser, tab);
            EXPECT_EQ(now.frame, frame) << key << ": " << now.clock;
            EXPECT_EQ(now.button, "play") << key;
        }
        // Playing: the counter moves on by itself; paused again, it stays.
        browser.Press(tab, " ");
        EXPECT_EQ(Read(browser, tab).button, "pause");
        EXPECT_EQ(browser.Eval(tab,
                               "new Promise((resolve) => { const clock = document.getElementById('clock'), "
                               "start = clock.textContent; let left = 600; const check = () => "
                               "clock.textContent !== start || !left-- ? resolve(clock.textContent !== start) : "
                               "requestAnimationFrame(check); check(); })"),
                  true);
        browser.Press(tab, "ArrowRight");  // a step pauses
        EXPECT_EQ(Read(browser, tab).button, "play");
        browser.Press(tab, " ");
        browser.Press(tab, " ");
        const Counter paused = Read(browser, tab);
        EXPECT_EQ(paused.button, "play");
        browser.Settle(tab);
        EXPECT_EQ(Read(browser, tab).clock, paused.clock);
        EXPECT_EQ(browser.Eval(tab, "document.getElementById('follow').checked"), true);
    }
    // At the ends a step stays there.
    browser.Eval(tab, "velmora.show(0)");
    browser.Press(tab, "ArrowLeft");
    EXPECT_EQ(Read(browser, tab).frame, 0);
    browser.Eval(tab, "velmora.show(1e9)");
    browser.Press(tab, "ArrowRight");
    const Counter end = Read(browser, tab);
    EXPECT_EQ(end.last, LastFrame(browser, tab)) << end.clock;
    EXPECT_EQ(end.frame, end.last) << end.clock;
    EXPECT_EQ(browser.Eval(tab, "document.body.dataset.errors"), "0");
}

// The 3D view takes the window's width and the weights plot shows whole
// without scrolling, at the sizes of usual windows, and after the window
// changes size.
TEST_F(BrowserViewer, ViewFillsTheWidthAndTheWeightsPlotShowsWithoutScrolling) {
    if (const std::string missing = Missing(); !missing.empty()) GTEST_SKIP() << missing;
    const fs::path page = dir_ / "layout.html";
    ASSERT_EQ(Play(page.string(), VELMORA_THREE_DIR), 0) << Slurp(dir_ / "run.txt");
    Browser browser(dir_ / "profile", dir_ / "log.txt");
    const std::string tab = browser.Open("file://" + page.string(), 1280, 720);
    ASSERT_FALSE(tab.empty()) << Slurp(dir_ / "log.txt");
    const std::pair<int, int> sizes[] = {{1280, 720}, {1920, 1080}, {1366, 768}, {1024, 640}, {800, 600}};
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        browser.Resize(tab, width, height);
        browser.Settle(tab);
        const nlohmann::json at = browser.Eval(
            tab,
            "(() => { const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, "
            "r.right, r.bottom]; }; return { view: box(document.getElementById('view')), canvas: "
            "box(document.querySelector('#view canvas')), weights: box(document.querySelector('#weight > rect')), "
            "scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight] }; })()");
        ASSERT_TRUE(at.is_object()) << at;
        for (const char* part : {"view", "canvas"}) {
            EXPECT_NEAR(at[part][0].get<double>(), 0, 0.5) << part << " " << at;
            EXPECT_NEAR(at[part][2].get<double>(), width, 0.5) << part << " " << at;
        }
        // Most of the window is the 3D view.
        EXPECT_GT(at["view"][3].get<double>() - at["view"][1].get<double>(), 0.45 * height) << at;
        // The weights panel inside the window, and nothing to scroll to.
        EXPECT_GE(at["weights"][0].get<double>(), 0) << at;
        EXPECT_GE(at["weights"][1].get<double>(), at["view"][3].get<double>()) << at;
        EXPECT_LE(at["weights"][2].get<double>(), width) << at;
        EXPECT_LE(at["weights"][3].get<double>(), height) << at;
        EXPECT_GT(at["weights"][2].get<double>() - at["weights"][0].get<double>(), 0.3 * width) << at;
        EXPECT_LE(at["scroll"][0].get<int>(), width) << at;
        EXPECT_LE(at["scroll"][1].get<int>(), height) << at;
    }
    EXPECT_EQ(browser.Eval(tab, "document.body.dataset.errors"), "0");
}

// With the camera standing still (follow=0 at opening, or follow switched
// off), it frames the whole path: the figure shows whole at its start, on
// the way and at its end.
TEST_F(BrowserViewer, StillCameraFramesTheWholePath) {
    if (const std::string missing = Missing(); !missing.empty()) GTEST_SKIP() << missing;
    const fs::path page = dir_ / "path.html";
    ASSERT_EQ(Play(page.string(), VELMORA_THREE_DIR), 0) << Slurp(dir_ / "run.txt");
    const std::string url = "file://" + page.string();
    Browser browser(dir_ / "profile", dir_ / "log.txt");
    for (const char* at : {"0", "1.8", "3.6", "5.96"}) {
        SCOPED_TRACE(at);
        const std::string tab = browser.Open(url + "#t=" + at + "&follow=0", 1280, 720);
        ASSERT_FALSE(tab.empty()) << Slurp(dir_ / "log.txt");
        const Picture picture = ViewShot(browser, tab);
        ExpectWhole(FindFigure(picture, picture.height), picture, 300);
    }
    // Followed to the end, then the camera stands still: back to the start.
    const std::string tab = browser.Open(url + "#t=5.96", 1280, 720);
    ASSERT_FALSE(tab.empty()) << Slurp(dir_ / "log.txt");
    browser.Eval(tab, "document.getElementById('follow').click()");
    for (const char* at : {"0", "5.96"}) {
        SCOPED_TRACE(std::string("switched off, at ") + at);
        browser.Eval(tab, std::string("velmora.show(") + at + ")");
        const Picture picture = ViewShot(browser, tab);
        ExpectWhole(FindFigure(picture, picture.height), picture, 300);
    }
    EXPECT_EQ(browser.Eval(tab, "document.body.dataset.errors"), "0");
}

// A motion as authored has no timeline: its plot is greyed and no
// instruction is listed as playing; the frame counter counts the page's
// frames for every clip, here at 50 a second.
TEST_F(BrowserViewer, AuthoredClipGreysTheTimelineAndCountsFramesLikeThePlayback) {
    if (const std::string missing = Missing(); !missing.empty()) GTEST_SKIP() << missing;
    const fs::path page = dir_ / "clips.html";
    ASSERT_EQ(Play(page.string() + " --fps 50", VELMORA_THREE_DIR), 0) << Slurp(dir_ / "run.txt");
    Browser browser(dir_ / "profile", dir_ / "log.txt");
    const std::string tab = browser.Open("file://" + page.string() + "#t=2.5", 1280, 720);
    ASSERT_FALSE(tab.empty()) << Slurp(dir_ / "log.txt");
    const std::string timeline =
        "[getComputedStyle(document.getElementById('plot')).opacity, "
        "getComputedStyle(document.getElementById('plot')).visibility, "
        "document.querySelectorAll('#playing .swatch').length, document.getElementById('playing').textContent]";
    struct Case {
        const char* clip;
        int frame, last;  // at 0.6 s; -1: the playback's last
        bool timeline;
    };
    // The walk: 30 frames of 25 a second.
    const Case cases[] = {{"playback", 30, -1, true}, {"walk", 30, 60, false}, {"playback", 30, -1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        browser.Eval(tab, std::string("(() => { const choice = document.getElementById('clip'); choice.value = '") +
                              c.clip + "'; choice.dispatchEvent(new Event('change')); velmora.show(2.5); })()");
        const nlohmann::json shown = browser.Eval(tab, timeline);
        ASSERT_TRUE(shown.is_array()) << shown;
        const bool greyed = std::stod(shown[0].get<std::string>()) < 0.6 || shown[1] != "visible";
        EXPECT_EQ(greyed, !c.timeline) << shown;
        EXPECT_EQ(shown[2].get<int>() > 0, c.timeline) << shown;
        if (!c.timeline) {
            EXPECT_EQ(shown[3].get<std::string>().find("weight"), std::string::npos) << shown;
        }
        browser.Eval(tab, "velmora.show(0.6)");
        const Counter counter = Read(browser, tab);
        EXPECT_EQ(counter.frame, c.frame) << counter.clock;
        EXPECT_EQ(counter.last, c.last >= 0 ? c.last : LastFrame(browser, tab)) << counter.clock;
        // A step is one of those frames.
        browser.Press(tab, "ArrowRight");
        EXPECT_EQ(Read(browser, tab).frame, c.frame + 1);
    }
    EXPECT_EQ(browser.Eval(tab, "document.body.dataset.errors"), "0");
}

// `velmora demo` writes the page too where three.js is, and says to open
// it; without three.js it writes the rest and says how to get the page.
TEST_F(BrowserViewer, DemoWritesThePageWhereThreeJsIsAndSaysToOpenIt) {
    const bool three = fs::exists(fs::path(VELMORA_THREE_DIR) / "node_modules/three/package.json");
    const struct {
        const char* name;
        std::string three;
        bool page;
    } cases[] = {{"with three.js", VELMORA_THREE_DIR, true}, {"without", (dir_ / "no-such-folder").string(), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.page && !three) continue;
        const fs::path out = dir_ / (std::string("demo-") + (c.page ? "page" : "none"));
        ASSERT_EQ(Velmora("demo --out " + out.string(), c.three), 0) << Slurp(dir_ / "run.txt");
        const std::string said = Slurp(dir_ / "run.txt");
        EXPECT_EQ(fs::exists(out / "demo.html"), c.page) << said;
        for (const char* file : {"demo.gif", "demo.glb", "demo.csv", "demo.svg"}) EXPECT_TRUE(fs::exists(out / file));
        const std::string open =
            "open file://" + (out / (c.page ? "demo.html" : "demo.gif")).string() + " in a browser";
        EXPECT_NE(said.find(open), std::string::npos) << said;
        EXPECT_EQ(said.find("--out " + (out / "demo.html").string()) != std::string::npos, c.page) << said;
        if (!c.page) {
            EXPECT_NE(said.find("No demo.html: the browser viewer needs three.js"), std::string::npos) << said;
        }
    }
    if (!three) GTEST_SKIP() << "three.js is not installed in " VELMORA_THREE_DIR " (scripts/deps.sh installs it)";
}

}  // namespace
