// The board's report, as marloSimShow prints it: traffic, events, trigger
// and event builder state, timing link, faults, pattern tester and, at
// level 1, every lane's passing window.
#include "MarloBoard.h"

#include <cinttypes>
#include <sstream>

#include "FormatText.h"

namespace marlo {
namespace sim {

// Builds the whole text in one pass while holding mtx_, so the counters, register values, faults
// and timing link state it prints belong to one moment and the board thread cannot change them
// halfway. Traffic, events and trigger state come first, then the active faults gathered into one
// list, then the pattern tester. The lane table is added from level 1 up, and higher levels print
// the same as 1.
std::string MarloBoard::report(int level)
{
    std::lock_guard<std::mutex> guard(mtx_);
    refresh(Clock::now());
    std::ostringstream s;
    // eventsFlowing() would lock mtx_ a second time and deadlock, hence the variant for callers
    // that already hold it.
    const bool flowing = flowingLocked();
    s << "  registers: " << regs_.size() << " on " << options_.memBase << "; requests "
      << counters_.registerRequests << " (writes " << counters_.registerWrites << "), responses " << counters_.registerResponses << ", error responses "
      << counters_.errorResponses << ", lost " << counters_.responsesLost << ", ignored "
      << counters_.ignoredRequests << "\n";
    // Batches still in flight are in none of these counts, so generated equals sent plus dropped;
    // those behind schedule are already part of dropped.
    s << "  events: " << options_.rate << " Hz, " << options_.samples << " samples, baseline "
      << options_.baseline << "; " << (flowing ? "flowing" : "stopped") << "; generated "
      << counters_.eventsGenerated << ", sent " << counters_.eventsSent << ", dropped " << counters_.eventsDropped
      << " (behind schedule " << counters_.eventsBehind << ")\n";
    // Conditions that flowingLocked() combines, shown singly to tell what stops the events.
    s << "  trigger 0: " << (value(handles_.masterEnable[0]) ? "enabled" : "disabled") << "; event builder: "
      << (value(handles_.blowoff) ? "blown off" : "passing") << (value(handles_.softRst) ? ", held in reset" : "")
      << "; DataCnt[0] " << value(handles_.dataCnt[0]) << "\n";
    s << "  timing link: " << (!timing_.up() ? "down" : "up") << "\n";
    std::vector<std::string> active;
    if (faults_.regDelayMs)
        active.push_back("regDelay " + std::to_string(faults_.regDelayMs) + " ms");
    if (faults_.regDrop)
        active.push_back("regDrop every " + std::to_string(faults_.regDrop));
    if (faults_.regError)
        active.push_back(formatText("regError 0x%X", faults_.regError));
    if (faults_.regReadError)
        active.push_back(formatText("regReadError 0x%X", faults_.regReadError));
    // A negative destination prints the error alone; error 5 with destination 2 gives "dataError
    // 0x05 on destination 2".
    if (faults_.data.error)
        active.push_back(faults_.data.errorDest < 0
                             ? formatText("dataError 0x%02X", faults_.data.error)
                             : formatText("dataError 0x%02X on destination %d", faults_.data.error,
                                          faults_.data.errorDest));
    if (faults_.data.truncate)
        active.push_back("truncate");
    if (faults_.data.headerSize != EventBuilder::HeaderBytes)
        active.push_back("headerSize " + std::to_string(faults_.data.headerSize));
    // Taken from timing_, not from faults_, but listed among the faults because it stops events
    // too.
    if (!timing_.up())
        active.push_back("link down");
    if (faults_.silent)
        active.push_back("silent");
    s << "  faults: ";
    if (active.empty())
        s << "none";
    for (size_t i = 0; i < active.size(); ++i)
        s << (i ? ", " : "") << active[i];
    s << "\n";
    s << "  pattern tester: " << (testPending_ ? "testing" : "idle") << "; last test " << lastTest_ << "\n";
    if (level >= 1) {
        s << "  lane windows (seed " << options_.seed << "), delay 0 to 31, '#' passes:\n";
        for (unsigned ch = 0; ch < LaneWindows::Channels; ++ch) {
            for (unsigned lane = 0; lane < LaneWindows::LanesPerChannel; ++lane) {
                const uint32_t mask = windows_.passMask(ch, lane);
                const int expected = windows_.expectedDelay(ch, lane);
                // Even channels use delayA and odd ones delayB, both indexed by half the channel:
                // channel 4 reads delayA[2], channel 5 delayB[2].
                const Handle delayReg = ch % 2 == 0 ? handles_.delayA[ch / 2][lane] : handles_.delayB[ch / 2][lane];
                s << formatText("    ch %u lane %u  %s  ", ch, lane, LaneWindows::picture(mask).c_str());
                // Failed is a marker, not a delay; both texts are 17 characters wide, keeping the
                // next column aligned.
                if (expected == LaneWindows::Failed)
                    s << "expected FAILED  ";
                else
                    s << formatText("expected %2d      ", expected);
                if (delayReg != RegisterFile::None)
                    s << formatText("delay now %2" PRIu64, value(delayReg));
                s << "\n";
            }
        }
    }
    return s.str();
}

}  // namespace sim
}  // namespace marlo
