// Whether a board answers its register requests.
//
// A board whose register transaction times out is marked offline at once:
// from then on register access by path fails fast instead of waiting the
// protocol's timeout on every access, and a light probe (one read of a
// register every board has) tells when it answers again. Listeners hear of
// every change, on the thread that noticed it, so that records bound to
// the board can show it without waiting for their next scan.
#ifndef BOARD_AVAILABILITY_H
#define BOARD_AVAILABILITY_H

#include <atomic>
#include <exception>
#include <functional>
#include <vector>

#include "epicsMutex.h"

class BoardAvailability {
public:
    typedef std::function<void(bool online)> Listener;

    explicit BoardAvailability(unsigned int board);
    BoardAvailability(const BoardAvailability&) = delete;
    BoardAvailability& operator=(const BoardAvailability&) = delete;

    bool online() const { return m_online.load(std::memory_order_acquire); }

    // The board did not answer (reason: the error text): offline from now
    // on. Prints one line on the change; false when it was offline already.
    bool markOffline(const char* reason);
    // The board answered (a probe or any successful transaction). Prints
    // one line on the change; false when it was online already.
    bool markOnline();

    // Called on every change; listeners are never removed.
    void addListener(const Listener& listener);

    // True for the error of a transaction that got no answer in time.
    static bool isTimeout(const std::exception& error);

private:
    void notify(bool online);

    const unsigned int m_board;
    std::atomic<bool> m_online;
    epicsMutex m_lock;  // the listeners, and the order of the changes
    std::vector<Listener> m_listeners;
};

#endif
