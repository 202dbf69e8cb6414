// IOC shell layer of the device registry: "vexQuarnDevConfig" and the five
// diagnostic commands. Each command has its argument table, a call function
// that unpacks the shell's buffer, a C-linkage routine and a registrar.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>

#include "iocsh.h"

#include "vexQuarnDev.h"

#include "epicsExport.h"

namespace {

// Runs a command routine so that no exception reaches the IOC shell.
template <typename Call> int guarded(const char* name, Call call)
{
    try {
        return call();
    } catch (const std::exception& e) {
        std::printf("%s error: %s\n", name, e.what());
    } catch (...) {
        std::printf("%s unknown error!\n", name);
    }
    return -1;
}

#ifdef IOCSHFUNCDEF_HAS_USAGE
#define QUARN_USAGE(text) , text
#else
#define QUARN_USAGE(text)
#endif

// "vexQuarnDevConfig" board lane szAddrMapPath szVexRegPrefix
const iocshArg vexQuarnDevConfigArg0 = {"board", iocshArgInt};
const iocshArg vexQuarnDevConfigArg1 = {"lane", iocshArgInt};
const iocshArg vexQuarnDevConfigArg2 = {"szAddrMapPath", iocshArgString};
const iocshArg vexQuarnDevConfigArg3 = {"szVexRegPrefix", iocshArgString};
const iocshArg* const vexQuarnDevConfigArgs[] = {&vexQuarnDevConfigArg0, &vexQuarnDevConfigArg1,
                                                 &vexQuarnDevConfigArg2, &vexQuarnDevConfigArg3};
const iocshFuncDef vexQuarnDevConfigFuncDef = {
    "vexQuarnDevConfig", 4, vexQuarnDevConfigArgs QUARN_USAGE(
        "Creates the device of a marlo board (board 0-3) on a card lane (0-7),\n"
        "loading its address map file; an empty register prefix gives a device\n"
        "without register library.\n"
        "Example: vexQuarnDevConfig 0 0 marloAddrMap.txt Top\n")};

void vexQuarnDevConfigCallFunc(const iocshArgBuf* args)
{
    vexQuarnDevConfig(args[0].ival, args[1].ival, args[2].sval, args[3].sval);
}

// "DumpVexVars" boardNumber dumpFile fWriteOnly fForceRead
const iocshArg DumpVexVarsArg0 = {"boardNumber", iocshArgInt};
const iocshArg DumpVexVarsArg1 = {"dumpFile", iocshArgString};
const iocshArg DumpVexVarsArg2 = {"fWriteOnly", iocshArgInt};
const iocshArg DumpVexVarsArg3 = {"fForceRead", iocshArgInt};
const iocshArg* const DumpVexVarsArgs[] = {&DumpVexVarsArg0, &DumpVexVarsArg1, &DumpVexVarsArg2,
                                           &DumpVexVarsArg3};
const iocshFuncDef DumpVexVarsFuncDef = {
    "DumpVexVars", 4, DumpVexVarsArgs QUARN_USAGE(
        "Writes every register of a board to a file; fWriteOnly 1 skips the\n"
        "read-only ones, fForceRead 1 reads the board instead of the last values.\n"
        "Example: DumpVexVars 0 /tmp/marloRegs.txt 1 0\n")};

void DumpVexVarsCallFunc(const iocshArgBuf* args)
{
    DumpVexVars(static_cast<uint32_t>(args[0].ival), args[1].sval, args[2].ival, args[3].ival);
}

// "SetVexVar" boardNum varName value
const iocshArg SetVexVarArg0 = {"boardNum", iocshArgInt};
const iocshArg SetVexVarArg1 = {"varName", iocshArgString};
const iocshArg SetVexVarArg2 = {"value", iocshArgDouble};
const iocshArg* const SetVexVarArgs[] = {&SetVexVarArg0, &SetVexVarArg1, &SetVexVarArg2};
const iocshFuncDef SetVexVarFuncDef = {
    "SetVexVar", 3, SetVexVarArgs QUARN_USAGE(
        "Writes a value to one register of a board, in the register's own type.\n"
        "Example: SetVexVar 0 Top.SystemRegs.AdcCtrl1 3\n")};

void SetVexVarCallFunc(const iocshArgBuf* args)
{
    SetVexVariable(static_cast<uint32_t>(args[0].ival), args[1].sval, args[2].dval);
}

// "ShowVexVar" boardNum varName level
const iocshArg ShowVexVarArg0 = {"boardNum", iocshArgInt};
const iocshArg ShowVexVarArg1 = {"varName", iocshArgString};
const iocshArg ShowVexVarArg2 = {"level", iocshArgInt};
const iocshArg* const ShowVexVarArgs[] = {&ShowVexVarArg0, &ShowVexVarArg1, &ShowVexVarArg2};
const iocshFuncDef ShowVexVarFuncDef = {
    "ShowVexVar", 3, ShowVexVarArgs QUARN_USAGE(
        "Reads and prints one register of a board; level 1 adds its type.\n"
        "Example: ShowVexVar 0 Top.AxiVersion.FpgaVersion 1\n")};

void ShowVexVarCallFunc(const iocshArgBuf* args)
{
    ShowVexVariable(static_cast<uint32_t>(args[0].ival), args[1].sval, args[2].ival);
}

// "vexLoadConfig" boardNum fileName stepDelay
const iocshArg vexLoadConfigArg0 = {"boardNum", iocshArgInt};
const iocshArg vexLoadConfigArg1 = {"fileName", iocshArgString};
const iocshArg vexLoadConfigArg2 = {"stepDelay", iocshArgDouble};
const iocshArg* const vexLoadConfigArgs[] = {&vexLoadConfigArg0, &vexLoadConfigArg1,
                                             &vexLoadConfigArg2};
const iocshFuncDef vexLoadConfigFuncDef = {
    "vexLoadConfig", 3, vexLoadConfigArgs QUARN_USAGE(
        "Writes the \"path = value\" lines of a file to a board, pausing stepDelay\n"
        "seconds after each.\n"
        "Example: vexLoadConfig 0 db/adcDelay.cfg 0.1\n")};

void vexLoadConfigCallFunc(const iocshArgBuf* args)
{
    vexLoadConfig(static_cast<uint32_t>(args[0].ival), args[1].sval, args[2].dval);
}

// "ShowAllQuarn" level
const iocshArg ShowAllQuarnArg0 = {"level", iocshArgInt};
const iocshArg* const ShowAllQuarnArgs[] = {&ShowAllQuarnArg0};
const iocshFuncDef ShowAllQuarnFuncDef = {
    "ShowAllQuarn", 1, ShowAllQuarnArgs QUARN_USAGE(
        "Lists the configured boards; level 3 and up adds their registers.\n"
        "Example: ShowAllQuarn 0\n")};

void ShowAllQuarnCallFunc(const iocshArgBuf* args)
{
    ShowAllQuarnDev(args[0].ival);
}

}  // namespace

int DumpVexVars(uint32_t iBoard, const char* pszFilePath, int fWriteOnly, int fForceRead)
{
    static const char* const fn = "DumpVexVars";
    if (!pszFilePath) {
        std::printf("Usage: %s boardNumber dumpFile fWriteOnly fForceRead\n", fn);
        std::printf("Example: %s 0 /tmp/marloRegs.txt 1 0\n", fn);
        return -1;
    }
    vexQuarnDevPtr pDev = vexQuarnDev::QuarnFindByBoard(iBoard);
    if (!pDev) {
        std::printf("%s error: Quarn board %u not found!\n", fn, iBoard);
        return -1;
    }
    return guarded(fn, [&] {
        return pDev->DumpVexVars(pszFilePath, fWriteOnly != 0, fForceRead != 0);
    });
}

int SetVexVariable(uint32_t iBoard, const char* pszVarPath, double value)
{
    static const char* const fn = "SetVexVariable";
    if (!pszVarPath) {
        std::printf("Usage: %s boardNum varPath\n", fn);
        std::printf("Example: %s 0 Top.AxiVersion.BuildStamp\n", fn);
        return -1;
    }
    vexQuarnDevPtr pDev = vexQuarnDev::QuarnFindByBoard(iBoard);
    if (!pDev) {
        std::printf("%s error: Quarn %u not found!\n", fn, iBoard);
        return -1;
    }
    return guarded(fn, [&] { return pDev->SetVexVariable(pszVarPath, value); });
}

int ShowVexVariable(uint32_t iBoard, const char* pszVarPath, int level)
{
    static const char* const fn = "ShowVexVariable";
    if (!pszVarPath) {
        std::printf("Usage: %s boardNum varPath\n", fn);
        std::printf("Example: %s 0 Top.AxiPcieCore.AxiVersion.BuildStamp\n", fn);
        return -1;
    }
    vexQuarnDevPtr pDev = vexQuarnDev::QuarnFindByBoard(iBoard);
    if (!pDev) {
        std::printf("%s error: Quarn board %u not found!\n", fn, iBoard);
        return -1;
    }
    return guarded(fn, [&] { return pDev->ShowVexVariable(pszVarPath, level); });
}

int vexLoadConfig(uint32_t iBoard, const char* pszFilename, double stepDelay)
{
    static const char* const fn = "vexLoadConfig";
    if (!pszFilename) {
        std::printf("Usage: %s boardNum Filename\n", fn);
        std::printf("Example: %s 0 db/adcDelay.cfg\n", fn);
        return -1;
    }
    vexQuarnDevPtr pDev = vexQuarnDev::QuarnFindByBoard(iBoard);
    if (!pDev) {
        std::printf("%s error: Quarn board %u not found!\n", fn, iBoard);
        return -1;
    }
    return guarded(fn, [&] { return pDev->vexLoadConfig(pszFilename, stepDelay); });
}

int ShowAllQuarnDev(int level)
{
    if (level < 0)
        return 0;
    return guarded("ShowAllQuarnDev", [&] {
        for (unsigned int board = 0; board < VEX_QUARN_MAX_BOARDS; ++board) {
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

void vexQuarnDevConfigRegister() { iocshRegister(&vexQuarnDevConfigFuncDef, vexQuarnDevConfigCallFunc); }
void DumpVexVarsRegister() { iocshRegister(&DumpVexVarsFuncDef, DumpVexVarsCallFunc); }
void SetVexVarRegister() { iocshRegister(&SetVexVarFuncDef, SetVexVarCallFunc); }
void ShowVexVarRegister() { iocshRegister(&ShowVexVarFuncDef, ShowVexVarCallFunc); }
void vexLoadConfigRegister() { iocshRegister(&vexLoadConfigFuncDef, vexLoadConfigCallFunc); }
void ShowAllQuarnRegister() { iocshRegister(&ShowAllQuarnFuncDef, ShowAllQuarnCallFunc); }

}  // namespace

extern "C" {
epicsExportRegistrar(vexQuarnDevConfigRegister);
epicsExportRegistrar(DumpVexVarsRegister);
epicsExportRegistrar(SetVexVarRegister);
epicsExportRegistrar(ShowVexVarRegister);
epicsExportRegistrar(vexLoadConfigRegister);
epicsExportRegistrar(ShowAllQuarnRegister);
}
