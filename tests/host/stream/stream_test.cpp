/*
 * Checks the chunk stream at the bottom of saving and loading: its byte layout, its errors and its
 * file handling. Sample builds one small stream that the tests read whole, cut at every byte, or
 * write to disk. Errors on both sides stick, so callers can issue several calls and look at the
 * outcome once. File saves report their result at CloseFile, and a failed one must leave the old
 * file and no temporary file behind.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/stream/stream.h"

namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

// Copies the bytes out, so the result outlives the saver, whose buffer ends with it.
std::vector<std::uint8_t> Bytes(const OrnFileSaver& saver) {
    return {saver.GetBuffer(), saver.GetBuffer() + saver.GetBufferSize()};
}

// "ASSR" marker, "ASWC" with an int32 3, "NAME" with 6 bytes, "ASNS" marker.
std::vector<std::uint8_t> Sample() {
    OrnFileSaver s;
    s.OpenMemory();
    EXPECT_TRUE(s.SaveTag("ASSR"));
    std::int32_t count = 3;
    // Written in three steps, while NAME below uses SaveChunk for the same layout. A tag followed
    // by another tag, or by the end, becomes a marker.
    EXPECT_TRUE(s.SaveTag("ASWC"));
    EXPECT_TRUE(s.SaveBlockSize(4));
    EXPECT_TRUE(s.SaveDataToFile(&count, 4));
    EXPECT_TRUE(s.SaveChunk("NAME", "hello", 6));
    EXPECT_TRUE(s.SaveTag("ASNS"));
    EXPECT_TRUE(s.Ok());
    return Bytes(s);
}

TEST(StreamTest, LayoutIsTagSizeData) {
    const auto bytes = Sample();
    // Markers take 8 bytes; the blocks take 8 bytes of tag and size plus 4 and 6 bytes of data.
    // Chunks therefore start at 0, 8, 20 and 34, which the truncation test relies on.
    ASSERT_EQ(bytes.size(), 8u + 12u + 14u + 8u);
    // A marker stores 0xFFFFFFFF in the size field, so a reader can tell it from an empty block,
    // whose size is 0.
    EXPECT_EQ(std::memcmp(bytes.data(), "ASSR\xFF\xFF\xFF\xFF", 8), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 8, "ASWC\x04\x00\x00\x00\x03\x00\x00\x00", 12), 0);
}

TEST(StreamTest, ReadsTagsBlocksAndMarkers) {
    const auto bytes = Sample();
    OrnFileLoader in;
    in.SetBuffer(bytes.data(), static_cast<std::uint32_t>(bytes.size()), false);

    EXPECT_TRUE(in.CheckHeader("ASSR", false));
    EXPECT_TRUE(in.CheckHeader("ASSR", false)) << "CheckHeader does not consume";
    EXPECT_FALSE(in.GetInfoIfTag("ASWC")) << "not next: nothing consumed";
    ASSERT_TRUE(in.GetInfoIfTag("ASSR"));
    EXPECT_TRUE(in.IsMarker());
    EXPECT_EQ(in.GetSizeDataBlock(false), 0u);
    // Passing null is fine in this call because there is no block and hence nothing to copy.
    EXPECT_FALSE(in.CopyTagDataToPointer(nullptr)) << "a marker has no block";

    ASSERT_TRUE(in.GetInfoIfTag("ASWC"));
    EXPECT_FALSE(in.IsMarker());
    EXPECT_EQ(in.GetSizeDataBlock(false), 4u);
    std::int32_t count = 0;
    ASSERT_TRUE(in.CopyTagDataToPointer(&count));
    EXPECT_EQ(count, 3);
    EXPECT_FALSE(in.CopyTagDataToPointer(&count)) << "the block was consumed";

    // Bounded copy: at most capacity bytes, the whole block consumed.
    ASSERT_TRUE(in.GetInfoIfTag("NAME"));
    // One byte larger than the capacity passed below; the third '#' shows that the copy stopped in
    // time.
    char small[3] = {'#', '#', '#'};
    EXPECT_EQ(in.CopyTagDataToPointer(small, 2), 2u);
    EXPECT_EQ(std::string(small, 3), "he#");
    // The 4 bytes of NAME that did not fit are gone as well, so the next header lines up.
    EXPECT_TRUE(in.CheckHeader("ASNS", false));
    ASSERT_TRUE(in.GetInfoIfTag("ASNS"));
    EXPECT_TRUE(in.AtEnd());
    EXPECT_FALSE(in.GetInfoIfTag("ASNS"));
    EXPECT_FALSE(in.CheckHeader("ASNS", false));
    EXPECT_TRUE(in.Ok()) << "the end is not an error";
}

TEST(StreamTest, UnreadBlockIsSkippedByTheNextTag) {
    const auto bytes = Sample();
    OrnFileLoader in;
    in.SetBuffer(bytes.data(), static_cast<std::uint32_t>(bytes.size()), true);
    ASSERT_TRUE(in.GetInfoIfTag("ASSR"));
    ASSERT_TRUE(in.GetInfoIfTag("ASWC"));
    // Looking ahead already steps over the unread 4-byte block of ASWC, without consuming NAME.
    EXPECT_TRUE(in.CheckHeader("NAME", false));
    ASSERT_TRUE(in.GetInfoIfTag("NAME"));
    std::vector<char> name(in.GetSizeDataBlock());
    ASSERT_TRUE(in.CopyTagDataToPointer(name.data()));
    // The 6 saved bytes include the NUL, so the buffer can be compared as a C string.
    EXPECT_STREQ(name.data(), "hello");
}

TEST(StreamTest, HostileInputNeverReadsPastTheEnd) {
    const auto bytes = Sample();
    // Every truncation: each chunk either reads whole or fails with an error
    // at a stated offset; copies never get bytes from past the cut.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        // A separate vector of exactly cut bytes, so a read beyond the cut leaves the allocation
        // and a memory checker can notice it.
        std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        OrnFileLoader in;
        in.SetBuffer(part.data(), static_cast<std::uint32_t>(part.size()), false);
        int chunks = 0;
        for (const char* tag : {"ASSR", "ASWC", "NAME", "ASNS"}) {
            if (!in.GetInfoIfTag(tag)) break;
            ++chunks;
            // One extra byte keeps the vector non-empty for markers, whose block size is 0.
            std::vector<std::uint8_t> block(in.GetSizeDataBlock() + 1);
            if (!in.IsMarker()) {
                EXPECT_TRUE(in.CopyTagDataToPointer(block.data()));
            }
            EXPECT_LE(in.GetPosition(), cut);
        }
        // Cutting between two chunks leaves a shorter but well-formed stream, so the missing tag
        // is no error. A cut at 10, for example, leaves 2 bytes of a header and must be reported.
        const bool atBoundary = cut == 0 || cut == 8 || cut == 20 || cut == 34;
        EXPECT_EQ(in.Ok(), atBoundary) << cut;
        if (!in.Ok()) {
            EXPECT_LT(in.ErrorOffset(), cut);
            EXPECT_THAT(in.Error(), HasSubstr("offset " + std::to_string(in.ErrorOffset())));
        }
        // The last marker ends at byte 42, the full size, so no cut leaves it complete.
        EXPECT_LT(chunks, 4) << cut;
    }

    // A block larger than the bytes left is an error the caller can see.
    std::vector<std::uint8_t> big = {'B', 'I', 'G', '!', 0x00, 0x10, 0x00, 0x00, 1, 2, 3};
    OrnFileLoader in;
    in.SetSourceName("big.bin");
    in.SetBuffer(big.data(), static_cast<std::uint32_t>(big.size()), false);
    // The tag matches, yet the check fails, because the size is tested against the remaining bytes
    // as part of reading the header.
    EXPECT_FALSE(in.CheckHeader("BIG!", false));
    EXPECT_FALSE(in.Ok());
    EXPECT_EQ(in.ErrorOffset(), 0u);
    EXPECT_THAT(in.Error(), HasSubstr("big.bin: offset 0"));
    EXPECT_THAT(in.Error(), HasSubstr("announces 4096 bytes but only 3 are left"));
    EXPECT_FALSE(in.GetInfoIfTag("BIG!")) << "the error sticks";

    // Bad tags given by the caller are refused, not read past.
    in.SetBuffer(big.data(), static_cast<std::uint32_t>(big.size()), false);
    EXPECT_FALSE(in.GetInfoIfTag("AB"));
    EXPECT_FALSE(in.GetInfoIfTag(nullptr));
}

TEST(StreamTest, SaverMisuseIsAnErrorTheCallerSees) {
    struct Case {
        const char* name;
        void (*misuse)(OrnFileSaver&);
        const char* message;
    };
    // Plain function pointers suffice since the lambdas capture nothing. The short block is found
    // at the next tag: 3 bytes announced, 1 written, 2 missing. The marker size is refused as a
    // block size because a reader could not tell such a block from a marker.
    const Case cases[] = {
        {"short tag", [](OrnFileSaver& s) { s.SaveTag("AB"); }, "four characters"},
        {"size without tag", [](OrnFileSaver& s) { s.SaveBlockSize(4); }, "without a tag"},
        {"data without block", [](OrnFileSaver& s) { s.SaveTag("ABCD"), s.SaveDataToFile("x", 1); },
         "left of its block"},
        {"too much data", [](OrnFileSaver& s) { s.SaveTag("ABCD"), s.SaveBlockSize(1), s.SaveDataToFile("xy", 2); },
         "left of its block"},
        {"block left short",
         [](OrnFileSaver& s) { s.SaveTag("ABCD"), s.SaveBlockSize(3), s.SaveDataToFile("x", 1), s.SaveTag("EFGH"); },
         "2 bytes short"},
        {"marker size", [](OrnFileSaver& s) { s.SaveTag("ABCD"), s.SaveBlockSize(ORN_MARKER_SIZE); }, "reserved"},
    };
    for (const auto& c : cases) {
        OrnFileSaver s;
        s.OpenMemory();
        c.misuse(s);
        EXPECT_FALSE(s.Ok()) << c.name;
        EXPECT_THAT(s.Error(), HasSubstr(c.message)) << c.name;
        // A correct call after the misuse must fail too, so code that checks Ok once at the end
        // still learns of the error. CloseMemory then resets both the error and the buffer.
        EXPECT_FALSE(s.SaveTag("LATE")) << "the error sticks: " << c.name;
        s.CloseMemory();
        EXPECT_TRUE(s.Ok());
        EXPECT_EQ(s.GetBufferSize(), 0u);
    }
}

class StreamFileTest : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::path(testing::TempDir()) / ("velmora_stream_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::vector<std::uint8_t> ReadAll(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
    // Counts directory entries, so folders are included, and so would be a temporary file left by
    // a save.
    int FileCount() { return static_cast<int>(std::distance(fs::directory_iterator(dir), {})); }
    fs::path dir;
};

TEST_F(StreamFileTest, FileRoundTripAndAtomicReplace) {
    const auto path = (dir / "record.bin").string();
    const auto sample = Sample();
    OrnFileSaver s;
    ASSERT_TRUE(s.OpenFile(path.c_str()));
    // SaveRaw puts ready-made chunks into the file as they are, without a tag of its own, so the
    // file equals the sample.
    ASSERT_TRUE(s.SaveRaw(sample.data(), sample.size()));
    ASSERT_TRUE(s.CloseFile()) << s.Error();
    EXPECT_EQ(ReadAll(path), sample);

    OrnFileLoader in;
    ASSERT_TRUE(in.OpenFile(path.c_str()));
    EXPECT_EQ(in.GetSize(), sample.size());
    ASSERT_TRUE(in.GetInfoIfTag("ASSR"));
    ASSERT_TRUE(in.GetInfoIfTag("ASWC"));

    // A save left incomplete fails at CloseFile and leaves the old file.
    ASSERT_TRUE(s.OpenFile(path.c_str()));
    s.SaveTag("ABCD");
    // Announces 10 bytes and writes none, which CloseFile has to notice because no later tag
    // follows.
    s.SaveBlockSize(10);
    EXPECT_FALSE(s.CloseFile());
    EXPECT_EQ(ReadAll(path), sample);
    EXPECT_EQ(FileCount(), 1) << "no temporary file left behind";

    // A target that cannot be replaced (a folder) fails and leaves it.
    const auto folder = dir / "taken";
    fs::create_directory(folder);
    // Opening succeeds even for a target that cannot be written. The failure shows at CloseFile,
    // so callers must check its result.
    ASSERT_TRUE(s.OpenFile(folder.c_str()));
    s.SaveChunk("ABCD", "x", 1);
    EXPECT_FALSE(s.CloseFile());
    EXPECT_THAT(s.Error(), HasSubstr(folder.string()));
    EXPECT_TRUE(fs::is_directory(folder));
    // The saved file and the folder.
    EXPECT_EQ(FileCount(), 2);

    // A folder that does not exist.
    const auto missing = (dir / "missing" / "x.bin").string();
    ASSERT_TRUE(s.OpenFile(missing.c_str()));
    EXPECT_FALSE(s.CloseFile());
    EXPECT_THAT(s.Error(), HasSubstr(missing));

    EXPECT_FALSE(in.OpenFile(missing.c_str()));
    EXPECT_THAT(in.Error(), HasSubstr(missing));
    EXPECT_THAT(in.Error(), HasSubstr("cannot open"));
}

}  // namespace

namespace {

// Saves `bytes` through a saver opened on `path`.
bool SaveFile(const fs::path& path, const std::vector<std::uint8_t>& bytes, std::string* error = nullptr) {
    OrnFileSaver s;
    s.OpenFile(path.c_str());
    s.SaveRaw(bytes.data(), bytes.size());
    const bool ok = s.CloseFile();
    if (error) *error = s.Error();
    return ok;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. stat
// follows links, and a file that cannot be examined gives 0.
mode_t ModeOf(const fs::path& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

}  // namespace

// An atomic save keeps what the file was: its permissions and owner when it
// is replaced, the umask's permissions when it is new, and the file a
// symbolic link leads to, which gets the content while the link stays.
TEST_F(StreamFileTest, SavesKeepTheFileAndFollowLinks) {
    const auto sample = Sample();
    struct Case {
        const char* what;
        mode_t existing;  // 0: no file there yet
        mode_t umask;
        mode_t expected;
    } cases[] = {
        {"private file replaced", 0600, 022, 0600}, {"group file replaced", 0640, 077, 0640},
        {"executable bits kept", 0750, 022, 0750},  {"new file, umask 022", 0, 022, 0644},
        {"new file, umask 077", 0, 077, 0600},      {"new file, umask 002", 0, 002, 0664},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir / "mode.bin";
        fs::remove(path);
        if (c.existing) {
            // The temporary stream is closed at the end of the statement. chmod then sets the mode
            // exactly, as the umask does not apply to it.
            std::ofstream(path) << "old";
            ASSERT_EQ(::chmod(path.c_str(), c.existing), 0);
        }
        // The umask belongs to the whole process, so it is put back before the ASSERT below, which
        // could leave the test early.
        const mode_t previous = ::umask(c.umask);
        std::string error;
        const bool saved = SaveFile(path, sample, &error);
        ::umask(previous);
        ASSERT_TRUE(saved) << error;
        EXPECT_EQ(ModeOf(path), c.expected);
        EXPECT_EQ(ReadAll(path), sample);
    }

    // The owner stays where the process may keep it (as root: any owner).
    const auto owned = dir / "owned.bin";
    std::ofstream(owned) << "old";
    // Giving a file to another owner takes root's rights, so other users skip this part. The ids
    // differ from root's own 0, so a replacement that merely belonged to the saving process would
    // be caught.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(owned.c_str(), 65534, 65534), 0);
        ASSERT_TRUE(SaveFile(owned, sample));
        struct stat info;
        ASSERT_EQ(::stat(owned.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_EQ(info.st_gid, 65534u);
    }

    // Links: absolute, relative, a chain, and one whose file does not exist yet.
    fs::create_directories(dir / "real");
    std::ofstream(dir / "real" / "scene.bin") << "old";
    ASSERT_EQ(::chmod((dir / "real" / "scene.bin").c_str(), 0600), 0);
    fs::create_symlink(dir / "real" / "scene.bin", dir / "absolute.lnk");
    // A relative target is resolved from the folder of the link, not from the working directory of
    // the process.
    fs::create_symlink("real/scene.bin", dir / "relative.lnk");
    fs::create_symlink("relative.lnk", dir / "chain.lnk");
    fs::create_symlink("real/new.bin", dir / "dangling.lnk");
    const std::pair<const char*, const char*> links[] = {
        {"absolute.lnk", "real/scene.bin"},
        {"relative.lnk", "real/scene.bin"},
        {"chain.lnk", "real/scene.bin"},
        {"dangling.lnk", "real/new.bin"},
    };
    for (const auto& [link, file] : links) {
        SCOPED_TRACE(link);
        std::vector<std::uint8_t> content = sample;
        // The first letter of the link's name makes the content differ per link. Without it, a
        // save that wrote nothing would pass on what the previous link had stored.
        content.push_back(static_cast<std::uint8_t>(link[0]));
        ASSERT_TRUE(SaveFile(dir / link, content));
        EXPECT_TRUE(fs::is_symlink(dir / link)) << "the link stays a link";
        EXPECT_EQ(ReadAll(dir / file), content);
    }
    // Three saves went through links to this file, and its private mode has to survive them all.
    EXPECT_EQ(ModeOf(dir / "real" / "scene.bin"), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), {}), 2) << "no temporary file left";

    // A loop of links is an error, and nothing is written.
    fs::create_symlink("loop-b.lnk", dir / "loop-a.lnk");
    fs::create_symlink("loop-a.lnk", dir / "loop-b.lnk");
    std::string error;
    EXPECT_FALSE(SaveFile(dir / "loop-a.lnk", sample, &error));
    EXPECT_THAT(error, HasSubstr(std::strerror(ELOOP)));
}

// Opening or creating a file that fails says why, with the system's words.
TEST_F(StreamFileTest, FileErrorsGiveTheReason) {
    fs::create_directories(dir / "folder");
    const auto missing = (dir / "no-such.bin").string();
    const auto folder = (dir / "folder").string();
    const auto missingFolder = (dir / "no-such" / "x.bin").string();
    struct Case {
        std::string path;
        bool save;
        std::string expected;
    } cases[] = {
        {missing, false, missing + ": offset 0: cannot open the file: " + std::strerror(ENOENT)},
        {folder, false, folder + ": offset 0: cannot open the file: " + std::strerror(EISDIR)},
        {"/dev/null", false, "/dev/null: offset 0: not a regular file"},
        {folder, true, folder + ": cannot create the file: " + std::strerror(EISDIR)},
        {missingFolder, true, missingFolder + ": cannot create the file: " + std::strerror(ENOENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        if (c.save) {
            EXPECT_FALSE(SaveFile(c.path, Sample(), &error));
        } else {
            OrnFileLoader in;
            EXPECT_FALSE(in.OpenFile(c.path.c_str()));
            error = in.Error();
        }
        EXPECT_EQ(error, c.expected);
    }
}
