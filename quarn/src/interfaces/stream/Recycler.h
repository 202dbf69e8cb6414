// Reuse of frame and buffer objects, so that steady traffic allocates nothing.
#ifndef QUARN_SRC_INTERFACES_STREAM_RECYCLER_H
#define QUARN_SRC_INTERFACES_STREAM_RECYCLER_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace quarn {
namespace interfaces {
namespace stream {

// Hands out shared pointers to objects of type T. When the last reference
// goes, the object is reset and kept for the next take() (up to `limit`
// objects) together with the memory of its shared pointer's control block.
// Objects may be released from any thread; the cache lives until the
// recycler and the last object it handed out are gone.
//
// One object goes out with one lock (take) and comes back with one lock
// (when its control block is freed, which is the last touch of both). The
// cache state is reached through a plain pointer, not a shared one: the
// producer and the consumer of a stream, on two cores, then share only the
// cache's lock and lists, not a reference count besides.
template <class T>
class Recycler {
public:
    using Reset = void (*)(T&);

    Recycler(size_t limit, Reset reset) : state_(new State(limit, reset)) {}
    ~Recycler() { State::leave(state_); }
    Recycler(const Recycler&) = delete;
    Recycler& operator=(const Recycler&) = delete;

    // A kept object, or an empty pointer when none is free.
    std::shared_ptr<T> take() {
        Slot slot;
        {
            std::lock_guard<std::mutex> guard(state_->mtx);
            if (state_->free.empty()) return std::shared_ptr<T>();
            slot = state_->free.back();
            state_->free.pop_back();
            ++state_->lent;
        }
        return std::shared_ptr<T>(slot.object, Return{state_}, BlockAllocator<T>(state_, slot));
    }

    // Hands out a new object; it returns to this recycler like the others.
    std::shared_ptr<T> adopt(T* object) {
        {
            std::lock_guard<std::mutex> guard(state_->mtx);
            ++state_->created;
            ++state_->lent;
        }
        return std::shared_ptr<T>(object, Return{state_}, BlockAllocator<T>(state_, Slot{object, nullptr}));
    }

    void setLimit(size_t limit) {
        std::vector<Slot> surplus;
        {
            std::lock_guard<std::mutex> guard(state_->mtx);
            state_->limit = limit;
            while (state_->free.size() > limit) {
                surplus.push_back(state_->free.back());
                state_->free.pop_back();
            }
        }
        for (const Slot& slot : surplus) slot.destroy();
    }

    size_t lent() const {   // objects handed out and not yet back
        std::lock_guard<std::mutex> guard(state_->mtx);
        return state_->lent;
    }
    size_t created() const {
        std::lock_guard<std::mutex> guard(state_->mtx);
        return state_->created;
    }

private:
    // A free object with the control-block memory it last went out with
    // (null for an object not yet handed out).
    struct Slot {
        T* object = nullptr;
        void* block = nullptr;
        void destroy() const {
            delete object;
            ::operator delete(block);
        }
    };

    struct State {
        State(size_t l, Reset r) : limit(l), reset(r) {}
        ~State() {
            for (const Slot& slot : free) slot.destroy();
        }
        // The recycler is gone; the state goes with the last object out.
        static void leave(State* state) {
            bool last;
            {
                std::lock_guard<std::mutex> guard(state->mtx);
                state->owned = false;
                last = state->lent == 0;
            }
            if (last) delete state;
        }

        std::mutex mtx;
        size_t limit;
        const Reset reset;
        size_t lent = 0;
        size_t created = 0;
        bool owned = true;   // the recycler still exists
        std::vector<Slot> free;
        size_t blockSize = 0;   // the control blocks of one T all have this size
    };

    // The deleter only resets: the object goes back to the list with its
    // control block, when that is freed.
    struct Return {
        State* state;
        void operator()(T* object) const { state->reset(*object); }
    };

    template <class U>
    struct BlockAllocator {
        using value_type = U;
        State* state;
        Slot slot;   // the object this control block counts, and memory for the block
        BlockAllocator(State* s, Slot sl) : state(s), slot(sl) {}
        template <class V>
        BlockAllocator(const BlockAllocator<V>& other) : state(other.state), slot(other.slot) {}

        U* allocate(size_t n) {
            const size_t bytes = n * sizeof(U);
            void* block = slot.block;
            slot.block = nullptr;
            if (block && bytes == state->blockSize) return static_cast<U*>(block);
            ::operator delete(block);
            return static_cast<U*>(::operator new(bytes));
        }
        // The last touch of the object and of its control block.
        void deallocate(U* p, size_t n) {
            const size_t bytes = n * sizeof(U);
            const Slot back{slot.object, p};
            bool kept = false;
            bool last = false;
            {
                std::lock_guard<std::mutex> guard(state->mtx);
                --state->lent;
                if (state->blockSize == 0) state->blockSize = bytes;
                if (state->owned && bytes == state->blockSize && state->free.size() < state->limit) {
                    if (state->free.capacity() < state->limit) state->free.reserve(state->limit);
                    state->free.push_back(back);
                    kept = true;
                }
                last = !state->owned && state->lent == 0;
            }
            if (!kept) back.destroy();   // T's destructor frees nothing of this state
            if (last) delete state;
        }
        template <class V>
        bool operator==(const BlockAllocator<V>& other) const { return state == other.state; }
        template <class V>
        bool operator!=(const BlockAllocator<V>& other) const { return state != other.state; }
    };

    State* state_;
};

}  // namespace stream
}  // namespace interfaces
}  // namespace quarn

#endif
