// Buffered links: newest-value links from one producer to any number of consumers.
//
// BufOutput<T>::send publishes a value and wakes every connected input; a BufInput<T>
// sees only the newest value and skips what it had no time for. Values are held as shared
// immutable objects, so the producer never waits for a reader and never copies a value for
// one: a reader keeps the value it last read alive until its next read. An input's wake-up
// is a single flag, not a queue: an input that is never read costs nothing, however many
// values pass, and its first read is as quick as any other.
//
// connect() all links on one thread before the workers start. Afterwards one thread sends
// on an output and one thread reads a given input. Values must be safe to read from
// several threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <utility>
#include <vector>

#include "quorvin_core/error.hpp"
#include "quorvin_core/mutex.hpp"

namespace quorvin_core {

template <typename T>
class BufInput;

namespace detail {
// The wake-up shared by one output and one input: raised by every send, taken by the
// input's read or recv, closed when the output goes away.
struct Signal {
    Mutex mutex;
    CondVar cv;
    bool pending GUARDED_BY(mutex) = false;
    bool closed GUARDED_BY(mutex) = false;

    void raise() {
        {
            MutexLock lock(mutex);
            pending = true;
        }
        cv.notify_one();
    }
    void close() {
        {
            MutexLock lock(mutex);
            closed = true;
        }
        cv.notify_all();
    }
    void clear() {
        MutexLock lock(mutex);
        pending = false;
    }
    // Waits until raised or closed, at most `timeout`. True when raised (and takes it).
    template <typename Rep, typename Period>
    bool take_within(std::chrono::duration<Rep, Period> timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        MutexLock lock(mutex);
        while (!pending && !closed && cv.wait_until(mutex, deadline)) {}
        return std::exchange(pending, false);
    }
    bool take() {
        MutexLock lock(mutex);
        while (!pending && !closed) cv.wait(mutex);
        return std::exchange(pending, false);
    }
    bool is_closed() {
        MutexLock lock(mutex);
        return closed;
    }
};

template <typename T>
struct Latest {
    Mutex mutex;
    std::shared_ptr<const T> newest GUARDED_BY(mutex);  // empty until the first send

    std::shared_ptr<const T> get() {
        MutexLock lock(mutex);
        return newest;
    }
    // Publishes `fresh` and gives back the value it displaces.
    std::shared_ptr<const T> swap(std::shared_ptr<const T> fresh) {
        MutexLock lock(mutex);
        newest.swap(fresh);
        return fresh;
    }
};
}  // namespace detail

template <typename T>
class BufOutput {
public:
    BufOutput() : impl_(std::make_shared<Impl>()) {}
    BufOutput(const BufOutput&) = delete;
    BufOutput& operator=(const BufOutput&) = delete;
    BufOutput(BufOutput&&) noexcept = default;
    BufOutput& operator=(BufOutput&&) noexcept = default;

    // Publishes `value` as the newest, then notifies every connected input.
    void send(T value) { send_shared(std::make_shared<const T>(std::move(value))); }

    // Publishes a value that is already shared (a worker forwarding what it received),
    // without copying it. The value must not change afterwards.
    void send_shared(std::shared_ptr<const T> fresh) {
        impl_->latest->swap(std::move(fresh)).reset();  // the displaced value, unless a reader holds it
        Impl& impl = *impl_;
        MutexLock lock(impl.mutex);
        for (auto& s : impl.signals) s->raise();  // a gone input's flag is raised in vain
    }

    size_t connections() const {
        Impl& impl = *impl_;
        MutexLock lock(impl.mutex);
        return impl.signals.size();
    }

private:
    friend class BufInput<T>;
    template <typename U>
    friend void connect(const BufOutput<U>& output, const BufInput<U>& input);
    struct Impl {
        std::shared_ptr<detail::Latest<T>> latest = std::make_shared<detail::Latest<T>>();
        Mutex mutex;
        std::vector<std::shared_ptr<detail::Signal>> signals GUARDED_BY(mutex);
        ~Impl() {
            MutexLock lock(mutex);
            for (auto& s : signals) s->close();
        }
    };
    std::shared_ptr<Impl> impl_;
};

template <typename T>
class BufInput {
public:
    BufInput() : impl_(std::make_shared<Impl>()) {}
    BufInput(const BufInput&) = delete;
    BufInput& operator=(const BufInput&) = delete;
    BufInput(BufInput&&) noexcept = default;
    BufInput& operator=(BufInput&&) noexcept = default;

    // The newest value, or nullptr before the first send or when never connected. Never
    // waits; marks everything sent so far as seen. The pointer stays valid until the next
    // read or recv on this input.
    const T* read() {
        if (impl_->signal) impl_->signal->clear();
        if (!impl_->source) return nullptr;
        impl_->held = impl_->source->get();
        return impl_->held.get();
    }

    // Like read, but shares the value itself (nullptr before the first send).
    std::shared_ptr<const T> read_shared() {
        read();
        return impl_->held;
    }

    // Waits for a value sent after the last read or recv and gives the newest.
    // Fails when the input was never connected or its output is gone.
    const T& recv() {
        if (!impl_->signal) fail("recv on a buffered input that was never connected");
        if (!impl_->signal->take()) fail("the output of this buffered input is gone");
        return take_newest();
    }

    // Like recv, but shares the value itself, for a worker that forwards it.
    std::shared_ptr<const T> recv_shared() {
        recv();
        return impl_->held;
    }

    // Like recv, but gives nullptr when nothing new arrives within `timeout`.
    template <typename Rep, typename Period>
    const T* recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        if (!impl_->signal) fail("recv on a buffered input that was never connected");
        if (!impl_->signal->take_within(timeout)) {
            if (impl_->signal->is_closed()) fail("the output of this buffered input is gone");
            return nullptr;
        }
        return &take_newest();
    }

    // Waits up to `timeout` for a new value; gives it, or else the newest one (nullptr
    // before the first send). For loops that must also act when nothing new comes.
    template <typename Rep, typename Period>
    const T* fresh_or_latest(std::chrono::duration<Rep, Period> timeout) {
        const T* fresh = recv_timeout(timeout);
        return fresh ? fresh : read();
    }

    bool connected() const { return static_cast<bool>(impl_->signal); }

private:
    template <typename U>
    friend void connect(const BufOutput<U>& output, const BufInput<U>& input);

    const T& take_newest() {
        if (!impl_->source) fail("recv on a buffered input that was never connected");
        impl_->held = impl_->source->get();
        if (!impl_->held) fail("buffered input notified without a value");
        return *impl_->held;
    }

    struct Impl {
        std::shared_ptr<detail::Signal> signal;
        std::shared_ptr<detail::Latest<T>> source;
        std::shared_ptr<const T> held;
    };
    std::shared_ptr<Impl> impl_;
};

// Joins an output to an input. An input joined again moves to the new output; the old
// output keeps raising a flag that nobody reads.
template <typename T>
void connect(const BufOutput<T>& output, const BufInput<T>& input) {
    auto signal = std::make_shared<detail::Signal>();
    {
        auto& impl = *output.impl_;
        MutexLock lock(impl.mutex);
        impl.signals.push_back(signal);
    }
    input.impl_->signal = std::move(signal);
    input.impl_->source = output.impl_->latest;
    input.impl_->held.reset();
}

template <typename T>
class GetBufOutput {
public:
    using BufOutputItem = T;
    virtual ~GetBufOutput() = default;
    virtual BufOutput<T>& buf_output() = 0;
};

template <typename T>
class GetBufInput {
public:
    using BufInputItem = T;
    virtual ~GetBufInput() = default;
    virtual BufInput<T>& buf_input() = 0;
};

}  // namespace quorvin_core
