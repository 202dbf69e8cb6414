// Lookups, reads and writes from several threads at once on one register map.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "BoardRegisters.h"
#include "ModuleFixtures.h"

namespace {

TEST(RegisterMapConcurrency, ReadersWritersAndMissingLookupsAtOnce) {
    quarn_test::BoardFixture board(quarn_test::boardRegisterMap());
    const size_t mapped = board.lib->variableCount();
    const int rounds = 2000;
    std::atomic<int> failures{0};

    std::vector<std::thread> threads;
    quarn_test::Output output = quarn_test::capture([&] {
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < rounds; ++i) {
                    unsigned long u = 0;
                    double d = 0;
                    if (board.lib->readVarPath("Top.AxiVersion.FpgaVersion", u) != 0) ++failures;
                    if (board.lib->readVarPath("Top.Reg.D", d) != 0) ++failures;
                    if (!board.lib->getVariable("Top.Reg.I32")) ++failures;
                }
            });
        // Each writer owns one register; its last value must stick.
        threads.emplace_back([&] {
            for (unsigned long i = 0; i <= rounds; ++i)
                if (board.lib->writeVarPath("Top.Reg.U32", i) != 0) ++failures;
        });
        threads.emplace_back([&] {
            for (int i = 0; i <= rounds; ++i) board.lib->setVariable("Top.Reg.I64", -i);
        });
        // Lookups of missing paths leave no entry; some names are shared by both threads.
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < rounds; ++i) {
                    std::string own = "Top.Missing" + std::to_string(t) + "." + std::to_string(i);
                    if (board.lib->FindVar(std::string(), "%s", own.c_str())) ++failures;
                    if (board.lib->getVariable("Top.Shared." + std::to_string(i % 50))) ++failures;
                }
            });
        // Walks over the table while it is looked up.
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) board.lib->showVariableList(false);
        });
        for (std::thread& thread : threads) thread.join();
    });

    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(mapped, board.lib->variableCount());
    EXPECT_EQ(static_cast<uint64_t>(rounds), board.memory->peek(0x10));
    EXPECT_EQ(static_cast<uint64_t>(-rounds), board.memory->peek(0x28, 8));
    EXPECT_EQ(std::string::npos, output.out.find("error")) << output.out.substr(0, 2000);
}

}  // namespace
