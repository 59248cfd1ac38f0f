#pragma once

// An unbounded multi-sender, single-receiver channel that closes when its
// last sender is gone: the receiver then gets what is still queued and then
// none. A send never waits; a send after the receiver has gone is dropped
// (the value is discarded and false returned).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "base/queue.hpp"

namespace halvik::base {

template <class T>
class ChannelReceiver;

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;

  // False (value dropped) when the receiver is gone or there is no channel.
  bool send(T value) const { return core_ && core_->queue.send(std::move(value)); }
  bool valid() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();
  struct Core {
    UnboundedQueue<T> queue;
    ~Core() { queue.close(); }
  };
  explicit ChannelSender(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&& other) noexcept : queue_(std::exchange(other.queue_, {})) {}
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::exchange(other.queue_, {});
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  // Dropping the receiver refuses later sends.
  ~ChannelReceiver() { close(); }

  // The next value; none once every sender is gone and the queue is drained.
  boost::asio::awaitable<std::optional<T>> recv() const {
    if (!queue_) co_return std::nullopt;
    co_return co_await queue_->recv();
  }
  std::optional<T> try_recv() const { return queue_ ? queue_->try_recv() : std::nullopt; }
  bool is_closed() const { return !queue_ || queue_->is_closed(); }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();
  explicit ChannelReceiver(UnboundedQueue<T> queue) : queue_(std::move(queue)) {}
  void close() {
    if (queue_) queue_->close();
  }
  std::optional<UnboundedQueue<T>> queue_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto core = std::make_shared<typename ChannelSender<T>::Core>();
  ChannelReceiver<T> receiver(core->queue);
  return {ChannelSender<T>(std::move(core)), std::move(receiver)};
}

}  // namespace halvik::base
