// Channel<T>: an unbounded multi-producer, single-consumer FIFO between threads.
//
// make_channel<T>() gives a Sender (copyable; every copy feeds the same queue) and a
// Receiver (move-only). send never blocks and fails only when the receiver is gone;
// recv blocks until a value arrives and reports disconnection once every sender is gone
// and the queue is empty. Used for the links, the command and message channels, the Track
// channel and the notification channels.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvin_core {

enum class TryRecv { Value, Empty, Disconnected };

namespace detail {
template <typename T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> queue;
    size_t senders = 0;
    bool receiver_alive = true;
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
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->cv.notify_one();
        return true;
    }

    bool connected() const { return static_cast<bool>(state_); }

private:
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        bool wake;
        {
            std::lock_guard lock(state_->mutex);
            wake = --state_->senders == 0;
        }
        if (wake) state_->cv.notify_all();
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
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop(lock);
    }

    // Like recv, but gives up after `timeout` (nothing, and disconnected() tells why).
    template <typename Rep, typename Period>
    std::optional<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop(lock);
    }

    // Waits until a value is queued, every sender is gone, or the time-out passes; takes nothing.
    template <typename Rep, typename Period>
    void wait_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    }

    TryRecv try_recv(std::optional<T>& out) {
        std::unique_lock lock(state_->mutex);
        if (!state_->queue.empty()) {
            out.emplace(std::move(state_->queue.front()));
            state_->queue.pop_front();
            return TryRecv::Value;
        }
        return state_->senders == 0 ? TryRecv::Disconnected : TryRecv::Empty;
    }

    bool empty() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.empty();
    }

    bool disconnected() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.empty() && state_->senders == 0;
    }

    bool valid() const { return static_cast<bool>(state_); }

    // A new sender feeding this receiver.
    Sender<T> make_sender() const { return Sender<T>(state_); }

private:
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> v(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return v;
    }
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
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
