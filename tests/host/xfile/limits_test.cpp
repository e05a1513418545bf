// What reading hostile input costs, and inputs that are not regular files.
// Memory is counted by replacing the global allocation functions of this
// test program (peak_memory.h): the peak of the bytes held during one read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/xfile/xfile.h"
#include "tests/host/xfile/peak_memory.h"
#include "tests/host/xfile/support.h"

using namespace velmora::xfile;

namespace {

using peak_memory::PeakDuring;

// MSZIP blocks of at most 32 KiB, each with the previous block as dictionary.
std::string Compressed(std::string_view header, std::string_view stream, int level = 1) {
    std::string out(header);
    const auto total = static_cast<std::uint32_t>(stream.size() + 16);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((total >> (8 * i)) & 0xFF);
    for (std::size_t pos = 0; pos < stream.size(); pos += 32768) {
        const std::size_t n = std::min<std::size_t>(32768, stream.size() - pos);
        z_stream zs{};
        deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        if (pos > 0) deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(stream.data() + pos - 32768), 32768);
        std::string packed(deflateBound(&zs, n), '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data() + pos));
        zs.avail_in = static_cast<uInt>(n);
        zs.next_out = reinterpret_cast<Bytef*>(packed.data());
        zs.avail_out = static_cast<uInt>(packed.size());
        deflate(&zs, Z_FINISH);
        packed.resize(packed.size() - zs.avail_out);
        deflateEnd(&zs);
        for (std::size_t v : {n, packed.size() + 2}) {
            out += static_cast<char>(v & 0xFF);
            out += static_cast<char>((v >> 8) & 0xFF);
        }
        out += "CK";
        out += packed;
    }
    return out;
}

struct Hostile {
    const char* what;
    std::string bytes;
    std::size_t stream;  // the size of the text or binary stream it holds
    const char* error;   // part of the expected error; empty when it reads
};

std::vector<Hostile> HostileInputs() {
    std::vector<Hostile> out;
    {  // one material with a long texture name, referred to 5000 times
        std::string text = "xof 0303txt 0032\nMaterial M { 1;1;1;1;; 1; 0;0;0;; 0;0;0;; TextureFilename { \"" +
                           std::string(4096, 't') + "\"; } }\n";
        std::string list = "Mesh { 3; 0;0;0;, 1;0;0;, 0;1;0;; 1; 3;0,1,2;; MeshMaterialList { 5000; 1; 0;\n";
        for (int i = 0; i < 5000; ++i) list += "{M}\n";
        text += list + "} }\n";
        out.push_back({"material references", text, text.size(), ""});
        out.push_back(
            {"material references, compressed", Compressed("xof 0303tzip0032", text.substr(16)), text.size(), ""});
    }
    {  // a vertex count that only padding backs, at one byte a number
        const std::size_t pad = 4u << 20;
        std::string stream = "\nMesh { " + std::to_string(pad / 4) + ";\n";
        std::uint32_t seed = 1;
        while (stream.size() < pad) {  // comments of random letters, which compress little
            stream += "# ";
            for (int i = 0; i < 60; ++i)
                stream += static_cast<char>('a' + ((seed = seed * 1103515245 + 12345) >> 16) % 26);
            stream += '\n';
        }
        out.push_back({"vertex count backed by padding", Compressed("xof 0303tzip0032", stream), stream.size(),
                       "is more than the data left can hold"});
    }
    {  // a binary stream without a single token, its last block corrupt
        std::string bytes = Compressed("xof 0303bzip0032", std::string(4u << 20, '\0'));
        bytes.back() = static_cast<char>(~bytes.back());
        out.push_back({"binary stream of zeros", bytes, 4u << 20, "byte 16: unknown token 0"});
    }
    // a text stream that inflates 1000 times, far beyond what real files do
    out.push_back({"inflates 1000 times", Compressed("xof 0303tzip0032", std::string(4u << 20, ' '), 9), 4u << 20,
                   "(256 times the compressed file)"});
    return out;
}

// Peak memory of a read stays within a small multiple of the stream the
// document is read from, and that stream within a multiple of the input.
TEST(XFileLimits, HostileInputsStayBounded) {
    for (const Hostile& h : HostileInputs()) {
        SCOPED_TRACE(h.what);
        ReadResult r;
        const std::size_t peak = PeakDuring([&] { r = ReadMemory(h.bytes, "hostile.x"); });
        const std::size_t used = std::min(h.stream, kMaxInflateRatio * h.bytes.size() + kInflateAllowance);
        EXPECT_LT(peak, 3 * used + (1u << 20)) << (r ? "read" : r.error);
        if (*h.error) {
            EXPECT_NE(r.error.find(h.error), std::string::npos) << r.error;
        } else {
            EXPECT_TRUE(r) << r.error;
        }
    }
}

class XFileInputs : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::path(VELMORA_BINARY_DIR) / "xfile_limits" /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::filesystem::path dir;
};

const std::string kCube = "xof 0303txt 0032\nFrame Cube { }\n";

TEST_F(XFileInputs, OnlyRegularFilesWithinTheLimitAreRead) {
    const std::string fifo = (dir / "fifo.x").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = Write("big.x", kCube + std::string(200, ' '));
    const std::string none = Write("noheader.x", std::string(1u << 20, 'x'));
    ReadOptions small;
    small.maxFileBytes = 100;
    const struct {
        std::string path;
        ReadOptions options;
        std::string error;
    } cases[] = {
        {fifo, {}, fifo + ": not a regular file"},  // never blocks waiting for a writer
        {dir.string(), {}, dir.string() + ": not a regular file"},
        {"/dev/zero", {}, "/dev/zero: not a regular file"},
        {big, small, big + ": too large (" + std::to_string(kCube.size() + 200) + " bytes, limit 100)"},
        {none, {}, none + ": byte 0: not an .x file (no \"xof \" signature)"},
    };
    for (const auto& c : cases) {
        ReadResult r;
        const std::size_t peak = PeakDuring([&] { r = ReadFile(c.path, c.options); });
        EXPECT_EQ(r.error, c.error);
        EXPECT_LT(peak, 64u << 10) << c.path;  // refused before the content is read
    }
    EXPECT_TRUE(ReadFile(Write("cube.x", kCube)));
}

// A pipe (standard input) is read to its end, with the same limits.
TEST_F(XFileInputs, StreamsAreReadToTheirEndWithinTheLimit) {
    std::signal(SIGPIPE, SIG_IGN);  // the reader may stop before the writer is done
    const struct {
        std::string bytes;
        std::size_t limit;
        std::string error;
    } cases[] = {
        {kCube + std::string(300000, ' '), std::size_t{1} << 30, ""},
        {kCube + std::string(300000, ' '), 1000, "<pipe>: too large (more than 1000 bytes, limit 1000)"},
        {"xof", std::size_t{1} << 30, "<pipe>: byte 0: too short for an .x header"},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::thread writer([&] {
            for (std::size_t done = 0; done < c.bytes.size();) {
                const ssize_t n = ::write(fds[1], c.bytes.data() + done, c.bytes.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fds[1]);
        });
        ReadOptions options;
        options.maxFileBytes = c.limit;
        ReadResult r = ReadDescriptor(fds[0], "<pipe>", options);
        ::close(fds[0]);
        writer.join();
        EXPECT_EQ(r.error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(r.value.document.frames.at(0).name, "Cube");
        }
    }
}

// A conversion lists what the document leaves out and, when strict, writes
// nothing; the output replaces the old file as a whole.
TEST_F(XFileInputs, ConvertListsWhatItDropsAndReplacesTheOutputWhole) {
    const std::string in = Write("in.x",
                                 "xof 0303txt 0032\n"
                                 "template Custom { <11111111-2222-3333-4444-555555555555> DWORD a; }\n"
                                 "Custom { 1; }\n"
                                 "Frame F { FrameTransformMatrix { 1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1;; }\n"
                                 "  Mesh { 3; 0;0;0;, 1;0;0;, 0;1;0;; 1; 3;0,1,2;;\n"
                                 "    MeshVertexColors { 1; 0; 1;0;0;1;;; } } }\n");
    const std::string out = Write("out.x", "old content");
    ConvertResult strict = Convert(in, out, {Format::Binary, 32, true});
    EXPECT_FALSE(strict);
    const std::vector<std::string> dropped = {"Custom (1)", "MeshVertexColors in Mesh (1)", "template Custom (1)"};
    EXPECT_EQ(strict.value.dropped, dropped);
    EXPECT_EQ(xfile_test::Slurp(out), "old content");

    // A reader of the old file keeps seeing it while the new one replaces it.
    const int old = ::open(out.c_str(), O_RDONLY);
    ASSERT_GE(old, 0);
    ConvertResult lenient = Convert(in, out, {Format::Binary, 32, false});
    EXPECT_TRUE(lenient) << lenient.error;
    EXPECT_EQ(lenient.value.dropped, dropped);
    char buf[16] = {};
    EXPECT_EQ(::pread(old, buf, sizeof buf, 0), 11);
    EXPECT_STREQ(buf, "old content");
    ::close(old);
    ReadResult back = ReadFile(out);
    ASSERT_TRUE(back) << back.error;
    EXPECT_EQ(back.value.document.frames.at(0).meshes.size(), 1u);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 2u);  // in.x and out.x, no temporary file left
}

}  // namespace
