// Atomic replacement of a file: the content goes to a temporary file beside
// the target, is flushed, and is renamed over the target.
#include "host/stream/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace velmora {

namespace {

constexpr char kTempInfix[] = ".tmp-";
constexpr std::size_t kTempLetters = 6;

std::string Reason(int error) { return std::strerror(error); }

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a save to `path` writes: `path` itself, or the file its chain of
// symbolic links leads to (which need not exist yet). Fails when the chain
// cannot be followed.
Status ResolveSaveTarget(const std::string& path, std::string& target) {
    target = path;
    for (int depth = 0;; ++depth) {
        struct stat info;
        if (::lstat(target.c_str(), &info) != 0) {
            if (errno == ENOENT) return {};  // a new file
            return Status::Failure("cannot create the file: " + Reason(errno));
        }
        if (!S_ISLNK(info.st_mode)) return {};
        if (depth >= 40) return Status::Failure("cannot create the file: " + Reason(ELOOP));
        std::vector<char> link(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
        const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
        if (n < 0 || static_cast<std::size_t>(n) >= link.size())
            return Status::Failure("cannot follow the symbolic link: " + Reason(n < 0 ? errno : ENAMETOOLONG));
        std::string next(link.data(), static_cast<std::size_t>(n));
        target = next.front() == '/' ? next : DirectoryOf(target) + "/" + next;
    }
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Creates a new, empty temporary file beside `target` and locks it; -1 with
// errno set on failure. A writer holds the lock until it commits or gives up,
// so a temporary file nobody holds is one a killed run left.
int CreateTemporary(const std::string& target, mode_t mode, std::string& name) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    const std::string prefix = DirectoryOf(target) + "/." + FileNameOf(target) + kTempInfix;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = prefix;
        for (std::size_t i = 0; i < kTempLetters; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        // A cleaner may have taken the file for a stale one between the
        // open and the lock: then its name is gone, and another is tried.
        struct stat mine, there;
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &mine) == 0 && ::lstat(name.c_str(), &there) == 0 &&
            SameFile(mine, there))
            return fd;
        ::close(fd);
    }
    errno = EEXIST;
    return -1;
}

// Removes the temporary files of `target` that no writer holds.
void RemoveStaleTemporaries(const std::string& target, const std::string& own) {
    const std::string dir = DirectoryOf(target), file = FileNameOf(target);
    DIR* folder = ::opendir(dir.c_str());
    if (!folder) return;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (!IsTemporaryNameOf(name, file)) continue;
        const std::string path = dir + "/" + name;
        if (path == own) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        struct stat held, there;
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::lstat(path.c_str(), &there) == 0 && SameFile(held, there))
            ::unlink(path.c_str());
        ::close(fd);
    }
    ::closedir(folder);
}

}  // namespace

bool IsTemporaryNameOf(const std::string& name, const std::string& targetFileName) {
    const std::string prefix = "." + targetFileName + kTempInfix;
    if (name.size() != prefix.size() + kTempLetters || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

AtomicFile::~AtomicFile() { Abandon(); }

Status AtomicFile::Fail(const std::string& what, int error) {
    Abandon();
    return Status::Failure(what + ": " + Reason(error));
}

Status AtomicFile::Open(const std::string& path) {
    Abandon();
    if (Status resolved = ResolveSaveTarget(path, target_); !resolved) return resolved;
    struct stat old;
    const bool replacing = ::stat(target_.c_str(), &old) == 0;
    if (replacing && S_ISDIR(old.st_mode)) return Status::Failure("cannot create the file: " + Reason(EISDIR));
    if (replacing && !S_ISREG(old.st_mode)) return Status::Failure("cannot replace it: not a regular file");
    // A new file is made as open() makes one (the umask applies); a file
    // that is replaced starts private and then takes the old file's owner
    // and permissions, before any data is written.
    fd_ = CreateTemporary(target_, replacing ? S_IRUSR | S_IWUSR : 0666, temp_);
    if (fd_ < 0) {
        temp_.clear();
        return Status::Failure("cannot create the file: " + Reason(errno));
    }
    finished_ = false;
    if (replacing) {
        // Owner and group where permitted (a user may still keep the group).
        if (::fchown(fd_, old.st_uid, old.st_gid) != 0) (void)::fchown(fd_, static_cast<uid_t>(-1), old.st_gid);
        if (::fchmod(fd_, old.st_mode & 07777) != 0) return Fail("cannot keep the file's permissions", errno);
    }
    return {};
}

Status AtomicFile::Write(const void* data, std::size_t size) {
    if (fd_ < 0 || finished_) return Status::Failure("write failed: " + Reason(EBADF));
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Fail("write failed", n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Status AtomicFile::Finish() {
    if (fd_ < 0) return Status::Failure("flush failed: " + Reason(EBADF));
    if (finished_) return {};
    if (::fsync(fd_) != 0) return Fail("flush failed", errno);
    finished_ = true;
    return {};
}

Status AtomicFile::Commit() {
    if (Status finished = Finish(); !finished) return finished;
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) return Fail("cannot replace the file", errno);
    // The lock goes with the descriptor; the file is in place.
    const int fd = fd_;
    fd_ = -1;
    const std::string own = temp_;
    temp_.clear();
    const bool closed = ::close(fd) == 0;
    const int closeError = errno;
    if (int dfd = ::open(DirectoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    RemoveStaleTemporaries(target_, own);
    if (!closed) return Status::Failure("flush failed: " + Reason(closeError));
    return {};
}

void AtomicFile::Abandon() {
    if (fd_ >= 0) {
        ::unlink(temp_.c_str());
        ::close(fd_);
    }
    fd_ = -1;
    temp_.clear();
    finished_ = false;
}

Status WriteFileAtomically(const std::string& path, const void* data, std::size_t size) {
    AtomicFile file;
    Status status = file.Open(path);
    if (status) status = file.Write(data, size);
    if (status) status = file.Commit();
    return status;
}

}  // namespace velmora
