// The version request on a device node of the real link card driver.
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "quarn/hardware/driver/CardBackend.h"

namespace quarn {
namespace hardware {
namespace driver {

namespace {
// The node's descriptor, closed when the read is done whatever happens.
class NodeDescriptor {
public:
    explicit NodeDescriptor(const std::string& path) : fd_(::open(path.c_str(), O_RDWR)) {}
    ~NodeDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    NodeDescriptor(const NodeDescriptor&) = delete;
    NodeDescriptor& operator=(const NodeDescriptor&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};
}  // namespace

VersionStatus readNodeVersion(const std::string& path, AxiVersion& block) {
    std::memset(&block, 0, sizeof(block));
    NodeDescriptor node(path);
    if (node.fd() < 0) return VersionStatus::NoNode;
    if (::ioctl(node.fd(), AxiVersionGet, &block) < 0) {
        std::memset(&block, 0, sizeof(block));   // nothing half-filled is passed on
        return VersionStatus::Refused;
    }
    return VersionStatus::Read;
}

}  // namespace driver
}  // namespace hardware
}  // namespace quarn
