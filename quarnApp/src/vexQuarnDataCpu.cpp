// IOC shell command "vexQuarnDataCpu": keeps a board's data thread (the
// receive thread of its data channel, which decodes every event and
// processes the waveform and integral records) on one CPU, as a beam-line
// IOC gives its data path a core of its own. Off by default.
#include <cstdio>
#include <exception>

#include "iocsh.h"

#include "quarn/hardware/axi/AxiStreamDma.h"

#include "quarnShellCommand.h"
#include "vexQuarnDev.h"

#include "epicsExport.h"

namespace {

const char* const kName = "vexQuarnDataCpu";

#ifdef IOCSHFUNCDEF_HAS_USAGE
#define DATA_CPU_USAGE(text) text
#else
#define DATA_CPU_USAGE(text) nullptr
#endif

}  // namespace

// cpu -1 lets the thread run on every CPU the process may use again.
extern "C" int vexQuarnDataCpu(int board, int cpu)
{
    vexQuarnDevPtr pDev = board < 0 || board >= static_cast<int>(VEX_QUARN_MAX_BOARDS)
                              ? vexQuarnDevPtr()
                              : vexQuarnDev::QuarnFindByBoard(static_cast<unsigned>(board));
    AxiStreamDmaPtr pChan = pDev ? pDev->GetDataChan() : AxiStreamDmaPtr();
    if (!pChan) {
        std::printf("%s error: board %d has no data channel\n", kName, board);
        return -1;
    }
    try {
        pChan->setReceiveCpu(cpu);
    } catch (const std::exception& e) {
        std::printf("%s error: board %d: %s\n", kName, board, e.what());
        return -1;
    }
    if (cpu < 0)
        std::printf("%s: board %d data thread on any CPU of the process\n", kName, board);
    else
        std::printf("%s: board %d data thread on CPU %d\n", kName, board, cpu);
    return 0;
}

namespace {

void vexQuarnDataCpuRegister()
{
    quarnshell::ShellCommand<int, int>(
        kName, {"board", "cpu"},
        DATA_CPU_USAGE("Keeps a board's data thread (event decoding and the processing of its\n"
                    "waveform and integral records) on one CPU; -1 lets it run on any CPU\n"
                    "of the process again. Off by default. Best with a CPU that nothing\n"
                    "else of the IOC (or the machine) uses.\n"
                    "Example: vexQuarnDataCpu 0 3\n"))
        .implementation<&vexQuarnDataCpu>();
}

}  // namespace

extern "C" {
epicsExportRegistrar(vexQuarnDataCpuRegister);
}
