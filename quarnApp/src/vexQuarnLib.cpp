// Board access library: card identity, lookup by formatted path, typed and
// verified register access, reports, dump files and configuration files.
#include "vexQuarnLib.h"

#include "CardIdentity.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <type_traits>
#include <typeinfo>

#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include "epicsGuard.h"
#include "errlog.h"

#include "quarn/GeneralError.h"
#include "quarn/Version.h"
#include "quarn/interfaces/memory/ReadBackError.h"

#include "RegisterValue.h"
#include "WholeFile.h"

namespace memory = quarn::interfaces::memory;

namespace {


// A pause that ends close to its length: the calibration paces four
// thousand register tests with 10 ms pauses, and the scheduler's lateness in
// waking a sleeper would add up over them. The thread sleeps to shortly
// before the end and waits the rest on the clock; resumed after signals.
void nanosleepFully(const struct timespec& duration) {
    using Clock = std::chrono::steady_clock;
    // Seconds and nanoseconds are summed into one duration, and the end is fixed on the steady
    // clock before any sleep, so a change of the wall clock cannot stretch or cut the pause.
    const auto length = std::chrono::seconds(duration.tv_sec) + std::chrono::nanoseconds(duration.tv_nsec);
    const auto end = Clock::now() + length;
    const auto wakeEarly = std::chrono::microseconds(300);
    // Pauses up to 600 us skip the sleep and are waited out on the clock. A 10 ms pause sleeps 9.7
    // ms and spins for about the last 0.3 ms, which keeps one CPU busy for that time.
    if (length > 2 * wakeEarly) {
        const auto asleep = std::chrono::duration_cast<std::chrono::nanoseconds>(length - wakeEarly);
        // nanosleep refuses a tv_nsec of 1000000000 or more, so whole seconds are split off: 1.5 s
        // less 300 us becomes 1 s and 499700000 ns.
        struct timespec remaining = {static_cast<time_t>(asleep.count() / 1000000000),
                                     static_cast<long>(asleep.count() % 1000000000)};
        // On a signal nanosleep stores the unslept time back into remaining, so the retry does not
        // start over. Any other failure leaves the loop, and the clock loop below then waits out
        // the full rest.
        while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
        }
    }
    // This loop guarantees that the pause is not shorter than asked. A zero or negative length has
    // already ended and passes straight through.
    while (Clock::now() < end) {
    }
}

// Values as the trace and read-back lines print them: a float as a double.
template <typename T> const T& printable(const T& value) { return value; }
// For a float argument this overload wins over the template, as a plain function is preferred to a
// template on an equal match.
double printable(const float& value) { return value; }

// A value in full, for messages that refuse it.
template <typename T> std::string exactText(const T& value) { return std::to_string(value); }
std::string exactText(const bool& value) { return value ? "1" : "0"; }
// A whole number in full, else the shortest text that reads back as the
// same double.
std::string exactText(const double& value) {
    char text[48];
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e20) {
        std::snprintf(text, sizeof(text), "%.0f", value);
        return text;
    }
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof(text), "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}
std::string exactText(const float& value) { return exactText(static_cast<double>(value)); }

// A closed FILE* on every path out of a function.
struct FileCloser {
    // The result of fclose is dropped here. A caller that must know whether the data reached the
    // file has to release the handle and close it itself, as dumpVariables does.
    void operator()(FILE* file) const { std::fclose(file); }
};
typedef std::unique_ptr<FILE, FileCloser> FileHandle;

// One line of a configuration value file, judged on its own.
struct ConfigLine {
    // Blank is the default, so a line of nothing but white space can be returned without setting
    // anything. The value field has meaning only for the kind Value.
    enum Kind { Blank, Comment, Value, Error } kind = Blank;
    std::string path;
    double value = 0.0;
    std::string rest;  // a comment's text after its first token; an error's reason
};

const size_t kMaxPathLength = 255;
// Bounds of a configuration value file: a dump of every register of a board
// is some 100 kB, with lines under 300 characters.
const size_t kMaxConfigFileBytes = 4u << 20;
const size_t kMaxConfigLineLength = 4096;
// How much of a bad line a message repeats.
const size_t kShownLineLength = 80;
// Longest pause after each value of a configuration file, in seconds.
const double kMaxStepDelay = 60.0;

// A carriage return counts as blank, so files with CRLF line ends parse the same way. The line
// feed is absent because getline has already removed it.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// "path = value", "path=value" and any spacing between, optionally followed
// by white space and a comment ("# ...").
ConfigLine parseConfigLine(const std::string& line) {
    ConfigLine entry;
    size_t at = 0;
    while (at < line.size() && isBlank(line[at])) ++at;
    if (at == line.size()) return entry;
    if (line[at] == '#') {
        // The comment's first token is dropped; the rest of the line is kept.
        size_t tokenEnd = at;
        while (tokenEnd < line.size() && !isBlank(line[tokenEnd])) ++tokenEnd;
        entry.kind = ConfigLine::Comment;
        entry.rest = line.substr(tokenEnd);
        return entry;
    }
    entry.kind = ConfigLine::Error;
    if (line.find('\0') != std::string::npos) {
        entry.rest = "a NUL byte in the line";
        return entry;
    }
    size_t pathEnd = at;
    while (pathEnd < line.size() && !isBlank(line[pathEnd]) && line[pathEnd] != '=') ++pathEnd;
    entry.path = line.substr(at, pathEnd - at);
    if (entry.path.empty()) {
        entry.rest = "no path before '='";
        return entry;
    }
    if (entry.path.size() > kMaxPathLength) {
        entry.rest = "a path longer than 255 characters";
        return entry;
    }
    at = pathEnd;
    while (at < line.size() && isBlank(line[at])) ++at;
    if (at == line.size() || line[at] != '=') {
        entry.rest = "no '=' after the path";
        return entry;
    }
    ++at;
    while (at < line.size() && isBlank(line[at])) ++at;
    size_t valueEnd = at;
    while (valueEnd < line.size() && !isBlank(line[valueEnd]) && line[valueEnd] != '#') ++valueEnd;
    std::string valueText = line.substr(at, valueEnd - at);
    if (valueText.empty()) {
        entry.rest = "no value after '='";
        return entry;
    }
    // A flag may be written as its name.
    double value = 0.0;
    char* end = nullptr;
    if (valueText == "True" || valueText == "true" || valueText == "False" ||
        valueText == "false") {
        value = valueText[0] == 'T' || valueText[0] == 't' ? 1.0 : 0.0;
        end = &valueText[0] + valueText.size();
    } else {
        errno = 0;
        value = std::strtod(valueText.c_str(), &end);
    }
    if (end != valueText.c_str() + valueText.size()) {
        entry.rest = "'" + valueText + "' is not a number";
        return entry;
    }
    if (errno == ERANGE && std::isinf(value)) {
        entry.rest = "'" + valueText + "' is out of range";
        return entry;
    }
    at = valueEnd;
    while (at < line.size() && isBlank(line[at])) ++at;
    if (at < line.size() && line[at] != '#') {
        entry.rest = "text after the value";
        return entry;
    }
    entry.kind = ConfigLine::Value;
    entry.value = value;
    return entry;
}

// A line as an error message shows it: control characters escaped, and a
// line longer than a short prefix cut, with its length.
std::string printableLine(const std::string& line, size_t length) {
    std::string shown;
    for (char c : line) {
        if (shown.size() >= kShownLineLength) break;
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t') {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", u);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    if (length > kShownLineLength) shown += "... (" + std::to_string(length) + " characters)";
    return shown;
}

// One line of at most kMaxConfigLineLength + 1 characters into line (the
// line end not kept); a longer line is read to its end without being kept,
// and length says how long it was. False at the end of the input.
bool readBoundedLine(std::istream& in, std::string& line, size_t& length) {
    line.clear();
    length = 0;
    std::streambuf* buffer = in.rdbuf();
    if (!buffer || !in.good()) return false;
    bool any = false;
    for (;;) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            return any;
        }
        any = true;
        if (c == '\n') return true;
        ++length;
        if (line.size() <= kMaxConfigLineLength) line.push_back(static_cast<char>(c));
    }
}

// The double-to-integer conversions of setVariable. Values that do not fit
// the 64-bit range (NaN, infinities, beyond 2^64 or below -2^63) are refused.
bool doubleToUInt64(double value, uint64_t& result) {
    // Written as a negated range so that NaN, for which every comparison is false, is refused as
    // well. The range is wider than uint64_t because negative values are let through as bit
    // patterns.
    if (!(value >= -0x1p63 && value < 0x1p64)) return false;
    // Casting a negative double straight to an unsigned type is undefined, so values below 2^63 go
    // through int64_t: -1.0 becomes 0xffffffffffffffff. From 2^63 up only the direct cast has the
    // range. Both drop the fraction.
    if (value < 0x1p63)
        result = static_cast<uint64_t>(static_cast<int64_t>(value));
    else
        result = static_cast<uint64_t>(value);
    return true;
}

bool doubleToInt64(double value, int64_t& result) {
    // 2^63 itself is excluded since the largest int64_t is 2^63 - 1, and casting a value out of
    // range is undefined. The cast cuts toward zero, so -2.7 becomes -2.
    if (!(value >= -0x1p63 && value < 0x1p63)) return false;
    result = static_cast<int64_t>(value);
    return true;
}

void refuseValue(double value, const char* path, const memory::Variable& var,
                 registervalue::Meaning meaning = registervalue::Meaning::OutOfRange) {
    const char* why = "does not fit";
    switch (meaning) {
    case registervalue::Meaning::NotAFlag: why = "is not a flag value (0, 1, True or False) for"; break;
    case registervalue::Meaning::NotWhole: why = "is not a whole number for"; break;
    case registervalue::Meaning::NotFinite: why = "is not a finite number for"; break;
    default: break;
    }
    errlogPrintf("vexQuarnLib::setVariable error: %s %s %s (%s%u), nothing written!\n",
                 exactText(value).c_str(), why, path, modelId2String(var.modelId()),
                 var.bitTotal());
}

}  // namespace

void printCaughtError(const char* label) {
    try {
        throw;
    } catch (std::exception& e) {
        errlogPrintf("%s error: %s!\n", label, e.what());
    } catch (...) {
        errlogPrintf("%s unknown error!\n", label);
    }
}

// Returns a string literal for every input, so callers can print the result without a null check
// and need not free it.
const char* modelId2String(unsigned int modelId) {
    switch (modelId) {
    case memory::PyFunc: return "PyFunc";
    case memory::Bytes:  return "Bytes";
    case memory::UInt:   return "UInt";
    case memory::Int:    return "Int";
    case memory::Bool:   return "Bool";
    case memory::String: return "String";
    case memory::Float:  return "Float";
    case memory::Double: return "Double";
    case memory::Fixed:  return "Fixed";
    case memory::Custom: return "Custom";
    default:             return "Invalid";
    }
}

vexQuarnLibPtr vexQuarnLib::create(unsigned int board) {
    return std::make_shared<vexQuarnLib>(board);
}

std::string vexQuarnLib::devicePath(unsigned int board) {
    return "/dev/datadev_" + std::to_string(board);
}

vexQuarnLib::vexQuarnLib(unsigned int board, SleepFunction sleep)
    : vexQuarnLib(board, CardIdentity::read(devicePath(board)), std::move(sleep)) {}

vexQuarnLib::vexQuarnLib(unsigned int board, const CardIdentity& identity, SleepFunction sleep)
    : quarn::LibraryBase(), m_fd(-1), m_board(board), m_fConnected(false),
      m_devName(devicePath(board)),
      m_fnSleep(sleep ? std::move(sleep) : SleepFunction(nanosleepFully)), m_availability(board),
      m_fWorkerStopped(false) {
    m_LibVersion = quarn::Version::current();
    identity.print("vexQuarnLib");
    m_DrvVersion = identity.firmwareVersionText();
    m_fConnected = true;
}

vexQuarnLib::~vexQuarnLib() {
    // The worker's callbacks use this object's members, so the worker is stopped here in the
    // destructor body, while those members still exist.
    stopRegisterWorker();
    if (m_fd > 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void vexQuarnLib::connect() {}

void vexQuarnLib::disconnect() {
    std::printf("vexQuarnLib::disconnect\n");
    if (m_fd > 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void vexQuarnLib::ResetCounters() {}

void vexQuarnLib::Sleep(const struct timespec& duration) const {
    if (m_fnSleep) m_fnSleep(duration);
}

bool vexQuarnLib::answering(const char* label, const char* consequence) {
    if (m_availability.online()) return true;
    errlogPrintf("%s error: board %u is not answering, %s!\n", label, m_board, consequence);
    return false;
}

void vexQuarnLib::readAllRegisters(const char* label) {
    try {
        readAll();
    } catch (std::exception& e) {
        errlogPrintf("%s error: %s!\n", label, e.what());
        noteFailure(e);
    } catch (...) {
        printCaughtError(label);
    }
}

// The check before a single register access. It consults the recorded state without touching the
// board, so that an offline board costs no timeout per register. Refusals go through m_offlineLog,
// as many registers may be refused in a row.
bool vexQuarnLib::mayAccess(const char* label, const char* path) {
    if (m_availability.online()) return true;
    m_offlineLog.print("%s error: %s not accessed, board %u is not answering!\n", label, path,
                       m_board);
    return false;
}

// Only timeouts change the availability. Any other error leaves the board online, so later
// accesses are still tried.
void vexQuarnLib::noteFailure(const std::exception& error) {
    if (!BoardAvailability::isTimeout(error)) return;
    // The worker probes the board until it answers, also for a board that
    // no record uses (a shell command met the timeout).
    if (m_availability.markOffline(error.what())) {
        // The worker is made here if it does not exist yet. After stopRegisterWorker the pointer
        // is null, and nothing is left to wake.
        RegisterWorker* worker = registerWorker();
        if (worker) worker->wake();
    }
}

// Runs as the worker's callback. It reads the register directly and not through mayAccess, which
// would refuse the very read that can bring the board back online.
bool vexQuarnLib::probe() {
    // The register is searched for once and kept for later probes.
    if (!m_pProbeVar) {
        // The firmware version, which every board has; else the first
        // register that can be read.
        const VariableMap variables = variableSnapshot();
        const auto version = variables.find("Top.AxiVersion.FpgaVersion");
        if (version != variables.end()) m_pProbeVar = version->second;
        // The loop ends through its own condition as soon as a register is chosen. Write-only
        // registers are passed over, since a probe has to read.
        for (auto entry = variables.begin(); !m_pProbeVar && entry != variables.end(); ++entry)
            if (entry->second && entry->second->mode() != "WO") m_pProbeVar = entry->second;
        // With no readable register the probe fails without a board access, and the next call
        // searches again.
        if (!m_pProbeVar) return false;
    }
    try {
        std::string ignored;
        // Only the fact that the read succeeds matters. The value is fetched as text so that one
        // call serves whichever type of register was chosen.
        m_pProbeVar->getValue(ignored, -1);
    } catch (...) {
        // Every failure counts as not answering here, not just a timeout, so only a successful
        // read puts the board back online.
        return false;
    }
    m_availability.markOnline();
    return true;
}

// The lock covers both the stop flag and the creation, so two threads cannot make two workers, and
// none is made after the stop.
RegisterWorker* vexQuarnLib::registerWorker() {
    epicsGuard<epicsMutex> guard(m_workerLock);
    if (m_fWorkerStopped) return nullptr;
    // Made once and kept for the library's life, so that the pointer handed
    // out stays valid; once stopped it takes no more jobs.
    if (!m_pWorker) {
        // The first callback probes the board; the second tells the worker whether the board is
        // offline. Both capture this, so the worker must be stopped before the library goes away.
        m_pWorker.reset(new RegisterWorker(
            "marloReg" + std::to_string(m_board), [this] { return probe(); },
            [this] { return !m_availability.online(); }));
    }
    return m_pWorker.get();
}

bool vexQuarnLib::registerWorkerReport(RegisterWorker::Report& report) {
    epicsGuard<epicsMutex> guard(m_workerLock);
    if (!m_pWorker) return false;
    report = m_pWorker->report();
    return true;
}

void vexQuarnLib::stopRegisterWorker() {
    RegisterWorker* worker;
    {
        epicsGuard<epicsMutex> guard(m_workerLock);
        // Set under the lock before the worker is stopped, so that no new worker can appear in
        // between. Repeated calls are harmless to this flag.
        m_fWorkerStopped = true;
        worker = m_pWorker.get();
    }
    // stop() is called with the lock released, because a register access that meets a timeout
    // takes the same lock in noteFailure by way of registerWorker. The raw pointer stays valid
    // since m_pWorker is kept.
    if (worker) worker->stop();
}

// rootPath is put before the formatted part as it stands, with no dot added: "Top." with
// "Chan[%u]" and 3 gives "Top.Chan[3]". It is not itself a format, so a percent sign in it does no
// harm.
VariablePtr vexQuarnLib::FindVar(const std::string& rootPath, const char* format, ...) {
    va_list argList;
    va_start(argList, format);
    VariablePtr pVar = _VFindVar(rootPath, format, argList);
    va_end(argList);
    return pVar;
}

VariablePtr vexQuarnLib::FindVar(const char* format, ...) {
    va_list argList;
    va_start(argList, format);
    VariablePtr pVar = _VFindVar(std::string(), format, argList);
    va_end(argList);
    return pVar;
}

VariablePtr vexQuarnLib::_VFindVar(const std::string& rootPath, const char* format,
                                   va_list argList) {
    char formatted[256];
    formatted[0] = '\0';
    if (format && std::vsnprintf(formatted, sizeof(formatted), format, argList) < 0)
        formatted[0] = '\0';
    std::string fullPath = rootPath + formatted;
    VariablePtr pVar = getVariable(fullPath);
    if (!pVar) errlogPrintf("vexQuarnLib::FindVar: Error finding %s\n", fullPath.c_str());
    return pVar;
}

template <typename T>
int vexQuarnLib::readVarPath(const char* pszVarPath, T& valueRet) {
    static const char* const fn = "vexQuarnLib::readVarPath";
    int status = -1;
    VariablePtr pVar = getVariable(pszVarPath);
    if (!pVar) {
        m_notFoundLog.print("%s error: %s not found!\n", fn, pszVarPath);
        return -1;
    }
    if (!mayAccess(fn, pszVarPath)) return -1;
    try {
        pVar->getValue(valueRet, -1);
        status = 0;
    } catch (quarn::GeneralError& e) {
        const std::string& name = pVar->name();
        if (BoardAvailability::isTimeout(e))
            m_timeoutLog.print("%s %s quarn error: %s!\n", fn, pszVarPath, e.what());
        else if (name.rfind(".Identifier") == std::string::npos)
            errlogPrintf("%s %s quarn error: %s!\n", fn, pszVarPath, e.what());
        else if (name.find(".Sfp") == std::string::npos)
            errlogPrintf("%s %s quarn error from %s: %s!\n", fn, name.c_str(), pszVarPath, e.what());
        else
            errlogPrintf("%s %s quarn error from SFP %s: %s!\n", fn, name.c_str(), pszVarPath,
                         e.what());
        noteFailure(e);
    } catch (std::exception& e) {
        errlogPrintf("%s %s error: %s!\n", fn, pszVarPath, e.what());
        noteFailure(e);
    } catch (...) {
        errlogPrintf("%s %s unknown error!\n", fn, pszVarPath);
    }
    if (DEBUG_VEX_QUARN_LIB >= 6)
        std::cout << fn << " : " << pszVarPath << ", typeid = " << typeid(T).name()
                  << ", modelId = " << modelId2String(pVar->modelId()) << pVar->bitTotal()
                  << ", valueRet = " << printable(valueRet) << std::endl;
    return status;
}

template <typename T>
int vexQuarnLib::writeVarPath(VariablePtr pVar, const T& value, const RegisterFollower* origin) {
    static const char* const fn = "vexQuarnLib::writeVarPath";
    if (!pVar) {
        errlogPrintf("%s error: Invalid VariablePtr!\n", fn);
        return -1;
    }
    const std::string& path = pVar->path();
    if (DEBUG_VEX_QUARN_LIB >= 6) {
        if (std::is_same<T, uint64_t>::value) std::cout << fn << ": " << path << " is uint64_t" << std::endl;
        std::cout << fn << ": " << path << ", typeid = " << typeid(T).name()
                  << ", modelId = " << modelId2String(pVar->modelId()) << pVar->bitTotal()
                  << ", value = " << printable(value) << std::endl;
        std::printf("%s type is %s, nBits %u, byteSize %u!\n", path.c_str(),
                    modelId2String(pVar->modelId()), pVar->bitTotal(), pVar->byteSize());
    }

    // A value the register cannot hold would lose bits on the way: refused
    // before anything reaches the board.
    if (!registervalue::fits(pVar->modelId(), pVar->bitTotal(), value)) {
        errlogPrintf("%s error: %s does not fit %s (%s%u), nothing written!\n", fn,
                     exactText(value).c_str(), path.c_str(), modelId2String(pVar->modelId()),
                     pVar->bitTotal());
        return -1;
    }

    if (!mayAccess(fn, path.c_str())) return -1;
    // A write-only register takes a plain write. Any other takes the write
    // and its read-back in one exchange with the board: a write that cannot
    // be read back is not verified and counts as failed.
    const bool writeOnly = pVar->mode() == "WO";
    T readBack{};
    try {
        if (writeOnly)
            pVar->setValue(value, -1);
        else
            pVar->setValueReadBack(value, readBack, -1);
    } catch (quarn::interfaces::memory::ReadBackError& e) {
        if (BoardAvailability::isTimeout(e))
            m_timeoutLog.print("%s error: %s read-back failed: %s!\n", fn, path.c_str(), e.what());
        else
            errlogPrintf("%s error: %s read-back failed: %s!\n", fn, path.c_str(), e.what());
        noteFailure(e);
        return -1;
    } catch (std::exception& e) {
        if (BoardAvailability::isTimeout(e))
            m_timeoutLog.print("%s error: %s!\n", fn, e.what());
        else
            errlogPrintf("%s error: %s!\n", fn, e.what());
        noteFailure(e);
        return -1;
    } catch (...) {
        printCaughtError(fn);
        return -1;
    }
    m_followers.announce(pVar.get(), RegisterWrite::of(writeOnly ? value : readBack, origin));
    if (writeOnly) return 0;
    const bool differs = !registervalue::same(pVar->modelId(), pVar->bitTotal(), value, readBack);
    if (!differs && DEBUG_VEX_QUARN_LIB < 3) return 0;
    std::ostringstream line;
    line << fn << ": " << path << ", setValue=" << printable(value);
    if (differs) {
        // A register that keeps other bits would repeat this on every write.
        line << ", Error getValue=" << printable(readBack);
        m_mismatchLog.print("%s\n", line.str().c_str());
        return -2;
    }
    line << ", getValue=" << printable(readBack);
    std::cout << line.str() << std::endl;
    return 0;
}

template <typename T>
int vexQuarnLib::writeVarPath(const char* pszVarPath, const T& value,
                              const RegisterFollower* origin) {
    VariablePtr pVar = getVariable(pszVarPath);
    if (!pVar) {
        errlogPrintf("%s error: %s not found!\n", "vexQuarnLib::writeVarPath", pszVarPath);
        return -1;
    }
    return writeVarPath(pVar, value, origin);
}

void vexQuarnLib::announceWrite(const VariablePtr& pVar, uint64_t value) {
    if (pVar) m_followers.announce(pVar.get(), RegisterWrite::of(value, nullptr));
}

// The value types of the register access layer.
template int vexQuarnLib::readVarPath<bool>(const char*, bool&);
template int vexQuarnLib::readVarPath<double>(const char*, double&);
template int vexQuarnLib::readVarPath<long>(const char*, long&);
template int vexQuarnLib::readVarPath<unsigned long>(const char*, unsigned long&);
template int vexQuarnLib::readVarPath<std::string>(const char*, std::string&);
template int vexQuarnLib::writeVarPath<bool>(VariablePtr, const bool&, const RegisterFollower*);
template int vexQuarnLib::writeVarPath<double>(VariablePtr, const double&, const RegisterFollower*);
template int vexQuarnLib::writeVarPath<long>(VariablePtr, const long&, const RegisterFollower*);
template int vexQuarnLib::writeVarPath<unsigned long>(VariablePtr, const unsigned long&, const RegisterFollower*);
template int vexQuarnLib::writeVarPath<float>(VariablePtr, const float&, const RegisterFollower*);
template int vexQuarnLib::writeVarPath<bool>(const char*, const bool&, const RegisterFollower*);
template int vexQuarnLib::writeVarPath<double>(const char*, const double&, const RegisterFollower*);
template int vexQuarnLib::writeVarPath<long>(const char*, const long&, const RegisterFollower*);
template int vexQuarnLib::writeVarPath<unsigned long>(const char*, const unsigned long&, const RegisterFollower*);
template int vexQuarnLib::writeVarPath<float>(const char*, const float&, const RegisterFollower*);

int vexQuarnLib::setVariable(const std::string& rootPath, const char* pszVarPath, double value) {
    std::string fullPath = rootPath + (pszVarPath ? pszVarPath : "");
    VariablePtr pVar = getVariable(fullPath);
    if (!pVar) {
        errlogPrintf("vexQuarnLib error: %s not found!\n", fullPath.c_str());
        printNearestPath(fullPath);
        return -1;
    }
    const char* path = fullPath.c_str();
    // Only a value that means something to the register is written.
    const registervalue::Meaning meaning =
        registervalue::meaningOf(pVar->modelId(), pVar->bitTotal(), value);
    if (meaning != registervalue::Meaning::Value) {
        refuseValue(value, path, *pVar, meaning);
        return -1;
    }
    int status = -1;
    switch (pVar->modelId()) {
    case memory::UInt: {
        uint64_t converted = 0;
        if (doubleToUInt64(value, converted))
            status = writeVarPath<uint64_t>(path, converted);
        else
            refuseValue(value, path, *pVar);
        break;
    }
    case memory::Int: {
        int64_t converted = 0;
        if (doubleToInt64(value, converted))
            status = writeVarPath<int64_t>(path, converted);
        else
            refuseValue(value, path, *pVar);
        break;
    }
    case memory::Bool:
        status = writeVarPath<bool>(path, value != 0.0);
        break;
    case memory::Float:
        status = writeVarPath<float>(path, static_cast<float>(value));
        break;
    case memory::Double:
        status = writeVarPath<double>(path, value);
        break;
    case memory::Fixed: {
        // The register holds steps of 2^-binPoint: the value is rounded to
        // the step it will hold, so that the read-back compares equal.
        double step = std::ldexp(1.0, -static_cast<int>(pVar->binPoint()));
        if (std::isfinite(value) && step > 0.0)
            status = writeVarPath<double>(path, std::nearbyint(value / step) * step);
        else
            refuseValue(value, path, *pVar);
        break;
    }
    default:
        errlogPrintf("vexQuarnLib::setVariable error: Type %s%u not supported.",
                     modelId2String(pVar->modelId()), pVar->bitTotal());
        break;
    }
    return status;
}

int vexQuarnLib::setVariable(const char* pszVarPath, double value) {
    return setVariable(std::string(), pszVarPath, value);
}

void vexQuarnLib::printNearestPath(const std::string& path) const {
    std::string nearest = nearestVariablePath(path);
    if (!nearest.empty()) errlogPrintf("vexQuarnLib: did you mean %s?\n", nearest.c_str());
}

void vexQuarnLib::showVariableList(bool verbose) {
    static const char* const fn = "vexQuarnLib::showVariableList";
    VariableMap variables = variableSnapshot();
    if (variables.empty()) {
        errlogPrintf("%s Error: Quarn VariableList is empty!\n", fn);
        return;
    }
    std::printf("%s: %zu variables\n", fn, variables.size());
    for (auto& entry : variables) {
        const VariablePtr& pVar = entry.second;
        if (pVar) {
            // Scripts read "<path> Type <model number><bit total>"; the
            // model's name has a line of its own, in the verbose listing.
            std::cout << pVar->path() << " Type " << pVar->modelId() << pVar->bitTotal()
                      << std::endl;
            if (verbose)
                std::cout << "    " << modelId2String(pVar->modelId()) << pVar->bitTotal()
                          << std::endl;
        } else
            errlogPrintf("%s Error: Variable %s not found!\n", fn, entry.first.c_str());
    }
}

int vexQuarnLib::showVariable(const char* pszVarPath, bool verbose) {
    VariablePtr pVar = getVariable(pszVarPath);
    if (!pVar) {
        errlogPrintf("vexQuarnLib error: %s not found!\n", pszVarPath);
        printNearestPath(pszVarPath);
        return -1;
    }
    if (!mayAccess("vexQuarnLib::showVariable", pszVarPath)) return -1;
    // The model prefix goes out with the value line or with the error line
    // (which errlog prints), so that neither is split between two streams.
    char prefix[48] = "";
    if (verbose)
        std::snprintf(prefix, sizeof(prefix), "%s%u: ", modelId2String(pVar->modelId()),
                      pVar->bitTotal());
    try {
        switch (pVar->modelId()) {
        case memory::UInt:
            std::printf("%s%s: %lu\n", prefix, pszVarPath,
                        static_cast<unsigned long>(pVar->getUInt(-1)));
            break;
        case memory::Int:
            std::printf("%s%s: %li\n", prefix, pszVarPath, static_cast<long>(pVar->getInt(-1)));
            break;
        case memory::Bool:
            std::printf("%s%s: %s\n", prefix, pszVarPath, pVar->getBool(-1) ? "True" : "False");
            break;
        case memory::String:
            std::printf("%s%s: '%s'\n", prefix, pszVarPath, pVar->getString(-1).c_str());
            break;
        case memory::Float:
            std::printf("%s%s: %f\n", prefix, pszVarPath, static_cast<double>(pVar->getFloat(-1)));
            break;
        case memory::Double:
        case memory::Fixed:
            std::printf("%s%s: %f\n", prefix, pszVarPath, pVar->getDouble(-1));
            break;
        default:
            std::printf("%s", prefix);
            break;
        }
    } catch (std::exception& e) {
        errlogPrintf("%s%s error: %s!\n", prefix, "ShowVexVariable", e.what());
        noteFailure(e);
        return -1;
    } catch (...) {
        errlogPrintf("%s", prefix);
        printCaughtError("ShowVexVariable");
        return -1;
    }
    return 0;
}

int vexQuarnLib::dumpVariables(const char* pszFilePath, bool fWritableOnly, bool fForceRead,
                               bool verbose) {
    static const char* const fn = "vexQuarnLib::dumpVariables";
    const char* filePath = pszFilePath ? pszFilePath : "";
    // Checked before the file is opened: an earlier dump stays as it was.
    if (fForceRead && !answering(fn, "nothing dumped")) return -1;
    // Written beside the target and renamed over it at the end: the target
    // holds an earlier dump or this one, never a part of one.
    wholefile::ReplacingWriter file(filePath);
    std::string openError;
    const char* refusedKind = nullptr;
    if (!file.open(openError, refusedKind)) {
        if (refusedKind)
            errlogPrintf("%s Error: %s is %s, not a regular file; nothing dumped\n", fn, filePath,
                         refusedKind);
        else
            errlogPrintf("%s Error: Unable to open write access for file:\n%s\n", fn, filePath);
        return -1;
    }
    auto leftAsItWas = [&] {
        errlogPrintf("%s: nothing dumped, %s is left as it was\n", fn, filePath);
    };
    VariableMap variables = variableSnapshot();
    if (variables.empty()) {
        errlogPrintf("%s Error: Quarn VariableList is empty!\n", fn);
        leftAsItWas();
        return -1;
    }
    std::printf("%s: %s has %zu registers\n", fn, filePath, variables.size());

    size_t dumped = 0;
    bool offline = false;
    for (auto& entry : variables) {
        const VariablePtr& pVar = entry.second;
        if (!pVar) {
            errlogPrintf("%s: NULL pVar!\n", fn);
            continue;
        }
        if (fWritableOnly && pVar->mode() == "RO") continue;
        // A board that stopped answering during the dump: the rest would
        // each wait a timeout; the dump ends and nothing replaces the target.
        if (fForceRead && !m_availability.online()) {
            offline = true;
            break;
        }
        try {
            if (!file.write(pVar->getDumpValue(fForceRead))) break;
            ++dumped;
        } catch (quarn::GeneralError& e) {
            errlogPrintf("%s quarn error: %s!\n", fn, e.what());
            noteFailure(e);
        } catch (std::exception& e) {
            errlogPrintf("%s error: %s!\n", fn, e.what());
            noteFailure(e);
        } catch (...) {
            errlogPrintf("%s unknown error!\n", fn);
        }
    }
    if (offline) {
        errlogPrintf("%s Error: board %u stopped answering after %zu of %zu registers; "
                     "nothing dumped, %s is left as it was\n",
                     fn, m_board, dumped, variables.size(), filePath);
        return -1;
    }
    // Every write, the sync, the close and the rename are checked: a full
    // disk must not be reported as a dump.
    if (!file.commit()) {
        errlogPrintf("%s Error: writing %s failed (%s); nothing dumped, the file is left as it "
                     "was\n", fn, filePath, file.error().c_str());
        return -1;
    }
    std::printf("%s: Dumped %zu of %zu registers...\n", fn, dumped, variables.size());
    return 0;
}

int vexQuarnLib::LoadConfigFile(const char* pszFilePath, double stepDelay) {
    static const char* const fn = "vexQuarnLib::LoadConfigFile";
    const char* filePath = pszFilePath ? pszFilePath : "";
    // Read whole before anything is written: a file that cannot be read to
    // its end writes nothing.
    const wholefile::ReadResult file = wholefile::readRegularFile(filePath, kMaxConfigFileBytes);
    switch (file.outcome) {
    case wholefile::Outcome::Ok:
        break;
    case wholefile::Outcome::CannotOpen:
        errlogPrintf("LoadConfigFile error: Unable to open %s\n", filePath);
        return -1;
    case wholefile::Outcome::Directory:
        errlogPrintf("%s error: %s is a directory, nothing written!\n", fn, filePath);
        return -1;
    case wholefile::Outcome::NotRegular:
        errlogPrintf("%s error: %s is %s, not a regular file; nothing written!\n", fn, filePath,
                     file.kind);
        return -1;
    case wholefile::Outcome::TooLarge:
        errlogPrintf("%s error: %s has %lld bytes, more than the limit of %zu; nothing "
                     "written!\n", fn, filePath, file.size, kMaxConfigFileBytes);
        return -1;
    case wholefile::Outcome::ReadFailed:
        errlogPrintf("%s error: reading %s failed: %s; nothing written!\n", fn, filePath,
                     std::strerror(file.errnoValue));
        return -1;
    }
    return LoadConfigText(file.text, filePath, stepDelay);
}

// Runs the same parser and writer on text in memory; pszName only labels the messages.
int vexQuarnLib::LoadConfigText(const std::string& text, const char* pszName, double stepDelay) {
    std::istringstream stream(text);
    return LoadConfigStream(stream, pszName, stepDelay);
}

int vexQuarnLib::LoadConfigStream(std::istream& in, const char* pszName, double stepDelay) {
    static const char* const fn = "vexQuarnLib::LoadConfigFile";
    const char* name = pszName ? pszName : "";
    // The pause after each value lies in 0 to kMaxStepDelay seconds; any
    // other delay (negative, NaN, a pause of years) is refused before
    // anything is written.
    if (!(stepDelay >= 0.0 && stepDelay <= kMaxStepDelay)) {
        errlogPrintf("%s error: invalid delay %f for %s: the delay after each value lies in 0 to "
                     "%g s; nothing written!\n", fn, stepDelay, name, kMaxStepDelay);
        return -1;
    }
    const double seconds = std::floor(stepDelay);
    const struct timespec pause = {static_cast<time_t>(seconds),
                                   static_cast<long>((stepDelay - seconds) * 1e9)};
    if (!answering(fn, (std::string("nothing written from ") + name).c_str())) return -1;
    std::printf("%s: Reading values from %s w/ %.4f sec delay/value ...\n", fn, name, stepDelay);

    unsigned int count = 0;
    unsigned int lineNumber = 0;
    bool failed = false;
    try {
        std::string line;
        size_t length = 0;
        while (readBoundedLine(in, line, length)) {
            ++lineNumber;
            if (length > kMaxConfigLineLength) {
                errlogPrintf("%s: Error parsing %s line %u (a line of %zu characters, longer "
                             "than %zu)\n", fn, name, lineNumber, length, kMaxConfigLineLength);
                errlogPrintf("at: %s\n", printableLine(line, length).c_str());
                failed = true;
                continue;
            }
            ConfigLine entry = parseConfigLine(line);
            if (entry.kind == ConfigLine::Blank) continue;
            if (entry.kind == ConfigLine::Comment) {
                if (DEBUG_VEX_QUARN_LIB >= 3)
                    std::printf("comment: %s\n", (entry.rest + (in.good() ? "\n" : "")).c_str());
                continue;
            }
            if (entry.kind == ConfigLine::Error) {
                // Judged alone: the next line is read as if this one were not there.
                errlogPrintf("%s: Error parsing %s line %u (%s)\n", fn, name, lineNumber,
                             entry.rest.c_str());
                errlogPrintf("at: %s\n", printableLine(line, line.size()).c_str());
                failed = true;
                continue;
            }
            // A board that stopped answering: every later line would fail
            // too; one line says where the load ended.
            if (!m_availability.online()) {
                errlogPrintf("%s error: board %u is not answering, %s not written from line %u "
                             "on!\n", fn, m_board, name, lineNumber);
                failed = true;
                break;
            }
            if (setVariable(entry.path.c_str(), entry.value) != 0) failed = true;
            Sleep(pause);
            ++count;
        }
    } catch (...) {
        printCaughtError(fn);
        failed = true;
    }
    std::printf("%s: Read %u values from %s\n", fn, count, name);
    return failed ? -1 : 0;
}

extern "C" {
// From 3 up, matching read-backs and configuration comments are printed; from 6 up, each access
// also prints its types and value.
int DEBUG_VEX_QUARN_LIB = 0;
}

#include <epicsExport.h>

extern "C" {
// Registers the variable with EPICS under its own name, which is why it has C linkage. The IOC
// shell can set it once a dbd file declares it with variable().
epicsExportAddress(int, DEBUG_VEX_QUARN_LIB);
}
