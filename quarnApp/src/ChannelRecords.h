// The records bound to a board's channels, as an event sink of one record
// family (waveforms, integrals) keeps them: one per channel.
#ifndef CHANNEL_RECORDS_H
#define CHANNEL_RECORDS_H

#include "dbAccess.h"

#include "EventSink.h"
#include "quarnRecords.h"

// Bound on the initialisation thread while the data thread may already
// read the table: single pointer stores and loads, made atomic so that the
// binding's fields are seen complete.
class ChannelRecords {
public:
    // The binding of channel's record; null for none and channels above 7.
    struct _quarn_info* binding(unsigned channel) const
    {
        return channel < EventSink::kChannels ? __atomic_load_n(&m_bindings[channel], __ATOMIC_ACQUIRE)
                                              : nullptr;
    }

    // Enters the binding of channel's record (ignored above 7); from then
    // on the data thread may reach the record.
    void bind(unsigned channel, struct _quarn_info* pInfo)
    {
        if (channel < EventSink::kChannels)
            __atomic_store_n(&m_bindings[channel], pInfo, __ATOMIC_RELEASE);
    }

    // Processes each bound record again for a change of the board's data
    // state, under its lock where ready(binding) says so (ready may set the
    // binding up for it): at once where this thread may process it,
    // otherwise through its I/O scan list. Nothing before the IOC accepts
    // interrupts.
    template <typename Ready> void reprocessEach(Ready ready) const
    {
        if (!__atomic_load_n(&interruptAccept, __ATOMIC_ACQUIRE))
            return;
        for (unsigned channel = 0; channel < EventSink::kChannels; ++channel) {
            quarn_info_t* pInfo = binding(channel);
            if (!pInfo)
                continue;
            dbCommon* pRecord = pInfo->m_pRecCommon;
            bool processLater = false;
            {
                RecordScanLock recordLock(pRecord);
                if (ready(pInfo))
                    processLater = !quarn_process_filled(pRecord);
            }
            if (processLater)
                scanIoImmediate(pInfo->m_scanIo, pRecord->prio);
        }
    }

private:
    struct _quarn_info* m_bindings[EventSink::kChannels] = {};
};

#endif
