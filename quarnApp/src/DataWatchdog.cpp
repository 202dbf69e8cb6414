// DataWatchdog: whether a board's data flows, and why not.
#include "DataWatchdog.h"

#include <algorithm>
#include <exception>
#include <string>

#include "alarm.h"
#include "epicsTime.h"
#include "errlog.h"

namespace {

const double kLookPeriod = 0.1;      // seconds between looks at the event count
const double kQuietAtLeast = 0.5;    // no event for this long: ask the board why
const double kQuietAtMost = 10.0;    // however slow the triggers were
const double kIntervalsQuiet = 4.0;  // event intervals without an event that count as quiet
const double kAskAgain = 1.0;        // while quiet, ask again this often

double monotonicSeconds() { return double(epicsMonotonicGet()) * 1e-9; }

}  // namespace

DataWatchdog::DataWatchdog(unsigned int board, Board questions, Listener listener)
    : m_board(board), m_questions(std::move(questions)), m_listener(std::move(listener)),
      m_state(int(State::Flowing))
{
}

DataWatchdog::~DataWatchdog() { stop(); }

void DataWatchdog::start()
{
    if (m_thread)
        return;
    m_lastArrival = monotonicSeconds();
    const std::string name = "marloData" + std::to_string(m_board) + "W";
    m_thread.reset(new epicsThread(*this, name.c_str(),
                                   epicsThreadGetStackSize(epicsThreadStackMedium),
                                   epicsThreadPriorityMedium));
    m_thread->start();
}

void DataWatchdog::stop()
{
    m_stopping = true;
    m_wakeUp.signal();
    if (m_thread) {
        m_thread->exitWait();
        m_thread.reset();
    }
}

void DataWatchdog::wake() { m_wakeUp.signal(); }

BoardDataStatus DataWatchdog::status() const { return statusOf(State(m_state.load())); }

BoardDataStatus DataWatchdog::statusOf(State state)
{
    BoardDataStatus status;
    switch (state) {
    case State::Flowing:
    case State::Idle:
        break;
    case State::BoardSilent:
        status = BoardDataStatus{INVALID_ALARM, COMM_ALARM, "board silent"};
        break;
    case State::LinkDown:
        status = BoardDataStatus{INVALID_ALARM, COMM_ALARM, "timing link down"};
        break;
    case State::NoTriggers:
        status = BoardDataStatus{MAJOR_ALARM, TIMEOUT_ALARM, "no triggers"};
        break;
    }
    return status;
}

void DataWatchdog::run()
{
    while (!m_stopping.load()) {
        try {
            look();
        } catch (const std::exception& e) {
            errlogPrintf("DataWatchdog: board %u: %s\n", m_board, e.what());
        } catch (...) {
            errlogPrintf("DataWatchdog: board %u: unknown error\n", m_board);
        }
        m_wakeUp.wait(kLookPeriod);
    }
}

void DataWatchdog::look()
{
    // Records are shown only while the IOC processes them; until then
    // nothing is asked either.
    if (!m_questions.recordsLive())
        return;
    const double now = monotonicSeconds();
    const State state = State(m_state.load());
    const uint64_t count = m_questions.eventsArrived();
    if (count != m_lastCount) {
        // The interval is learnt only from steady flow, never from the
        // pause that ends here.
        if (state == State::Flowing && count > m_lastCount) {
            const double sample = (now - m_lastArrival) / double(count - m_lastCount);
            m_interval = m_interval > 0 ? 0.7 * m_interval + 0.3 * sample : sample;
        }
        m_lastCount = count;
        m_lastArrival = now;
        enter(State::Flowing);
        return;
    }
    const bool answering = m_questions.answering();
    const double quiet = std::min(std::max(kIntervalsQuiet * m_interval, kQuietAtLeast), kQuietAtMost);
    if (now - m_lastArrival < (answering ? quiet : kLookPeriod))
        return;
    // Asked already: again once a while has passed, or at once when the
    // board's registers stopped or started answering since.
    const bool answerChanged = answering == (state == State::BoardSilent);
    if (state != State::Flowing && !answerChanged && now - m_lastAsked < kAskAgain)
        return;
    m_lastAsked = now;
    const Acquisition acquisition =
        answering ? m_questions.acquisition() : Acquisition::NotAnswering;
    if (m_questions.eventsArrived() != m_lastCount)
        return;   // an event came while the board was asked: look again
    switch (acquisition) {
    case Acquisition::Off:
    case Acquisition::Unknown: enter(State::Idle); break;
    case Acquisition::On: enter(State::NoTriggers); break;
    case Acquisition::LinkDown: enter(State::LinkDown); break;
    case Acquisition::NotAnswering: enter(State::BoardSilent); break;
    }
}

void DataWatchdog::enter(State state)
{
    const State before = State(m_state.exchange(int(state)));
    if (before == state)
        return;
    const BoardDataStatus was = statusOf(before);
    const BoardDataStatus now = statusOf(state);
    if (now.severity != NO_ALARM)
        errlogPrintf("vexQuarnDev: board %u sends no data while acquiring: %s\n", m_board,
                     now.reason);
    else if (was.severity != NO_ALARM)
        errlogPrintf("vexQuarnDev: board %u data: %s\n", m_board,
                     state == State::Flowing ? "flowing again" : "acquisition off");
    if (now.severity != was.severity || now.status != was.status || now.reason != was.reason)
        m_listener(now);
}
