// Files that the shell commands read or write whole.
//
// A configuration file is read only when it is a regular file of bounded
// size: it is opened without blocking and checked on its descriptor, so a
// FIFO without a writer or a device (/dev/zero, a tty) is refused at once
// instead of being waited on or read for ever.
//
// A dump replaces its target whole or not at all: it is written to a new
// file in the target's directory, flushed, synced and renamed over the
// target. Until the rename the target keeps its earlier content; a write
// that fails, or a process killed in the middle, leaves it as it was.
#ifndef WHOLE_FILE_H
#define WHOLE_FILE_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace wholefile {

enum class Outcome {
    Ok,
    CannotOpen,   // open failed (errnoValue says why)
    Directory,
    NotRegular,   // a FIFO, device or socket (kind says which)
    TooLarge,     // size holds the file's size
    ReadFailed,   // errnoValue says why
};

struct ReadResult {
    Outcome outcome = Outcome::CannotOpen;
    std::string text;
    int errnoValue = 0;
    long long size = 0;
    const char* kind = "";  // "a FIFO", "a character device", ...
};

// Reads the regular file at path when it holds at most maxBytes.
ReadResult readRegularFile(const char* path, size_t maxBytes);

// What a file type is called in messages ("a FIFO", "a block device" ...).
const char* fileKind(unsigned int mode);

// Writes beside a target and replaces it on commit; without a commit
// (destroyed, or the commit failed) the new file is removed and the target
// is untouched.
class ReplacingWriter {
public:
    explicit ReplacingWriter(const std::string& target);
    ~ReplacingWriter();
    ReplacingWriter(const ReplacingWriter&) = delete;
    ReplacingWriter& operator=(const ReplacingWriter&) = delete;

    // Checks the target (missing or a regular file; never opened, so a FIFO
    // cannot block) and creates the new file. On failure error says why;
    // refusedKind is set when the target is no regular file.
    bool open(std::string& error, const char*& refusedKind);
    // Appends; false once a write failed (error() then says why).
    bool write(const std::string& text);
    // Flushes, syncs, closes and renames over the target.
    bool commit();
    const std::string& error() const { return m_error; }
    // The new file's path while it exists (for tests and messages).
    const std::string& temporaryPath() const { return m_tempPath; }

private:
    void fail(const char* step, int errnoValue);
    void discard();

    std::string m_target;     // the file replaced (a link's target once resolved)
    std::string m_tempPath;
    FILE* m_file = nullptr;
    std::string m_error;
};

}  // namespace wholefile

#endif
