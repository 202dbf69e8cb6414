// The register map shared by the board access tests: one register of each
// value model, a write-only one and identifier registers.
#ifndef MODULE_BOARD_REGISTERS_H
#define MODULE_BOARD_REGISTERS_H

#include <string>

#include "ModuleFixtures.h"

namespace quarn_test {

struct BoardRegister {
    const char* path;
    uint64_t address;
    const char* mode;
    uint32_t model;
    uint32_t bits;
};

// model numbers: 2 UInt, 3 Int, 4 Bool, 5 String, 6 Float, 7 Double, 8 Fixed
const BoardRegister kBoardRegisters[] = {
    {"Top.AxiVersion.FpgaVersion", 0x00, "RO", 2, 32},
    {"Top.Reg.U32", 0x10, "RW", 2, 32},
    {"Top.Reg.U64", 0x18, "RW", 2, 64},
    {"Top.Reg.I32", 0x20, "RW", 3, 32},
    {"Top.Reg.I64", 0x28, "RW", 3, 64},
    {"Top.Reg.Flag", 0x30, "RW", 4, 1},
    {"Top.Reg.F", 0x34, "RW", 6, 32},
    {"Top.Reg.D", 0x38, "RW", 7, 64},
    {"Top.Reg.Name", 0x40, "RW", 5, 64},
    {"Top.Reg.Fix", 0x48, "RW", 8, 32},
    {"Top.Reg.WO", 0x4C, "WO", 2, 32},
    {"Top.Board.Identifier", 0x50, "RO", 2, 32},
    {"Top.Sfp[0].Identifier", 0x54, "RO", 2, 32},
    {"Top.AdcReadout[0].DelayAdcALane[5]", 0x58, "RW", 2, 5},
};

inline std::string boardRegisterMap() {
    AddressMapText map;
    for (const BoardRegister& r : kBoardRegisters) {
        MapRow row;
        row.path = r.path;
        row.address = r.address;
        row.mode = r.mode;
        row.model = r.model;
        row.bits = r.bits;
        if (r.model == 8) row.fields["BinPoint"] = "4";
        map.add(row);
    }
    return map.text('\n');
}

}  // namespace quarn_test

#endif
