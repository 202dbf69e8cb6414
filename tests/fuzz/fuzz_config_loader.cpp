// The configuration value loader on arbitrary text, against a board
// library whose map holds a register of every value model (and one of a
// model it does not support). Every line is written or refused with its
// message; nothing is read past the text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quarn/Logging.h"
#include "vexQuarnLib.h"

#include "ArrayMemory.h"

namespace {

const char* const kMap =
    "Path\tMode\tMemBaseName\tBlockName\tOverlapEn\tVerify\tBulkEn\tUpdateNotify\tByteReverse\t"
    "BitReverse\tAddress\tModelId\tBinPoint\tBlockSize\tNumValues\tValueBits\tValueStride\t"
    "RetryCount\tMinimum\tMaximum\tBitOffset\tBitSize\n"
    "Top.Regs.Word\tRW\tUnnamed_5\tTop.Regs@0x0\tFalse\tTrue\tTrue\tTrue\tFalse\tFalse\t0x0\t2\t0\t4\t0\t0\t0\t0\tNone\tNone\t[0]\t[32]\n"
    "Top.Regs.Signed\tRW\tUnnamed_5\tTop.Regs@0x4\tFalse\tTrue\tTrue\tTrue\tFalse\tFalse\t0x4\t3\t0\t4\t0\t0\t0\t0\tNone\tNone\t[0]\t[16]\n"
    "Top.Regs.Flag\tRW\tUnnamed_5\tTop.Regs@0x8\tFalse\tTrue\tTrue\tTrue\tFalse\tFalse\t0x8\t4\t0\t4\t0\t0\t0\t0\tNone\tNone\t[3]\t[1]\n"
    "Top.Regs.Text\tRW\tUnnamed_5\tTop.Regs@0x10\tFalse\tTrue\tTrue\tTrue\tFalse\tFalse\t0x10\t5\t0\t16\t0\t0\t0\t0\tNone\tNone\t[0]\t[128]\n"
    "Top.Regs.Single\tRW\tUnnamed_5\tTop.Regs@0x20\tFalse\tTrue\tTrue\tTrue\tFalse\tFalse\t0x20\t6\t0\t4\t0\t0\t0\t0\tNone\tNone\t[0]\t[32]\n"
    "Top.Regs.Wide\tRW\tUnnamed_5\tTop.Regs@0x28\tFalse\tTrue\tTrue\tTrue\tFalse\tFalse\t0x28\t7\t0\t8\t0\t0\t0\t0\tNone\tNone\t[0]\t[64]\n"
    "Top.Regs.Fixed\tRW\tUnnamed_5\tTop.Regs@0x30\tFalse\tTrue\tTrue\tTrue\tFalse\tFalse\t0x30\t8\t4\t4\t0\t0\t0\t0\tNone\tNone\t[0]\t[16]\n"
    "Top.Regs.Status\tRO\tUnnamed_5\tTop.Regs@0x34\tFalse\tTrue\tTrue\tTrue\tFalse\tFalse\t0x34\t2\t0\t4\t0\t0\t0\t0\tNone\tNone\t[0]\t[32]\n"
    "Top.Regs.Strobe\tWO\tUnnamed_5\tTop.Regs@0x38\tFalse\tFalse\tTrue\tTrue\tFalse\tFalse\t0x38\t2\t0\t4\t0\t0\t0\t0\tNone\tNone\t[0]\t[1]\n"
    "Top.Regs.Odd\tRW\tUnnamed_5\tTop.Regs@0x40\tFalse\tTrue\tTrue\tTrue\tFalse\tFalse\t0x40\t1\t0\t4\t0\t0\t0\t0\tNone\tNone\t[0]\t[32]\n"
    "Top.Regs.Split\tRW\tUnnamed_5\tTop.Regs@0x3c\tFalse\tTrue\tTrue\tTrue\tFalse\tFalse\t0x3c\t2\t0\t4\t0\t0\t0\t0\tNone\tNone\t[0, 16]\t[8, 8]\n";

std::shared_ptr<vexQuarnLib> gBoard;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quarn::Logging::setLevel(40);
    gBoard = std::make_shared<vexQuarnLib>(9, [](const struct timespec&) {});
    gBoard->addMemory("Unnamed_5", std::make_shared<quarn_test::ArrayMemory>(0x1000));
    gBoard->parseMemMap(std::string(kMap));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // No pause between the values (the pause hook does nothing).
    gBoard->LoadConfigText(std::string(reinterpret_cast<const char*>(data), size), "fuzz", 0.0);
    return 0;
}
