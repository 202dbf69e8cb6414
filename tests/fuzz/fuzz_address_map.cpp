// The IOC's address map reader on arbitrary text: every record becomes a
// variable and its block (perhaps with warnings) or is refused with a
// GeneralError. Whatever was made is then used as the board library uses
// it, through a memory that answers at once from 64 KiB: each variable
// read, shown as dump text and as a number, and written back. Any other
// exception is a fault and ends the run: the reader bounds what it
// allocates before allocating it and lets std::bad_alloc through, so an
// allocation failure (or libFuzzer's malloc limit) is a finding too.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "LibraryBase.h"
#include "quarn/GeneralError.h"
#include "quarn/Logging.h"

#include "FuzzInput.h"
#include "ArrayMemory.h"

namespace {

// One memory for every input, cleared before each (a fresh 64 KiB per input
// cost more than the map itself); the registry holds no state of it.
std::shared_ptr<quarn_test::ArrayMemory> gMemory;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quarn::Logging::setLevel(40);
    gMemory = std::make_shared<quarn_test::ArrayMemory>(0x10000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    gMemory->clear();
    quarn::LibraryBasePtr map = quarn::LibraryBase::create();
    map->addMemory("Unnamed_5", gMemory);
    // The bound on the blocks, small enough that an input asking for more
    // costs a refusal rather than zeroing hundreds of MiB.
    map->setBlockMemoryLimit(16u << 20);
    try {
        map->parseMemMap(quarn_test::text(data, size));
    } catch (const quarn::GeneralError&) {
        return 0;   // refused, with its message
    }
    for (auto& entry : map->variableSnapshot()) {
        const VariablePtr& var = entry.second;
        if (!var)
            continue;
        try {
            var->read();
            var->getDumpValue(false);
            var->setUInt(var->getUInt());
            var->setDouble(var->getDouble());
        } catch (const quarn::GeneralError&) {
        }
    }
    return 0;
}
