// The link card's driver node for simulated cards. The sim library defines
// open, open64, __open_2, __open64_2, ioctl and close: for
// "/dev/datadev_<board>" of a running simulated card, open gives a real
// descriptor of our own (a memfd), ioctl(fd, 0x1200, &block) fills the
// AxiVersion block, and close forgets the descriptor. Every other path and
// descriptor goes to the C library untouched (dlsym RTLD_NEXT), so a node
// without a simulated card fails as it does without the driver.
#ifndef MARLO_SIM_DRIVERNODE_H
#define MARLO_SIM_DRIVERNODE_H

#include <cstddef>

namespace marlo {
namespace sim {

class DriverNode {
public:
    // The board number when `path` is "/dev/datadev_<n>" of a running
    // simulated card, else -1.
    static int simulatedBoard(const char* path);
    // Descriptors that our open gave out and close has not yet taken back.
    static size_t openDescriptors();
    static bool isSimulated(int fd);
};

}  // namespace sim
}  // namespace marlo

#endif
