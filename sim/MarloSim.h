// The simulated link card and marlo board, for C++ callers (tests, tools)
// and for C callers (the IOC shell commands are thin wrappers of these).
#ifndef MARLO_SIM_MARLOSIM_H
#define MARLO_SIM_MARLOSIM_H

#ifdef __cplusplus
#include "MarloBoard.h"
#include "MarloCard.h"
#include "SimError.h"

namespace marlo {
namespace sim {

// A running card for (board, lane) with its board built from the map and
// the options text; throws SimError naming what is wrong.
inline MarloCardPtr createCard(unsigned board, unsigned lane, const std::string& addrMapPath,
                               const std::string& options = std::string())
{
    return MarloCard::create(board, lane, addrMapPath, options);
}

inline MarloCardPtr findCard(unsigned board)
{
    return MarloCard::find(board);
}

// Stops every simulated card (what the IOC does at exit); reports a card
// that fails to stop and goes on with the others, never throwing.
void stopAllCards() noexcept;

}  // namespace sim
}  // namespace marlo

extern "C" {
#endif

// 0 on success; -1 with a message on standard error that names what was wrong.
int marloSimConfig(int board, int lane, const char* addrMapPath, const char* options);
int marloSimShow(int board, int level);
int marloSimFault(int board, const char* fault, const char* value);
int marloSimWrites(int board, const char* path);

#ifdef __cplusplus
}
#endif

#endif
