#include "host/ximport/assimp.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "host/d3dx/mirror.h"
#include "host/ximport/assimp_wire.h"
#include "host/ximport/guarded_read.h"

extern char** environ;

namespace velmora::ximport {

namespace {

// Thrown inside this file only; ReadWithAssimp turns it into its Status.
struct Failure {
    std::string what;
};
[[noreturn]] void Fail(std::string what) { throw Failure{std::move(what)}; }

std::string Quote(const std::string& text) { return "'" + text + "'"; }

std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// ------------------------------------------------------------ the file's own header

// What this side reads from the file itself, before the child sees it.
struct FileFacts {
    std::string format;
    bool collada = false;
    double metresPerUnit = 1;     // COLLADA's <unit meter>
    std::string upAxis = "Y_UP";  // COLLADA's <up_axis>
};

std::uint32_t U32At(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// The integer after `key` in `text` (skipping blanks and quotes), -1 without one.
long long IntegerAfter(std::string_view text, std::string_view key) {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return -1;
    std::size_t i = at + key.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '"' || text[i] == ':')) ++i;
    long long v = 0;
    std::size_t digits = 0;
    for (; i < text.size() && digits < 9 && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
        v = v * 10 + (text[i] - '0');
    return digits ? v : -1;
}

// An attribute's value inside one tag's text ("<unit name=... meter="0.01"/>").
std::string Attribute(std::string_view tag, std::string_view name) {
    for (std::size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
        if (at == 0 || (tag[at - 1] != ' ' && tag[at - 1] != '\t' && tag[at - 1] != '\n' && tag[at - 1] != '\r'))
            continue;
        std::size_t i = at + name.size();
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t')) ++i;
        if (i >= tag.size() || tag[i] != '=') continue;
        ++i;
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t')) ++i;
        if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
        const char quote = tag[i];
        const std::size_t end = tag.find(quote, i + 1);
        if (end == std::string_view::npos) return {};
        return std::string(tag.substr(i + 1, end - i - 1));
    }
    return {};
}

constexpr int kLeastFbxVersion = 7100;

FileFacts ReadFacts(std::string_view bytes, FileKind kind) {
    FileFacts facts;
    if (kind == FileKind::FbxBinary) {
        constexpr std::size_t kHeader = 27;  // the signature, 0x1A 0x00 and the version
        if (bytes.size() < kHeader)
            Fail("the binary FBX header is cut short (" + std::to_string(kHeader) + " bytes, the file has " +
                 std::to_string(bytes.size()) + ")");
        const std::uint32_t version = U32At(bytes, 23);
        if (version < kLeastFbxVersion)
            Fail("FBX version " + std::to_string(version) + " is not read (assimp reads FBX " +
                 std::to_string(kLeastFbxVersion) +
                 ", that is FBX 2011, and later): export it again as FBX 2011 or later");
        facts.format = "FBX " + std::to_string(version) + " (binary)";
    } else if (kind == FileKind::FbxText) {
        const long long version = IntegerAfter(bytes.substr(0, 1 << 16), "FBXVersion:");
        if (version >= 0 && version < kLeastFbxVersion)
            Fail("FBX version " + std::to_string(version) + " is not read (assimp reads FBX " +
                 std::to_string(kLeastFbxVersion) +
                 ", that is FBX 2011, and later): export it again as FBX 2011 or later");
        facts.format = version >= 0 ? "FBX " + std::to_string(version) + " (text)" : std::string("FBX (text)");
    } else {
        facts.collada = true;
        const std::string_view head = bytes.substr(0, 1 << 20);
        const std::size_t root = head.find("<COLLADA");
        const std::size_t rootEnd = root == std::string_view::npos ? root : head.find('>', root);
        const std::string version =
            rootEnd == std::string_view::npos ? std::string() : Attribute(head.substr(root, rootEnd - root), "version");
        facts.format = version.empty() ? std::string("COLLADA") : "COLLADA " + version.substr(0, 16);
        // <asset> is the root's first child; the unit and the up axis are its own.
        const std::size_t asset = rootEnd == std::string_view::npos ? rootEnd : head.find("<asset", rootEnd);
        const std::size_t assetEnd = asset == std::string_view::npos ? asset : head.find("</asset>", asset);
        if (assetEnd != std::string_view::npos) {
            const std::string_view text = head.substr(asset, assetEnd - asset);
            if (const std::size_t unit = text.find("<unit"); unit != std::string_view::npos) {
                const std::size_t end = text.find('>', unit);
                const std::string meter = Attribute(text.substr(unit, end - unit), "meter");
                if (!meter.empty()) {
                    char* stop = nullptr;
                    const double v = std::strtod(meter.c_str(), &stop);
                    if (!stop || *stop || !std::isfinite(v) || !(v > 1e-9) || v > 1e9)
                        Fail("its <unit meter=\"" + meter.substr(0, 32) + "\"> is not a length");
                    facts.metresPerUnit = v;
                }
            }
            if (const std::size_t up = text.find("<up_axis>"); up != std::string_view::npos) {
                const std::size_t end = text.find("</up_axis>", up);
                std::string axis(text.substr(up + 9, end == std::string_view::npos ? 0 : end - up - 9));
                axis.erase(0, axis.find_first_not_of(" \t\r\n"));
                axis.erase(axis.find_last_not_of(" \t\r\n") + 1);
                if (axis != "X_UP" && axis != "Y_UP" && axis != "Z_UP")
                    Fail("its <up_axis> '" + axis.substr(0, 32) + "' is none of X_UP, Y_UP and Z_UP");
                facts.upAxis = axis;
            }
        }
    }
    return facts;
}

// ------------------------------------------------------------ the child

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        Reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~Fd() { Reset(); }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Above the standard descriptors, which the child's are made of: dup2 onto
// itself would keep close-on-exec.
Fd High(int fd) {
    if (fd < 0 || fd > 2) return Fd(fd);
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return Fd(high);
}

std::string LibraryDir() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&AssimpReaderPath), &info) == 0 || !info.dli_fname) return {};
    const std::string lib = info.dli_fname;
    const std::size_t slash = lib.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : lib.substr(0, slash);
}

// The file as the child's standard input: a memory file, else an unnamed
// temporary file.
Fd InputFile(std::string_view bytes) {
    Fd fd(static_cast<int>(::syscall(SYS_memfd_create, "velmora-assimp-input", MFD_CLOEXEC)));
    if (fd.get() < 0) {
        const char* tmp = std::getenv("TMPDIR");
        fd = Fd(::open(tmp && *tmp ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    }
    if (fd.get() < 0) Fail(std::string("no memory file for the reader's input: ") + std::strerror(errno));
    fd = High(fd.release());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fail(std::string("cannot write the reader's input: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    if (::lseek(fd.get(), 0, SEEK_SET) != 0)
        Fail(std::string("cannot rewind the reader's input: ") + std::strerror(errno));
    return fd;
}

using Clock = std::chrono::steady_clock;

// The child's environment: this process's, with glibc's allocator told to
// grow its heap 64 MiB at a time on transparent huge pages. assimp's parsers
// make a great many small allocations, and a fresh process otherwise pays a
// page fault for every 4 KiB of heap they touch: this halves the time of a
// long text FBX. (The sanitizers' allocators ignore it.)
std::vector<std::string> ChildEnvironment() {
    constexpr std::string_view kTunables = "GLIBC_TUNABLES=";
    constexpr const char* kHeap = "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=67108864";
    std::vector<std::string> out;
    std::string tunables = std::string(kTunables) + kHeap;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with(kTunables)) tunables = std::string(entry) + ":" + kHeap;
        else out.emplace_back(entry);
    }
    out.push_back(tunables);
    return out;
}

// A memory file of a fixed size, mapped here and sealed against resizing:
// whatever the reader does with its descriptor, the mapping stays backed (a
// file shrunk under it would make touching the mapping fault).
class Shared {
public:
    Shared() = default;
    Shared(int fd, char* map, std::size_t size) : fd_(fd), map_(map), size_(size) {}
    Shared(Shared&& other) noexcept
        : fd_(std::move(other.fd_)), map_(std::exchange(other.map_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Shared& operator=(Shared&& other) noexcept {
        Unmap();
        fd_ = std::move(other.fd_);
        map_ = std::exchange(other.map_, nullptr);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }
    ~Shared() { Unmap(); }

    // Empty where the system has no such file (the caller does without).
    static Shared Make(const char* name, std::size_t size, int protection) {
        Fd fd = High(static_cast<int>(::syscall(SYS_memfd_create, name, MFD_CLOEXEC | MFD_ALLOW_SEALING)));
        if (fd.get() < 0 || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
            ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
            return {};
        void* map = ::mmap(nullptr, size, protection, MAP_SHARED, fd.get(), 0);
        if (map == MAP_FAILED) return {};
        return Shared(fd.release(), static_cast<char*>(map), size);
    }

    int fd() const { return fd_.get(); }
    char* data() const { return map_; }
    std::size_t size() const { return size_; }
    // For the kept reader's plain data.
    void Release(int& fd, char*& map, std::size_t& size) {
        fd = fd_.release();
        map = std::exchange(map_, nullptr);
        size = std::exchange(size_, 0);
    }

private:
    void Unmap() {
        if (map_) ::munmap(map_, size_);
        map_ = nullptr;
        size_ = 0;
    }
    Fd fd_;
    char* map_ = nullptr;
    std::size_t size_ = 0;
};

class Child {
public:
    explicit Child(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    Child(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!reaped_ && pid_ > 0) {
            Kill();
            Reap(true);
        }
    }
    // The child and whatever it started: its own process group. Only while
    // it is this process's unreaped child, so that its number cannot have
    // been reused (a caller that ignores SIGCHLD lets the system reap a
    // reader that died between two files); never for a child let go
    // (kill(-1) would be every process).
    void Kill() {
        if (pid_ <= 0 || reaped_) return;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }
    // True once it has ended (not yet reaped).
    bool Ended() {
        siginfo_t info{};
        const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r != 0) return errno == ECHILD;
        return info.si_pid == pid_;
    }
    void Reap(bool block) {
        if (reaped_) return;
        int status = 0;
        pid_t r;
        do r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == pid_) {
            status_ = status;
            known_ = reaped_ = true;
        } else if (r < 0) {
            reaped_ = true;  // ECHILD: the system reaps it (SIGCHLD ignored)
        }
    }
    // Lets it go on, kept for later files: its number and its pidfd.
    std::pair<pid_t, int> Release() {
        reaped_ = true;
        return {std::exchange(pid_, -1), pidfd_.release()};
    }
    int pidfd() const { return pidfd_.get(); }
    int status() const { return status_; }
    bool known() const { return known_; }

private:
    pid_t pid_;
    Fd pidfd_;
    bool reaped_ = false, known_ = false;
    int status_ = 0;
};

// The reader program at work on one file: what it sends on its channel,
// read within the file's deadline, and its end.
class Reader {
public:
    Reader(pid_t pid, Fd channel) : child_(pid), channel_(std::move(channel)) {}
    Reader(pid_t pid, Fd pidfd, Fd channel) : child_(pid, std::move(pidfd)), channel_(std::move(channel)) {}

    // Up to `n` bytes into `p`, as they come: 0 once the channel has closed
    // or the deadline has passed (the reader then killed: timedOut).
    std::size_t Some(char* p, std::size_t n) {
        while (channel_.get() >= 0) {
            if (!Wait(true)) return 0;
            const ssize_t got = ::read(channel_.get(), p, n);
            if (got > 0) return static_cast<std::size_t>(got);
            if (got == 0 || (errno != EINTR && errno != EAGAIN)) channel_.Reset();
        }
        return 0;
    }
    // `n` bytes into `p`; false when the channel closes or the deadline
    // passes first, with what came in `got`.
    bool Exactly(char* p, std::size_t n, std::size_t& got) {
        got = 0;
        while (got < n) {
            const std::size_t more = Some(p + got, n - got);
            if (more == 0) return false;
            got += more;
        }
        return true;
    }
    // Waits for its end (within the deadline) and reaps it.
    void Finish() {
        if (stopped_) return;
        channel_.Reset();
        while (!ended_ && Wait(false)) {
        }
        if (!timedOut_) child_.Reap(true);
    }
    // Ends it here, for what it sent: its end is then no failure of its own.
    void Stop() {
        stopped_ = true;
        channel_.Reset();
        child_.Kill();
        child_.Reap(true);
    }
    // True when it waits for a request and has sent nothing unasked.
    bool Idle() {
        pollfd fds[2] = {{channel_.get(), POLLIN, 0}, {child_.pidfd(), POLLIN, 0}};
        const int ready = ::poll(fds, child_.pidfd() >= 0 ? 2 : 1, 0);
        return ready == 0 && !child_.Ended();
    }

    Child& child() { return child_; }
    const Child& child() const { return child_; }
    int channel() const { return channel_.get(); }
    Fd TakeChannel() { return std::move(channel_); }
    bool timedOut() const { return timedOut_; }
    bool stopped() const { return stopped_; }

    Clock::time_point deadline;
    std::uint64_t ceiling = 0;  // the address space it was started with: the most a file may have
    std::string program;
    Shared input;                   // kept: the memory file for its files
    Shared room;                    // kept: its answer room
    std::uint64_t roomOffered = 0;  // what the request let it put there

private:
    // Until the channel has something to read (with `reading`) or the
    // child has ended; false at the deadline, the child then killed.
    bool Wait(bool reading) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                child_.Kill();
                child_.Reap(true);
                timedOut_ = true;
                channel_.Reset();
                return false;
            }
            pollfd fds[2];
            nfds_t n = 0;
            const int channelAt = reading ? static_cast<int>(n) : -1;
            if (reading) fds[n++] = {channel_.get(), POLLIN, 0};
            const int childAt = !ended_ && child_.pidfd() >= 0 ? static_cast<int>(n) : -1;
            if (childAt >= 0) fds[n++] = {child_.pidfd(), POLLIN, 0};
            // Without a pidfd the child's end is looked for every few milliseconds.
            const int timeout = static_cast<int>(std::min<long long>(left, !ended_ && childAt < 0 ? 5 : left));
            const int ready = ::poll(fds, n, timeout);
            if (ready < 0 && errno != EINTR) Fail(std::string("cannot wait for the reader: ") + std::strerror(errno));
            if (!ended_ && (childAt < 0 || (ready > 0 && fds[childAt].revents)) && child_.Ended()) {
                ended_ = true;
                // Anything it started that still holds the channel ends with it.
                child_.Kill();
                if (!reading) return true;
            }
            if (channelAt >= 0 && ready > 0 && (fds[channelAt].revents & (POLLIN | POLLHUP | POLLERR))) return true;
        }
    }

    Child child_;
    Fd channel_;
    bool ended_ = false;
    bool timedOut_ = false;  // killed here at the deadline
    bool stopped_ = false;   // killed here for what it sent
};

// Starts the reader on `input` (its standard input): as a server, which a
// one-shot reader (VELMORA_ASSIMP_READER may name one) ignores.
std::unique_ptr<Reader> StartReader(const std::string& program, const Fd& input, FileKind kind,
                                    const AssimpLimits& limits, const std::string& who) {
    if (program.empty() || ::access(program.c_str(), X_OK) != 0)
        Fail(who + " program '" + program + "' cannot be run: " + std::strerror(program.empty() ? ENOENT : errno) +
             " (it is installed beside the library as velmora/velmora-assimp-reader; VELMORA_ASSIMP_READER may name "
             "it)");
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        Fail(std::string("no channel for the reader: ") + std::strerror(errno));
    Fd ours = High(ends[0]), theirs = High(ends[1]);
    Fd null = High(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (ours.get() < 0 || theirs.get() < 0 || null.get() < 0)
        Fail(std::string("no descriptors for the reader: ") + std::strerror(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, null.get(), 2);
    // Whatever else this process has open (other threads' descriptors
    // without close-on-exec too) stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    const std::string cpu =
        std::to_string(static_cast<unsigned long long>(std::clamp(std::ceil(limits.seconds), 0.0, 4e9)));
    const std::uint64_t mib = (limits.memoryBytes + (1u << 20) - 1) >> 20;
    const std::string memory = std::to_string(mib);
    const std::string library = std::to_string(::getpid());
    const char* kindArgument = kind == FileKind::Collada ? "collada" : "fbx";
    const char* argv[] = {program.c_str(), "--kind",       kindArgument, "--cpu-seconds", cpu.c_str(),
                          "--memory-mib",  memory.c_str(), "--serve",    library.c_str(), nullptr};
    const std::vector<std::string> environment = ChildEnvironment();
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const Clock::time_point start = Clock::now();
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, const_cast<char* const*>(argv), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) Fail(who + " program '" + program + "' cannot be started: " + std::strerror(spawned));

    auto reader = std::make_unique<Reader>(pid, std::move(ours));
    reader->deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits.seconds));
    reader->ceiling = mib << 20;
    reader->program = program;
    return reader;
}

// ------------------------------------------------------------ the kept reader

// Files up to wire::kKeptBytes go through one memory file kept with the
// server, and answers up to it through another (the answer room), both
// mapped here: for each file they are written again, where new pages (a
// memory file's, a socket's buffers) and a system call per page cost more
// than small clips take to read.
using wire::kKeptBytes;

// The server kept for the next file, as plain data: a child process forked
// from this one (which does not own it) drops it whatever state another
// thread of the parent left it in.
struct KeptFile {
    int fd;
    char* map;
    std::size_t size;
};
struct Kept {
    pid_t pid;
    int pidfd;
    int channel;
    KeptFile input;  // the memory file for files
    KeptFile room;   // the answer room
    pid_t owner;     // the process that started it
    std::uint64_t ceiling;
    char program[PATH_MAX];
};
Kept gKept = {-1, -1, -1, {-1, nullptr, 0}, {-1, nullptr, 0}, -1, 0, {}};
// One file at a time; held from the request to the reader's ready mark.
pthread_mutex_t gKeptMutex = PTHREAD_MUTEX_INITIALIZER;

// Where answers are read to, kept from file to file under the mutex (no
// page faults for each answer), unless one was large. Replaced in an order
// that leaves it usable in a child forked meanwhile, which keeps it.
struct Buffer {
    char* data;
    std::size_t size;
};
Buffer gBuffer = {nullptr, 0};

char* BufferOf(std::size_t n) {
    if (n > gBuffer.size) {
        const std::size_t size = std::max<std::size_t>(n, 1 << 20);
        char* fresh = static_cast<char*>(std::malloc(size));
        if (!fresh) throw std::bad_alloc();
        std::free(std::exchange(gBuffer.data, fresh));
        gBuffer.size = size;
    }
    return gBuffer.data;
}

void TrimBuffer() {
    if (gBuffer.size <= kKeptBytes) return;
    gBuffer.size = 0;
    std::free(std::exchange(gBuffer.data, nullptr));
}

struct KeptLock {
    KeptLock() { pthread_mutex_lock(&gKeptMutex); }
    ~KeptLock() {
        TrimBuffer();
        pthread_mutex_unlock(&gKeptMutex);
    }
    KeptLock(const KeptLock&) = delete;
    KeptLock& operator=(const KeptLock&) = delete;
};

Shared Adopt(KeptFile& file) {
    Shared shared(std::exchange(file.fd, -1), std::exchange(file.map, nullptr), std::exchange(file.size, 0));
    return shared;
}

void Forget() {
    for (int* fd : {&gKept.channel, &gKept.pidfd, &gKept.input.fd, &gKept.room.fd})
        if (*fd >= 0) ::close(std::exchange(*fd, -1));
    // In a forked child too: its copies of the mappings are the parent's
    // server's files.
    for (KeptFile* file : {&gKept.input, &gKept.room})
        if (file->map) ::munmap(std::exchange(file->map, nullptr), std::exchange(file->size, 0));
    gKept.pid = gKept.owner = -1;
    gKept.ceiling = 0;
    gKept.program[0] = '\0';
}

// In a child forked from this process: the server is the parent's (another
// thread of which may have held the mutex), and the next file here starts
// one of its own.
void ForgetInChild() {
    Forget();
    pthread_mutex_init(&gKeptMutex, nullptr);
}

// Ends the kept server (the caller holds the mutex), reaped, if this
// process started it.
void EndKept() {
    siginfo_t info{};
    if (gKept.pid > 0 && gKept.owner == ::getpid() &&
        ::waitid(P_PID, static_cast<id_t>(gKept.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        ::close(std::exchange(gKept.channel, -1));
        ::kill(-gKept.pid, SIGKILL);
        ::kill(gKept.pid, SIGKILL);
        // A process killed ends at once; the wait is bounded all the same,
        // for the exit of this process it may be part of.
        if (gKept.pidfd >= 0) {
            pollfd end{gKept.pidfd, POLLIN, 0};
            while (::poll(&end, 1, 1000) < 0 && errno == EINTR) {
            }
        }
        int status;
        while (::waitpid(gKept.pid, &status, gKept.pidfd >= 0 ? WNOHANG : 0) < 0 && errno == EINTR) {
        }
    }
    Forget();
}

// At exit the server goes with this process, reaped, unless a read on
// another thread has it: this process's end then closes its channel.
void EndAtExit() {
    if (pthread_mutex_trylock(&gKeptMutex) != 0) return;
    EndKept();
    pthread_mutex_unlock(&gKeptMutex);
}

pthread_once_t gRegistered = PTHREAD_ONCE_INIT;
void Register() {
    pthread_atfork(nullptr, nullptr, &ForgetInChild);
    std::atexit(&EndAtExit);
}

// The kept server, if it may read this file: the same program, started by
// this process with room enough, and waiting. Otherwise it is ended.
std::unique_ptr<Reader> TakeKept(const std::string& program, const AssimpLimits& limits) {
    if (gKept.pid <= 0) return nullptr;
    if (gKept.owner != ::getpid()) {
        // Not this process's (a fork that the handler did not see): its
        // descriptors are ours to close, the process not ours to end.
        Forget();
        return nullptr;
    }
    auto reader =
        std::make_unique<Reader>(gKept.pid, Fd(std::exchange(gKept.pidfd, -1)), Fd(std::exchange(gKept.channel, -1)));
    reader->input = Adopt(gKept.input);
    reader->room = Adopt(gKept.room);
    reader->ceiling = gKept.ceiling;
    reader->program = gKept.program;
    gKept.pid = -1;
    Forget();
    if (reader->program != program || limits.memoryBytes > reader->ceiling || !reader->Idle()) {
        reader->Stop();
        return nullptr;
    }
    return reader;
}

void Keep(Reader& reader) {
    if (reader.program.size() >= sizeof gKept.program) return;
    pthread_once(&gRegistered, &Register);
    const auto [pid, pidfd] = reader.child().Release();
    gKept.pid = pid;
    gKept.pidfd = pidfd;
    gKept.channel = reader.TakeChannel().release();
    reader.input.Release(gKept.input.fd, gKept.input.map, gKept.input.size);
    reader.room.Release(gKept.room.fd, gKept.room.map, gKept.room.size);
    gKept.owner = ::getpid();
    gKept.ceiling = reader.ceiling;
    std::memcpy(gKept.program, reader.program.c_str(), reader.program.size() + 1);
}

// Sends the file to the kept server; false if it has gone meanwhile.
bool Ask(Reader& reader, std::string_view bytes, FileKind kind, const AssimpLimits& limits) {
    Fd once;
    int file = -1;
    if (bytes.size() <= kKeptBytes) {
        if (reader.input.size() < bytes.size())
            reader.input =
                Shared::Make("velmora-assimp-input", std::max(std::bit_ceil(bytes.size()), std::size_t{1} << 20),
                             PROT_READ | PROT_WRITE);
        if (reader.input.data()) {
            std::memcpy(reader.input.data(), bytes.data(), bytes.size());
            file = reader.input.fd();
        }
    }
    if (file < 0) {
        once = InputFile(bytes);
        file = once.get();
    }
    if (!reader.room.data()) reader.room = Shared::Make("velmora-assimp-answer", kKeptBytes, PROT_READ);
    wire::Request request;
    request.kind = kind == FileKind::Collada ? wire::kCollada : wire::kFbx;
    request.cpuSeconds = static_cast<std::uint32_t>(std::clamp(std::ceil(limits.seconds), 0.0, 4e9));
    request.memoryBytes = limits.memoryBytes;
    request.fileBytes = bytes.size();
    request.roomBytes = reader.room.data() ? std::min<std::uint64_t>(reader.room.size(), limits.answerBytes) : 0;
    reader.roomOffered = request.roomBytes;
    reader.deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits.seconds));
    return wire::SendRequest(reader.channel(), request, file, request.roomBytes ? reader.room.fd() : -1);
}

// ------------------------------------------------------------ one file's exchange

// What a reader sent for one file, and how it went.
struct Exchange {
    std::unique_ptr<Reader> reader;
    bool serving = false;  // it speaks the serving protocol (and may be kept)
    std::string_view answer;
    std::string oneShot;    // a one-shot reader's answer
    std::string malformed;  // what was wrong with what it sent, besides the answer itself
};

std::string TooMuch(const std::string& who, std::uint64_t limit) {
    return who + " (assimp) sent more than " + std::to_string(limit >> 20) + " MiB, its limit for a file of this size";
}

// A one-shot reader's answer: all it writes, then its end.
void ReadToTheEnd(Exchange& e, const AssimpLimits& limits, const std::string& who) {
    constexpr std::size_t kChunk = 1 << 18;
    for (;;) {
        const std::size_t had = e.oneShot.size();
        e.oneShot.resize(had + kChunk);
        const std::size_t got = e.reader->Some(e.oneShot.data() + had, kChunk);
        e.oneShot.resize(had + got);
        if (got == 0) break;
        if (e.oneShot.size() > limits.answerBytes) {
            e.reader->Stop();
            Fail(TooMuch(who, limits.answerBytes));
        }
    }
    e.answer = e.oneShot;
}

// The answer to one file: from a fresh reader (its hello first, or all it
// writes if it has none) or from a kept one, into the buffer.
void Receive(Exchange& e, bool fresh, const AssimpLimits& limits, const std::string& who) {
    Reader& r = *e.reader;
    const std::uint64_t roomBytes = r.roomOffered;
    std::size_t got = 0;
    if (fresh) {
        char hello[8];
        if (!r.Exactly(hello, 4, got) || std::memcmp(hello, wire::kHello, 4) != 0) {
            e.oneShot.assign(hello, got);
            ReadToTheEnd(e, limits, who);
            return;
        }
        if (!r.Exactly(hello + 4, 4, got)) {
            e.malformed = "byte " + std::to_string(4 + got) + ": its serving version is cut short";
            return;
        }
        std::uint32_t version = 0;
        std::memcpy(&version, hello + 4, 4);
        if (version != wire::kServeVersion) {
            r.Stop();
            e.malformed = "byte 4: serving version " + std::to_string(version) + ", expected " +
                          std::to_string(wire::kServeVersion);
            return;
        }
    }
    e.serving = true;
    char frame[wire::kFrameBytes];
    std::uint64_t n = 0;
    wire::Where where = wire::kInline;
    if (!r.Exactly(frame, sizeof frame, got)) {
        e.malformed = "its answer's frame is cut short after " + std::to_string(got) + " of " +
                      std::to_string(sizeof frame) + " bytes";
        return;
    }
    if (!wire::DecodeFrame(frame, n, where) || (where == wire::kInRoom && (roomBytes == 0 || n > roomBytes))) {
        r.Stop();
        e.malformed = where == wire::kInRoom && wire::DecodeFrame(frame, n, where)
                          ? "an answer of " + std::to_string(n) + " bytes in a room of " + std::to_string(roomBytes)
                          : std::string("its answer's frame is none");
        return;
    }
    if (n > limits.answerBytes) {
        r.Stop();
        Fail(TooMuch(who, limits.answerBytes));
    }
    char* buffer = BufferOf(n);
    std::size_t have = 0;
    if (where == wire::kInRoom) {
        // Copied out before it is read: the reader may still write there.
        std::memcpy(buffer, r.room.data(), n);
        have = n;
    } else if (!r.Exactly(buffer, n, have)) {
        e.malformed = "the answer is cut short after " + std::to_string(have) + " of " + std::to_string(n) + " bytes";
        return;
    }
    e.answer = std::string_view(buffer, n);
}

// After the answer: a kept reader's ready mark (the scene freed), a
// one-shot reader's end. A serving reader whose answer is no answer is
// ended here, unless it has closed the channel (its end then tells more: a
// crash, its memory).
void Conclude(Exchange& e) {
    if (e.serving && !e.malformed.empty() && e.reader->channel() >= 0) {
        e.reader->Stop();
        return;
    }
    if (!e.serving || !e.malformed.empty()) {
        e.reader->Finish();
        return;
    }
    char ready[4];
    std::size_t got = 0;
    if (e.reader->Exactly(ready, 4, got) && std::memcmp(ready, wire::kReady, 4) == 0) return;
    if (got == 4) {
        e.reader->Stop();
        e.malformed = "no ready mark after the answer";
        return;
    }
    e.malformed = "it ended after its answer, before its ready mark";
    e.reader->Finish();
}

// ------------------------------------------------------------ matrices

// assimp's matrices are column-vector matrices, row by row: their transpose
// is the row-vector matrix of D3DX.
D3DXMATRIX RowMatrix(const wire::Matrix& a) {
    D3DXMATRIX m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m.m[r][c] = a[static_cast<std::size_t>(c * 4 + r)];
    return m;
}

bool Finite(const D3DXMATRIX& m) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (!std::isfinite(m.m[r][c])) return false;
    return true;
}

D3DXMATRIX Multiply(const D3DXMATRIX& a, const D3DXMATRIX& b) {
    D3DXMATRIX out;
    D3DXMatrixMultiply(&out, &a, &b);
    return out;
}

struct Parts {
    D3DXVECTOR3 scale{1, 1, 1}, translation;
    D3DXQUATERNION rotation;
};

Parts Decompose(const D3DXMATRIX& m) {
    Parts p;
    D3DXMatrixDecompose(&p.scale, &p.rotation, &p.translation, &m);
    return p;
}

D3DXMATRIX Compose(const D3DXVECTOR3& s, const D3DXQUATERNION& r, const D3DXVECTOR3& t) {
    D3DXMATRIX m;
    D3DXMatrixTransformation(&m, nullptr, nullptr, &s, nullptr, &r, &t);
    return m;
}

// ------------------------------------------------------------ units and axes

struct WorldChange {
    D3DXMATRIX matrix;  // row vectors: the file's world to y up, metres (right-handed unless `mirror` is false)
    bool mirror = true;
    std::vector<std::string> said;
};

std::string UnitName(double metres) {
    struct Unit {
        double metres;
        const char* name;
    };
    static constexpr Unit kUnits[] = {{0.001, "millimetres"}, {0.01, "centimetres"}, {0.1, "decimetres"},
                                      {0.0254, "inches"},     {0.3048, "feet"},      {0.9144, "yards"},
                                      {1000, "kilometres"}};
    for (const Unit& u : kUnits)
        if (std::fabs(metres - u.metres) <= 1e-6 * u.metres) return u.name;
    return "units of " + Number(metres) + " m";
}

std::string AxisName(int axis, int sign) { return std::string(sign < 0 ? "-" : "") + "xyz"[axis]; }

// From the file's unit and axes: `coord` (right), `up` and `front` (towards
// the viewer), each an axis 0 to 2 with a sign. `scale` is what the matrix
// scales by: the unit, unless assimp has applied it already.
WorldChange Change(double metresPerUnit, double scale, int coord, int coordSign, int up, int upSign, int front,
                   int frontSign) {
    WorldChange change;
    if (std::fabs(metresPerUnit - 1) > 1e-9)
        change.said.push_back(UnitName(metresPerUnit) + " to metres (x " + Number(metresPerUnit) + ")");
    double a[3][3] = {};
    a[0][coord] = coordSign;
    a[1][up] = upSign;
    a[2][front] = frontSign;
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    // A left-handed file goes straight to the X files' axes (front is -z).
    if (det < 0) {
        change.mirror = false;
        for (double& v : a[2]) v = -v;
    }
    if (up != 1 || upSign < 0) change.said.push_back(AxisName(up, upSign) + " up to y up");
    else if (front != 2 || frontSign < 0 || coord != 0 || coordSign < 0)
        change.said.push_back("front " + AxisName(front, frontSign) + " to " + (change.mirror ? "z" : "-z"));
    D3DXMatrixIdentity(&change.matrix);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) change.matrix.m[r][c] = static_cast<float>(scale * a[c][r]);
    if (change.mirror) change.said.push_back("mirrored z: right-handed to left-handed");
    return change;
}

const wire::Meta* FindMeta(const wire::Scene& scene, std::string_view key) {
    for (const wire::Meta& m : scene.metadata)
        if (m.key == key) return &m;
    return nullptr;
}

WorldChange FbxChange(const wire::Scene& scene) {
    auto integer = [&](const char* key, int fallback) {
        const wire::Meta* m = FindMeta(scene, key);
        if (!m) return fallback;
        const double v = m->type == wire::kInteger ? static_cast<double>(m->integer) : m->real;
        if (!(v >= -1e9 && v <= 1e9)) Fail(std::string("its ") + key + " is not a number");
        return static_cast<int>(v);
    };
    double unit = 1;  // centimetres per unit, FBX's default
    if (const wire::Meta* m = FindMeta(scene, "UnitScaleFactor"))
        unit = m->type == wire::kReal ? m->real : static_cast<double>(m->integer);
    if (!std::isfinite(unit) || !(unit > 1e-7) || unit > 1e11)
        Fail("its UnitScaleFactor " + Number(unit) + " is not a length in centimetres");
    const int up = integer("UpAxis", 1), upSign = integer("UpAxisSign", 1);
    const int front = integer("FrontAxis", 2), frontSign = integer("FrontAxisSign", 1);
    const int coord = integer("CoordAxis", 0), coordSign = integer("CoordAxisSign", 1);
    auto valid = [](int axis, int sign) { return axis >= 0 && axis <= 2 && (sign == 1 || sign == -1); };
    if (!valid(up, upSign) || !valid(front, frontSign) || !valid(coord, coordSign) || up == front || up == coord ||
        front == coord)
        Fail("its axes (UpAxis " + std::to_string(up) + " sign " + std::to_string(upSign) + ", FrontAxis " +
             std::to_string(front) + " sign " + std::to_string(frontSign) + ", CoordAxis " + std::to_string(coord) +
             " sign " + std::to_string(coordSign) + ") are no axis system");
    return Change(unit / 100, unit / 100, coord, coordSign, up, upSign, front, frontSign);
}

// assimp 5.2.5 scales its root node by <unit meter> whatever it is asked
// (its up axis it leaves to us): the unit comes with the root's transform.
WorldChange ColladaChange(const FileFacts& facts) {
    // COLLADA is right-handed; for each up axis its right and front ("in") axes.
    const double unit = facts.metresPerUnit;
    if (facts.upAxis == "Z_UP") return Change(unit, 1, 0, 1, 2, 1, 1, -1);
    if (facts.upAxis == "X_UP") return Change(unit, 1, 1, -1, 0, 1, 2, 1);
    return Change(unit, 1, 0, 1, 1, 1, 2, 1);
}

// ------------------------------------------------------------ the scene to a character

constexpr const char* kHelperMark = "_$AssimpFbx$_";
constexpr std::size_t kMaxHelperChain = 64;
// assimp's viewer takes a rate of 0 ("not given") as 25 ticks a second.
constexpr double kDefaultTicksPerSecond = 25;

class Converter {
public:
    Converter(const wire::Scene& scene, const WorldChange& change, bool fbx, Character& out)
        : scene_(scene), change_(change), fbx_(fbx), out_(out) {
        if (const wire::Meta* mode = FindMeta(scene, "FrameRate"); mode && mode->type == wire::kInteger)
            fbxTimeMode_ = mode->integer;
    }

    // The whole scene is checked first, in the order the conversion meets
    // it, and what the checks had to work out (the helper chains, the
    // frames and their rest matrices, each animation's channels and composed
    // samples) is kept; the conversion then builds the character from data
    // known to be valid and cannot fail.
    void Run() {
        Validate();
        Convert();
    }

private:
    void Validate() {
        if (scene_.nodes.empty()) Fail("assimp found no node in it");
        FoldHelpers();
        ChooseFrames();
        CheckFrames();
        CheckMeshes();
        for (std::size_t a = 0; a < scene_.animations.size(); ++a) plans_.push_back(PlanAnimation(a));
    }

    void Convert() {
        BuildFrames();
        BuildMeshes();
        for (std::size_t a = 0; a < scene_.animations.size(); ++a) BuildAnimation(a);
        FoldRootScales();
        if (folded_) out_.conversions.push_back("pivots and pre-rotations folded into their joints");
        out_.conversions.insert(out_.conversions.end(), change_.said.begin(), change_.said.end());
        out_.conversions.insert(out_.conversions.end(), folds_.begin(), folds_.end());
    }

    // The pivot helpers' chains: each real node's factors in row-vector
    // order (itself, then the helpers above it, nearest first) and its real
    // parent.
    void FoldHelpers() {
        const std::size_t n = scene_.nodes.size();
        helper_.assign(n, false);
        realParent_.assign(n, -1);
        local_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const wire::Node& node = scene_.nodes[i];
            local_[i] = RowMatrix(node.matrix);
            if (!Finite(local_[i])) Fail("node " + Quote(node.name) + " has a transform that is not finite");
            helper_[i] = node.name.find(kHelperMark) != std::string::npos;
            byName_.try_emplace(node.name, static_cast<int>(i));
        }
        factors_.assign(n, {});
        for (std::size_t i = 0; i < n; ++i) {
            if (helper_[i]) continue;
            std::vector<int>& f = factors_[i];
            f.push_back(static_cast<int>(i));
            int p = scene_.nodes[i].parent;
            while (p >= 0 && helper_[static_cast<std::size_t>(p)]) {
                if (f.size() > kMaxHelperChain)
                    Fail("node " + Quote(scene_.nodes[i].name) + " has more than " + std::to_string(kMaxHelperChain) +
                         " pivot helpers above it");
                f.push_back(p);
                p = scene_.nodes[static_cast<std::size_t>(p)].parent;
            }
            folded_ = folded_ || f.size() > 1;
            realParent_[i] = p;
        }
        // The world matrices of the real nodes (their helpers folded), for
        // meshes outside the skeleton.
        world_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (helper_[i]) continue;
            world_[i] = RestOf(static_cast<int>(i));
            if (realParent_[i] >= 0) world_[i] = Multiply(world_[i], world_[static_cast<std::size_t>(realParent_[i])]);
        }
    }

    D3DXMATRIX RestOf(int node) const {
        D3DXMATRIX m = local_[static_cast<std::size_t>(node)];
        const std::vector<int>& f = factors_[static_cast<std::size_t>(node)];
        for (std::size_t k = 1; k < f.size(); ++k) m = Multiply(m, local_[static_cast<std::size_t>(f[k])]);
        return m;
    }

    // The real node a node's name stands for: a helper stands for the node
    // below its chain.
    int RealNode(std::string_view name) const {
        auto it = byName_.find(name);
        if (it == byName_.end()) return -1;
        if (!helper_[static_cast<std::size_t>(it->second)]) return it->second;
        const std::string_view joint = name.substr(0, name.find(kHelperMark));
        auto real = byName_.find(joint);
        return real == byName_.end() || helper_[static_cast<std::size_t>(real->second)] ? -1 : real->second;
    }

    void ChooseFrames() {
        const std::size_t n = scene_.nodes.size();
        std::vector<bool> marked(n, false), chosen(n, false);
        bool any = false;
        for (const wire::Mesh& mesh : scene_.meshes)
            for (const wire::Bone& bone : mesh.bones)
                if (const int node = RealNode(bone.name); node >= 0)
                    chosen[static_cast<std::size_t>(node)] = any = true;
        if (!any) {
            for (const wire::Animation& a : scene_.animations)
                for (const wire::Channel& c : a.channels)
                    if (const int node = RealNode(c.node); node >= 0)
                        chosen[static_cast<std::size_t>(node)] = any = true;
            if (!any) Fail("it holds no skeleton: no mesh with bones and no animated node");
        }
        // assimp's own root stands for the scene, not for a joint: a frame
        // only when it is a bone or animated itself.
        rootDropped_ = !chosen[0];
        for (std::size_t i = 0; i < n; ++i) {
            if (!chosen[i]) continue;
            for (int p = static_cast<int>(i); p >= 0 && !marked[static_cast<std::size_t>(p)];
                 p = realParent_[static_cast<std::size_t>(p)])
                marked[static_cast<std::size_t>(p)] = true;
        }
        if (rootDropped_) marked[0] = false;
        frameOf_.assign(n, -1);
        for (std::size_t i = 0; i < n; ++i)
            if (marked[i] && !helper_[i]) {
                frameOf_[i] = static_cast<int>(nodeOf_.size());
                nodeOf_.push_back(static_cast<int>(i));
            }
    }

    // What a skeleton root (a frame without a parent frame) is multiplied by:
    // the dropped scene root, then the change of world coordinates.
    D3DXMATRIX Above(int node) const {
        const int parent = realParent_[static_cast<std::size_t>(node)];
        D3DXMATRIX m = change_.matrix;
        if (parent == 0 && rootDropped_) m = Multiply(local_[0], m);
        return m;
    }
    bool IsRoot(int node) const {
        const int parent = realParent_[static_cast<std::size_t>(node)];
        return parent < 0 || frameOf_[static_cast<std::size_t>(parent)] < 0;
    }

    D3DXMATRIX Hand(const D3DXMATRIX& m) const { return change_.mirror ? MirrorZ(m) : m; }
    D3DXVECTOR3 Hand(const D3DXVECTOR3& v) const { return change_.mirror ? MirrorZ(v) : v; }
    D3DXQUATERNION Hand(const D3DXQUATERNION& q) const { return change_.mirror ? MirrorZ(q) : q; }

    // Each frame's rest matrix, which a product may make infinite.
    void CheckFrames() {
        rest_.reserve(nodeOf_.size());
        for (int node : nodeOf_) {
            D3DXMATRIX rest = RestOf(node);
            if (IsRoot(node)) rest = Multiply(rest, Above(node));
            rest = Hand(rest);
            if (!Finite(rest))
                Fail("node " + Quote(scene_.nodes[static_cast<std::size_t>(node)].name) + ": its transform overflows");
            rest_.push_back(rest);
        }
    }

    void BuildFrames() {
        for (std::size_t f = 0; f < nodeOf_.size(); ++f) {
            const int node = nodeOf_[f];
            const wire::Node& source = scene_.nodes[static_cast<std::size_t>(node)];
            const D3DXMATRIX& rest = rest_[f];
            const int parent = realParent_[static_cast<std::size_t>(node)];
            const int parentFrame = parent < 0 ? -1 : frameOf_[static_cast<std::size_t>(parent)];
            out_.data.frames.push_back({source.name, parentFrame, rest});
            dx8::MatrixTrack track;
            track.name = source.name;
            track.hasName = !source.name.empty();
            track.parent = parentFrame;
            track.rest = rest;
            out_.frames.push_back(std::move(track));
        }
    }

    // ---------------------------------------------------------------- meshes

    // Where a mesh lies: the frame that holds it (-1: none, or skinned), and
    // for a mesh without bones outside the skeleton the matrix that places
    // its vertices where its node is, once.
    struct Placement {
        int frame = -1;
        bool place = false;
        D3DXMATRIX placed;
    };
    Placement PlacementOf(int node, const wire::Mesh& source) const {
        Placement p;
        const int real = helper_[static_cast<std::size_t>(node)] ? -1 : node;
        p.frame = real >= 0 ? frameOf_[static_cast<std::size_t>(real)] : -1;
        p.place = source.bones.empty() && p.frame < 0;
        D3DXMatrixIdentity(&p.placed);
        if (p.place) p.placed = Multiply(real >= 0 ? world_[static_cast<std::size_t>(real)] : p.placed, change_.matrix);
        return p;
    }
    std::string MeshName(int node, const wire::Mesh& source) const {
        return source.name.empty() ? scene_.nodes[static_cast<std::size_t>(node)].name : source.name;
    }

    // Every mesh that is converted: its positions as placed, and the weights
    // and offsets of its bones that are nodes.
    void CheckMeshes() const {
        for (std::size_t i = 0; i < scene_.nodes.size(); ++i)
            for (std::uint32_t m : scene_.nodes[i].meshes) CheckMesh(static_cast<int>(i), scene_.meshes[m]);
    }

    void CheckMesh(int node, const wire::Mesh& source) const {
        if (source.triangles.empty()) return;
        const std::string name = MeshName(node, source);
        const Placement at = PlacementOf(node, source);
        for (const auto& p : source.positions) {
            D3DXVECTOR3 v(p[0], p[1], p[2]);
            if (at.place) D3DXVec3TransformCoord(&v, &v, &at.placed);
            if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
                Fail("mesh " + Quote(name) + " has a position that is not finite");
        }
        for (const wire::Bone& bone : source.bones) {
            if (RealNode(bone.name) < 0) continue;
            bool weighs = false;
            for (float weight : bone.weights) {
                if (!std::isfinite(weight))
                    Fail("mesh " + Quote(name) + ": bone " + Quote(bone.name) + " has a weight that is not finite");
                weighs = weighs || weight > 0;
            }
            if (weighs && !Finite(RowMatrix(bone.offset)))
                Fail("bone " + Quote(bone.name) + " has an offset matrix that is not finite");
        }
    }

    void BuildMeshes() {
        for (std::size_t i = 0; i < scene_.nodes.size(); ++i)
            for (std::uint32_t m : scene_.nodes[i].meshes) BuildMesh(static_cast<int>(i), scene_.meshes[m]);
    }

    void BuildMesh(int node, const wire::Mesh& source) {
        const std::string& nodeName = scene_.nodes[static_cast<std::size_t>(node)].name;
        if (source.triangles.empty()) {
            out_.notices.push_back("mesh " + Quote(source.name) + " of node " + Quote(nodeName) +
                                   " has no triangles; it is left out");
            return;
        }
        const bool skinned = !source.bones.empty();
        const Placement at = PlacementOf(node, source);
        dx8::Mesh mesh;
        mesh.name = MeshName(node, source);
        mesh.frameIndex = skinned ? -1 : at.frame;
        mesh.positions.reserve(source.positions.size());
        mesh.normals.reserve(source.normals.size());
        mesh.faces.reserve(source.triangles.size());
        for (const auto& p : source.positions) {
            D3DXVECTOR3 v(p[0], p[1], p[2]);
            if (at.place) D3DXVec3TransformCoord(&v, &v, &at.placed);
            mesh.positions.push_back(Hand(v));
        }
        for (const auto& p : source.normals) {
            D3DXVECTOR3 v(p[0], p[1], p[2]);
            if (at.place) {
                D3DXVec3TransformNormal(&v, &v, &at.placed);
                D3DXVec3Normalize(&v, &v);
            }
            mesh.normals.push_back(Hand(v));
        }
        for (const auto& t : source.triangles)
            mesh.faces.push_back(change_.mirror ? std::vector<std::uint32_t>{t[0], t[2], t[1]}
                                                : std::vector<std::uint32_t>{t[0], t[1], t[2]});
        if (!mesh.normals.empty()) mesh.normalFaces = mesh.faces;
        mesh.materials.push_back(dx8::Material{});
        mesh.faceMaterials.assign(mesh.faces.size(), 0);
        for (const wire::Bone& bone : source.bones) {
            const int boneNode = RealNode(bone.name);
            if (boneNode < 0) {
                out_.notices.push_back("mesh " + Quote(mesh.name) + ": bone " + Quote(bone.name) +
                                       " is no node of the file; its weights are left out");
                continue;
            }
            dx8::SkinWeights w;
            w.boneName = scene_.nodes[static_cast<std::size_t>(boneNode)].name;
            w.frameIndex = frameOf_[static_cast<std::size_t>(boneNode)];
            w.vertexIndices.reserve(bone.vertices.size());
            w.weights.reserve(bone.weights.size());
            for (std::size_t k = 0; k < bone.vertices.size(); ++k) {
                if (!(bone.weights[k] > 0)) continue;
                w.vertexIndices.push_back(bone.vertices[k]);
                w.weights.push_back(bone.weights[k]);
            }
            if (w.vertexIndices.empty()) continue;
            const D3DXMATRIX offset = RowMatrix(bone.offset);
            assert(Finite(offset));
            w.offset = Hand(offset);
            mesh.skinWeights.push_back(std::move(w));
        }
        out_.data.meshes.push_back(std::move(mesh));
    }

    // ---------------------------------------------------------------- animations

    struct Factor {
        const wire::Channel* channel = nullptr;
        D3DXMATRIX matrix;  // without the channel
        Parts parts;        // its parts, for what the channel does not key
    };

    static double Fraction(double t, double a, double b) { return b > a ? (t - a) / (b - a) : 0.0; }

    // Where `t` falls among `keys` (sorted): the keys before and after it and
    // the fraction between them.
    template <int N>
    static std::tuple<const wire::Key<N>*, const wire::Key<N>*, float> Around(const std::vector<wire::Key<N>>& keys,
                                                                              double t) {
        auto later = std::upper_bound(keys.begin(), keys.end(), t,
                                      [](double time, const wire::Key<N>& k) { return time < k.time; });
        if (later == keys.begin()) return {&keys.front(), &keys.front(), 0.0f};
        if (later == keys.end()) return {&keys.back(), &keys.back(), 0.0f};
        return {&*(later - 1), &*later, static_cast<float>(Fraction(t, (later - 1)->time, later->time))};
    }

    static D3DXQUATERNION Quaternion(const wire::Key<4>& k) { return {k.value[1], k.value[2], k.value[3], k.value[0]}; }

    D3DXMATRIX Evaluate(const Factor& f, double t) const {
        if (!f.channel) return f.matrix;
        Parts p = f.parts;
        const wire::Channel& c = *f.channel;
        if (!c.positions.empty()) {
            auto [a, b, s] = Around(c.positions, t);
            for (int i = 0; i < 3; ++i) (&p.translation.x)[i] = a->value[i] + (b->value[i] - a->value[i]) * s;
        }
        if (!c.rotations.empty()) {
            auto [a, b, s] = Around(c.rotations, t);
            D3DXQUATERNION qa = Quaternion(*a), qb = Quaternion(*b);
            D3DXQuaternionNormalize(&qa, &qa);
            D3DXQuaternionNormalize(&qb, &qb);
            D3DXQuaternionSlerp(&p.rotation, &qa, &qb, s);
            D3DXQuaternionNormalize(&p.rotation, &p.rotation);
        }
        if (!c.scales.empty()) {
            auto [a, b, s] = Around(c.scales, t);
            for (int i = 0; i < 3; ++i) (&p.scale.x)[i] = a->value[i] + (b->value[i] - a->value[i]) * s;
        }
        return Compose(p.scale, p.rotation, p.translation);
    }

    // Checks a list of keys (times in ticks of `rate`): finite, in order,
    // rotations of some length, times within what a tick can count.
    template <int N>
    void Check(const std::vector<wire::Key<N>>& keys, double rate, const std::string& where, const char* what) const {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            auto at = [&] { return where + ": " + what + " key " + std::to_string(k); };
            if (!std::isfinite(keys[k].time)) Fail(at() + " has a time that is not finite");
            if (k > 0 && keys[k].time / rate < keys[k - 1].time / rate)
                Fail(at() + " comes before key " + std::to_string(k - 1));
            double length = 0;
            for (float v : keys[k].value) {
                if (!std::isfinite(v)) Fail(at() + " has a value that is not finite");
                length += static_cast<double>(v) * v;
            }
            if (N == 4 && !(length > 1e-12)) Fail(at() + " is a rotation of no length");
        }
    }

    static constexpr double kLastTick = 4294967295.0;
    static bool TickInRange(double seconds) {
        const double ticks = seconds * dx8::kTicksPerSecond;
        return ticks >= -0.5 && ticks <= kLastTick;
    }
    static void CheckTick(double seconds, const std::string& where) {
        if (!TickInRange(seconds))
            Fail(where + ": the key time " + Number(seconds) + " s is outside 0 to " +
                 Number(kLastTick / dx8::kTicksPerSecond) + " s");
    }
    template <int N>
    static void CheckTicks(const std::vector<wire::Key<N>>& keys, double rate, const std::string& where) {
        for (const auto& k : keys) CheckTick(k.time / rate, where);
    }
    // Seconds to ticks of 1/4800 s, rounded.
    static std::uint32_t Tick(double seconds) {
        assert(TickInRange(seconds));
        return static_cast<std::uint32_t>(std::llround(std::max(seconds * dx8::kTicksPerSecond, 0.0)));
    }

    // A composed transform at one tick.
    struct Sample {
        std::uint32_t tick;
        D3DXMATRIX matrix;
    };
    // What the checks of an animation established: its rate, what it leaves
    // out, and per frame either its one channel's keys as they are or the
    // composed samples of its factors.
    struct AnimationPlan {
        double rate = 0;
        bool usable = false;
        std::vector<std::string> notices;
        std::vector<const wire::Channel*> single;  // per frame
        std::vector<std::vector<Sample>> composed;  // per frame
    };

    AnimationPlan PlanAnimation(std::size_t index) const {
        const wire::Animation& source = scene_.animations[index];
        const std::string label =
            "animation " + std::to_string(index) + (source.name.empty() ? std::string() : " " + Quote(source.name));
        AnimationPlan plan;
        // assimp's ticks are seconds times its rate, whatever the rate: a
        // negative one (an FBX custom frame rate the file does not state)
        // still gives the seconds back; only 0 leaves them to the default.
        const double given = source.ticksPerSecond;
        plan.usable = std::isfinite(given) && given != 0;
        plan.rate = plan.usable ? given : kDefaultTicksPerSecond;
        const double rate = plan.rate;
        if (!plan.usable)
            plan.notices.push_back(label + ": no tick rate; its times are read at " + Number(kDefaultTicksPerSecond) +
                                   " ticks a second");
        // The channels of each real node and of its helpers.
        std::unordered_map<int, const wire::Channel*> byNode;
        std::unordered_set<std::string> noted;
        for (const wire::Channel& c : source.channels) {
            const std::string where = label + ", node " + Quote(c.node);
            const auto it = byName_.find(c.node);
            const int real = RealNode(c.node);
            if (it == byName_.end() || real < 0) {
                if (noted.insert(c.node).second)
                    plan.notices.push_back(where + ": no node has that name; its keys are left out");
                continue;
            }
            if (frameOf_[static_cast<std::size_t>(real)] < 0) {
                if (noted.insert(c.node).second)
                    plan.notices.push_back(where +
                                           " is animated but is no part of the skeleton; its keys are left out");
                continue;
            }
            if (!byNode.try_emplace(it->second, &c).second) {
                plan.notices.push_back(where + ": a second channel of the node is left out");
                continue;
            }
            Check(c.positions, rate, where, "position");
            Check(c.rotations, rate, where, "rotation");
            Check(c.scales, rate, where, "scale");
        }
        plan.single.assign(nodeOf_.size(), nullptr);
        plan.composed.resize(nodeOf_.size());
        for (std::size_t f = 0; f < nodeOf_.size(); ++f) {
            const int node = nodeOf_[f];
            const std::vector<int>& chain = factors_[static_cast<std::size_t>(node)];
            std::vector<Factor> factors;
            bool animated = false;
            for (int member : chain) {
                Factor factor;
                auto it = byNode.find(member);
                factor.channel = it == byNode.end() ? nullptr : it->second;
                factor.matrix = local_[static_cast<std::size_t>(member)];
                factor.parts = Decompose(factor.matrix);
                animated = animated || factor.channel;
                factors.push_back(factor);
            }
            if (!animated) continue;
            const bool root = IsRoot(node);
            const std::string where = label + ", node " + Quote(scene_.nodes[static_cast<std::size_t>(node)].name);
            if (factors.size() == 1 && !root) {
                const wire::Channel& c = *factors[0].channel;
                CheckTicks(c.positions, rate, where);
                CheckTicks(c.rotations, rate, where);
                CheckTicks(c.scales, rate, where);
                plan.single[f] = &c;
                continue;
            }
            if (root) {
                Factor above;
                above.matrix = Above(node);
                factors.push_back(above);
            }
            plan.composed[f] = ComposedSamples(std::move(factors), rate, where);
        }
        return plan;
    }

    // Several factors (a helper chain, or a root and what is above it): each
    // at the union of their key times, multiplied, a sample a tick.
    std::vector<Sample> ComposedSamples(std::vector<Factor> factors, double rate, const std::string& where) const {
        // The factors' channels with their times in seconds.
        std::vector<wire::Channel> seconds;
        seconds.reserve(factors.size());
        for (Factor& f : factors) {
            if (!f.channel) continue;
            wire::Channel& c = seconds.emplace_back(*f.channel);
            for (auto& k : c.positions) k.time /= rate;
            for (auto& k : c.rotations) k.time /= rate;
            for (auto& k : c.scales) k.time /= rate;
            f.channel = &c;
        }
        std::vector<double> times;
        for (const Factor& f : factors) {
            if (!f.channel) continue;
            for (const auto& k : f.channel->positions) times.push_back(k.time);
            for (const auto& k : f.channel->rotations) times.push_back(k.time);
            for (const auto& k : f.channel->scales) times.push_back(k.time);
        }
        std::sort(times.begin(), times.end());
        times.erase(std::unique(times.begin(), times.end()), times.end());
        std::vector<Sample> samples;
        for (double t : times) {
            CheckTick(t, where);
            const std::uint32_t tick = Tick(t);
            if (!samples.empty() && samples.back().tick == tick) continue;
            D3DXMATRIX m = Evaluate(factors[0], t);
            for (std::size_t i = 1; i < factors.size(); ++i) m = Multiply(m, Evaluate(factors[i], t));
            if (!Finite(m)) Fail(where + ": its transform overflows at " + Number(t) + " s");
            samples.push_back({tick, m});
        }
        return samples;
    }

    void BuildAnimation(std::size_t index) {
        const wire::Animation& source = scene_.animations[index];
        const AnimationPlan& plan = plans_[index];
        out_.notices.insert(out_.notices.end(), plan.notices.begin(), plan.notices.end());
        Animation animation;
        animation.name = source.name;
        // assimp gives FBX keys in frames at the file's frame rate (and in
        // seconds when the file's time mode is the default, which states no
        // rate); COLLADA's in its own milliseconds, which is no rate of the
        // file.
        const double given = source.ticksPerSecond;
        animation.keysPerSecond = fbx_ && plan.usable && given > 0 && fbxTimeMode_ != 0 ? given : 0;
        animation.tracks = out_.frames;
        for (std::size_t f = 0; f < nodeOf_.size(); ++f) {
            if (plan.single[f]) KeysAsTheyAre(*plan.single[f], plan.rate, animation.tracks[f]);
            else KeysOfSamples(plan.composed[f], animation.tracks[f]);
        }
        out_.animations.push_back(std::move(animation));
    }

    // One channel of a frame below the root: its keys, in this system's hand.
    void KeysAsTheyAre(const wire::Channel& c, double rate, dx8::MatrixTrack& track) const {
        track.translationKeys.reserve(c.positions.size());
        track.rotationKeys.reserve(c.rotations.size());
        track.scaleKeys.reserve(c.scales.size());
        for (const auto& k : c.positions)
            track.translationKeys.push_back({Tick(k.time / rate), Hand(D3DXVECTOR3(k.value[0], k.value[1], k.value[2]))});
        D3DXQUATERNION previous(0, 0, 0, 1);
        for (const auto& k : c.rotations) {
            D3DXQUATERNION q = Quaternion(k);
            D3DXQuaternionNormalize(&q, &q);
            q = Hand(q);
            if (D3DXQuaternionDot(&q, &previous) < 0) q = D3DXQUATERNION(-q.x, -q.y, -q.z, -q.w);
            previous = q;
            track.rotationKeys.push_back({Tick(k.time / rate), q});
        }
        for (const auto& k : c.scales)
            track.scaleKeys.push_back({Tick(k.time / rate), D3DXVECTOR3(k.value[0], k.value[1], k.value[2])});
    }

    // Composed samples as keys: each decomposed in this system's hand, the
    // rotations kept on one side from key to key.
    void KeysOfSamples(const std::vector<Sample>& samples, dx8::MatrixTrack& track) const {
        D3DXQUATERNION previous(0, 0, 0, 1);
        for (const Sample& sample : samples) {
            Parts p = Decompose(Hand(sample.matrix));
            if (D3DXQuaternionDot(&p.rotation, &previous) < 0)
                p.rotation = D3DXQUATERNION(-p.rotation.x, -p.rotation.y, -p.rotation.z, -p.rotation.w);
            previous = p.rotation;
            track.translationKeys.push_back({sample.tick, p.translation});
            track.rotationKeys.push_back({sample.tick, p.rotation});
            track.scaleKeys.push_back({sample.tick, p.scale});
        }
    }

    // A root frame scaled uniformly (a file in centimetres without Blender's
    // scaled armature: its root gets the 0.01 of the change to metres) gives
    // the scale to every length below it instead, exactly: its descendants'
    // translations, its meshes' positions and its bones' offsets, so that
    // lengths are metres frame by frame, not only in the world.
    void FoldRootScales() {
        const std::size_t n = out_.frames.size();
        for (std::size_t r = 0; r < n; ++r) {
            if (out_.frames[r].parent >= 0) continue;
            const Parts p = Decompose(out_.frames[r].rest);
            const double s = p.scale.x;
            if (!(s > 0) || std::fabs(p.scale.y - s) > 1e-5 * s || std::fabs(p.scale.z - s) > 1e-5 * s ||
                std::fabs(s - 1) < 1e-6)
                continue;
            // The subtree: frames are in pre-order, so it runs from r to the
            // next frame whose parent lies before r.
            std::size_t end = r + 1;
            while (end < n && out_.frames[end].parent >= static_cast<int>(r)) ++end;
            const float f = static_cast<float>(s);
            const D3DXMATRIX rest =
                Compose(D3DXVECTOR3(p.scale.x / f, p.scale.y / f, p.scale.z / f), p.rotation, p.translation);
            auto fold = [&](std::vector<dx8::MatrixTrack>& tracks) {
                dx8::MatrixTrack& root = tracks[r];
                root.rest = rest;
                for (auto& k : root.scaleKeys) k.value = D3DXVECTOR3(k.value.x / f, k.value.y / f, k.value.z / f);
                for (std::size_t d = r + 1; d < end; ++d) {
                    dx8::MatrixTrack& t = tracks[d];
                    for (int c = 0; c < 3; ++c) t.rest.m[3][c] *= f;
                    for (auto& k : t.translationKeys)
                        k.value = D3DXVECTOR3(k.value.x * f, k.value.y * f, k.value.z * f);
                }
            };
            fold(out_.frames);
            for (Animation& a : out_.animations) fold(a.tracks);
            for (std::size_t d = r; d < end; ++d) out_.data.frames[d].transform = out_.frames[d].rest;
            const auto inside = [&](int frame) {
                return frame >= static_cast<int>(r) && frame < static_cast<int>(end);
            };
            for (dx8::Mesh& mesh : out_.data.meshes) {
                if (inside(mesh.frameIndex))
                    for (D3DXVECTOR3& v : mesh.positions) v = D3DXVECTOR3(v.x * f, v.y * f, v.z * f);
                for (dx8::SkinWeights& w : mesh.skinWeights)
                    if (inside(w.frameIndex))
                        for (int row = 0; row < 4; ++row)
                            for (int c = 0; c < 3; ++c) w.offset.m[row][c] *= f;
            }
            folds_.push_back("scale x " + Number(s) + " of root frame " + Quote(out_.frames[r].name) +
                             " folded into the lengths below it");
        }
    }

    const wire::Scene& scene_;
    const WorldChange& change_;
    bool fbx_;
    std::int64_t fbxTimeMode_ = -1;  // FBX's TimeMode (0: the default, no rate stated)
    Character& out_;
    std::vector<bool> helper_;
    std::vector<int> realParent_;
    std::vector<D3DXMATRIX> local_, world_;
    std::vector<std::vector<int>> factors_;
    std::unordered_map<std::string_view, int> byName_;  // the scene's own names
    std::vector<int> frameOf_, nodeOf_;
    std::vector<D3DXMATRIX> rest_;  // per frame
    std::vector<AnimationPlan> plans_;  // per animation
    bool rootDropped_ = true;
    bool folded_ = false;
    std::vector<std::string> folds_;
};

std::string SignalText(int signal) {
    const char* name = sigabbrev_np(signal);
    return "signal " + std::to_string(signal) + (name ? std::string(", SIG") + name : std::string());
}

}  // namespace

AssimpLimits AssimpLimitsFor(std::size_t fileBytes) {
    AssimpLimits limits;
    const double mib = static_cast<double>(fileBytes) / (1 << 20);
    limits.seconds = 20 + 4 * mib;
    const std::uint64_t bytes = fileBytes;
    limits.memoryBytes = (std::uint64_t{1} << 30) + 64 * bytes;
    limits.answerBytes = (std::uint64_t{64} << 20) + 64 * bytes;
    return limits;
}

std::string AssimpReaderPath() {
    if (const char* named = std::getenv("VELMORA_ASSIMP_READER"); named && *named) return named;
    const std::string dir = LibraryDir();
    return dir.empty() ? std::string() : dir + "/velmora/velmora-assimp-reader";
}

Result<Character> ReadWithAssimp(std::string_view bytes, const std::string& path, FileKind kind) {
    return ReadWithAssimp(bytes, path, kind, AssimpLimitsFor(bytes.size()));
}

Result<Character> ReadWithAssimp(std::string_view bytes, const std::string& path, FileKind kind,
                                 const AssimpLimits& limits) {
    const std::string who = std::string("the ") + KindName(kind) + " reader";
    return GuardedRead<Failure>(path, [&](Character& out) {
        if (kind != FileKind::FbxBinary && kind != FileKind::FbxText && kind != FileKind::Collada)
            Fail(std::string(KindName(kind)) + " files are not read by assimp here");
        if (bytes.empty()) Fail("the file is empty");
        const FileFacts facts = ReadFacts(bytes, kind);
        const std::string program = AssimpReaderPath();
        KeptLock lock;
        Exchange e;
        e.reader = TakeKept(program, limits);
        // One that went between the look and the request is no failure of
        // this file's.
        if (e.reader && !Ask(*e.reader, bytes, kind, limits)) {
            e.reader->Stop();
            e.reader.reset();
        }
        const bool fresh = !e.reader;
        if (fresh) {
            Fd input = InputFile(bytes);
            e.reader = StartReader(program, input, kind, limits, who);
        }
        Receive(e, fresh, limits, who);
        // The answer is checked and converted while the reader frees its
        // scene (or a one-shot reader exits); it counts only if the reader
        // then says it is ready (or ends well).
        wire::Scene scene;
        std::string malformed;
        std::optional<Failure> refused;
        if (!e.reader->timedOut() && e.malformed.empty() && wire::Decode(e.answer, scene, malformed)) {
            try {
                if (scene.refused) {
                    std::string reason = scene.reason;
                    std::replace(reason.begin(), reason.end(), '\n', ' ');
                    Fail("assimp cannot read it as " + std::string(KindName(kind)) + ": " + reason);
                }
                const WorldChange change = facts.collada ? ColladaChange(facts) : FbxChange(scene);
                Converter(scene, change, !facts.collada, out).Run();
            } catch (const Failure& failure) {
                refused = failure;
            }
        }
        if (e.serving && e.malformed.empty()) e.malformed = malformed;
        Conclude(e);
        const Reader& r = *e.reader;
        const std::string seconds = Number(std::ceil(limits.seconds));
        if (r.timedOut())
            Fail(who + " (assimp) stopped after " + seconds + " s, its time limit for a file of this size");
        const int status = r.child().status();
        if (!r.stopped() && r.child().known() && WIFSIGNALED(status)) {
            const int signal = WTERMSIG(status);
            if (signal == SIGXCPU)
                Fail(who + " (assimp) stopped after " + seconds + " s of CPU time, its limit for a file of this size");
            Fail(who + " (assimp) crashed (" + SignalText(signal) + ")");
        }
        if (!r.stopped() && r.child().known() && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            const int code = WEXITSTATUS(status);
            if (code == wire::kExitOutOfMemory)
                Fail(who + " (assimp) ran out of memory (limit " +
                     std::to_string((limits.memoryBytes + (1u << 20) - 1) >> 20) + " MiB)");
            Fail(who + " (assimp) failed (exit status " + std::to_string(code) + ")");
        }
        if (e.malformed.empty()) e.malformed = malformed;
        if (!e.malformed.empty()) Fail(who + " (assimp) sent a malformed answer (" + e.malformed + ")");
        // A file assimp refused may have left its parser in any state: the
        // next file gets a fresh reader.
        if (e.serving && !scene.refused) Keep(*e.reader);
        if (refused) throw *refused;
        out.format = facts.format;
        out.units = "metres";
        for (std::string& notice : out.notices) notice = path + ": " + notice;
    });
}

void StopAssimpReader() {
    KeptLock lock;
    EndKept();
}

}  // namespace velmora::ximport
