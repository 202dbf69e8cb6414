// IOC shell commands of the simulated marlo board: marloSimConfig,
// marloSimShow, marloSimFault and marloSimWrites, registered by
// marloSimRegister.
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "epicsExit.h"
#include "epicsStdio.h"
#include "initHooks.h"
#include "iocsh.h"

#include "MarloSim.h"

#include "epicsExport.h"

namespace {

using marlo::sim::MarloCard;
using marlo::sim::MarloCardPtr;

// An exit handler is called from C: nothing may leave it.
void stopAtExit(void*) noexcept
{
    // Cards that the shutdown hook has already stopped are gone from the registry, so this pass
    // then finds nothing to do.
    marlo::sim::stopAllCards();
}

// Reports the failure of a command; the shell goes on.
int failed(const char* command, const std::string& why)
{
    // Failures go to standard error, while reports and warnings about the map go to standard
    // output.
    fprintf(stderr, "%s: %s\n", command, why.c_str());
#ifdef IOCSHFUNCDEF_HAS_USAGE
    // The shell wrappers drop the -1 returned below, so this is how the shell learns of the
    // failure. The usage macro doubles as the test for an EPICS base that has iocshSetError.
    iocshSetError(-1);
#endif
    return -1;
}

// The cards belong to the IOC whose shell started them: they stop once it
// has shut down (after the module has released its boards), so that an
// IOC built again in the same process starts the same boards afresh.
void stopCardsAfterShutdown(initHookState state)
{
    // The hook is called for every state of the IOC's start and shutdown; all but this one are
    // ignored.
    if (state == initHookAfterShutdown)
        marlo::sim::stopAllCards();
}

// Checks the number while it is still signed. The callers cast to unsigned only afterwards, where
// -1 would become 4294967295.
bool boardInRange(int board)
{
    return board >= 0 && board < int(MarloCard::MaxBoards);
}

}  // namespace

void marlo::sim::stopAllCards() noexcept
{
    // Each card is stopped even when another one fails to.
    for (unsigned board = 0; board < MarloCard::MaxBoards; ++board) {
        // The try block sits inside the loop so that an exception costs only its own board. One
        // that escaped this noexcept function would end the process.
        try {
            // The shared pointer keeps the card alive through stop(), even though stop() takes it
            // out of the registry.
            if (MarloCardPtr card = MarloCard::find(board))
                card->stop();
        } catch (const std::exception& e) {
            fprintf(stderr, "marloSim: stopping board %u: %s\n", board, e.what());
        } catch (...) {
            fprintf(stderr, "marloSim: stopping board %u: unknown error\n", board);
        }
    }
}

extern "C" int marloSimConfig(int board, int lane, const char* addrMapPath, const char* options)
{
    const char* const command = "marloSimConfig";
    // Every exception, such as a SimError from create(), ends in this function as a message and
    // -1, because C callers and the shell cannot handle one.
    try {
        if (!boardInRange(board))
            return failed(command, "board " + std::to_string(board) + " is outside 0 to 3");
        if (lane < 0 || lane >= int(MarloCard::MaxLanes))
            return failed(command, "lane " + std::to_string(lane) + " is outside 0 to 7");
        // The shell passes a null pointer for a string argument that was left out, and building a
        // std::string from null is undefined. Null options become an empty text below, which means
        // the defaults.
        if (!addrMapPath || !*addrMapPath)
            return failed(command, "no address map path given");
        MarloCardPtr card = MarloCard::create(static_cast<unsigned>(board), static_cast<unsigned>(lane),
                                              addrMapPath, options ? options : "");
        // One handler serves all cards, so it is registered once per process, and only after a
        // card was created. Exit handlers run in reverse order of registration: whatever registers
        // after the first successful call is cleaned up before the cards stop.
        static std::once_flag atExit;
        std::call_once(atExit, [] { epicsAtExit(stopAtExit, nullptr); });
        // The first 20 warnings, then their count: a damaged map of a
        // million lines gets a screenful.
        const MarloCard::MapCounts& counts = card->mapCounts();
        // warningTexts may hold fewer texts than counts.warnings says, so the loop is bounded by
        // its size as well as by 20.
        for (size_t i = 0; i < counts.warningTexts.size() && i < 20; ++i)
            printf("%s: warning: %s\n", command, counts.warningTexts[i].c_str());
        // The test also keeps the unsigned subtraction from wrapping. With 50 warnings the line
        // reports 30 more.
        if (counts.warnings > 20)
            printf("%s: %zu more warnings for %s not shown\n", command, counts.warnings - 20, addrMapPath);
        printf("%s: board %d lane %d on %s, %zu registers from %s (%zu records read, %zu on other memory "
               "interfaces, %zu warnings)\n",
               command, board, lane, card->path().c_str(), card->board().registerCount(), addrMapPath,
               counts.records, counts.skipped, counts.warnings);
        return 0;
    } catch (const std::exception& e) {
        return failed(command, e.what());
    } catch (...) {
        return failed(command, "unknown error");
    }
}

extern "C" int marloSimShow(int board, int level)
{
    const char* const command = "marloSimShow";
    try {
        // -1 is handled before the range check, which would refuse it. Finding no card at all is a
        // success here, whereas naming a board without a card fails below.
        if (board == -1) {
            unsigned shown = 0;
            for (unsigned b = 0; b < MarloCard::MaxBoards; ++b)
                if (MarloCardPtr card = MarloCard::find(b)) {
                    // The report is passed as an argument and not as the format, so a percent sign
                    // in it prints as it is.
                    printf("%s", card->report(level).c_str());
                    ++shown;
                }
            if (!shown)
                printf("%s: no simulated card\n", command);
            return 0;
        }
        if (!boardInRange(board))
            return failed(command, "board " + std::to_string(board) + " is outside 0 to 3 (-1 shows all)");
        // Holding the shared pointer keeps the card valid until the report is printed, even if it
        // is stopped meanwhile.
        MarloCardPtr card = MarloCard::find(static_cast<unsigned>(board));
        if (!card)
            return failed(command, "no simulated card for board " + std::to_string(board));
        printf("%s", card->report(level).c_str());
        return 0;
    } catch (const std::exception& e) {
        return failed(command, e.what());
    } catch (...) {
        return failed(command, "unknown error");
    }
}

extern "C" int marloSimFault(int board, const char* fault, const char* value)
{
    const char* const command = "marloSimFault";
    try {
        if (!boardInRange(board))
            return failed(command, "board " + std::to_string(board) + " is outside 0 to 3");
        MarloCardPtr card = MarloCard::find(static_cast<unsigned>(board));
        if (!card)
            return failed(command, "no simulated card for board " + std::to_string(board));
        // Tested before the name is made from it, since a null pointer cannot become a
        // std::string. The list of known names comes from the board, so this command needs no copy
        // of it.
        if (!fault || !*fault)
            return failed(command, std::string("no fault given (known: ") +
                                       marlo::sim::MarloBoard::faultNames() + ")");
        const std::string name = fault;
        int64_t v = 0;
        // "clear" goes to the board with 0, and a value given with it is not even parsed.
        if (name != "clear") {
            if (!value || !*value)
                return failed(command, "fault '" + name + "' needs a value");
            // strtoll signals overflow through errno and leaves it alone on success, so it has to
            // start at 0.
            errno = 0;
            char* end = nullptr;
            // Base 0 allows hexadecimal, so "0x80" gives 128. Negative numbers pass, which
            // "dataErrorDest -1" relies on; the range is not checked here.
            long long parsed = std::strtoll(value, &end, 0);
            if (errno != 0 || end == value || *end != '\0')
                return failed(command, "fault '" + name + "': bad value '" + value + "' (a number)");
            v = parsed;
        }
        // The name is passed on unchecked; an exception thrown for it is reported by the handlers
        // below.
        card->board().setFault(name, v);
        return 0;
    } catch (const std::exception& e) {
        return failed(command, e.what());
    } catch (...) {
        return failed(command, "unknown error");
    }
}

extern "C" int marloSimWrites(int board, const char* path)
{
    const char* const command = "marloSimWrites";
    try {
        if (!boardInRange(board))
            return failed(command, "board " + std::to_string(board) + " is outside 0 to 3");
        MarloCardPtr card = MarloCard::find(static_cast<unsigned>(board));
        if (!card)
            return failed(command, "no simulated card for board " + std::to_string(board));
        if (!path || !*path)
            return failed(command, "no register path given");
        // The type is spelled out to match %llu, as uint64_t is unsigned long on some platforms.
        const unsigned long long writes = card->board().registerWrites(path);
        printf("%s: board %d %s: %llu writes\n", command, board, path, writes);
        return 0;
    } catch (const std::exception& e) {
        return failed(command, e.what());
    } catch (...) {
        return failed(command, "unknown error");
    }
}

namespace {

// iocshRegister keeps pointers to these definitions and does not copy them, so they must live as
// long as the process.
const iocshArg configArg0 = {"board", iocshArgInt};
const iocshArg configArg1 = {"lane", iocshArgInt};
const iocshArg configArg2 = {"addrMapPath", iocshArgString};
const iocshArg configArg3 = {"options", iocshArgString};
// The order here fixes the index of each argument in configCall's args.
const iocshArg* const configArgs[] = {&configArg0, &configArg1, &configArg2, &configArg3};
// The count must equal the length of the argument array. The usage text is the last member and
// exists only in an EPICS base that defines the macro.
const iocshFuncDef configDef = {
    "marloSimConfig", 4, configArgs,
#ifdef IOCSHFUNCDEF_HAS_USAGE
    "Starts a simulated link card for board (0-3), answering on /dev/datadev_<board>, with a\n"
    "marlo board on lane (0-7) whose registers come from the exported address map.\n"
    "options: key=value,... of rate (events/s, 120), samples (4096), baseline (1000),\n"
    "seed (1), fwVersion, build, doneDelayMs (1), mask=<path>:<bits> (repeatable),\n"
    "memBase (Unnamed_5), depth (256). Call it before vexQuarnDevConfig.\n"
    "Example: marloSimConfig 0 0 marloAddrMap.txt \"rate=120,samples=4096\"\n",
#endif
};
// iocshArgBuf is a union, so each member read must fit the declared type: ival for iocshArgInt,
// sval for iocshArgString.
void configCall(const iocshArgBuf* args)
{
    marloSimConfig(args[0].ival, args[1].ival, args[2].sval, args[3].sval);
}

const iocshArg showArg0 = {"board", iocshArgInt};
const iocshArg showArg1 = {"level", iocshArgInt};
const iocshArg* const showArgs[] = {&showArg0, &showArg1};
const iocshFuncDef showDef = {
    "marloSimShow", 2, showArgs,
#ifdef IOCSHFUNCDEF_HAS_USAGE
    "Shows what the simulated board does: event rate, events sent, frames dropped, trigger\n"
    "and link state, injected faults. level >= 1 adds the passing window of each ADC lane\n"
    "and the delay a calibration should choose for it. board -1 shows every card.\n",
#endif
};
// The shell gives 0 for an integer left out, so the bare command shows board 0 at level 0.
void showCall(const iocshArgBuf* args)
{
    marloSimShow(args[0].ival, args[1].ival);
}

const iocshArg faultArg0 = {"board", iocshArgInt};
const iocshArg faultArg1 = {"fault", iocshArgString};
// A string and not an integer, so that marloSimFault can tell a missing value (null) from 0 and
// can refuse text that is not a number.
const iocshArg faultArg2 = {"value", iocshArgString};
const iocshArg* const faultArgs[] = {&faultArg0, &faultArg1, &faultArg2};
const iocshFuncDef faultDef = {
    "marloSimFault", 3, faultArgs,
#ifdef IOCSHFUNCDEF_HAS_USAGE
    "Injects or clears a fault of the simulated board (0 clears):\n"
    "  regDelay <ms>     register responses come late\n"
    "  regDrop <n>       every n-th register response is lost (1: all)\n"
    "  regError <status> register responses carry this error status\n"
    "  dataError <code>  every data sub-frame carries this error code (e.g. 0x80)\n"
    "  dataErrorDest <d> only the sub-frame of destination d (0-10) does; -1 every one\n"
    "  truncate <0/1>    every batch is cut short\n"
    "  headerSize <n>    header sub-frames of n bytes (0: the right 32)\n"
    "  link <1/0>        timing link up / down\n"
    "  silent <0/1>      no register answers, no events\n"
    "  clear             all of the above cleared\n",
#endif
};
void faultCall(const iocshArgBuf* args)
{
    marloSimFault(args[0].ival, args[1].sval, args[2].sval);
}

const iocshArg writesArg0 = {"board", iocshArgInt};
const iocshArg writesArg1 = {"path", iocshArgString};
const iocshArg* const writesArgs[] = {&writesArg0, &writesArg1};
const iocshFuncDef writesDef = {
    "marloSimWrites", 2, writesArgs,
#ifdef IOCSHFUNCDEF_HAS_USAGE
    "Prints how many write requests from the host reached the register at path\n"
    "(a write of the word that holds it counts), since the board started:\n"
    "  marloSimWrites: board <n> <path>: <count> writes\n",
#endif
};
void writesCall(const iocshArgBuf* args)
{
    marloSimWrites(args[0].ival, args[1].sval);
}

// Runs when the IOC registers its support, which makes the commands available to the startup
// script. The shutdown hook is installed here too, before any card can be started from the shell.
void marloSimRegister()
{
    iocshRegister(&configDef, configCall);
    iocshRegister(&showDef, showCall);
    iocshRegister(&faultDef, faultCall);
    iocshRegister(&writesDef, writesCall);
    initHookRegister(stopCardsAfterShutdown);
}

}  // namespace

// Exports the function under this name, which a registrar entry in the IOC's database definition
// must repeat exactly.
epicsExportRegistrar(marloSimRegister);
