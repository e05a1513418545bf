// Atomic replacement of a file: the content goes to a temporary file beside
// the target, is flushed, and is renamed over the target.
#include "host/stream/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

std::string Reason(int error) { return std::strerror(error); }

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a save to `path` writes: `path` itself, or the file its chain of
// symbolic links leads to (which need not exist yet). False with `error` set
// when the chain cannot be followed.
bool ResolveSaveTarget(const std::string& path, std::string& target, std::string& error) {
    target = path;
    for (int depth = 0;; ++depth) {
        struct stat info;
        if (::lstat(target.c_str(), &info) != 0) {
            if (errno == ENOENT) return true;  // a new file
            error = "cannot create the file: " + Reason(errno);
            return false;
        }
        if (!S_ISLNK(info.st_mode)) return true;
        if (depth >= 40) {
            error = "cannot create the file: " + Reason(ELOOP);
            return false;
        }
        std::vector<char> link(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
        const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
        if (n < 0 || static_cast<std::size_t>(n) >= link.size()) {
            error = "cannot follow the symbolic link: " + Reason(n < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        std::string next(link.data(), static_cast<std::size_t>(n));
        target = next.front() == '/' ? next : DirectoryOf(target) + "/" + next;
    }
}

// Creates a new, empty temporary file beside `target`; -1 with errno set on failure.
int CreateTemporary(const std::string& target, mode_t mode, std::string& name) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = target + ".tmp";
        for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

std::string velmora::WriteFileAtomically(const std::string& path, const void* data, std::size_t size) {
    std::string target, why;
    if (!ResolveSaveTarget(path, target, why)) return why;
    struct stat old;
    const bool replacing = ::stat(target.c_str(), &old) == 0;
    if (replacing && S_ISDIR(old.st_mode)) return "cannot create the file: " + Reason(EISDIR);
    if (replacing && !S_ISREG(old.st_mode)) return "cannot replace it: not a regular file";
    // A new file is made as open() makes one (the umask applies); a file
    // that is replaced starts private and then takes the old file's owner
    // and permissions, before any data is written.
    std::string name;
    const int fd = CreateTemporary(target, replacing ? S_IRUSR | S_IWUSR : 0666, name);
    if (fd < 0) return "cannot create the file: " + Reason(errno);
    auto abandon = [&](const std::string& what, int error) {
        ::close(fd);
        ::unlink(name.c_str());
        return what + ": " + Reason(error);
    };
    if (replacing) {
        // Owner and group where permitted (a user may still keep the group).
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        if (::fchmod(fd, old.st_mode & 07777) != 0) return abandon("cannot keep the file's permissions", errno);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon("write failed", n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon("flush failed", errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(name.c_str());
        return "flush failed: " + Reason(err);
    }
    if (std::rename(name.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(name.c_str());
        return "cannot replace the file: " + Reason(err);
    }
    if (int dfd = ::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}
