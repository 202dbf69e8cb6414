// The simulated board's own address map reader on arbitrary text, then the
// register file it builds: a map is refused with a SimError naming the line
// and field, or every register of it can be read and written.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "AddressMap.h"
#include "RegisterFile.h"
#include "SimError.h"

#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace marlo::sim;
    try {
        AddressMap map = AddressMap::parse(quarn_test::text(data, size), "Unnamed_5", "fuzz");
        RegisterFile regs(map);
        for (RegisterFile::Handle h = 0; h < static_cast<RegisterFile::Handle>(regs.size()); ++h) {
            regs.set(h, ~regs.get(h));
            regs.getBytes(h);
            const MapRecord& rec = regs.record(h);
            uint8_t word[8] = {};
            if (regs.busRead(rec.address, sizeof(word), word))
                regs.busWrite(rec.address, sizeof(word), word);
        }
    } catch (const SimError&) {
    }
    return 0;
}
