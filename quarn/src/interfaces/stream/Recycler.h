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
// objects), and the memory of the shared pointer's control block is kept
// too. Objects may be released from any thread; the cache lives until the
// last object it handed out is gone.
template <class T>
class Recycler {
public:
    using Reset = void (*)(T&);

    Recycler(size_t limit, Reset reset) : state_(std::make_shared<State>(limit, reset)) {}

    // A kept object, or an empty pointer when none is free.
    std::shared_ptr<T> take() {
        T* object = nullptr;
        void* block = nullptr;
        {   // one lock for the object, its control block and the count
            std::lock_guard<std::mutex> guard(state_->mtx);
            if (state_->objects.empty()) return std::shared_ptr<T>();
            object = state_->objects.back();
            state_->objects.pop_back();
            if (!state_->blocks.empty()) {
                block = state_->blocks.back();
                state_->blocks.pop_back();
            }
            ++state_->lent;
        }
        return std::shared_ptr<T>(object, Return{state_}, BlockAllocator<T>(state_, block));
    }

    // Hands out a new object; it returns to this recycler like the others.
    std::shared_ptr<T> adopt(T* object) {
        {
            std::lock_guard<std::mutex> guard(state_->mtx);
            ++state_->created;
            ++state_->lent;
        }
        return std::shared_ptr<T>(object, Return{state_}, BlockAllocator<T>(state_, nullptr));
    }

    void setLimit(size_t limit) {
        std::vector<T*> surplus;
        {
            std::lock_guard<std::mutex> guard(state_->mtx);
            state_->limit = limit;
            while (state_->objects.size() > limit) {
                surplus.push_back(state_->objects.back());
                state_->objects.pop_back();
            }
        }
        for (T* object : surplus) delete object;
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
    struct State {
        State(size_t l, Reset r) : limit(l), reset(r) {}
        ~State() {
            for (T* object : objects) delete object;
            for (void* block : blocks) ::operator delete(block);
        }
        std::mutex mtx;
        size_t limit;
        Reset reset;
        size_t lent = 0;
        size_t created = 0;
        std::vector<T*> objects;
        std::vector<void*> blocks;   // free control-block memory, all of blockSize
        size_t blockSize = 0;
    };
    using StatePtr = std::shared_ptr<State>;

    struct Return {
        StatePtr state;
        void operator()(T* object) const {
            state->reset(*object);   // outside the lock: may release other recycled objects
            std::lock_guard<std::mutex> guard(state->mtx);
            --state->lent;
            if (state->objects.size() < state->limit) {
                if (state->objects.capacity() < state->limit) state->objects.reserve(state->limit);
                state->objects.push_back(object);
                return;
            }
            delete object;   // cache full; T's destructor frees nothing of this state
        }
    };

    // Control-block memory from the state's free list; `reserved` is a block
    // already taken out of it under take()'s lock.
    template <class U>
    struct BlockAllocator {
        using value_type = U;
        StatePtr state;
        void* reserved;
        BlockAllocator(StatePtr s, void* block) : state(std::move(s)), reserved(block) {}
        template <class V>
        BlockAllocator(const BlockAllocator<V>& other) : state(other.state), reserved(other.reserved) {}

        U* allocate(size_t n) {
            size_t bytes = n * sizeof(U);
            if (reserved) {   // blocks in the list all have blockSize bytes
                void* block = reserved;
                reserved = nullptr;
                if (bytes == state->blockSize) return static_cast<U*>(block);
                ::operator delete(block);
            }
            {
                std::lock_guard<std::mutex> guard(state->mtx);
                if (bytes == state->blockSize && !state->blocks.empty()) {
                    void* block = state->blocks.back();
                    state->blocks.pop_back();
                    return static_cast<U*>(block);
                }
                if (state->blockSize == 0) state->blockSize = bytes;
            }
            return static_cast<U*>(::operator new(bytes));
        }
        void deallocate(U* p, size_t n) {
            size_t bytes = n * sizeof(U);
            {
                std::lock_guard<std::mutex> guard(state->mtx);
                size_t room = state->limit + 16;
                if (bytes == state->blockSize && state->blocks.size() < room) {
                    if (state->blocks.capacity() < room) state->blocks.reserve(room);
                    state->blocks.push_back(p);
                    return;
                }
            }
            ::operator delete(p);
        }
        template <class V>
        bool operator==(const BlockAllocator<V>& other) const { return state == other.state; }
        template <class V>
        bool operator!=(const BlockAllocator<V>& other) const { return state != other.state; }
    };

    StatePtr state_;
};

}  // namespace stream
}  // namespace interfaces
}  // namespace quarn

#endif
