// Files that the shell commands read or write whole.
#include "WholeFile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wholefile {

namespace {

// Closes a descriptor on every path out.
class Descriptor {
public:
    // Takes ownership of fd; a negative one, from a failed open, is accepted and leaves nothing to
    // close.
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Cuts at the last slash: "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".", so the
// result can be opened as a directory.
std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

const char* fileKind(unsigned int mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISREG(mode)) return "a regular file";
    return "not a regular file";
}

// The kind and size are taken from the open descriptor, not from the path, so the file that was
// checked is the one that is read even if the name is replaced meanwhile.
ReadResult readRegularFile(const char* path, size_t maxBytes) {
    ReadResult result;
    // O_NONBLOCK: opening a FIFO that has no writer returns at once.
    Descriptor fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        result.outcome = Outcome::CannotOpen;
        result.errnoValue = errno;
        return result;
    }
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) {
        result.outcome = Outcome::ReadFailed;
        result.errnoValue = errno;
        return result;
    }
    result.kind = fileKind(info.st_mode);
    if (S_ISDIR(info.st_mode)) {
        result.outcome = Outcome::Directory;
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.outcome = Outcome::NotRegular;
        return result;
    }
    result.size = info.st_size;
    // Refuses by the reported size before reading anything; a file of exactly maxBytes passes.
    if (static_cast<unsigned long long>(info.st_size) > maxBytes) {
        result.outcome = Outcome::TooLarge;
        return result;
    }
    // A file that grows while it is read is cut at the limit and refused.
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) continue;
            result.outcome = Outcome::ReadFailed;
            result.errnoValue = errno;
            return result;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // Tested after each block, so the text held in memory exceeds the limit by at most one
        // buffer.
        if (text.size() > maxBytes) {
            result.outcome = Outcome::TooLarge;
            result.size = static_cast<long long>(text.size());
            return result;
        }
    }
    result.outcome = Outcome::Ok;
    // The count of bytes read replaces the size from fstat, which may be out of date by now.
    result.size = static_cast<long long>(text.size());
    result.text.swap(text);
    return result;
}

ReplacingWriter::ReplacingWriter(const std::string& target) : m_target(target) {}

ReplacingWriter::~ReplacingWriter() { discard(); }

// Keeps the first failure only, since later ones tend to be its consequences.
void ReplacingWriter::fail(const char* step, int errnoValue) {
    if (!m_error.empty()) return;
    m_error = std::string(step) + ": " + std::strerror(errnoValue);
}

// Resets each member it releases, so it can run repeatedly; after a successful commit() both are
// already empty and the destructor removes nothing.
void ReplacingWriter::discard() {
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    if (!m_tempPath.empty()) {
        ::unlink(m_tempPath.c_str());
        m_tempPath.clear();
    }
}

// Creates the new file next to the target, because rename() works only within one file system. The
// link is resolved before the name is built, so the file lands in the directory of the real
// target.
bool ReplacingWriter::open(std::string& error, const char*& refusedKind) {
    refusedKind = nullptr;
    // stat, not open: the target is only ever replaced, so a FIFO or a
    // device is refused without being touched.
    struct stat info;
    bool exists = false;
    if (::stat(m_target.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) {
            refusedKind = fileKind(info.st_mode);
            error = std::string("it is ") + refusedKind;
            return false;
        }
        exists = true;
        // A link is followed: the file it names is replaced, the link stays.
        char resolved[PATH_MAX];
        if (::realpath(m_target.c_str(), resolved)) m_target = resolved;
    }
    // The process id separates processes and the shared counter separates writers within one. If a
    // leftover file has the name, O_EXCL fails with EEXIST and the next number is tried.
    static std::atomic<unsigned long> serial{0};
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string candidate = m_target + ".tmp." + std::to_string(::getpid()) + "." +
                                      std::to_string(++serial);
        const int fd =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            error = std::strerror(errno);
            return false;
        }
        // Recorded only once this call has created the file, so discard() cannot unlink somebody
        // else's.
        m_tempPath = candidate;
        // The new file keeps the permissions of the one it replaces.
        if (exists) (void)::fchmod(fd, info.st_mode & 07777);
        m_file = ::fdopen(fd, "w");
        if (!m_file) {
            // errno is read before close() can change it. No stream owns fd here, so discard()
            // would not close it.
            error = std::strerror(errno);
            ::close(fd);
            discard();
            return false;
        }
        return true;
    }
    error = "no free name for the new file";
    return false;
}

// Success may only mean that the text is buffered; a full disk can show up as late as commit().
// After one failure further writes are refused.
bool ReplacingWriter::write(const std::string& text) {
    if (!m_error.empty() || !m_file) return false;
    if (std::fwrite(text.data(), 1, text.size(), m_file) != text.size()) {
        fail("write", errno);
        return false;
    }
    return true;
}

// The order matters: the contents are flushed and synced before the rename gives them the target's
// name, so a reader finds either the old file or the complete new one. Any failure up to the
// rename leaves the target as it was and removes the new file.
bool ReplacingWriter::commit() {
    if (!m_file) {
        if (m_error.empty()) m_error = "not open";
        return false;
    }
    if (m_error.empty() && std::fflush(m_file) != 0) fail("write", errno);
    if (m_error.empty() && ::fsync(::fileno(m_file)) != 0) fail("sync", errno);
    FILE* file = m_file;
    // fclose() ends the stream even when it fails, so the member is cleared first to keep
    // discard() from closing it again.
    m_file = nullptr;
    if (std::fclose(file) != 0) fail("close", errno);
    if (m_error.empty() && ::rename(m_tempPath.c_str(), m_target.c_str()) != 0)
        fail("rename", errno);
    if (!m_error.empty()) {
        discard();
        return false;
    }
    m_tempPath.clear();
    // The rename itself reaches the disk with the directory.
    Descriptor dir(::open(directoryOf(m_target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The result is ignored because the target has already been replaced and can't be rolled back.
    if (dir.get() >= 0) (void)::fsync(dir.get());
    return true;
}

}  // namespace wholefile
