// The firmware version block the simulated card's driver node fills: the
// driver's own layout and request number.
#ifndef MARLO_SIM_AXIVERSIONBLOCK_H
#define MARLO_SIM_AXIVERSIONBLOCK_H

#include "quarn/hardware/driver/AxiVersion.h"

namespace marlo {
namespace sim {

using AxiVersionBlock = quarn::hardware::driver::AxiVersion;
const unsigned long AxiVersionRequest = quarn::hardware::driver::AxiVersionGet;

}  // namespace sim
}  // namespace marlo

#endif
