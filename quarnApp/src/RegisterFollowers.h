// The records that show a register's value, told of every write to it.
//
// Output records show their register: whoever else writes it (a shell
// command, the configuration loader, the calibration, another record bound
// to the same register), each follower of that register hears the value
// the register holds afterwards and shows it without writing it again.
// Followers are added while the IOC initialises its records and never
// removed; a write looks its register up and calls them on the writing
// thread, with no allocation and no thread of its own.
#ifndef REGISTER_FOLLOWERS_H
#define REGISTER_FOLLOWERS_H

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace quarn {
namespace interfaces {
namespace memory {
class Variable;
}
}  // namespace interfaces
}  // namespace quarn

// What a register holds after a write, in every form a record takes.
struct RegisterWrite {
    const void* origin = nullptr;   // the follower that wrote, told nothing
    bool boolValue = false;
    int64_t intValue = 0;
    uint64_t uintValue = 0;
    double doubleValue = 0.0;

    // From the value as the register gives it back: integers keep their
    // bits in both integer forms; a floating value is truncated toward
    // zero for them (0 where no 64-bit integer holds it).
    template <typename T> static RegisterWrite of(const T& value, const void* origin)
    {
        RegisterWrite note;
        note.origin = origin;
        note.boolValue = value != 0;
        note.doubleValue = static_cast<double>(value);
        if (std::is_floating_point<T>::value) {
            const double d = static_cast<double>(value);
            if (d >= -0x1p63 && d < 0x1p63)
                note.intValue = static_cast<int64_t>(d);
            note.uintValue = d >= 0x1p63 && d < 0x1p64 ? static_cast<uint64_t>(d)
                                                       : static_cast<uint64_t>(note.intValue);
        } else if (std::is_signed<T>::value) {
            note.intValue = static_cast<int64_t>(value);
            note.uintValue = static_cast<uint64_t>(note.intValue);
        } else {
            note.uintValue = static_cast<uint64_t>(value);
            note.intValue = static_cast<int64_t>(note.uintValue);
        }
        return note;
    }
};

class RegisterFollower {
public:
    // Called on the writing thread, after the write reached the register.
    virtual void registerWritten(const RegisterWrite& note) = 0;

protected:
    ~RegisterFollower() = default;
};

class RegisterFollowers {
public:
    typedef quarn::interfaces::memory::Variable Variable;

    // follower shows pVar from now on; it must outlive this table.
    void add(const Variable* pVar, RegisterFollower* follower);
    // Tells every follower of pVar but note.origin.
    void announce(const Variable* pVar, const RegisterWrite& note) const;
    size_t count(const Variable* pVar) const;
    // Forgets every follower (the records are about to be freed).
    void clear();

private:
    // The table changes only while no write can run on another thread:
    // followers are added while the IOC initialises its records, and
    // clear() first closes the table and waits for the announcements in
    // flight. So an announcement reads it without a lock and calls the
    // followers, who take their records' locks, holding none of its own
    // (a writer that holds a record lock, as PINI's first write does, and
    // a follower that takes one would otherwise nest the two in both
    // orders).
    mutable std::mutex m_lock;
    std::unordered_map<const Variable*, std::vector<RegisterFollower*>> m_followers;
    std::atomic<bool> m_closed{false};
    mutable std::atomic<unsigned> m_inFlight{0};
};

#endif
