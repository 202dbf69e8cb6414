// SplitterV1: splits a batch frame into one frame per sub-frame.
#ifndef QUARN_PROTOCOLS_BATCHER_SPLITTERV1_H
#define QUARN_PROTOCOLS_BATCHER_SPLITTERV1_H

#include <cstdint>
#include <memory>

#include "quarn/interfaces/stream/Master.h"
#include "quarn/interfaces/stream/Slave.h"

namespace quarn {
namespace protocols {
namespace batcher {

class SplitterV1;
using SplitterV1Ptr = std::shared_ptr<SplitterV1>;

// Batch layout, version 1, all fields little-endian:
//
//   Batch header, 8 bytes:
//     0  1  version     1
//     1  1  headerSize  8
//     2  2  count       number of sub-frame records
//     4  4  sequence    batch counter of the sender
//   Then `count` records, each:
//     0  4  size        payload bytes of the sub-frame
//     4  1  dest        destination; becomes the sub-frame's channel
//     5  1  error       error code of the sub-frame (0 = good)
//     6  2  flags       user flags; become the sub-frame's flags
//     8  size payload
//     then 0 to 7 padding bytes so that the next record starts on an
//     8-byte boundary (counted from the batch start)
//
// Each sub-frame is sent as a frame that views the batch's memory (no copy
// of the payload); its channel is dest, its error is the record's error
// or'ed with the batch frame's error, its getSize() is the record's size.
// A batch of another version, a header or record that runs past the
// frame's payload, or a count that disagrees with the records present is
// malformed: it is checked whole before anything is sent, nothing of it is
// sent, and it is counted in droppedBatches().
class SplitterV1 : public interfaces::stream::Master,
                   public interfaces::stream::Slave {
public:
    static const uint32_t HeaderSize = 8;
    static const uint32_t RecordHeaderSize = 8;
    static const uint8_t Version = 1;

    static SplitterV1Ptr create();
    SplitterV1();
    ~SplitterV1() override;

    void acceptFrame(interfaces::stream::FramePtr frame) override;
    // Asks the cache for the places where the batch before it had its
    // record headers and the starts of its sub-frames, and, while the batch
    // before it is split, for its sub-frames.
    void frameAhead(const interfaces::stream::FramePtr& frame) override;

    uint64_t batchCount() const;
    uint64_t droppedBatches() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace batcher
}  // namespace protocols
}  // namespace quarn

#endif
