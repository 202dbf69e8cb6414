// Typed IOC shell commands: one declaration gives the shell's argument
// table and the call function that unpacks its buffer and calls a routine
// with plain C++ arguments.
//
//     ShellCommand<int, const char*>("ShowThing", {"board", "name"}, "help")
//         .implementation<&showThing>();   // int showThing(int, const char*)
//
// A routine returns 0 or a failure status. A failure, and any exception
// the routine lets out, sets the shell's error status (iocshSetError), so
// that a start-up script run with error checking stops at the command.
#ifndef QUARN_SHELL_COMMAND_H
#define QUARN_SHELL_COMMAND_H

#include <array>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <type_traits>
#include <utility>

#include "epicsStdlib.h"
#include "iocsh.h"

namespace quarnshell {

// A number argument whose absence is told from 0: the shell passes it as
// text, and `given` is false when it is missing.
struct OptionalNumber {
    bool given = false;
    bool valid = false;
    double value = 0.0;
    const char* text = nullptr;
};

template <typename T> struct ShellArg;

template <> struct ShellArg<int> {
    static constexpr iocshArgType type = iocshArgInt;
    static int from(const iocshArgBuf& arg) { return arg.ival; }
};

template <> struct ShellArg<double> {
    static constexpr iocshArgType type = iocshArgDouble;
    static double from(const iocshArgBuf& arg) { return arg.dval; }
};

template <> struct ShellArg<const char*> {
    static constexpr iocshArgType type = iocshArgString;
    static const char* from(const iocshArgBuf& arg) { return arg.sval; }
};

template <> struct ShellArg<OptionalNumber> {
    static constexpr iocshArgType type = iocshArgString;
    static OptionalNumber from(const iocshArgBuf& arg) {
        OptionalNumber number;
        number.text = arg.sval;
        number.given = arg.sval != nullptr;
        number.valid = number.given && epicsParseDouble(arg.sval, &number.value, nullptr) == 0;
        return number;
    }
};

inline void setShellError(int status) {
#ifdef IOCSHFUNCDEF_HAS_USAGE
    iocshSetError(status ? status : -1);
#else
    (void)status;
#endif
}

template <typename... Args> class ShellCommand {
public:
    static constexpr size_t Count = sizeof...(Args);

    ShellCommand(const char* name, const std::array<const char*, Count>& argNames,
                 const char* usage)
        : name_(name), argNames_(argNames), usage_(usage) {}

    // Registers the command. The shell keeps pointers to the tables: they
    // are static, one set per routine, and plain data that no exit destroys.
    template <int (*Routine)(Args...)> void implementation() const {
        Tables& tables = tablesOf<Routine>();
        makeTables(tables, std::index_sequence_for<Args...>());
        iocshRegister(&tables.funcDef, &call<Routine>);
    }

private:
    struct Tables {
        iocshArg args[Count ? Count : 1];
        const iocshArg* argPointers[Count ? Count : 1];
        iocshFuncDef funcDef;
    };
    static_assert(std::is_trivially_destructible<Tables>::value, "the tables outlive exit");

    template <int (*Routine)(Args...)> static Tables& tablesOf() {
        static Tables tables;
        return tables;
    }

    template <size_t... I> void makeTables(Tables& tables, std::index_sequence<I...>) const {
        ((tables.args[I] = iocshArg{argNames_[I], ShellArg<Args>::type}), ...);
        for (size_t i = 0; i < Count; ++i) tables.argPointers[i] = &tables.args[i];
        tables.funcDef.name = name_;
        tables.funcDef.nargs = static_cast<int>(Count);
        tables.funcDef.arg = tables.argPointers;
#ifdef IOCSHFUNCDEF_HAS_USAGE
        tables.funcDef.usage = usage_;
#endif
    }

    template <int (*Routine)(Args...), size_t... I>
    static int invoke(const iocshArgBuf* args, std::index_sequence<I...>) {
        return Routine(ShellArg<Args>::from(args[I])...);
    }

    // No exception reaches the shell: each is reported as a failure.
    template <int (*Routine)(Args...)> static void call(const iocshArgBuf* args) {
        int status = -1;
        try {
            status = invoke<Routine>(args, std::index_sequence_for<Args...>());
        } catch (const std::exception& e) {
            std::printf("iocsh command error: %s\n", e.what());
        } catch (...) {
            std::printf("iocsh command unknown error!\n");
        }
        if (status != 0) setShellError(status);
    }

    const char* name_;
    std::array<const char*, Count> argNames_;
    const char* usage_;
};

}  // namespace quarnshell

#endif
