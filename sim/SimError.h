// The one exception type of the simulated board: a bad option, map or
// request, with a text that names what was wrong.
#ifndef MARLO_SIM_SIMERROR_H
#define MARLO_SIM_SIMERROR_H

#include <stdexcept>
#include <string>

namespace marlo {
namespace sim {

class SimError : public std::runtime_error {
public:
    explicit SimError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace sim
}  // namespace marlo

#endif
