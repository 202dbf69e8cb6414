// The driver node of the simulated cards: open, ioctl and close of
// "/dev/datadev_<board>" answered for the cards this process simulates,
// every other call passed on to the C library.
//
// Our own definitions of open and friends must not meet the fortified inline ones.
#undef _FORTIFY_SOURCE

#include "DriverNode.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "quarn/hardware/driver/AxiVersion.h"
#include "MarloCard.h"

namespace marlo {
namespace sim {

namespace {

const char kNodePrefix[] = "/dev/datadev_";

// The descriptors handed out for simulated nodes, by descriptor.
class DescriptorTable {
public:
    // The one table of the process, like the driver's. It is never
    // destroyed: the interposed close() runs until the very end of the
    // process, after static destructors and exit handlers too.
    static DescriptorTable& instance()
    {
        static DescriptorTable& table = *new DescriptorTable;
        return table;
    }
    void add(int fd, unsigned board)
    {
        std::lock_guard<std::mutex> guard(mtx_);
        if (boards_.emplace(fd, board).second)
            ++count_;
        else
            boards_[fd] = board;
    }
    // False when the descriptor is not ours.
    bool remove(int fd)
    {
        if (count_.load(std::memory_order_acquire) == 0)
            return false;   // the common case costs one load
        std::lock_guard<std::mutex> guard(mtx_);
        if (boards_.erase(fd) == 0)
            return false;
        --count_;
        return true;
    }
    int board(int fd) const
    {
        if (count_.load(std::memory_order_acquire) == 0)
            return -1;
        std::lock_guard<std::mutex> guard(mtx_);
        auto it = boards_.find(fd);
        return it == boards_.end() ? -1 : static_cast<int>(it->second);
    }
    size_t size() const { return count_.load(); }

private:
    mutable std::mutex mtx_;
    std::unordered_map<int, unsigned> boards_;
    std::atomic<size_t> count_{0};
};

template <typename Fn>
Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);

int openSimulated(unsigned board, int flags)
{
    int fd = memfd_create("marlo-datadev", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd >= 0)
        DescriptorTable::instance().add(fd, board);
    return fd;
}

bool needsMode(int flags)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

}  // namespace

int DriverNode::simulatedBoard(const char* path)
{
    if (!path || std::strncmp(path, kNodePrefix, sizeof(kNodePrefix) - 1) != 0)
        return -1;
    const char* digits = path + sizeof(kNodePrefix) - 1;
    if (*digits < '0' || *digits > '9')
        return -1;
    char* end = nullptr;
    unsigned long board = std::strtoul(digits, &end, 10);
    if (*end != '\0' || board >= MarloCard::MaxBoards || std::to_string(board) != digits)
        return -1;   // only the driver's own spelling, "/dev/datadev_0", not "_00"
    MarloCardPtr card = MarloCard::find(static_cast<unsigned>(board));
    return card && !card->stopped() ? static_cast<int>(board) : -1;
}

size_t DriverNode::openDescriptors()
{
    return DescriptorTable::instance().size();
}

bool DriverNode::isSimulated(int fd)
{
    return DescriptorTable::instance().board(fd) >= 0;
}

}  // namespace sim
}  // namespace marlo

using marlo::sim::DescriptorTable;
using marlo::sim::DriverNode;

namespace marlo {
namespace sim {
namespace {

mode_t modeOf(int flags, va_list args)
{
    return needsMode(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// A simulated node, or the C library's call of the same name.
template <typename Real, typename... Mode>
int openNode(Real real, const char* path, int flags, Mode... mode)
{
    int board = DriverNode::simulatedBoard(path);
    if (board >= 0)
        return openSimulated(static_cast<unsigned>(board), flags);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(path, flags, mode...);
}

}  // namespace
}  // namespace sim
}  // namespace marlo

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = marlo::sim::modeOf(flags, args);
    va_end(args);
    static const marlo::sim::OpenFn real = marlo::sim::next<marlo::sim::OpenFn>("open");
    return marlo::sim::openNode(real, path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = marlo::sim::modeOf(flags, args);
    va_end(args);
    static const marlo::sim::OpenFn real = marlo::sim::next<marlo::sim::OpenFn>("open64");
    return marlo::sim::openNode(real, path, flags, mode);
}

// The fortified entry points that open() becomes under _FORTIFY_SOURCE.
int __open_2(const char* path, int flags)
{
    static const marlo::sim::Open2Fn real = marlo::sim::next<marlo::sim::Open2Fn>("__open_2");
    return marlo::sim::openNode(real, path, flags);
}

int __open64_2(const char* path, int flags)
{
    static const marlo::sim::Open2Fn real = marlo::sim::next<marlo::sim::Open2Fn>("__open64_2");
    return marlo::sim::openNode(real, path, flags);
}

int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    int board = DescriptorTable::instance().board(fd);
    if (board < 0) {
        static const marlo::sim::IoctlFn real = marlo::sim::next<marlo::sim::IoctlFn>("ioctl");
        if (!real) {
            errno = ENOSYS;
            return -1;
        }
        return real(fd, request, arg);
    }
    if (request != quarn::hardware::driver::AxiVersionGet) {
        errno = ENOTTY;
        return -1;
    }
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    marlo::sim::MarloCardPtr card = marlo::sim::MarloCard::find(static_cast<unsigned>(board));
    if (!card || card->stopped()) {
        errno = ENODEV;   // the card went away while the node was open
        return -1;
    }
    card->board().fillVersionBlock(*static_cast<quarn::hardware::driver::AxiVersion*>(arg));
    return 0;
}

int close(int fd)
{
    DescriptorTable::instance().remove(fd);
    static const marlo::sim::CloseFn real = marlo::sim::next<marlo::sim::CloseFn>("close");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}

}  // extern "C"
