// Stream master: sends frames to its slaves.
#ifndef QUARN_INTERFACES_STREAM_MASTER_H
#define QUARN_INTERFACES_STREAM_MASTER_H

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "quarn/interfaces/stream/Frame.h"
#include "quarn/interfaces/stream/Slave.h"

namespace quarn {
namespace interfaces {
namespace stream {

class Master;
using MasterPtr = std::shared_ptr<Master>;

class Master {
public:
    static MasterPtr create();
    Master();
    virtual ~Master();

    // Slaves get every frame, in the order they were added. The first slave
    // is the primary: reqFrame asks its pool.
    void addSlave(SlavePtr slave);
    void removeSlave(const SlavePtr& slave);
    void removeAllSlaves();
    size_t slaveCount() const;   // without locking: cheap on every frame

    FramePtr reqFrame(uint32_t size, bool zeroCopyEn);
    // Deliver to every slave in the calling thread; allocates nothing.
    void sendFrame(FramePtr frame);
    // Tells every slave the frame that follows the next one sent
    // (Slave::frameAhead), in the delivering thread.
    void announceFrame(const FramePtr& frame);

protected:
    using SlaveList = std::shared_ptr<const std::vector<SlavePtr>>;
    // The slaves as they are now, for a master that sends several frames at
    // once: it takes the list once and delivers each frame to it.
    SlaveList slaveSnapshot() const;
    // Every slave gets the frame even when an earlier one throws; the first
    // failure is passed on afterwards.
    static void deliver(const std::vector<SlavePtr>& slaves, const FramePtr& frame);

    // Called after each addSlave, outside the slave lock: a master that
    // produces frames on its own (a channel's receive thread) starts there,
    // so that no frame goes out before its first slave is attached.
    virtual void slaveAdded() {}

private:
    mutable std::mutex slaveMtx_;
    SlaveList slaves_;
    std::atomic<size_t> slaveCount_{0};
    PoolPtr defaultPool_;
};

// master >> slave: attaches the slave; returns it so that chains read left to right.
SlavePtr operator>>(MasterPtr master, SlavePtr slave);

}  // namespace stream
}  // namespace interfaces
}  // namespace quarn

#endif
