/*
 * Passes each frame sent to all attached slaves in the order they were added, and obtains new
 * frames from the first of them, or from a pool of its own if there are none. Changes to the list
 * build a new vector under slaveMtx_, so a delivery in progress keeps the old one and may still
 * reach a slave just removed. slaveCount_ follows the list and is read without the mutex.
 */
#include "quarn/interfaces/stream/Master.h"

#include <algorithm>
#include <exception>

namespace quarn {
namespace interfaces {
namespace stream {

MasterPtr Master::create() { return std::make_shared<Master>(); }

Master::Master() : slaves_(std::make_shared<const std::vector<SlavePtr>>()) {}
Master::~Master() = default;

// The slave list is replaced, never changed in place, so that sendFrame
// walks a snapshot without copying it.
void Master::addSlave(SlavePtr slave) {
    if (!slave) return;
    {
        std::lock_guard<std::mutex> guard(slaveMtx_);
        auto next = std::make_shared<std::vector<SlavePtr>>(*slaves_);
        next->push_back(std::move(slave));
        slaves_ = std::move(next);
        slaveCount_ = slaves_->size();
    }
    // Called with slaveMtx_ released, so an override may use methods that take it.
    slaveAdded();
}

void Master::removeSlave(const SlavePtr& slave) {
    std::lock_guard<std::mutex> guard(slaveMtx_);
    auto next = std::make_shared<std::vector<SlavePtr>>(*slaves_);
    // Removes every entry for this slave: one added twice gets each frame twice until then. An
    // unknown slave changes nothing.
    next->erase(std::remove(next->begin(), next->end(), slave), next->end());
    slaves_ = std::move(next);
    slaveCount_ = slaves_->size();
}

void Master::removeAllSlaves() {
    SlaveList previous;   // released outside the lock
    std::lock_guard<std::mutex> guard(slaveMtx_);
    previous = std::move(slaves_);
    slaves_ = std::make_shared<const std::vector<SlavePtr>>();
    slaveCount_ = 0;
}

size_t Master::slaveCount() const { return slaveCount_; }

FramePtr Master::reqFrame(uint32_t size, bool zeroCopyEn) {
    SlavePtr primary;
    {
        std::lock_guard<std::mutex> guard(slaveMtx_);
        if (!slaves_->empty()) primary = slaves_->front();
        else if (!defaultPool_) defaultPool_ = Pool::create();
        // The pool is created on the first request without slaves and kept for later ones.
        if (!primary) return defaultPool_->acceptReq(size, zeroCopyEn);
    }
    // Called outside the mutex, so a slow slave does not hold up changes to the list.
    return primary->acceptReq(size, zeroCopyEn);
}

Master::SlaveList Master::slaveSnapshot() const {
    std::lock_guard<std::mutex> guard(slaveMtx_);
    return slaves_;
}

void Master::deliver(const std::vector<SlavePtr>& slaves, const FramePtr& frame) {
    std::exception_ptr failure;
    for (const SlavePtr& slave : slaves) {
        try {
            slave->acceptFrame(frame);
        } catch (...) {
            // Only the first failure is kept, and it is thrown after the loop, so one failing
            // slave does not deprive the others of the frame.
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void Master::sendFrame(FramePtr frame) { deliver(*slaveSnapshot(), frame); }

void Master::announceFrame(const FramePtr& frame) {
    if (!frame || slaveCount_ == 0) return;
    for (const SlavePtr& slave : *slaveSnapshot()) {
        try {
            slave->frameAhead(frame);
        } catch (...) {
            // only a hint: the frame itself still comes
        }
    }
}

SlavePtr operator>>(MasterPtr master, SlavePtr slave) {
    master->addSlave(slave);
    return slave;
}

}  // namespace stream
}  // namespace interfaces
}  // namespace quarn
