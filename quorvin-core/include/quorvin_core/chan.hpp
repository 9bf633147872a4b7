// Channel links: lossless, ordered, unbounded links between workers.
//
// Each value sent on a ChanOutput<T> reaches every connected ChanInput<T> exactly once, in
// order. With one connection the value is moved; with several each input gets a copy made
// by clone_value (a specialisation point for types such as FFmpeg packets). connect() all
// links before the workers start; afterwards one thread sends and one thread receives.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "quorvin_core/channel.hpp"
#include "quorvin_core/error.hpp"

namespace quorvin_core {

template <typename T>
requires std::is_copy_constructible_v<T> T clone_value(const T& v) { return T(v); }

template <typename T>
class ChanInput;

template <typename T>
class ChanOutput {
public:
    ChanOutput() : impl_(std::make_shared<Impl>()) {}
    ChanOutput(const ChanOutput&) = delete;
    ChanOutput& operator=(const ChanOutput&) = delete;
    ChanOutput(ChanOutput&&) noexcept = default;
    ChanOutput& operator=(ChanOutput&&) noexcept = default;

    void send(T value) const {
        Impl& impl = *impl_;
        MutexLock lock(impl.mutex);
        auto& senders = impl.senders;
        if (senders.size() == 1) {
            senders.front().send(std::move(value));
            return;
        }
        if constexpr (requires(const T& v) { clone_value(v); }) {
            for (auto& s : senders) s.send(clone_value(value));  // a gone input drops its copy
        } else if (!senders.empty()) {
            fail("a value that cannot be copied was sent to several channel inputs");
        }
    }

private:
    template <typename U>
    friend void connect(const ChanOutput<U>& output, const ChanInput<U>& input);
    struct Impl {
        Mutex mutex;
        std::vector<Sender<T>> senders GUARDED_BY(mutex);
    };
    std::shared_ptr<Impl> impl_;
};

// Every connection of an input feeds one queue, so recv waits on all of them at once and
// keeps each output's order.
template <typename T>
class ChanInput {
public:
    ChanInput() : impl_(std::make_shared<Impl>()) {}
    ChanInput(const ChanInput&) = delete;
    ChanInput& operator=(const ChanInput&) = delete;
    ChanInput(ChanInput&&) noexcept = default;
    ChanInput& operator=(ChanInput&&) noexcept = default;

    T recv() const {
        if (!impl_->connected) fail("recv on a channel input that was never connected");
        auto v = impl_->receiver.recv();
        if (!v) fail("the output of this channel input is gone");
        return std::move(*v);
    }

    // Like recv, but nothing when no value comes within `timeout`.
    template <typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) const {
        if (!impl_->connected) fail("recv on a channel input that was never connected");
        auto v = impl_->receiver.recv_timeout(timeout);
        if (!v && impl_->receiver.disconnected()) fail("the output of this channel input is gone");
        return v;
    }

private:
    template <typename U>
    friend void connect(const ChanOutput<U>& output, const ChanInput<U>& input);
    struct Impl {
        Impl() : receiver(std::make_shared<detail::ChannelState<T>>()) {}
        Receiver<T> receiver;
        bool connected = false;
    };
    std::shared_ptr<Impl> impl_;
};

template <typename T>
void connect(const ChanOutput<T>& output, const ChanInput<T>& input) {
    {
        auto& impl = *output.impl_;
        MutexLock lock(impl.mutex);
        impl.senders.push_back(input.impl_->receiver.make_sender());
    }
    input.impl_->connected = true;
}

template <typename T>
class GetChanInput {
public:
    using ChanInputItem = T;
    virtual ~GetChanInput() = default;
    virtual ChanInput<T>& chan_input() = 0;
};

}  // namespace quorvin_core
