// Board access library of one link card: its register map, its identity,
// typed and verified register access by path, reports and value files.
#ifndef VEX_QUARN_LIB_H
#define VEX_QUARN_LIB_H

#include <cstdarg>
#include <ctime>
#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "BoardAvailability.h"
#include "LibraryBase.h"
#include "RegisterFollowers.h"
#include "RegisterWorker.h"
#include "ThrottledLog.h"

// Debug level of the board libraries, settable from the IOC shell:
// 3 and up prints every verified write, 6 and up traces every access.
extern "C" {
extern int DEBUG_VEX_QUARN_LIB;
}

class CardIdentity;
class vexQuarnLib;
typedef std::shared_ptr<vexQuarnLib> vexQuarnLibPtr;

// Name of a framework value-model number ("UInt", "Int", ... "Invalid").
const char* modelId2String(unsigned int modelId);

// Inside a catch: prints the exception being handled as
// "<label> error: <what>!" or, for one that is no std::exception,
// "<label> unknown error!".
void printCaughtError(const char* label);

class vexQuarnLib : public quarn::LibraryBase {
public:
    // Every pause of the board libraries goes through this hook, so that a
    // test can see the pauses without waiting them.
    typedef std::function<void(const struct timespec&)> SleepFunction;

    static vexQuarnLibPtr create(unsigned int board);
    // The driver node path of card `board`: "/dev/datadev_<board>".
    static std::string devicePath(unsigned int board);
    // Reads the card's identity itself. sleep replaces nanosleep for every
    // pause, from construction on.
    explicit vexQuarnLib(unsigned int board, SleepFunction sleep = SleepFunction());
    // With the identity the configuration read already (CardIdentity.h).
    vexQuarnLib(unsigned int board, const CardIdentity& identity, SleepFunction sleep);
    virtual ~vexQuarnLib();

    void connect();
    void disconnect();
    void ResetCounters();

    const std::string& GetDevName() const { return m_devName; }
    const std::string& GetDrvVersion() const { return m_DrvVersion; }
    const std::string& GetLibVersion() const { return m_LibVersion; }

    // Looks up rootPath followed by the formatted text (cut at 255 chars).
    VariablePtr FindVar(const std::string& rootPath, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    VariablePtr FindVar(const char* format, ...) __attribute__((format(printf, 2, 3)));
    VariablePtr _VFindVar(const std::string& rootPath, const char* format, va_list argList);

    // Status: 0 success, -1 not found or failed, -2 read-back differs.
    // T is bool, double, long, unsigned long or std::string for reads;
    // bool, double, long, unsigned long (and float by path) for writes.
    template <typename T> int readVarPath(const char* pszVarPath, T& valueRet);
    // A write that reached the register (0 or -2) is announced to the
    // register's followers (followers()), all but origin, with the value
    // the register gives back (a write-only register: the value written).
    template <typename T>
    int writeVarPath(VariablePtr pVar, const T& value, const RegisterFollower* origin = nullptr);
    template <typename T>
    int writeVarPath(const char* pszVarPath, const T& value,
                     const RegisterFollower* origin = nullptr);

    // The records that show each register (RegisterFollowers.h).
    RegisterFollowers& followers() { return m_followers; }
    // For writes that go to a variable directly (the calibration's
    // handles): tells the register's followers that it now holds value.
    void announceWrite(const VariablePtr& pVar, uint64_t value);

    // Writes value converted to the register's own value model (a Fixed
    // register: rounded to its step). The status of the verified write:
    // 0, -1 not found, refused or failed, -2 read-back differs.
    int setVariable(const std::string& rootPath, const char* pszVarPath, double value);
    int setVariable(const char* pszVarPath, double value);

    // "<path> Type <model number><bit total>" per entry; verbose adds the
    // model name and bit total ("UInt32") on a line of its own below each.
    void showVariableList(bool verbose);
    // 0 when the value was shown, -1 for a path not found or a failed read.
    int showVariable(const char* pszVarPath, bool verbose);
    // 0 when every dumped entry reached the file and it closed cleanly.
    int dumpVariables(const char* pszFilePath, bool fWritableOnly, bool fForceRead,
                      bool verbose);

    // Writes "path = value" lines ("path=value" too), pausing stepDelay
    // seconds after each. Each line is judged on its own: a bad line is
    // reported with its number and skipped, every valid line is written.
    // 0 when the file was read and every line written; -1 otherwise.
    int LoadConfigFile(const char* pszFilePath, double stepDelay);
    // The same on text in memory or a stream; `pszName` names it in messages.
    int LoadConfigText(const std::string& text, const char* pszName, double stepDelay);
    int LoadConfigStream(std::istream& in, const char* pszName, double stepDelay);

    // Pauses with the hook (nanosleep unless a test replaced it).
    void Sleep(const struct timespec& duration) const;

    // Whether the board answers: after a timeout, access by path fails at
    // once until a probe (one read of the board's firmware version, or of
    // the first readable register) gets an answer again.
    BoardAvailability& availability() { return m_availability; }
    bool probe();

    // The thread that runs this board's register transactions for records
    // ("marloReg<board>"), made on first use and valid for the library's
    // life; stopRegisterWorker ends it (at IOC shutdown), after which it
    // takes no jobs and registerWorker gives null.
    RegisterWorker* registerWorker();
    void stopRegisterWorker();
    // The worker's state, without making it; false when no record has
    // used the worker yet.
    bool registerWorkerReport(RegisterWorker::Report& report);

    // After a "not found" line: "vexQuarnLib: did you mean <path>?".
    void printNearestPath(const std::string& path) const;

    // True when the board answers; otherwise prints "<label> error: board
    // <n> is not answering, <consequence>!" (every time: for a command that
    // must say why it did nothing) and gives false.
    bool answering(const char* label, const char* consequence);

    int m_fd;
    unsigned int m_board;
    bool m_fConnected;
    std::string m_devName;
    std::string m_DrvVersion;
    std::string m_LibVersion;
    // nanosleep, resumed after signals, unless replaced.
    SleepFunction m_fnSleep;

protected:
    // Reads every register once (bring-up). A board that does not answer is
    // marked offline at its first timeout, so that what follows fails at
    // once; the failure is printed with label.
    void readAllRegisters(const char* label);

private:
    // True when the access may go to the board; prints (throttled) why not.
    bool mayAccess(const char* label, const char* path);
    // After a failed transaction: a timeout takes the board offline.
    void noteFailure(const std::exception& error);

    BoardAvailability m_availability;
    RegisterFollowers m_followers;
    epicsMutex m_workerLock;
    std::unique_ptr<RegisterWorker> m_pWorker;
    bool m_fWorkerStopped;
    VariablePtr m_pProbeVar;
    // Repeated failures print at most once per second per kind.
    ThrottledLog m_timeoutLog;
    ThrottledLog m_offlineLog;
    ThrottledLog m_mismatchLog;
    // A record whose path names no register reads it at every scan.
    ThrottledLog m_notFoundLog;
};

#endif
