// Channel filter "snapshot": a subscription to an array field through
// `<record>.{"snapshot":{}}` receives, with every update, a copy of the
// array taken when the update was posted, under the record's lock.
//
// Without it an array update in a subscription's queue refers to the
// record's own buffer and is read only when the server sends it; a client
// whose server task lags behind by a whole event (Channel Access blocks on a
// slow client's socket) then receives the samples of a later event under
// the earlier event's time stamp. With the copy, stamp and samples always
// belong to one processing of the record.
//
// The copies come from a pool per channel: a buffer goes back to it when the
// server has sent the update, so steady state allocates nothing.
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "chfPlugin.h"
#include "dbChannel.h"
#include "db_field_log.h"
#include "errlog.h"

#include "epicsExport.h"

namespace {

// Buffers of one channel's array. Shared by the channel and every update
// that holds a copy: the last of them to let go deletes it.
class SnapshotPool {
public:
    explicit SnapshotPool(size_t bytes) : m_bytes(bytes) {}

    SnapshotPool(const SnapshotPool&) = delete;
    SnapshotPool& operator=(const SnapshotPool&) = delete;

    // A buffer and a reference to the pool for it; null when memory is out.
    void* take()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        void* buffer = nullptr;
        if (!m_free.empty()) {
            buffer = m_free.back();
            m_free.pop_back();
        } else {
            buffer = ::operator new(m_bytes, std::nothrow);
            if (!buffer)
                return nullptr;
            // Room to give every buffer back without allocating.
            try {
                m_free.reserve(++m_allocated);
            } catch (const std::bad_alloc&) {
                --m_allocated;
                ::operator delete(buffer);
                return nullptr;
            }
        }
        ++m_users;
        return buffer;
    }

    void give(void* buffer)
    {
        bool last = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_free.push_back(buffer);
            last = --m_users == 0;
        }
        if (last)
            delete this;
    }

    // The channel's own reference.
    void close()
    {
        bool last = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            last = --m_users == 0;
        }
        if (last)
            delete this;
    }

    size_t bytes() const { return m_bytes; }

    size_t allocated()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_allocated;
    }

private:
    ~SnapshotPool()
    {
        for (void* buffer : m_free)
            ::operator delete(buffer);
    }

    const size_t m_bytes;
    std::mutex m_lock;
    std::vector<void*> m_free;
    size_t m_allocated = 0;
    unsigned long m_users = 1;   // the channel, and each update holding a copy
};

struct SnapshotFilter {
    SnapshotPool* pool = nullptr;
    unsigned long failed = 0;   // updates sent uncopied: no memory
};

// No arguments: the list holds only its all-zero end entry.
const chfPluginArgDef kNoArguments[1] = {};

void* allocFilter() { return new (std::nothrow) SnapshotFilter; }

void freeFilter(void* pvt)
{
    SnapshotFilter* filter = static_cast<SnapshotFilter*>(pvt);
    if (filter->pool)
        filter->pool->close();
    delete filter;
}

void releaseCopy(db_field_log* pfl)
{
    static_cast<SnapshotPool*>(pfl->u.r.pvt)->give(pfl->u.r.field);
    pfl->u.r.pvt = nullptr;
    pfl->u.r.field = nullptr;
    pfl->dtor = nullptr;
}

// Pre-queue: runs where the record posts the update, under its lock.
db_field_log* takeSnapshot(void* pvt, dbChannel* chan, db_field_log* pfl)
{
    SnapshotFilter* filter = static_cast<SnapshotFilter*>(pvt);
    if (!pfl || pfl->type != dbfl_type_ref || dbfl_has_copy(pfl) || !filter->pool)
        return pfl;
    void* field = nullptr;
    long count = 0;
    long offset = 0;
    dbChannelGetArrayInfo(chan, &field, &count, &offset);
    const long capacity = dbChannelElements(chan);
    const size_t elementSize = static_cast<size_t>(dbChannelFieldSize(chan));
    if (!field || count <= 0 || capacity <= 0) {
        pfl->no_elements = 0;
        return pfl;
    }
    if (count > capacity)
        count = capacity;
    offset %= capacity;
    void* copy = filter->pool->take();
    if (!copy) {
        ++filter->failed;
        return pfl;
    }
    // A circular array's elements start at `offset` and wrap at the end.
    const long head = count < capacity - offset ? count : capacity - offset;
    const char* source = static_cast<const char*>(field);
    std::memcpy(copy, source + offset * elementSize, head * elementSize);
    std::memcpy(static_cast<char*>(copy) + head * elementSize, source,
                (count - head) * elementSize);
    pfl->u.r.field = copy;
    pfl->u.r.pvt = filter->pool;
    pfl->dtor = releaseCopy;
    pfl->no_elements = count;
    return pfl;
}

void registerPre(dbChannel* chan, void* pvt, chPostEventFunc** cb_out, void** arg_out,
                 db_field_log* probe)
{
    SnapshotFilter* filter = static_cast<SnapshotFilter*>(pvt);
    const long capacity = dbChannelElements(chan);
    // A scalar is already copied into its update.
    (void)probe;
    if (capacity <= 1)
        return;
    if (!filter->pool) {
        try {
            filter->pool =
                new SnapshotPool(static_cast<size_t>(capacity) * dbChannelFieldSize(chan));
        } catch (const std::exception& e) {
            errlogPrintf("snapshot filter: %s: %s; updates are not copied\n",
                         dbChannelName(chan), e.what());
            return;
        }
    }
    *cb_out = takeSnapshot;
    *arg_out = pvt;
}

void reportFilter(dbChannel*, void* pvt, int, const unsigned short indent)
{
    SnapshotFilter* filter = static_cast<SnapshotFilter*>(pvt);
    if (filter->pool)
        printf("%*s  snapshot: %zu buffers of %zu bytes, %lu updates not copied\n", indent, "",
               filter->pool->allocated(), filter->pool->bytes(), filter->failed);
    else
        printf("%*s  snapshot: not an array, nothing to copy\n", indent, "");
}

chfPluginIf makeInterface()
{
    chfPluginIf pif;
    std::memset(&pif, 0, sizeof(pif));
    pif.allocPvt = allocFilter;
    pif.freePvt = freeFilter;
    pif.channelRegisterPre = registerPre;
    pif.channel_report = reportFilter;
    return pif;
}

const chfPluginIf kSnapshotInterface = makeInterface();

}  // namespace

extern "C" {

void marloSnapshotFilterRegister(void)
{
    chfPluginRegister("snapshot", &kSnapshotInterface, kNoArguments);
}

epicsExportRegistrar(marloSnapshotFilterRegister);
}
