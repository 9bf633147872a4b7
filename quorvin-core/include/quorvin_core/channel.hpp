// Channel<T>: an unbounded multi-producer, single-consumer FIFO between threads.
//
// make_channel<T>() gives a Sender (copyable; every copy feeds the same queue) and a
// Receiver (move-only). send never blocks and fails only when the receiver is gone;
// recv blocks until a value arrives and reports disconnection once every sender is gone
// and the queue is empty. Used for the links, the command and message channels, the Track
// channel and the notification channels.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "quorvin_core/mutex.hpp"

namespace quorvin_core {

enum class TryRecv { Value, Empty, Disconnected };

namespace detail {
template <typename T>
struct ChannelState {
    Mutex mutex;
    CondVar cv;
    std::deque<T> queue GUARDED_BY(mutex);
    size_t senders GUARDED_BY(mutex) = 0;
    bool receiver_alive GUARDED_BY(mutex) = true;

    bool ready() const REQUIRES(mutex) { return !queue.empty() || senders == 0; }
    std::optional<T> pop() REQUIRES(mutex) {
        if (queue.empty()) return std::nullopt;
        std::optional<T> v(std::move(queue.front()));
        queue.pop_front();
        return v;
    }
};
}  // namespace detail

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
    Sender(const Sender& o) : state_(o.state_) { attach(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // Queues the value; false when the receiver is gone (the value is then dropped).
    bool send(T value) const {
        if (!state_) return false;
        auto& s = *state_;
        {
            MutexLock lock(s.mutex);
            if (!s.receiver_alive) return false;
            s.queue.push_back(std::move(value));
        }
        s.cv.notify_one();
        return true;
    }

    bool connected() const { return static_cast<bool>(state_); }

    // How many values wait for the receiver.
    size_t queued() const {
        if (!state_) return 0;
        auto& s = *state_;
        MutexLock lock(s.mutex);
        return s.queue.size();
    }

private:
    void attach() {
        if (!state_) return;
        auto& s = *state_;
        MutexLock lock(s.mutex);
        ++s.senders;
    }
    void detach() {
        if (!state_) return;
        auto& s = *state_;
        bool wake;
        {
            MutexLock lock(s.mutex);
            wake = --s.senders == 0;
        }
        if (wake) s.cv.notify_all();
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        state_ = std::move(o.state_);
        return *this;
    }
    ~Receiver() { close(); }

    // Waits for the next value; nothing once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        auto& s = *state_;
        MutexLock lock(s.mutex);
        while (!s.ready()) s.cv.wait(s.mutex);
        return s.pop();
    }

    // Like recv, but gives up after `timeout` (nothing, and disconnected() tells why).
    template <typename Rep, typename Period>
    std::optional<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        auto& s = *state_;
        MutexLock lock(s.mutex);
        wait_ready(s, std::chrono::steady_clock::now() + timeout);
        return s.pop();
    }

    // Waits until a value is queued, every sender is gone, or the time-out passes; takes nothing.
    template <typename Rep, typename Period>
    void wait_for(std::chrono::duration<Rep, Period> timeout) {
        auto& s = *state_;
        MutexLock lock(s.mutex);
        wait_ready(s, std::chrono::steady_clock::now() + timeout);
    }

    TryRecv try_recv(std::optional<T>& out) {
        auto& s = *state_;
        MutexLock lock(s.mutex);
        if (std::optional<T> v = s.pop()) {
            out.emplace(std::move(*v));
            return TryRecv::Value;
        }
        return s.senders == 0 ? TryRecv::Disconnected : TryRecv::Empty;
    }

    bool empty() const {
        auto& s = *state_;
        MutexLock lock(s.mutex);
        return s.queue.empty();
    }

    bool disconnected() const {
        auto& s = *state_;
        MutexLock lock(s.mutex);
        return s.queue.empty() && s.senders == 0;
    }

    bool valid() const { return static_cast<bool>(state_); }

    // A new sender feeding this receiver.
    Sender<T> make_sender() const { return Sender<T>(state_); }

private:
    static void wait_ready(detail::ChannelState<T>& s, std::chrono::steady_clock::time_point deadline)
        REQUIRES(s.mutex) {
        while (!s.ready() && s.cv.wait_until(s.mutex, deadline)) {}
    }
    void close() {
        if (!state_) return;
        auto& s = *state_;
        std::deque<T> dropped;
        {
            MutexLock lock(s.mutex);
            s.receiver_alive = false;
            dropped.swap(s.queue);
        }
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorvin_core
