/* A small Channel Access client for the IOC benchmarks.
 *
 *   marloCaClient put <pv> <count> [apart-ms]
 *       <count> puts with completion (ca_array_put_callback) of a changing
 *       integer, one after the other (or each <apart-ms> ms after the last
 *       one completed, as an operator makes them), each timed from the put
 *       to its completion callback. Prints
 *       "put <pv> count <n> p50 <us> p99 <us> mean <us>".
 *   marloCaClient monitor <seconds> <pv>...
 *       One value monitor per PV for <seconds>; counts the updates and the
 *       pulse ids missing between them (the low 17 bits of the time stamp's
 *       nanoseconds count up by one per event), and updates that repeat or
 *       go back to an earlier pulse id. Prints per PV
 *       "monitor <pv> updates <n> missing <m> repeated <r> first <id> last <id>".
 *   marloCaClient monitor-apart <seconds> <pv>...
 *       The same with each PV on a circuit of its own (a channel priority of
 *       its own: the server gives each circuit its own event queue and send
 *       thread), to tell a loss in the server's queue shared by one
 *       circuit's subscriptions from one anywhere else.
 *
 * The caller sets the loopback environment (EPICS_CA_ADDR_LIST and friends).
 * Exit status 0 on success, 1 on a connection or CA failure (with a message
 * naming the PV). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cadef.h"
#include "epicsEvent.h"
#include "epicsMutex.h"
#include "epicsThread.h"

static double nowUs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static int compareDouble(const void* a, const void* b)
{
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

static int connectPv(const char* name, chid* ch, capri priority)
{
    int status = ca_create_channel(name, NULL, NULL, priority, ch);
    if (status == ECA_NORMAL)
        status = ca_pend_io(10.0);
    if (status != ECA_NORMAL || ca_state(*ch) != cs_conn) {
        fprintf(stderr, "marloCaClient: cannot connect to %s: %s\n", name, ca_message(status));
        return -1;
    }
    return 0;
}

static epicsEventId putDone;
static int putStatus;

static void onPutDone(struct event_handler_args args)
{
    putStatus = args.status;
    epicsEventSignal(putDone);
}

static int runPuts(const char* name, long count, double apartMs)
{
    chid ch;
    double* us;
    double sum = 0;
    long i;
    if (connectPv(name, &ch, CA_PRIORITY_DEFAULT))
        return 1;
    us = malloc(sizeof(double) * (size_t)count);
    putDone = epicsEventMustCreate(epicsEventEmpty);
    for (i = -count / 10; i < count; ++i) {   /* a tenth unmeasured, to warm up */
        dbr_long_t value = (dbr_long_t)(i & 0xFFFF);
        double t0;
        if (apartMs > 0)
            epicsThreadSleep(apartMs / 1000.0);
        t0 = nowUs();
        int status = ca_array_put_callback(DBR_LONG, 1, ch, &value, onPutDone, NULL);
        if (status == ECA_NORMAL)
            status = ca_flush_io();
        if (status != ECA_NORMAL || epicsEventWaitWithTimeout(putDone, 10.0) != epicsEventWaitOK ||
            putStatus != ECA_NORMAL) {
            fprintf(stderr, "marloCaClient: put %ld to %s failed: %s\n", i, name,
                    ca_message(status != ECA_NORMAL ? status : putStatus));
            return 1;
        }
        if (i >= 0) {
            us[i] = nowUs() - t0;
            sum += us[i];
        }
    }
    qsort(us, (size_t)count, sizeof(double), compareDouble);
    printf("put %s count %ld p50 %.2f p99 %.2f mean %.2f\n", name, count, us[count / 2],
           us[count * 99 / 100], sum / count);
    free(us);
    return 0;
}

typedef struct {
    const char* name;
    chid ch;
    evid ev;
    long updates;
    long missing;
    long repeated;
    long first;
    long last;
} Monitor;

static epicsMutexId monitorLock;

static void onUpdate(struct event_handler_args args)
{
    Monitor* m = (Monitor*)args.usr;
    const struct dbr_time_short* value = (const struct dbr_time_short*)args.dbr;
    long id;
    if (args.status != ECA_NORMAL || !args.dbr)
        return;
    /* every DBR_TIME_* value starts with status, severity and stamp */
    id = (long)(value->stamp.nsec & 0x1FFFF);
    epicsMutexMustLock(monitorLock);
    if (m->updates == 0) {
        m->first = id;
    } else {
        long step = (id - m->last + 0x20000) & 0x1FFFF;
        if (step == 0 || step >= 0x10000)
            ++m->repeated;   /* the same or an earlier event again */
        else
            m->missing += step - 1;
    }
    m->last = id;
    ++m->updates;
    epicsMutexUnlock(monitorLock);
}

static int runMonitors(double seconds, int n, char** names, int apart)
{
    Monitor* monitors = calloc((size_t)n, sizeof(Monitor));
    int i;
    monitorLock = epicsMutexMustCreate();
    for (i = 0; i < n; ++i) {
        Monitor* m = &monitors[i];
        m->name = names[i];
        if (connectPv(m->name, &m->ch, apart ? (capri)(CA_PRIORITY_MIN + i % (CA_PRIORITY_MAX + 1)) : CA_PRIORITY_DEFAULT))
            return 1;
        if (ca_create_subscription(dbf_type_to_DBR_TIME(ca_field_type(m->ch)), 0, m->ch, DBE_VALUE, onUpdate, m,
                                   &m->ev) != ECA_NORMAL) {
            fprintf(stderr, "marloCaClient: cannot monitor %s\n", m->name);
            return 1;
        }
    }
    ca_flush_io();
    epicsThreadSleep(seconds);   /* the measuring window */
    epicsMutexMustLock(monitorLock);
    for (i = 0; i < n; ++i) {
        Monitor* m = &monitors[i];
        /* the first update is the current value at subscription: not counted as a gap */
        printf("monitor %s updates %ld missing %ld repeated %ld first %ld last %ld\n", m->name, m->updates,
               m->missing, m->repeated, m->first, m->last);
    }
    epicsMutexUnlock(monitorLock);
    for (i = 0; i < n; ++i)
        ca_clear_subscription(monitors[i].ev);
    free(monitors);
    return 0;
}

int main(int argc, char** argv)
{
    int result;
    if (ca_context_create(ca_enable_preemptive_callback) != ECA_NORMAL) {
        fprintf(stderr, "marloCaClient: no CA context\n");
        return 1;
    }
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "put") == 0 && atol(argv[3]) > 0) {
        result = runPuts(argv[2], atol(argv[3]), argc == 5 ? atof(argv[4]) : 0.0);
    } else if (argc >= 4 && strcmp(argv[1], "monitor") == 0 && atof(argv[2]) > 0) {
        result = runMonitors(atof(argv[2]), argc - 3, argv + 3, 0);
    } else if (argc >= 4 && strcmp(argv[1], "monitor-apart") == 0 && atof(argv[2]) > 0) {
        result = runMonitors(atof(argv[2]), argc - 3, argv + 3, 1);
    } else {
        fprintf(stderr, "usage: marloCaClient put <pv> <count> [apart-ms]\n"
                        "       marloCaClient monitor <seconds> <pv>...\n"
                        "       marloCaClient monitor-apart <seconds> <pv>...\n");
        result = 1;
    }
    ca_context_destroy();
    return result;
}
