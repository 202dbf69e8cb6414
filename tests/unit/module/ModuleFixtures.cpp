/*
 * Backs the board library tests with memory held in the test process, so register access can be
 * driven and inspected without a card. A test describes registers as map text, loads it into a
 * library whose transactions land in doTransaction, and reads the outcome from the log or the
 * bytes. Transactions, setters and readers share one non-recursive mutex, so a hook or predicate
 * that calls back into the memory would deadlock. Output capture relies on flushing before and
 * after, because errlog prints from its own thread.
 */
#include "ModuleFixtures.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "errlog.h"

namespace memory = quarn::interfaces::memory;

namespace quarn_test {

ByteMemory::ByteMemory(size_t size) : Slave(4, 0xFFFFFFFF), bytes_(size, 0) {}

// Ends a transaction in one of three ways: done, error, or neither when silent. Each path logs the
// access, so refused and unanswered transactions also show up in log(), with a value of 0; only
// completed writes add to writeCount().
void ByteMemory::doTransaction(memory::TransactionPtr tran) {
    std::unique_lock<std::mutex> dataLock = tran->lock();
    std::lock_guard<std::mutex> guard(mtx_);
    Access access{tran->type(), tran->address(), tran->size(), 0};
    if (silent_) {
        log_.push_back(access);
        return;
    }
    if (failWhen_ && failWhen_(tran->type(), tran->address())) {
        log_.push_back(access);
        tran->error("ByteMemory: refused transaction at 0x%llx",
                    static_cast<unsigned long long>(tran->address()));
        return;
    }
    // The end may equal the size: with the default 0x10000 bytes, 4 bytes at 0xFFFC pass, and 4 at
    // 0xFFFE are refused before anything is copied.
    if (tran->address() + tran->size() > bytes_.size()) {
        log_.push_back(access);
        tran->error("ByteMemory: address 0x%llx beyond the memory",
                    static_cast<unsigned long long>(tran->address()));
        return;
    }
    uint8_t* data = tran->begin();
    bool write = tran->type() == memory::Write || tran->type() == memory::Post;
    for (uint32_t i = 0; i < tran->size(); ++i) {
        uint64_t address = tran->address() + i;
        if (write) {
            auto kept = keepMask_.find(address);
            bytes_[address] = kept == keepMask_.end() ? data[i] : (data[i] & kept->second);
        } else {
            data[i] = bytes_[address];
        }
        // A write is logged as sent, before keepMask_ drops any bits: bytes 78 56 34 12 give
        // 0x12345678. Bytes after the eighth are copied but would not fit the 64-bit value.
        if (i < 8) access.value |= static_cast<uint64_t>(data[i]) << (8 * i);
    }
    log_.push_back(access);
    if (write) ++writeCount_;
    // Runs before done(), so whatever the hook changes is in place when the requester learns of
    // the completion.
    if (write && onWrite_) onWrite_(tran->address(), bytes_);
    tran->done();
}

void ByteMemory::keepBits(uint64_t address, uint8_t mask) {
    std::lock_guard<std::mutex> guard(mtx_);
    keepMask_[address] = mask;
}

void ByteMemory::setSilent(bool silent) {
    std::lock_guard<std::mutex> guard(mtx_);
    silent_ = silent;
}

void ByteMemory::setFailWhen(FailPredicate failWhen) {
    std::lock_guard<std::mutex> guard(mtx_);
    failWhen_ = failWhen;
}

void ByteMemory::setWriteHook(WriteHook onWrite) {
    std::lock_guard<std::mutex> guard(mtx_);
    onWrite_ = onWrite;
}

// Goes straight to the bytes, past keepMask_, the hook and the log. Value 0x1234 with 2 bytes puts
// 0x34 at the address and 0x12 after it; at() throws past the end.
void ByteMemory::poke(uint64_t address, uint64_t value, uint32_t bytes) {
    std::lock_guard<std::mutex> guard(mtx_);
    for (uint32_t i = 0; i < bytes; ++i) bytes_.at(address + i) = (value >> (8 * i)) & 0xFF;
}

uint64_t ByteMemory::peek(uint64_t address, uint32_t bytes) const {
    std::lock_guard<std::mutex> guard(mtx_);
    uint64_t value = 0;
    for (uint32_t i = 0; i < bytes; ++i)
        value |= static_cast<uint64_t>(bytes_.at(address + i)) << (8 * i);
    return value;
}

std::vector<ByteMemory::Access> ByteMemory::log() const {
    std::lock_guard<std::mutex> guard(mtx_);
    return log_;
}

void ByteMemory::clearLog() {
    std::lock_guard<std::mutex> guard(mtx_);
    log_.clear();
    writeCount_ = 0;
}

size_t ByteMemory::writeCount() const {
    std::lock_guard<std::mutex> guard(mtx_);
    return writeCount_;
}

std::vector<uint64_t> ByteMemory::addresses(uint32_t type) const {
    std::vector<uint64_t> result;
    // Works on the copy from log(), which takes the lock itself; locking here as well would
    // deadlock.
    for (const Access& access : log())
        if (access.type == type) result.push_back(access.address);
    return result;
}

std::vector<std::string> AddressMapText::defaultColumns() {
    return {"Path",        "Mode",       "MemBaseName", "BlockName", "OverlapEn",
            "Verify",      "BulkEn",     "UpdateNotify", "ByteReverse", "BitReverse",
            "Address",     "ModelId",    "BinPoint",    "BlockSize", "NumValues",
            "ValueBits",   "ValueStride", "RetryCount", "Minimum",   "Maximum",
            "BitOffset",   "BitSize"};
}

AddressMapText::AddressMapText(std::vector<std::string> columns) : columns_(std::move(columns)) {}

AddressMapText& AddressMapText::add(const MapRow& row) {
    rows_.push_back(row);
    return *this;
}

// An entry in fields wins over everything derived here, even if its text is empty. Columns not
// named below, such as OverlapEn or BulkEn, read False.
std::string AddressMapText::value(const MapRow& row, const std::string& column) const {
    auto given = row.fields.find(column);
    if (given != row.fields.end()) return given->second;
    uint32_t bytes = (row.bits + 7) / 8;
    // Bits are rounded up to whole bytes, then to a block of 4 or 8: 1 or 32 bits give 4, while 33
    // bits make 5 bytes and give 8.
    uint32_t blockSize = bytes <= 4 ? 4 : 8;
    if (column == "Path") return row.path;
    if (column == "Mode") return row.mode;
    if (column == "MemBaseName") return "Unnamed_5";
    if (column == "BlockName") return row.path;
    if (column == "Address") return std::to_string(row.address);
    if (column == "ModelId") return std::to_string(row.model);
    if (column == "BlockSize") return std::to_string(blockSize);
    if (column == "BitOffset") return "[0]";
    if (column == "BitSize") return "[" + std::to_string(row.bits) + "]";
    if (column == "Verify") return "True";
    if (column == "BinPoint" || column == "NumValues" || column == "ValueBits" ||
        column == "ValueStride" || column == "RetryCount")
        return "0";
    if (column == "Minimum" || column == "Maximum") return "None";
    return "False";
}

std::string AddressMapText::text(char delim) const {
    std::ostringstream out;
    for (size_t i = 0; i < columns_.size(); ++i) out << (i ? "\t" : "") << columns_[i];
    out << delim;
    for (const MapRow& row : rows_) {
        for (size_t i = 0; i < columns_.size(); ++i)
            out << (i ? "\t" : "") << value(row, columns_[i]);
        out << delim;
    }
    return out.str();
}

Output capture(const std::function<void()>& body) {
    // As the IOC executable sets it up: lines of up to 1 KiB.
    static const int errlogReady = errlogInit2(64 * 1024, 1024);
    (void)errlogReady;
    errlogFlush();
    std::fflush(stdout);
    std::fflush(stderr);
    // gtest holds one capture per stream at a time, so body must not call capture itself, nor
    // build a BoardFixture, which does.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Output output;
    auto finish = [&output] {
        // Messages that go through errlog are printed by its own thread.
        errlogFlush();
        std::fflush(stdout);
        std::fflush(stderr);
        output.err = testing::internal::GetCapturedStderr();
        output.out = testing::internal::GetCapturedStdout();
    };
    try {
        body();
    } catch (...) {
        // Ends both captures before rethrowing; otherwise later output would stay hidden and the
        // next capture would fail.
        finish();
        throw;
    }
    finish();
    return output;
}

BoardFixture::BoardFixture(const std::string& map, size_t memorySize)
    : memory(std::make_shared<ByteMemory>(memorySize)) {
    // Drops what the library prints while loading the map; an exception still passes through
    // capture to the test.
    capture([&] {
        lib = std::make_shared<vexQuarnLib>(9);
        lib->addMemory("Unnamed_5", memory);
        lib->parseMemMap(map);
    });
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
}

// A file that cannot be opened gives an empty text, the same as an empty file.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {
// The files handed out by tempPath, removed when the test process ends.
struct TempFiles {
    ~TempFiles() {
        for (const std::string& path : paths) std::remove(path.c_str());
    }
    std::set<std::string> paths;
};
TempFiles tempFiles;
}  // namespace

// Only reserves the name; if nothing is ever written there, the remove at process end fails and is
// ignored.
std::string tempPath(const std::string& name) {
    // Tests run in parallel processes: each gets its own names.
    std::string path = testing::TempDir() + "module_" + std::to_string(getpid()) + "_" + name;
    tempFiles.paths.insert(path);
    return path;
}

std::string tempFile(const std::string& name, const std::string& content) {
    std::string path = tempPath(name);
    std::ofstream out(path, std::ios::trunc);
    out << content;
    return path;
}

}  // namespace quarn_test
