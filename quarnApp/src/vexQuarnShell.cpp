// IOC shell layer of the device registry: "vexQuarnDevConfig", the
// diagnostic commands and "vexQuarnDataCpu", which keeps a board's data
// thread on one CPU. Each command is one typed declaration (its argument
// table and call function, quarnShellCommand.h), a C-linkage routine that
// code can call too, and a registrar.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "iocsh.h"

#include "errlog.h"
#include "quarn/hardware/axi/AxiStreamDma.h"

#include "DataCpuPlacement.h"
#include "EventPublisher.h"
#include "quarnShellCommand.h"
#include "vexQuarnDev.h"

#include "epicsExport.h"

namespace {

using quarnshell::OptionalNumber;
using quarnshell::ShellCommand;

// Runs a command routine so that no exception reaches the IOC shell.
template <typename Call> int guarded(const char* name, Call call)
{
    try {
        return call();
    } catch (const std::exception& e) {
        errlogPrintf("%s error: %s\n", name, e.what());
    } catch (...) {
        errlogPrintf("%s unknown error!\n", name);
    }
    return -1;
}

// The texts of a command that acts on one board.
struct BoardCommand {
    const char* name;
    const char* usage;     // printf format, with the name
    const char* example;   // printf format, with the name
    const char* notFound;  // printf format, with the name and the board (long long)
};

const BoardCommand kDumpVexVars = {"DumpVexVars",
                                   "Usage: %s boardNumber dumpFile fWriteOnly fForceRead\n",
                                   "Example: %s 0 /tmp/marloRegs.txt 1 0\n",
                                   "%s error: Quarn board %lld not found!\n"};
const BoardCommand kSetVexVariable = {"SetVexVariable", "Usage: %s boardNum varPath\n",
                                      "Example: %s 0 Top.AxiVersion.BuildStamp\n",
                                      "%s error: Quarn %lld not found!\n"};
const BoardCommand kShowVexVariable = {"ShowVexVariable", "Usage: %s boardNum varPath\n",
                                       "Example: %s 0 Top.AxiPcieCore.AxiVersion.BuildStamp\n",
                                       "%s error: Quarn board %lld not found!\n"};
const BoardCommand kVexLoadConfig = {"vexLoadConfig", "Usage: %s boardNum Filename\n",
                                     "Example: %s 0 db/adcDelay.cfg\n",
                                     "%s error: Quarn board %lld not found!\n"};

void printUsage(const BoardCommand& command)
{
    std::printf(command.usage, command.name);
    std::printf(command.example, command.name);
}

// What every board command does first: the usage when its text argument
// is missing, the board's device or a not-found line; then the action on
// that device, which the call holds for its whole length.
// The board as it was typed: the shell passes a signed number, code an
// unsigned one; a negative board is reported as typed and finds nothing.
template <typename Action>
int withBoard(const BoardCommand& command, long long board, const char* required, Action action)
{
    if (!required) {
        printUsage(command);
        return -1;
    }
    vexQuarnDevPtr pDev = board < 0 || board > UINT32_MAX
                              ? vexQuarnDevPtr()
                              : vexQuarnDev::QuarnFindByBoard(static_cast<unsigned>(board));
    if (!pDev) {
        errlogPrintf(command.notFound, command.name, board);
        return -1;
    }
    return guarded(command.name, [&] { return action(*pDev); });
}

// A command that reads or writes the board fails at once, with one line,
// while its board is not answering (each access would wait a timeout).
bool boardAnswers(vexQuarnDev& dev, const char* command, const std::string& consequence)
{
    const vexQuarnLibPtr pLib = dev.GetQuarnLib();
    return !pLib || pLib->answering(command, consequence.c_str());
}

// Typed text as a message repeats it: a short prefix, with the length of
// a longer text.
std::string shownText(const std::string& text)
{
    const size_t shown = 80;
    if (text.size() <= shown)
        return text;
    return text.substr(0, shown) + "... (" + std::to_string(text.size()) + " characters)";
}

#ifdef IOCSHFUNCDEF_HAS_USAGE
#define QUARN_USAGE(text) text
#else
#define QUARN_USAGE(text) nullptr
#endif

// Each command for a board as typed (signed) or as code passes it.

int dumpVars(long long board, const char* pszFilePath, int fWriteOnly, int fForceRead)
{
    return withBoard(kDumpVexVars, board, pszFilePath, [&](vexQuarnDev& dev) {
        return dev.DumpVexVars(pszFilePath, fWriteOnly != 0, fForceRead != 0);
    });
}

int setVar(long long board, const char* pszVarPath, double value)
{
    return withBoard(kSetVexVariable, board, pszVarPath, [&](vexQuarnDev& dev) {
        if (!boardAnswers(dev, kSetVexVariable.name, std::string(pszVarPath) + " not written"))
            return -1;
        return dev.SetVexVariable(pszVarPath, value);
    });
}

int showVar(long long board, const char* pszVarPath, int level)
{
    return withBoard(kShowVexVariable, board, pszVarPath, [&](vexQuarnDev& dev) {
        if (!boardAnswers(dev, kShowVexVariable.name, std::string(pszVarPath) + " not read"))
            return -1;
        return dev.ShowVexVariable(pszVarPath, level);
    });
}

int loadConfig(long long board, const char* pszFilename, double stepDelay)
{
    return withBoard(kVexLoadConfig, board, pszFilename,
                     [&](vexQuarnDev& dev) { return dev.vexLoadConfig(pszFilename, stepDelay); });
}

// The shell's side of each command: its arguments as the shell gives them.

int configCommand(int board, int lane, const char* szAddrMapPath, const char* szVexReg)
{
    return vexQuarnDev::Configure(board, lane, szAddrMapPath, szVexReg);
}

int dumpCommand(int board, const char* file, int fWriteOnly, int fForceRead)
{
    return dumpVars(board, file, fWriteOnly, fForceRead);
}

// The value is read as text: a missing value is not a 0 to write.
int setCommand(int board, const char* path, OptionalNumber value)
{
    if (!path || !value.given) {
        printUsage(kSetVexVariable);
        return -1;
    }
    double number = value.value;
    const std::string text = value.text;
    // A flag may be written as its name.
    if (text == "True" || text == "true")
        number = 1.0;
    else if (text == "False" || text == "false")
        number = 0.0;
    else if (!value.valid) {
        errlogPrintf("%s error: '%s' is not a number, nothing written!\n", kSetVexVariable.name,
                     shownText(text).c_str());
        return -1;
    }
    return setVar(board, path, number);
}

int showCommand(int board, const char* path, int level)
{
    return showVar(board, path, level);
}

int loadCommand(int board, const char* file, double stepDelay)
{
    return loadConfig(board, file, stepDelay);
}

// Both numbers are needed: typed without them the command only prints its
// usage, and a number with a fraction or trailing text is refused.
int dataCpuCommand(OptionalNumber board, OptionalNumber cpu)
{
    const char* const name = "vexQuarnDataCpu";
    if (!board.given || !cpu.given) {
        std::printf("Usage: %s board cpu\n", name);
        std::printf("Example: %s 0 3 (cpu -1 lets the CPU go)\n", name);
        return -1;
    }
    for (const OptionalNumber* arg : {&board, &cpu}) {
        if (!arg->valid || arg->value != static_cast<double>(static_cast<long>(arg->value)) ||
            arg->value < -1e6 || arg->value > 1e6) {
            errlogPrintf("%s error: '%s' is not a whole number, nothing changed\n", name,
                         arg->text);
            return -1;
        }
    }
    return vexQuarnDataCpu(static_cast<int>(board.value), static_cast<int>(cpu.value));
}

int showAllCommand(int level)
{
    return ShowAllQuarnDev(level);
}

}  // namespace

int DumpVexVars(uint32_t iBoard, const char* pszFilePath, int fWriteOnly, int fForceRead)
{
    return dumpVars(iBoard, pszFilePath, fWriteOnly, fForceRead);
}

int SetVexVariable(uint32_t iBoard, const char* pszVarPath, double value)
{
    return setVar(iBoard, pszVarPath, value);
}

int ShowVexVariable(uint32_t iBoard, const char* pszVarPath, int level)
{
    return showVar(iBoard, pszVarPath, level);
}

int vexLoadConfig(uint32_t iBoard, const char* pszFilename, double stepDelay)
{
    return loadConfig(iBoard, pszFilename, stepDelay);
}

// The receiver's counters, for comparing what a board sent with what
// reached the module.
int ShowDataStream(int board)
{
    vexQuarnDevPtr pDev = board < 0 ? vexQuarnDevPtr()
                                    : vexQuarnDev::QuarnFindByBoard(static_cast<unsigned>(board));
    DataStreamPtr pStream = pDev ? pDev->GetDataStream() : DataStreamPtr();
    if (!pStream) {
        errlogPrintf("ShowDataStream: board %d has no data stream\n", board);
        return -1;
    }
    std::printf("ShowDataStream: board %d %s frames %u bytes %u\n", board,
                pStream->getName().c_str(), pStream->frameCount(), pStream->byteCount());
    const EventCounts c = pDev->GetEventCounts();
    std::printf("ShowDataStream: board %d events received %llu published %llu pulse-id gaps %llu\n",
                board, static_cast<unsigned long long>(c.received),
                static_cast<unsigned long long>(c.published),
                static_cast<unsigned long long>(c.pulseIdGaps));
    std::printf("ShowDataStream: board %d dropped error code %llu bad header %llu bad batch %llu "
                "unknown channel %llu\n",
                board, static_cast<unsigned long long>(c.dropErrorCode),
                static_cast<unsigned long long>(c.dropBadHeader),
                static_cast<unsigned long long>(c.dropBadBatch),
                static_cast<unsigned long long>(c.dropUnknownChannel));
    const EventHealth h = pDev->GetEventHealth();
    std::printf("ShowDataStream: board %d rate %.1f Hz %.3f MB/s, %s\n", board, h.eventRate,
                h.dataRate, h.reason);
    if (const EventPublisher* publisher = pDev->GetEventPublisher()) {
        std::printf("ShowDataStream: board %d PV %s pooled events %zu skipped %llu "
                    "subscriptions %zu withheld %llu refused %llu\n",
                    board, publisher->pvName(), publisher->buffersAllocated(),
                    static_cast<unsigned long long>(publisher->skipped()),
                    publisher->subscriptions(),
                    static_cast<unsigned long long>(publisher->withheld()),
                    static_cast<unsigned long long>(publisher->refused()));
        char prefix[64];
        std::snprintf(prefix, sizeof(prefix), "ShowDataStream: board %d PV", board);
        publisher->reportSubscriptions(prefix);
    }
    return 0;
}

// Keeps the board's data thread on `cpu` and every other thread of the
// process off it; cpu -1 lets the CPU go (DataCpuPlacement).
int vexQuarnDataCpu(int board, int cpu)
{
    const char* const name = "vexQuarnDataCpu";
    vexQuarnDevPtr pDev = board < 0 ? vexQuarnDevPtr()
                                    : vexQuarnDev::QuarnFindByBoard(static_cast<unsigned>(board));
    AxiStreamDmaPtr pChan = pDev ? pDev->GetDataChan() : AxiStreamDmaPtr();
    if (!pChan) {
        errlogPrintf("%s error: board %d has no data channel\n", name, board);
        return -1;
    }
    try {
        DataCpuPlacement::instance().place(static_cast<unsigned>(board), pChan, cpu);
    } catch (const std::exception& e) {
        errlogPrintf("%s error: board %d: %s\n", name, board, e.what());
        return -1;
    }
    if (cpu < 0)
        std::printf("%s: board %d data thread on any CPU of the process\n", name, board);
    else
        std::printf("%s: board %d data thread on CPU %d, no other thread of the process there\n",
                    name, board, cpu);
    return 0;
}

int ShowAllQuarnDev(int level)
{
    // A negative level prints nothing and counts as success.
    if (level < 0)
        return 0;
    // The guard surrounds the whole loop: if the report of board 1 throws, boards 2 and up are not
    // listed and the command returns -1.
    return guarded("ShowAllQuarnDev", [&] {
        for (unsigned int board = 0; board < VEX_QUARN_MAX_BOARDS; ++board) {
            // Board numbers may have gaps, so an empty slot is skipped and does not end the
            // listing. The pointer is taken anew for each board and held while its report prints.
            vexQuarnDevPtr pDev = vexQuarnDev::QuarnFindByBoard(board);
            if (!pDev)
                continue;
            std::cout << "\tVEX Board " << board << ":" << std::endl;
            pDev->ShowReport(level);
        }
        return 0;
    });
}

namespace {

void vexQuarnDevConfigRegister()
{
    vexQuarnDev::FollowIocLife();
    ShellCommand<int, int, const char*, const char*>(
        "vexQuarnDevConfig", {"board", "lane", "szAddrMapPath", "szVexRegPrefix"},
        QUARN_USAGE("Creates the device of a marlo board (board 0-3) on a card lane (0-7),\n"
                    "loading its address map file; an empty register prefix gives a device\n"
                    "without register library. A configured board is not replaced once the\n"
                    "IOC runs.\n"
                    "Example: vexQuarnDevConfig 0 0 marloAddrMap.txt Top\n"))
        .implementation<&configCommand>();
}

void DumpVexVarsRegister()
{
    ShellCommand<int, const char*, int, int>(
        "DumpVexVars", {"boardNumber", "dumpFile", "fWriteOnly", "fForceRead"},
        QUARN_USAGE("Writes every register of a board to a file; fWriteOnly 1 skips the\n"
                    "read-only ones, fForceRead 1 reads the board instead of the last values.\n"
                    "Example: DumpVexVars 0 /tmp/marloRegs.txt 1 0\n"))
        .implementation<&dumpCommand>();
}

void SetVexVarRegister()
{
    // OptionalNumber stands where a plain double would do for the type, because setCommand has to
    // tell a missing or unreadable value from a typed 0.
    ShellCommand<int, const char*, OptionalNumber>(
        "SetVexVar", {"boardNum", "varName", "value"},
        QUARN_USAGE("Writes a value to one register of a board, in the register's own type.\n"
                    "Example: SetVexVar 0 Top.SystemRegs.AdcCtrl1 3\n"))
        .implementation<&setCommand>();
}

void ShowVexVarRegister()
{
    ShellCommand<int, const char*, int>(
        "ShowVexVar", {"boardNum", "varName", "level"},
        QUARN_USAGE("Reads and prints one register of a board; level 1 adds its type.\n"
                    "Example: ShowVexVar 0 Top.AxiVersion.FpgaVersion 1\n"))
        .implementation<&showCommand>();
}

void vexLoadConfigRegister()
{
    ShellCommand<int, const char*, double>(
        "vexLoadConfig", {"boardNum", "fileName", "stepDelay"},
        QUARN_USAGE("Writes the \"path = value\" lines of a file to a board, pausing stepDelay\n"
                    "seconds after each.\n"
                    "Example: vexLoadConfig 0 db/adcDelay.cfg 0.1\n"))
        .implementation<&loadCommand>();
}

void ShowDataStreamRegister()
{
    // ShowDataStream is bound directly: its signed int parameter is already what the shell gives,
    // so no forwarding function with a cast is needed.
    ShellCommand<int>("ShowDataStream", {"board"},
                      QUARN_USAGE("Shows the frames and payload bytes the board's data stream has accepted.\n"
                                  "Example: ShowDataStream 0\n"))
        .implementation<&ShowDataStream>();
}

void vexQuarnDataCpuRegister()
{
    ShellCommand<OptionalNumber, OptionalNumber>(
        "vexQuarnDataCpu", {"board", "cpu"},
        QUARN_USAGE("Keeps a board's data thread (event decoding and the processing of its\n"
                    "waveform and integral records) on one CPU and every other thread of the\n"
                    "process, threads started later included, off it; each board needs a CPU\n"
                    "of its own. -1 lets the CPU go and gives the threads back their CPUs.\n"
                    "Off by default. Best with a CPU the host keeps free of other work\n"
                    "(isolcpus, a cpuset, systemd CPUAffinity).\n"
                    "Example: vexQuarnDataCpu 0 3\n"))
        .implementation<&dataCpuCommand>();
}

void ShowAllQuarnRegister()
{
    ShellCommand<int>("ShowAllQuarn", {"level"},
                      QUARN_USAGE("Lists the configured boards; level 3 and up adds their registers.\n"
                                  "Example: ShowAllQuarn 0\n"))
        .implementation<&showAllCommand>();
}

}  // namespace

extern "C" {
// The macro exports a pointer to the function, which is why the registrars can stay in an unnamed
// namespace. Each name here must also appear in a registrar() entry of the application's database
// definition, or its command is not registered when the IOC starts. A new command needs both.
epicsExportRegistrar(vexQuarnDevConfigRegister);
epicsExportRegistrar(DumpVexVarsRegister);
epicsExportRegistrar(SetVexVarRegister);
epicsExportRegistrar(ShowVexVarRegister);
epicsExportRegistrar(vexLoadConfigRegister);
epicsExportRegistrar(ShowAllQuarnRegister);
epicsExportRegistrar(ShowDataStreamRegister);
epicsExportRegistrar(vexQuarnDataCpuRegister);
}
