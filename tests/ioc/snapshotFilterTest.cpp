// The "snapshot" channel filter in a real IOC: an update made through it
// holds the array as it was when the update was made (the chain a
// subscription runs where the record posts), while an update of the plain
// channel still refers to the record's buffer and shows whatever the
// record holds when the server reads it. Arrays with an offset (a circular
// buffer) are copied in the order a reader sees them; scalars pass
// unchanged; the copies go back to the channel's pool.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbAccess.h"
#include "dbChannel.h"
#include "dbEvent.h"
#include "dbLock.h"
#include "db_field_log.h"

#include "iocTestSupport.h"

using namespace quarn_test;

namespace {

const char* const kSnapshot = ".{\"snapshot\":{}}";

// The IOC of each case: the soft records of snapshotFilter.db.
class SnapshotFilter : public ::testing::Test {
protected:
    void SetUp() override
    {
        loadRecords("snapshotFilter.db");
        ioc.start();
    }

    TestIoc ioc;
};

struct ChannelDeleter {
    void operator()(dbChannel* chan) const { dbChannelDelete(chan); }
};
using Channel = std::unique_ptr<dbChannel, ChannelDeleter>;

Channel openChannel(const std::string& name)
{
    Channel chan(dbChannelCreate(name.c_str()));
    if (chan && dbChannelOpen(chan.get()) != 0)
        chan.reset();
    return chan;
}

struct FieldLogDeleter {
    void operator()(db_field_log* pfl) const { db_delete_field_log(pfl); }
};
using FieldLog = std::unique_ptr<db_field_log, FieldLogDeleter>;

// An update of the channel made now, through the chain that runs where the
// record posts (under its lock).
FieldLog updateNow(dbChannel* chan)
{
    dbCommon* record = dbChannelRecord(chan);
    dbScanLock(record);
    db_field_log* pfl = dbChannelRunPreChain(chan, db_create_read_log(chan));
    dbScanUnlock(record);
    return FieldLog(pfl);
}

// What a server sending `update` reads, as doubles.
std::vector<double> readUpdate(dbChannel* chan, db_field_log* update)
{
    std::vector<double> values(static_cast<size_t>(dbChannelFinalElements(chan)) + 1, -1.0);
    long n = static_cast<long>(values.size());
    dbCommon* record = dbChannelRecord(chan);
    dbScanLock(record);
    const long status = dbChannelGetField(chan, DBR_DOUBLE, values.data(), nullptr, &n, update);
    dbScanUnlock(record);
    EXPECT_EQ(0, status) << dbChannelName(chan);
    values.resize(static_cast<size_t>(n));
    return values;
}

void putSamples(const char* pv, const std::vector<epicsUInt16>& samples)
{
    DBADDR addr;
    ASSERT_EQ(0, dbNameToAddr(pv, &addr)) << pv;
    ASSERT_EQ(0, dbPutField(&addr, DBR_USHORT, samples.data(), static_cast<long>(samples.size())));
}

void putDouble(const char* pv, double value)
{
    DBADDR addr;
    ASSERT_EQ(0, dbNameToAddr(pv, &addr)) << pv;
    ASSERT_EQ(0, dbPutField(&addr, DBR_DOUBLE, &value, 1));
}

TEST_F(SnapshotFilter, AnUpdateKeepsTheArrayOfItsMomentThePlainChannelDoesNot)
{
    putSamples("SNAP:WF", {1, 2, 3, 4, 5});
    Channel plain = openChannel("SNAP:WF");
    Channel snap = openChannel(std::string("SNAP:WF") + kSnapshot);
    ASSERT_TRUE(plain && snap);
    FieldLog plainUpdate = updateNow(plain.get());
    FieldLog snapUpdate = updateNow(snap.get());
    ASSERT_TRUE(plainUpdate && snapUpdate);
    EXPECT_FALSE(dbfl_has_copy(plainUpdate.get()));
    EXPECT_TRUE(dbfl_has_copy(snapUpdate.get()));

    // The next event rewrites the record before the server sends.
    putSamples("SNAP:WF", {9, 9, 9, 9, 9, 9, 9});
    const std::vector<double> before = {1, 2, 3, 4, 5};
    const std::vector<double> after = {9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(before, readUpdate(snap.get(), snapUpdate.get()));
    EXPECT_EQ(after, readUpdate(plain.get(), plainUpdate.get()));
}

TEST_F(SnapshotFilter, CircularArrayIsCopiedInTheOrderAReaderSees)
{
    Channel plain = openChannel("SNAP:CIRC");
    Channel snap = openChannel(std::string("SNAP:CIRC") + kSnapshot);
    ASSERT_TRUE(plain && snap);
    // First fewer values than the buffer holds (2 of 4), then enough that it
    // has wrapped and its oldest element sits inside the buffer (5 and 9
    // values, counting the one added after each check).
    double next = 1.0;
    for (int values : {2, 2, 3}) {
        for (int i = 0; i < values; ++i)
            putDouble("SNAP:IN", next++);
        FieldLog snapUpdate = updateNow(snap.get());
        ASSERT_TRUE(snapUpdate);
        const std::vector<double> now = readUpdate(plain.get(), nullptr);
        EXPECT_EQ(now, readUpdate(snap.get(), snapUpdate.get())) << "after value " << next - 1;
        putDouble("SNAP:IN", 100.0);
        EXPECT_EQ(now, readUpdate(snap.get(), snapUpdate.get())) << "after value " << next - 1;
        EXPECT_NE(now, readUpdate(plain.get(), nullptr));
    }
}

TEST_F(SnapshotFilter, ScalarPassesUnchanged)
{
    Channel snap = openChannel(std::string("SNAP:AI") + kSnapshot);
    ASSERT_TRUE(snap);
    FieldLog update = updateNow(snap.get());
    ASSERT_TRUE(update);
    EXPECT_EQ(std::vector<double>{3.5}, readUpdate(snap.get(), update.get()));
}

TEST_F(SnapshotFilter, UpdatesOutliveTheirChannel)
{
    putSamples("SNAP:WF", {7, 8});
    Channel snap = openChannel(std::string("SNAP:WF") + kSnapshot);
    ASSERT_TRUE(snap);
    std::vector<FieldLog> queued;
    for (int i = 0; i < 3; ++i)
        queued.push_back(updateNow(snap.get()));
    // Buffers given back and taken again come from the pool.
    queued.pop_back();
    queued.push_back(updateNow(snap.get()));
    snap.reset();
    // Each queued update still holds its copy after the channel has gone;
    // freeing them frees the pool (ASan and valgrind see the rest).
    for (const FieldLog& update : queued) {
        ASSERT_TRUE(update);
        const epicsUInt16* samples = static_cast<const epicsUInt16*>(update->u.r.field);
        ASSERT_EQ(2, update->no_elements);
        EXPECT_EQ(7, samples[0]);
        EXPECT_EQ(8, samples[1]);
    }
    queued.clear();
}

}  // namespace

int main(int argc, char** argv) { return runTests(argc, argv); }
