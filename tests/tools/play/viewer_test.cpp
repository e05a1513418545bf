// The browser viewer (`velmora play ... --out show.html`) opened as a user
// opens it: from a file, in Debian's chromium, headless, with the network
// off. Skips where chromium or the three.js package is not installed.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
    // Chromium, headless, with no network: every name resolves nowhere and
    // every connection goes to a proxy that is not there. What it prints goes
    // to out.txt, its log to log.txt.
    static int Chromium(const std::string& what, const std::string& url) {
        return Shell("timeout 120 \"" VELMORA_CHROMIUM
                     "\" --headless --no-sandbox --use-angle=swiftshader "
                     "--enable-unsafe-swiftshader --user-data-dir=\"" +
                     (dir_ / "profile").string() +
                     "\" --no-first-run --no-default-browser-check --disable-background-networking "
                     "--disable-component-update --disable-sync --proxy-server=127.0.0.1:9 "
                     "--host-resolver-rules=\"MAP * ~NOTFOUND\" --enable-logging=stderr --v=0 "
                     "--virtual-time-budget=10000 --window-size=960,480 " +
                     what + " \"" + url + "\" >\"" + (dir_ / "out.txt").string() + "\" 2>\"" +
                     (dir_ / "log.txt").string() + "\"");
    }
    void SetUp() override { ASSERT_EQ(demo_, 0) << Slurp(dir_ / "run.txt"); }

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
    EXPECT_NE(dom.find("t 2.50 s   frame 63 / 149"), std::string::npos);
    EXPECT_NE(dom.find("0 walk  weight 1.00  share 0.45"), std::string::npos);
    EXPECT_NE(dom.find("1 wave  weight 1.00  share 0.55"), std::string::npos);

    // Two times, 2.4 s of walk apart. The camera follows the figure, so it
    // stays near the middle; standing still, the camera sees it move.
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
        const fs::path png = dir_ / (std::string(shot.name) + ".png");
        ASSERT_EQ(Chromium("--screenshot=\"" + png.string() + "\"", url + shot.fragment), 0) << Slurp(dir_ / "log.txt");
        EXPECT_EQ(Slurp(dir_ / "log.txt").find(":CONSOLE"), std::string::npos) << Slurp(dir_ / "log.txt");
        pictures.push_back(ReadPng(png));
        ASSERT_EQ(pictures.back().width, 960);
        ASSERT_EQ(pictures.back().height, 480);
        figures.push_back(FindFigure(pictures.back(), 480));
        const Figure& f = figures.back();
        EXPECT_GT(f.pixels, 800);
        // Inside the frame, not cut by its edges.
        EXPECT_GT(f.left, 5);
        EXPECT_LT(f.right, 955);
        EXPECT_GT(f.top, 5);
        EXPECT_LT(f.bottom, 475);
    }
    // Followed: near the middle both times, in another pose.
    for (int k : {0, 1}) {
        EXPECT_NEAR(figures[static_cast<std::size_t>(k)].x, 480, 60);
        EXPECT_NEAR(figures[static_cast<std::size_t>(k)].y, 240, 60);
    }
    int changed = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 960; ++x) changed += IsFigure(pictures[0].At(x, y)) != IsFigure(pictures[1].At(x, y));
    EXPECT_GT(changed, 500);
    // Still camera: the figure walked towards it (forwards is towards the
    // camera's side), lower and larger in the picture.
    EXPECT_GT(figures[3].bottom, figures[2].bottom + 20);
    EXPECT_GT(figures[3].pixels, figures[2].pixels);
}

}  // namespace
