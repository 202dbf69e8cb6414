// The receiver and the frame decoder with frames built here, fed into each
// board's DataStream, observed on real waveform and longin records.
#include <dirent.h>
#include <sched.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alarm.h"
#include "dbLock.h"
#include "longinRecord.h"
#include "waveformRecord.h"

#include "DataStream.h"
#include "EventSink.h"
#include "quarnRecords.h"
#include "vexQuarnDev.h"

#include "iocTestSupport.h"

using namespace quarn_test;

namespace {

// Length of the sample sub-frames built here. A sample takes two bytes, so such a frame has a
// payload of 32 bytes and leaves NORD at 16.
const unsigned kSamples = 16;

// Sets a debug level for one scope.
class DebugLevel {
public:
    // The old level is saved in the initialiser list, before the body overwrites the variable. The
    // object keeps a reference, so the variable must outlive it.
    DebugLevel(int& variable, int level) : m_variable(variable), m_saved(variable) { m_variable = level; }
    ~DebugLevel() { m_variable = m_saved; }
private:
    int& m_variable;
    int m_saved;
};

// Gives names such as DEC:B0:WF3. They must match the P and R macros that SetUp passes when it
// loads the waveforms.
std::string wfName(unsigned board, unsigned signal)
{
    return "DEC:B" + std::to_string(board) + ":WF" + std::to_string(signal);
}

// Gives names such as DEC:B1:INT6, with integrals counted from 0.
std::string intName(unsigned board, unsigned integral)
{
    return "DEC:B" + std::to_string(board) + ":INT" + std::to_string(integral);
}

// Two simulated boards on lane 0; board 0 has waveforms for all eight
// signals and integral records for 1 and 6 only; board 1 one waveform and
// all eight integrals: the IOC of each case.
class DecoderIoc : public ::testing::Test {
protected:
    // Order matters: records become sinks of their board at init, so the boards are configured and
    // the records loaded before the IOC starts.
    void SetUp() override
    {
        for (unsigned board = 0; board < 2; ++board)
            configureBoard(board, 0);
        for (unsigned s = 0; s < 8; ++s)
            loadRecords("acqWaveform.db", "P=DEC:B0:,R=WF" + std::to_string(s) +
                                               ",INP=B0 L0 S" + std::to_string(s));
        // Board 1 has no waveform for signals 1 to 7, so tests can look at its samples through WF0
        // alone.
        loadRecords("acqWaveform.db", "P=DEC:B1:,R=WF0,INP=B1 L0 S0");
        for (unsigned n : {1u, 6u})
            loadIntegral("DEC:B0:", 0, n);
        for (unsigned n = 0; n < 8; ++n)
            loadIntegral("DEC:B1:", 1, n);
        // The passive scan leaves the diagnostics still until a test writes DataOk.PROC, so each
        // test decides when the counters are sampled.
        testdbReadDatabase((std::string(MARLO_DB_DIR) + "/marloDiagnostics.template").c_str(),
                           nullptr, "P=DEC:B0:,BOARD=0,LANE=0,DIAG_SCAN=Passive");
        ioc.start();
        // The trace levels are globals. They start at 0 so that captured output holds just the
        // lines a test asks for through DebugLevel.
        DEBUG_VEX_QUARN_DEV = 0;
        DEBUG_QUARN_RECORDS = 0;
    }

    TestIoc ioc;
};

// These empty classes add nothing to the fixture; they give each group of tests its own suite
// name.
class BadSubFrame : public DecoderIoc {};
class DataThreadCpu : public DecoderIoc {};
class EmptyFrame : public DecoderIoc {};
class EventAccounting : public DecoderIoc {};
class EventSinks : public DecoderIoc {};
class FrameCounters : public DecoderIoc {};
class FrameErrors : public DecoderIoc {};
class HeaderFrame : public DecoderIoc {};
class IntegralFrame : public DecoderIoc {};
class OtherChannels : public DecoderIoc {};
class SampleFrame : public DecoderIoc {};
class TwoDevices : public DecoderIoc {};

// Gives a null pointer when the board is not configured, or when its device has no data path.
DataStreamPtr streamOf(unsigned board)
{
    vexQuarnDevPtr dev = vexQuarnDev::QuarnFindByBoard(board);
    return dev ? dev->GetDataStream() : DataStreamPtr();
}

// Hands one sub-frame to the receiver in the calling thread, without a batch splitter. Tests read
// the records right afterwards, so they rely on the frame being decoded when acceptFrame returns.
// A failed ASSERT leaves this helper, not the test that called it.
void send(unsigned board, FramePtr frame)
{
    DataStreamPtr stream = streamOf(board);
    ASSERT_TRUE(stream) << "board " << board << " has no DataStream";
    stream->acceptFrame(std::move(frame));
}

// All samples of the frame have the same value, so the first one is enough to recognise the frame
// in a record.
void sendSamples(unsigned board, uint8_t channel, uint16_t value)
{
    send(board, makeFrame(channel, sampleBytes(std::vector<uint16_t>(kSamples, value))));
}

// The 7 and -3 are the two integers that the header trace line prints as i1 and i2. A size other
// than 32 makes a header the decoder refuses.
void sendHeader(unsigned board, uint32_t sec, uint32_t nsec, uint8_t channel = 0, size_t size = 32)
{
    send(board, makeFrame(channel, headerBytes(sec, nsec, 7, -3, size)));
}

uint16_t firstSample(const std::string& record) { return bufferOf(record).at(0); }

// Returns a copy, so a test can hold the counts from before and after a step and compare them. The
// board must be configured, as the device pointer is not checked.
EventCounts countsOf(unsigned board) { return vexQuarnDev::QuarnFindByBoard(board)->GetEventCounts(); }

// What a record shows: first sample (or VAL), element count and time stamp.
std::string stateOf(const std::string& record, bool waveform)
{
    if (waveform)
        return std::to_string(firstSample(record)) + "/" + std::to_string(getLong(record + ".NORD")) +
               "@" + timeOf(record);
    return std::to_string(getLong(record)) + "@" + timeOf(record);
}

// A whole event: header with the pulse id in its nanoseconds, the eight
// waveforms, the integrals.
void sendEvent(unsigned board, uint32_t pulseId)
{
    // The integrals come last because channel 10 closes the event; without that frame the event
    // stays open until the next header and is then dropped. The samples carry the low 16 bits of
    // the pulse id, so 0x1FFFE is sent as 0xFFFE.
    sendHeader(board, 9000, pulseId);
    for (uint8_t channel = 2; channel <= 9; ++channel)
        sendSamples(board, channel, static_cast<uint16_t>(pulseId));
    send(board, makeFrame(10, integralBytes({1, 2, 3, 4, 5, 6, 7, 8})));
}

// The order is fixed and BadSubFrame indexes into it: 0 to 7 are board 0's waveforms, 8 is board
// 1's waveform, 9 and 10 are board 0's integrals 1 and 6, and 11 to 18 are board 1's integrals.
std::vector<std::string> allStates()
{
    std::vector<std::string> states;
    for (unsigned s = 0; s < 8; ++s)
        states.push_back(stateOf(wfName(0, s), true));
    states.push_back(stateOf(wfName(1, 0), true));
    for (unsigned n : {1u, 6u})
        states.push_back(stateOf(intName(0, n), false));
    for (unsigned n = 0; n < 8; ++n)
        states.push_back(stateOf(intName(1, n), false));
    return states;
}

}  // namespace

// Each case first shows a good event and then sends the header under test with new data. The size
// decides whether it is taken: 32 bytes work on channel 0 and on channel 1.
TEST_F(HeaderFrame, OnlyThirtyTwoBytesSetTheEventTime)
{
    // A header of another size leaves its event without a time of its own:
    // the event's data is dropped (counted), never shown under the previous
    // event's stamp.
    struct Case {
        const char* what;
        uint8_t channel;
        size_t size;
        bool decoded;
    };
    const Case cases[] = {
        {"32 bytes on channel 0", 0, 32, true},
        {"31 bytes", 0, 31, false},
        {"33 bytes", 0, 33, false},
        {"32 bytes on channel 1", 1, 32, true},
        {"empty header", 0, 0, false},
    };
    uint32_t sec = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This event gives the record a known value and stamp to fall back on. It is never closed,
        // so the next header ends it; that loss belongs to the bad-batch counter and does not
        // disturb the one compared here.
        sendHeader(0, sec, 111);
        sendSamples(0, 2, 4);
        const std::string before = stateOf(wfName(0, 0), true);
        const uint64_t badHeaders = countsOf(0).dropBadHeader;
        sendHeader(0, sec + 1, 222, c.channel, c.size);
        sendSamples(0, 2, 5);
        // Closes the event, so that its outcome is in the counters before they are read.
        send(0, makeFrame(10, integralBytes({1, 2, 3, 4, 5, 6, 7, 8})));
        if (c.decoded) {
            const epicsTimeStamp expected = {sec + 1, 222u};
            EXPECT_EQ(toString(expected), timeOf(wfName(0, 0)));
            EXPECT_EQ(5, firstSample(wfName(0, 0)));
            EXPECT_EQ(badHeaders, countsOf(0).dropBadHeader);
        } else {
            EXPECT_EQ(before, stateOf(wfName(0, 0), true)) << "data of a bad-header event shown";
            EXPECT_EQ(badHeaders + 1, countsOf(0).dropBadHeader);
        }
        // A case uses sec and sec + 1, so a step of 10 keeps a stamp left by one case from passing
        // for the stamp of the next.
        sec += 10;
    }
}

// The mask is 0x1FFFF, so 0x21234 and 0x1234 give the same pulse id, 0x1234, and the trace line
// must appear twice.
TEST_F(HeaderFrame, PulseIdIsTheLowSeventeenBitsOfNanoseconds)
{
    std::string text;
    {
        DebugLevel level(DEBUG_VEX_QUARN_DEV, 5);
        CapturedOutput out;
        sendHeader(0, 2000, 0x00001234);
        sendHeader(0, 2001, 0x00021234);   // differs only in bit 17
        // The text is taken inside the scope, while the capture still exists; the level returns to
        // its old value at the closing brace.
        text = out.text();
    }
    EXPECT_EQ(2u, countOf(text, ", pulseId 0x1234, i1 7, i2 -3\n")) << text;
}

TEST_F(SampleFrame, ChannelsTwoToNineFeedSignalsZeroToSeven)
{
    sendHeader(0, 3500, 77);
    for (uint8_t channel = 2; channel <= 9; ++channel) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        std::vector<uint16_t> before;
        for (unsigned s = 0; s < 8; ++s)
            before.push_back(firstSample(wfName(0, s)));
        // Adding to the old value makes sure the record has to change. With 0 in signal 3 before,
        // channel 5 sends 305.
        const uint16_t value = static_cast<uint16_t>(300 + channel + before[channel - 2u]);
        sendSamples(0, channel, value);
        // The signal is the channel less 2. The other seven waveforms must still show what they
        // held before this frame.
        for (unsigned s = 0; s < 8; ++s)
            EXPECT_EQ(s == channel - 2u ? value : before[s], firstSample(wfName(0, s)))
                << "signal " << s;
    }
}

TEST_F(IntegralFrame, FortyBytesUpdateOnlyTheBoundIntegrals)
{
    sendHeader(0, 3000, 4242);
    const std::vector<int32_t> values = {-11, 22, -33, 44, -55, 66, -77, 88};
    // The 40 bytes are 8 leading bytes and eight integrals of 4 bytes, so integral n starts at
    // byte 8 + 4n.
    send(0, makeFrame(10, integralBytes(values, 40)));
    // Board 0 binds integrals 1 and 6 only: bytes 12-15 and 32-35.
    EXPECT_EQ(22, getLong(intName(0, 1)));
    EXPECT_EQ(-77, getLong(intName(0, 6)));
    EXPECT_EQ("3000.4242", timeOf(intName(0, 1)));
    EXPECT_EQ("3000.4242", timeOf(intName(0, 6)));
    // The delivered value was consumed by the record's processing.
    EXPECT_EQ(0u, quarn_binding(testdbRecordPtr(intName(0, 1).c_str()))->m_newDataCount);
}

TEST_F(IntegralFrame, TwentyBytesGiveThreeIntegralsAndZeros)
{
    sendHeader(1, 3600, 1);
    // A full frame of nines first, so that the zeros expected later must have been written by the
    // short frame and cannot be left from the start.
    send(1, makeFrame(10, integralBytes({9, 9, 9, 9, 9, 9, 9, 9}, 40)));
    sendHeader(1, 3600, 2);
    // 20 bytes hold the 8 leading bytes and three integrals, 8 + 3 * 4. The values 404 and 505
    // fall outside the payload and must not show up.
    send(1, makeFrame(10, integralBytes({101, -202, 303, 404, 505}, 20)));
    const long expected[8] = {101, -202, 303, 0, 0, 0, 0, 0};
    for (unsigned n = 0; n < 8; ++n)
        EXPECT_EQ(expected[n], getLong(intName(1, n))) << "integral " << n;
}

TEST_F(OtherChannels, ElevenAndAboveChangeNothing)
{
    sendHeader(0, 4000, 1);
    sendSamples(0, 2, 77);
    const std::vector<std::string> before = allStates();
    for (uint8_t channel : {11, 12, 200, 255}) {
        send(0, makeFrame(channel, integralBytes({1, 2, 3, 4, 5, 6, 7, 8}, 40)));
        // A well-formed header on a channel that is not a header channel; had it been decoded, the
        // event time would become 9999.9999.
        send(0, makeFrame(channel, headerBytes(9999, 9999)));
    }
    EXPECT_EQ(before, allStates());
    // The event is still open, so one more sample frame reveals the time the decoder holds now.
    sendSamples(0, 2, 78);
    EXPECT_EQ("4000.1", timeOf(wfName(0, 0))) << "a frame above channel 10 moved the event time";
}

TEST_F(FrameErrors, DroppedUncountedAndReportedByLevel)
{
    struct Case {
        uint8_t error;
        int debug;
        bool printed;
    };
    // Code 0x80 is silent at level 0 and reported at level 2, while code 0x01 is reported at both.
    const Case cases[] = {{0x80, 0, false}, {0x80, 2, true}, {0x01, 0, true}, {0x01, 2, true}};
    vexQuarnDevPtr dev = vexQuarnDev::QuarnFindByBoard(0);
    for (const Case& c : cases) {
        SCOPED_TRACE("error " + std::to_string(c.error) + " at debug " + std::to_string(c.debug));
        // A receiver of its own per case: repeated error lines are throttled.
        DataStreamPtr stream = DataStream::create(dev.get(), "DataStream");
        // The baseline goes through the board's own receiver. The new receiver thus sees just the
        // bad frame, and its counters must still read 0 at the end.
        sendHeader(0, 5000, 1);
        sendSamples(0, 2, 1);
        std::string text;
        {
            DebugLevel level(DEBUG_VEX_QUARN_DEV, c.debug);
            CapturedOutput out;
            stream->acceptFrame(makeFrame(2, sampleBytes(std::vector<uint16_t>(kSamples, 999)), c.error));
            text = out.text();
        }
        char expected[64];
        // The receiver's name and the method name are printed with nothing between them, and the
        // code has no leading zeros: 0x01 appears as 0x1.
        snprintf(expected, sizeof(expected), "DataStreamacceptFrame: Ch2 frame error 0x%X!\n", c.error);
        EXPECT_EQ(c.printed ? 1u : 0u, countOf(text, expected)) << text;
        EXPECT_EQ(1, firstSample(wfName(0, 0))) << "a bad frame reached the record";
        EXPECT_EQ(0u, stream->frameCount());
        EXPECT_EQ(0u, stream->byteCount());
    }
}

TEST_F(FrameErrors, RepeatedLinesAreThrottled)
{
    vexQuarnDevPtr dev = vexQuarnDev::QuarnFindByBoard(0);
    DataStreamPtr stream = DataStream::create(dev.get(), "DataStream");
    std::string text;
    {
        CapturedOutput out;
        // The burst must end within the throttle period. The test compares the whole captured
        // text, so a second line would make it fail.
        for (int i = 0; i < 100; ++i)
            stream->acceptFrame(makeFrame(3, sampleBytes(std::vector<uint16_t>(kSamples, 1)), 0x01));
        text = out.text();
    }
    // The first keeps its exact text; the rest of the burst waits for the period.
    EXPECT_EQ("DataStreamacceptFrame: Ch3 frame error 0x1!\n", text);
    sendEvent(0, 300);   // closes the spoiled event
}

TEST_F(FrameCounters, GoodFramesCountWithTheirPayload)
{
    const uint32_t frames = streamOf(0)->frameCount();
    const uint32_t bytes = streamOf(0)->byteCount();
    sendSamples(0, 3, 4);
    // The receiver counts good frames of any channel, even 11, which has no signal. The two frames
    // add 2 * 16 + 5 = 37 bytes.
    send(0, makeFrame(11, std::vector<uint8_t>(5, 0)));
    EXPECT_EQ(frames + 2, streamOf(0)->frameCount());
    EXPECT_EQ(bytes + kSamples * 2 + 5, streamOf(0)->byteCount());
}

TEST_F(EmptyFrame, IgnoredAndReportedAboveLevelOne)
{
    for (int debug : {0, 1, 2, 3}) {
        SCOPED_TRACE("debug " + std::to_string(debug));
        const uint32_t frames = streamOf(0)->frameCount();
        std::string text;
        {
            DebugLevel level(DEBUG_VEX_QUARN_DEV, debug);
            CapturedOutput out;
            streamOf(0)->acceptFrame(FramePtr());
            // The device is called directly because the receiver does not pass an empty frame on:
            // at level 3 the device's line must appear once, not twice. The thresholds differ, so
            // level 2 shows the receiver's line alone.
            vexQuarnDev::QuarnFindByBoard(0)->ProcessData(nullptr, FramePtr());
            text = out.text();
        }
        EXPECT_EQ(debug > 1 ? 1u : 0u, countOf(text, "DataStreamacceptFrame: No frame!\n")) << text;
        EXPECT_EQ(debug > 2 ? 1u : 0u, countOf(text, "vexQuarnDev::ProcessData: NULL Dataframe!\n"))
            << text;
        EXPECT_EQ(frames, streamOf(0)->frameCount());
    }
}

TEST_F(TwoDevices, EachReceiverFeedsItsOwnDevice)
{
    ASSERT_NE(streamOf(0), streamOf(1));
    EXPECT_EQ("DataStream", streamOf(1)->getName());
    sendHeader(0, 6000, 1);
    sendHeader(1, 6000, 1);
    sendSamples(0, 2, 10);
    sendSamples(1, 2, 20);
    EXPECT_EQ(10, firstSample(wfName(0, 0)));
    EXPECT_EQ(20, firstSample(wfName(1, 0)));
    // Taken just before a frame for board 1, to show that neither the count nor the waveform of
    // board 0 follows the other board's traffic.
    const uint32_t framesOf0 = streamOf(0)->frameCount();
    sendSamples(1, 2, 21);
    EXPECT_EQ(10, firstSample(wfName(0, 0)));
    EXPECT_EQ(21, firstSample(wfName(1, 0)));
    EXPECT_EQ(framesOf0, streamOf(0)->frameCount());
}

// Text for a failure message, so that a broken sum is shown with its terms.
std::string sumRule(const EventCounts& c)
{
    return "received " + std::to_string(c.received) + " = published " + std::to_string(c.published) +
           " + dropped " + std::to_string(c.dropped());
}

// Each case starts from a closed event, sends the frames of one event and checks that one chosen
// counter, and the number received, rise by 1.
TEST_F(EventAccounting, EveryEventEndsOnceAsPublishedOrDroppedForOneReason)
{
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*frames)();
        uint64_t EventCounts::*counter;   // the one counter that rises by 1
    };
    const Case cases[] = {
        {"whole event", [] { sendEvent(0, 100); }, &EventCounts::published},
        {"header of 31 bytes",
         [] {
             sendHeader(0, 9000, 101, 0, 31);
             sendSamples(0, 2, 1);
             send(0, makeFrame(10, integralBytes({1})));
         },
         &EventCounts::dropBadHeader},
        {"data without header",
         [] {
             // The event before was closed by its integrals, so these samples belong to no header.
             // They still make up an event, counted as one with a bad header.
             sendSamples(0, 2, 1);
             send(0, makeFrame(10, integralBytes({1})));
         },
         &EventCounts::dropBadHeader},
        {"a sample sub-frame with an error code costs only itself",
         [] {
             sendHeader(0, 9000, 102);
             send(0, makeFrame(3, sampleBytes(std::vector<uint16_t>(kSamples, 1)), 0x80));
             send(0, makeFrame(10, integralBytes({1})));
         },
         &EventCounts::published},
        {"a header with an error code drops its event",
         [] {
             // The data that follows has no usable header either, but the event is counted under
             // the error code and not also as a bad header.
             send(0, makeFrame(0, headerBytes(9000, 102), 0x80));
             sendSamples(0, 2, 1);
             send(0, makeFrame(10, integralBytes({1})));
         },
         &EventCounts::dropErrorCode},
        {"every sub-frame with an error code",
         [] {
             // Three bad sub-frames still make one lost event, so the counter rises by 1 and not
             // by 3.
             send(0, makeFrame(0, headerBytes(9000, 103), 0x01));
             send(0, makeFrame(2, sampleBytes(std::vector<uint16_t>(kSamples, 1)), 0x01));
             send(0, makeFrame(10, integralBytes({1}), 0x01));
         },
         &EventCounts::dropErrorCode},
        {"event cut short by the next header",
         [] {
             // No integrals follow. The header that the loop sends after the case finds this event
             // open and ends it as a bad batch.
             sendHeader(0, 9000, 104);
             sendSamples(0, 2, 1);
         },
         &EventCounts::dropBadBatch},
        {"a frame on a channel the board lacks",
         [] {
             sendHeader(0, 9000, 105);
             send(0, makeFrame(11, std::vector<uint8_t>(8, 0)));
             send(0, makeFrame(10, integralBytes({1})));
         },
         &EventCounts::dropUnknownChannel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sendEvent(0, 99);   // closes anything left open by the case before
        const EventCounts before = countsOf(0);
        c.frames();
        sendHeader(0, 9000, 99);   // ends an event left open
        // An event enters the counts when it ends. The header just sent has opened another one,
        // which is therefore not yet in received, and the sum holds.
        EventCounts after = countsOf(0);
        EXPECT_EQ(before.*c.counter + 1, after.*c.counter);
        EXPECT_EQ(before.received + 1, after.received);
        EXPECT_EQ(after.received, after.published + after.dropped()) << sumRule(after);
        // Closes the event opened by the header above.
        send(0, makeFrame(10, integralBytes({1})));
    }
}

TEST_F(BadSubFrame, CostsOnlyItsOwnChannel)
{
    // Board 0: waveforms of all eight signals, integral records 1 and 6.
    // Any error code on a sample or integral sub-frame drops that sub-frame
    // alone: the other channels show the event's samples under its stamp,
    // the dropped channel keeps its last samples under its last stamp.
    struct Case {
        const char* what;
        uint8_t channel;   // of the bad sub-frame
        uint8_t error;
        uint64_t EventCounts::*counter;
    };
    const Case cases[] = {
        {"signal 0 cut short", 2, 0x80, &EventCounts::subFramesCutShort},
        {"signal 3 with code 0x01", 5, 0x01, &EventCounts::subFramesErrorCode},
        {"signal 7 with code 0x40", 9, 0x40, &EventCounts::subFramesErrorCode},
        {"the integrals cut short", 10, 0x80, &EventCounts::subFramesCutShort},
    };
    uint32_t pulseId = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A good event A, then event B with the bad sub-frame.
        sendEvent(0, ++pulseId);
        const std::vector<std::string> stateA = allStates();
        const EventCounts before = countsOf(0);
        const uint32_t pulseB = ++pulseId;
        {
            // Swallows the error line that a code such as 0x01 prints even at level 0.
            CapturedOutput quiet;
            sendHeader(0, 9000, pulseB);
            for (uint8_t channel = 2; channel <= 9; ++channel)
                send(0, makeFrame(channel, sampleBytes(std::vector<uint16_t>(kSamples, uint16_t(pulseB))),
                                  channel == c.channel ? c.error : 0));
            // Values that differ from event A's, placed at the two integrals board 0 binds: index
            // 1 gives 111 and index 6 gives 666.
            send(0, makeFrame(10, integralBytes({0, 111, 0, 0, 0, 0, 666, 0}),
                              c.channel == 10 ? c.error : 0));
        }
        const std::string stampB = "9000." + std::to_string(pulseB);
        for (unsigned s = 0; s < 8; ++s) {
            SCOPED_TRACE("signal " + std::to_string(s));
            // For the integral case the channel is 10, and 10 - 2 = 8 matches no signal, so all
            // eight waveforms must show event B.
            if (s == c.channel - 2u)
                EXPECT_EQ(stateA[s], stateOf(wfName(0, s), true)) << "the dropped channel changed";
            else
                EXPECT_EQ(std::to_string(pulseB) + "/" + std::to_string(kSamples) + "@" + stampB,
                          stateOf(wfName(0, s), true));
        }
        const std::vector<std::string> integralsA = {stateA[9], stateA[10]};
        const std::vector<std::string> integralsB = {"111@" + stampB, "666@" + stampB};
        EXPECT_EQ(c.channel == 10 ? integralsA : integralsB,
                  (std::vector<std::string>{stateOf(intName(0, 1), false), stateOf(intName(0, 6), false)}));
        // A lost integral sub-frame leaves the old value standing without an alarm on the record
        // itself; the loss shows in the counters and in DataOk.
        for (unsigned n : {1u, 6u})
            EXPECT_EQ(0, getLong(intName(0, n) + ".SEVR"));

        const EventCounts after = countsOf(0);
        EXPECT_EQ(before.published + 1, after.published) << "the event was not published";
        EXPECT_EQ(before.dropped(), after.dropped());
        EXPECT_EQ(before.*c.counter + 1, after.*c.counter);
        EXPECT_EQ(before.subFramesDropped() + 1, after.subFramesDropped());
    }
    // The account says what was lost, as a lesser alarm than a dropped event.
    putField("DEC:B0:DataOk.PROC", 1);
    // DataOk reports what was lost since it was last processed. The processing just before took in
    // the four bad sub-frames of the cases, so the one sent here is reported as 1.
    sendEvent(0, ++pulseId);
    sendHeader(0, 9000, ++pulseId);
    send(0, makeFrame(4, sampleBytes(std::vector<uint16_t>(kSamples, 1)), 0x80));
    send(0, makeFrame(10, integralBytes({1})));
    putField("DEC:B0:DataOk.PROC", 1);
    EXPECT_EQ(long(MINOR_ALARM), getLong("DEC:B0:DataOk.SEVR"));
    EXPECT_EQ("1 bad sub-frames", getString("DEC:B0:DataOkReason"));
    // Unlike the reason text, these two records show running totals.
    EXPECT_EQ(long(countsOf(0).subFramesCutShort), getLong("DEC:B0:SubFramesCutShort"));
    EXPECT_EQ(long(countsOf(0).subFramesErrorCode), getLong("DEC:B0:SubFramesErrorCode"));
}

TEST_F(EventAccounting, PulseIdStepsCountTheMissingEvents)
{
    struct Case {
        uint32_t from, to;
        uint64_t gaps;
    };
    // The ids missing are those strictly between the two, counted modulo 0x20000. From 0x1FFFE to
    // 1 these are 0x1FFFF and 0, hence 2. A repeated id counts as no gap.
    const Case cases[] = {{10, 11, 0}, {10, 14, 3}, {0x1FFFE, 1, 2}, {20, 20, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        sendEvent(0, c.from);
        // Read after the first event, because the jump from the previous case's id to this one may
        // itself count as a gap.
        const uint64_t before = countsOf(0).pulseIdGaps;
        sendEvent(0, c.to);
        EXPECT_EQ(before + c.gaps, countsOf(0).pulseIdGaps);
    }
}

TEST_F(EventAccounting, DataOkAlarmsWhileEventsAreLostAndSaysWhy)
{
    // Processing DataOk takes a new sample and starts the next interval, so calling this twice
    // with no event between them gives OK the second time.
    auto sample = [] {
        putField("DEC:B0:DataOk.PROC", 1);
        return std::make_pair(getLong("DEC:B0:DataOk.SEVR"), getString("DEC:B0:DataOkReason"));
    };
    sendEvent(0, 200);
    // Result unused: this call absorbs whatever was counted earlier, including a jump in pulse id
    // up to 200.
    sample();
    EXPECT_EQ(std::make_pair(0L, std::string("OK")), sample());
    EXPECT_EQ(1, getLong("DEC:B0:DataOk"));

    sendEvent(0, 201);
    sendEvent(0, 205);   // three events missing
    EXPECT_EQ(std::make_pair(long(MINOR_ALARM), std::string("missed 3 events")), sample());
    EXPECT_EQ(0, getLong("DEC:B0:DataOk"));

    // Events 206 and 207 with bad headers: dropped (the graver loss), and
    // their pulse ids are missing too.
    for (int i = 0; i < 2; ++i) {
        sendHeader(0, 9000, 206, 0, 31);
        send(0, makeFrame(10, integralBytes({1})));
    }
    sendEvent(0, 208);
    EXPECT_EQ(std::make_pair(long(MAJOR_ALARM), std::string("dropped 2: bad header")), sample());
    EXPECT_EQ("dropped 2: bad header", getString("DEC:B0:DataOk.AMSG")) << "the alarm does not say why";

    // One good event that follows 208 without a gap is enough to clear the alarm at the next
    // sample.
    sendEvent(0, 209);
    EXPECT_EQ(std::make_pair(0L, std::string("OK")), sample()) << "the alarm outlived the loss";
    // The counters the chain shows are the sample's, and they add up.
    const EventCounts now = countsOf(0);
    EXPECT_EQ(long(now.received), getLong("DEC:B0:EventsReceived"));
    EXPECT_EQ(getLong("DEC:B0:EventsReceived"),
              getLong("DEC:B0:EventsPublished") + getLong("DEC:B0:DropErrorCode") +
                  getLong("DEC:B0:DropBadHeader") + getLong("DEC:B0:DropBadBatch") +
                  getLong("DEC:B0:DropUnknownChannel"));
}

// A sink that notes what it is given and, while armed, throws from one of
// its calls.
class ProbeSink : public EventSink {
public:
    // The last enumerator is the number of calls and sizes the array of counters.
    enum Call { Begin, Samples, Integrals, Post, kCalls };
    // Holds a Call value while armed; -1 equals none of them, so the sink then throws nothing.
    std::atomic<int> armedCall{-1};
    // When false the sink throws an int, which a handler for std::exception alone would let
    // through.
    std::atomic<bool> throwsStd{true};
    std::atomic<unsigned> calls[kCalls] = {};
    std::atomic<uint32_t> lastPulseId{0};
    std::atomic<int32_t> lastIntegral0{0};

    const char* sinkName() const override { return "probe"; }
    void begin(const epicsTimeStamp&, uint32_t pulseId) override
    {
        // Noted first, so a begin that throws leaves lastPulseId as it was; integrals keeps the
        // same order.
        note(Begin);
        lastPulseId = pulseId;
    }
    void samples(unsigned, const FramePtr&) override { note(Samples); }
    void integrals(const int32_t (&values)[kChannels]) override
    {
        note(Integrals);
        lastIntegral0 = values[0];
    }
    bool post(uint64_t) override
    {
        note(Post);
        return true;
    }
    void abandon() override {}

private:
    void note(Call call)
    {
        // Counted before the throw, so calls that fail are included.
        ++calls[call];
        if (armedCall == call) {
            if (throwsStd)
                throw std::runtime_error("probe fault");
            throw 42;
        }
    }
};

TEST_F(EventSinks, OneThatThrowsIsCountedAndTheOthersStillGetTheEvent)
{
    // Board 1's records are sinks added at init; a faulty sink comes after
    // them and a healthy one after that.
    vexQuarnDevPtr dev = vexQuarnDev::QuarnFindByBoard(1);
    // Static, and filled once, so that running the test again in one process would not add a
    // second pair to the board.
    static std::shared_ptr<ProbeSink> faulty, healthy;   // sinks stay with their board
    if (!faulty) {
        faulty = std::make_shared<ProbeSink>();
        healthy = std::make_shared<ProbeSink>();
        ASSERT_TRUE(dev->AddEventSink(faulty));
        ASSERT_TRUE(dev->AddEventSink(healthy));
    }
    struct Case {
        const char* what;
        ProbeSink::Call call;
        bool std;
        // A fault is counted for each call that throws: samples is called for channels 2 to 9 and
        // so gives 8, the other calls come once per event.
        uint64_t faults;   // per event
    };
    const Case cases[] = {
        {"begin throws std::exception", ProbeSink::Begin, true, 1},
        {"every sample sub-frame throws an int", ProbeSink::Samples, false, 8},
        {"integrals throw", ProbeSink::Integrals, true, 1},
        {"post throws", ProbeSink::Post, false, 1},
    };
    uint32_t pulseId = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        faulty->armedCall = c.call;
        faulty->throwsStd = c.std;
        const EventCounts before = countsOf(1);
        // The healthy sink's counters run on from case to case, so the checks compare differences.
        const unsigned samplesBefore = healthy->calls[ProbeSink::Samples];
        const unsigned postsBefore = healthy->calls[ProbeSink::Post];
        std::string text;
        {
            CapturedOutput out;
            ++pulseId;
            sendHeader(1, 9100, pulseId);
            // Signal 0 is the one signal with a waveform on board 1, so its samples carry the
            // pulse id; the other channels just complete the event.
            sendSamples(1, 2, static_cast<uint16_t>(pulseId));
            for (uint8_t channel = 3; channel <= 9; ++channel)
                sendSamples(1, channel, 1);
            send(1, makeFrame(10, integralBytes({int32_t(pulseId), 2, 3, 4, 5, 6, 7, 8})));
            text = out.text();
        }
        // The sink stays with the board, so it is disarmed as soon as the event is over.
        faulty->armedCall = -1;
        const EventCounts after = countsOf(1);
        EXPECT_EQ(before.sinkFaults + c.faults, after.sinkFaults);
        EXPECT_EQ(before.published + 1, after.published) << "the event was lost to the fault";
        // The records (sinks before the faulty one) and the healthy sink
        // after it got the whole event.
        const std::string stamp = "9100." + std::to_string(pulseId);
        EXPECT_EQ(pulseId, firstSample(wfName(1, 0)));
        EXPECT_EQ(stamp, timeOf(wfName(1, 0)));
        EXPECT_EQ(long(pulseId), getLong(intName(1, 0)));
        EXPECT_EQ(stamp, timeOf(intName(1, 0)));
        EXPECT_EQ(pulseId, healthy->lastPulseId.load());
        EXPECT_EQ(int32_t(pulseId), healthy->lastIntegral0.load());
        EXPECT_EQ(samplesBefore + 8, healthy->calls[ProbeSink::Samples].load());
        EXPECT_EQ(postsBefore + 1, healthy->calls[ProbeSink::Post].load());
        // Comparing addresses picks out the first row of the table.
        if (&c == &cases[0]) {   // later lines of the burst are throttled
            EXPECT_EQ(1u, countOf(text, "vexQuarnDev::ProcessData error: board 1: event sink probe "
                                        "failed in begin: probe fault\n"))
                << text;
        }
    }
}

// The "Cpus_allowed_list" line of a /proc status file ("2-14", "3").
std::string allowedCpus(const std::string& statusPath)
{
    std::ifstream status(statusPath);
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Cpus_allowed_list:", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", 18));
    // This text equals no CPU list, so a status file that has gone fails the comparison and names
    // the path.
    return "(no Cpus_allowed_list in " + statusPath + ")";
}

// The status file of this process's thread called `name`, or "".
std::string threadStatus(const std::string& name)
{
    DIR* tasks = opendir("/proc/self/task");
    std::string found;
    // If the directory cannot be opened the loop does not run and the result is empty.
    while (dirent* entry = tasks ? readdir(tasks) : nullptr) {
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(dir + "/comm");
        std::string text;
        // A thread that ends during the scan has no comm file to read and is passed over. If
        // several threads share the name, the last one found wins.
        if (std::getline(comm, text) && text == name)
            found = dir + "/status";
    }
    if (tasks)
        closedir(tasks);
    return found;
}

TEST_F(DataThreadCpu, KeptOnTheCpuGivenAndBackOnEveryCpuWithMinusOne)
{
    const std::string thread = threadStatus("dmaRx0:1");
    ASSERT_FALSE(thread.empty()) << "board 0 has no data thread named dmaRx0:1";
    cpu_set_t mine;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(mine), &mine));
    int someCpu = 0;
    // Finds the lowest CPU this process may use, as CPU 0 may be excluded. The search ends because
    // a running thread has at least one CPU in its mask.
    while (!CPU_ISSET(someCpu, &mine))
        ++someCpu;
    // Read from the main thread, which the command does not move, so it is the full list the data
    // thread should return to.
    const std::string everyCpu = allowedCpus("/proc/self/status");

    struct Case {
        std::string line;
        bool succeeds;
        std::string allowedAfter;   // the thread's CPUs afterwards
        std::string saying;         // in the command's output
    };
    // The rows depend on their order: the first pins the thread, the two refused commands must
    // leave it there, and -1 releases it. Board 3 is refused because the fixture configures boards
    // 0 and 1.
    const Case cases[] = {
        {"vexQuarnDataCpu 0 " + std::to_string(someCpu), true, std::to_string(someCpu),
         "board 0 data thread on CPU " + std::to_string(someCpu)},
        {"vexQuarnDataCpu 0 100000", false, std::to_string(someCpu),
         "CPU 100000 is not one this process may use"},
        {"vexQuarnDataCpu 3 0", false, std::to_string(someCpu), "board 3 has no data channel"},
        {"vexQuarnDataCpu 0 -1", true, everyCpu, "board 0 data thread on any CPU"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CapturedOutput out;
        const int status = shellStatus(c.line);
        EXPECT_EQ(c.succeeds, status == 0) << out.text();
        EXPECT_NE(std::string::npos, out.text().find(c.saying)) << out.text();
        // Read from the kernel's own record of the thread, so the test does not rely on what the
        // command says it did.
        EXPECT_EQ(c.allowedAfter, allowedCpus(thread));
    }
}

// One IOC for the whole run: iocInit happens once per process.
int main(int argc, char** argv) { return runTests(argc, argv); }
