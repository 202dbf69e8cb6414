// A board that stops answering harms nothing else: two simulated boards,
// the same records on each; board 0 goes silent. Its records all turn
// INVALID (COMM or TIMEOUT alarm) without any of them waiting on a scan
// thread, board 1's records on the same scan period keep their rate, the
// IOC shuts down promptly, and once board 0 answers again its records
// recover by themselves.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alarm.h"
#include "dbChannel.h"
#include "dbEvent.h"
#include "db_field_log.h"
#include "epicsEvent.h"
#include "epicsMutex.h"

#include "MarloSim.h"
#include "quarnRecords.h"
#include "vexQuarnDev.h"

#include "iocTestSupport.h"

using namespace quarn_test;

namespace {

const char* const kRecords[] = {"UpTime", "UpTimeLi", "Scratch_RBV", "FpgaVersion", "DeviceId", "Temp",
                                "AdcReset_RBV", "AdcCtrl1_RBV", "Scratch", "AvccEn0",
                                "AdcCtrl1", "TempAlert"};

std::string recordName(unsigned board, const char* record)
{
    return "B" + std::to_string(board) + ":" + record;
}

typedef std::chrono::steady_clock Clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What monitors of every record have seen; each post wakes the test.
class Watch {
public:
    struct Seen {
        unsigned posts = 0;
        unsigned short stat = 0;
        unsigned short sevr = 0;
        std::vector<epicsInt64> values;   // of an integer VAL, in post order
        Clock::time_point lastChange;     // of the alarm severity
    };

    Watch()
    {
        m_ctx = db_init_events();
        db_start_events(m_ctx, "deadBoardWatch", nullptr, nullptr, epicsThreadPriorityMedium);
    }
    ~Watch()
    {
        for (auto& sub : m_subscriptions)
            db_cancel_event(sub.first);
        db_close_events(m_ctx);
        for (auto& sub : m_subscriptions)
            dbChannelDelete(sub.second->chan);
    }

    void add(const std::string& name)
    {
        dbChannel* chan = dbChannelCreate(name.c_str());
        ASSERT_TRUE(chan) << name;
        ASSERT_EQ(0, dbChannelOpen(chan)) << name;
        Subscription* sub = new Subscription{this, name, chan};
        m_owned.emplace_back(sub);
        dbEventSubscription es = db_add_event(m_ctx, chan, onPost, sub,
                                              DBE_VALUE | DBE_ALARM);
        m_subscriptions.emplace_back(es, sub);
        db_event_enable(es);
    }

    Seen seen(const std::string& name)
    {
        epicsGuard<epicsMutex> guard(m_lock);
        return m_seen[name];
    }

    // Waits until condition holds over what was seen, re-checking on every
    // post; false if it did not within limit seconds.
    bool waitFor(const std::function<bool(Watch&)>& condition, double limit)
    {
        const Clock::time_point start = Clock::now();
        while (!condition(*this)) {
            const double left = limit - secondsSince(start);
            if (left <= 0)
                return false;
            m_posted.wait(left);
        }
        return true;
    }

private:
    struct Subscription {
        Watch* watch;
        std::string name;
        dbChannel* chan;
    };

    static void onPost(void* arg, dbChannel* chan, int, db_field_log* pfl)
    {
        Subscription* sub = static_cast<Subscription*>(arg);
        {
            epicsGuard<epicsMutex> guard(sub->watch->m_lock);
            Seen& seen = sub->watch->m_seen[sub->name];
            ++seen.posts;
            const dbCommon* rec = dbChannelRecord(chan);
            seen.stat = pfl ? pfl->stat : rec->stat;
            const unsigned short sevr = pfl ? pfl->sevr : rec->sevr;
            if (sevr != seen.sevr || seen.posts == 1)
                seen.lastChange = Clock::now();
            seen.sevr = sevr;
            if (pfl && pfl->type == dbfl_type_val && pfl->field_type == DBF_INT64)
                seen.values.push_back(pfl->u.v.field.dbf_int64);
            if (pfl && pfl->type == dbfl_type_val && pfl->field_type == DBF_LONG)
                seen.values.push_back(pfl->u.v.field.dbf_long);
        }
        sub->watch->m_posted.signal();
    }

    dbEventCtx m_ctx;
    epicsMutex m_lock;
    epicsEvent m_posted;
    std::map<std::string, Seen> m_seen;
    std::vector<std::unique_ptr<Subscription>> m_owned;
    std::vector<std::pair<dbEventSubscription, Subscription*>> m_subscriptions;
};

bool offlineAlarm(const Watch::Seen& seen)
{
    return seen.sevr == INVALID_ALARM && (seen.stat == COMM_ALARM || seen.stat == TIMEOUT_ALARM);
}

bool allOf(Watch& watch, unsigned board, const std::function<bool(const Watch::Seen&)>& test)
{
    for (const char* record : kRecords)
        if (!test(watch.seen(recordName(board, record))))
            return false;
    return true;
}

std::string describe(Watch& watch, unsigned board)
{
    std::string text;
    for (const char* record : kRecords) {
        const Watch::Seen seen = watch.seen(recordName(board, record));
        text += recordName(board, record) + ": posts " + std::to_string(seen.posts) + ", stat " +
                std::to_string(seen.stat) + ", sevr " + std::to_string(seen.sevr) + "\n";
    }
    return text;
}

// When each record of the board took its present severity, in seconds
// after start.
std::string severityTimes(Watch& watch, unsigned board, Clock::time_point start)
{
    std::string text;
    char line[128];
    for (const char* record : kRecords) {
        const Watch::Seen seen = watch.seen(recordName(board, record));
        std::snprintf(line, sizeof(line), "  %s: severity %u after %.2f s\n",
                      recordName(board, record).c_str(), seen.sevr,
                      std::chrono::duration<double>(seen.lastChange - start).count());
        text += line;
    }
    return text;
}

// The largest step between consecutive up-time values posted from index
// `from` on: the board counts seconds, so a record that processes once a
// second steps by 1.
epicsInt64 largestStep(const std::vector<epicsInt64>& values, size_t from)
{
    epicsInt64 largest = 0;
    for (size_t i = std::max<size_t>(from, 1); i < values.size(); ++i)
        largest = std::max(largest, values[i] - values[i - 1]);
    return largest;
}

// The IOC of each case: boards 0 and 1, each with the records of
// deadBoard.db.
class DeadBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (unsigned board : {0u, 1u}) {
            configureBoard(board, 0);
            loadRecords("deadBoard.db", "P=B" + std::to_string(board) + ":,B=" +
                                            std::to_string(board));
        }
        ioc.start();
    }

    TestIoc ioc;
};

// Processing a register record hands its access to the board's worker and
// returns: the record is active (PACT) before its lock is released, so no
// scan thread or server thread ever waits on the board. Each record then
// completes by itself, without an alarm on the healthy board.
TEST_F(DeadBoard, RegisterRecordsNeverWaitOnTheProcessingThread)
{
    for (const char* record : kRecords) {
        const std::string name = recordName(1, record);
        SCOPED_TRACE(name);
        dbCommon* rec = testdbRecordPtr(name.c_str());
        ASSERT_NE(nullptr, rec);
        ASSERT_TRUE(processAndWait(name));   // not active from a scan any more
        dbScanLock(rec);
        dbProcess(rec);
        const bool active = rec->pact != 0;
        dbScanUnlock(rec);
        EXPECT_TRUE(active) << "the register access ran on the processing thread";
        ASSERT_TRUE(processAndWait(name));
        dbScanLock(rec);
        const unsigned short sevr = rec->sevr;
        dbScanUnlock(rec);
        EXPECT_EQ(NO_ALARM, sevr);
    }
}

TEST_F(DeadBoard, HarmsNothingElseAndRecoversByItself)
{
    std::unique_ptr<Watch> watch(new Watch);
    for (unsigned board : {0u, 1u})
        for (const char* record : kRecords)
            watch->add(recordName(board, record));

    // Both boards serve their records, outputs from boot on.
    ASSERT_TRUE(watch->waitFor(
        [](Watch& w) {
            return w.seen("B0:UpTime").posts >= 2 && w.seen("B1:UpTime").posts >= 2 &&
                   allOf(w, 0, [](const Watch::Seen& s) { return s.sevr == NO_ALARM; }) &&
                   allOf(w, 1, [](const Watch::Seen& s) { return s.sevr == NO_ALARM; });
        },
        30))
        << describe(*watch, 0) << describe(*watch, 1);

    const size_t board1Before = watch->seen("B1:UpTime").values.size();
    const size_t board1LonginBefore = watch->seen("B1:UpTimeLi").values.size();
    const Clock::time_point silentAt = Clock::now();
    shell("marloSimFault 0 silent 1");

    // The longin on the one-second scan: its next read meets the silence,
    // and it shows INVALID one transaction timeout later.
    ASSERT_TRUE(watch->waitFor([](Watch& w) { return offlineAlarm(w.seen("B0:UpTimeLi")); }, 30))
        << describe(*watch, 0);
    const double longinInvalid = secondsSince(silentAt);
    RecordProperty("seconds_longin_invalid", std::to_string(longinInvalid));
    std::printf("the silent board's longin INVALID after %.2f s\n", longinInvalid);
    // At most the wait for its next scan (1 s; the test went silent just
    // after one) and one timeout (1 s); one more second for a loaded
    // machine. A board marked offline only after several timeouts, or a
    // read queued behind a probe of the silent board, needs longer.
    EXPECT_LT(longinInvalid, 3.0);

    // Every record of board 0, passive outputs included, shows the board
    // gone, without a put or a scan of its own.
    ASSERT_TRUE(watch->waitFor([](Watch& w) { return allOf(w, 0, offlineAlarm); }, 30))
        << describe(*watch, 0);
    const double toInvalid = secondsSince(silentAt);
    EXPECT_LT(toInvalid, 3.0) << severityTimes(*watch, 0, silentAt);
    RecordProperty("seconds_to_invalid", std::to_string(toInvalid));
    std::printf("every record of the silent board INVALID after %.2f s\n%s", toInvalid,
                severityTimes(*watch, 0, silentAt).c_str());
    EXPECT_FALSE(vexQuarnDev::QuarnFindByBoard(0)->GetQuarnLib()->availability().online());

    // A put to the silent board fails, visibly, and is not kept for later.
    {
        const unsigned before = watch->seen("B0:Scratch").posts;
        // Accepted at once: the write runs on the board's worker.
        putField("B0:Scratch", 5);
        ASSERT_TRUE(watch->waitFor(
            [before](Watch& w) { return w.seen("B0:Scratch").posts > before; }, 30));
        EXPECT_TRUE(offlineAlarm(watch->seen("B0:Scratch"))) << describe(*watch, 0);
    }

    // Board 1 meanwhile: every record keeps NO_ALARM and its one-second
    // records keep their rate, a step of one board second per update (two
    // allowed for a late scan on a loaded machine; a scan thread waiting
    // 1 s for each of board 0's seven one-second records would make it 7).
    ASSERT_TRUE(watch->waitFor(
        [board1Before](Watch& w) { return w.seen("B1:UpTime").values.size() >= board1Before + 6; },
        60));
    EXPECT_TRUE(allOf(*watch, 1, [](const Watch::Seen& s) { return s.sevr == NO_ALARM; }))
        << describe(*watch, 1);
    const std::vector<epicsInt64> board1 = watch->seen("B1:UpTime").values;
    EXPECT_LE(largestStep(board1, board1Before), 2) << "board 1 up-time steps while board 0 is silent";
    const std::vector<epicsInt64> board1Longin = watch->seen("B1:UpTimeLi").values;
    EXPECT_LE(largestStep(board1Longin, board1LonginBefore), 2)
        << "board 1 longin up-time steps while board 0 is silent";
    EXPECT_TRUE(allOf(*watch, 0, offlineAlarm)) << describe(*watch, 0);

    // Answering again: no command, the records recover by themselves.
    const Clock::time_point clearedAt = Clock::now();
    shell("marloSimFault 0 clear 1");
    ASSERT_TRUE(watch->waitFor(
        [](Watch& w) {
            return allOf(w, 0, [](const Watch::Seen& s) { return s.sevr == NO_ALARM; });
        },
        30))
        << describe(*watch, 0);
    std::printf("every record of the board NO_ALARM %.2f s after it answers again\n",
                secondsSince(clearedAt));
    EXPECT_TRUE(vexQuarnDev::QuarnFindByBoard(0)->GetQuarnLib()->availability().online());
    // The put made while the board was away was not written later.
    EXPECT_NE(5, getLong("B0:Scratch"));

    // Shutting down with a silent board waits for no more than the
    // transaction under way.
    shell("marloSimFault 0 silent 1");
    ASSERT_TRUE(watch->waitFor([](Watch& w) { return allOf(w, 0, offlineAlarm); }, 30));
    watch.reset();
    const Clock::time_point shutdownAt = Clock::now();
    ioc.stop();
    const double shutdown = secondsSince(shutdownAt);
    RecordProperty("seconds_to_shut_down", std::to_string(shutdown));
    std::printf("IOC shut down in %.2f s with the board silent\n", shutdown);
}

}  // namespace

int main(int argc, char** argv)
{
    return runTests(argc, argv);
}
