#include "quarn/hardware/axi/AxiStreamDma.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "quarn/GeneralError.h"
#include "quarn/hardware/driver/CardBackend.h"

namespace quarn {
namespace hardware {
namespace axi {

using interfaces::stream::FramePtr;

namespace {
// Bound on one wait for a card frame, so that stop() is prompt even with a
// port that ignores close().
const std::chrono::milliseconds ReadTimeout(100);
}  // namespace

struct AxiStreamDma::Impl {
    std::string path;
    uint32_t dest;
    bool ssiEnable;
    driver::DmaPortPtr port;
    std::atomic<bool> stopping{false};
    std::atomic<bool> receiving{true};
    std::atomic<uint64_t> rxFrames{0};
    std::atomic<uint64_t> txFrames{0};
    std::mutex stopMtx;   // one stop() at a time
    std::thread thread;
};

AxiStreamDmaPtr AxiStreamDma::create(const std::string& path, uint32_t dest, bool ssiEnable) {
    return std::make_shared<AxiStreamDma>(path, dest, ssiEnable);
}

AxiStreamDma::AxiStreamDma(const std::string& path, uint32_t dest, bool ssiEnable)
    : impl_(std::make_shared<Impl>()) {
    impl_->path = path;
    impl_->dest = dest;
    impl_->ssiEnable = ssiEnable;
    driver::CardBackendPtr card = driver::CardRegistry::find(path);
    if (!card)
        throw GeneralError::create("AxiStreamDma::create",
                                   "failed to open %s: no such device (no card for this path)",
                                   path.c_str());
    impl_->port = card->openPort(dest);
    if (!impl_->port)
        throw GeneralError::create("AxiStreamDma::create", "%s refused destination 0x%x",
                                   path.c_str(), dest);
    std::shared_ptr<Impl> state = impl_;
    impl_->thread = std::thread([this, state] {
        while (!state->stopping) {
            FramePtr frame = state->port->read(ReadTimeout);
            if (state->stopping) break;
            if (!frame) {
                // A port the card closed (taken over by a later open) never
                // delivers again: end the thread instead of spinning on it.
                if (state->port->isClosed()) break;
                continue;
            }
            ++state->rxFrames;
            try {
                sendFrame(std::move(frame));
            } catch (...) {
                // a failing slave must not end the delivery of later frames
            }
        }
        state->receiving = false;
    });
}

AxiStreamDma::~AxiStreamDma() { stop(); }

void AxiStreamDma::acceptFrame(FramePtr frame) {
    if (!frame || impl_->stopping) return;
    ++impl_->txFrames;
    impl_->port->write(std::move(frame));
}

void AxiStreamDma::stop() {
    std::lock_guard<std::mutex> guard(impl_->stopMtx);
    impl_->stopping = true;
    if (impl_->port) impl_->port->close();
    if (impl_->thread.joinable()) {
        if (impl_->thread.get_id() == std::this_thread::get_id())
            impl_->thread.detach();   // last reference dropped by one of its own slaves
        else
            impl_->thread.join();
    }
    removeAllSlaves();
}

const std::string& AxiStreamDma::path() const { return impl_->path; }
uint32_t AxiStreamDma::dest() const { return impl_->dest; }
uint64_t AxiStreamDma::rxFrameCount() const { return impl_->rxFrames; }
bool AxiStreamDma::receiving() const { return impl_->receiving; }
uint64_t AxiStreamDma::txFrameCount() const { return impl_->txFrames; }

}  // namespace axi
}  // namespace hardware
}  // namespace quarn
