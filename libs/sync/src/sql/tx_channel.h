// The two channels between a sync transaction's closure and the thread that serves it:
// unbounded, closable, one value at a time in sending order.
#pragma once

#include <any>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "orvel/sync/repo.h"

namespace orvel::sync {

class SyncTx;

template <class T>
class TxChannel {
 public:
  // False when the channel is closed; the value is dropped.
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  // Blocks until a value arrives; none once the channel is closed and empty.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  // Values already queued stay readable; nothing more is accepted.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;
};

// One operation of a transaction, run where the transaction lives; its reply is the
// operation's whole result in a std::any (empty for a fire).
using BoxedOp = std::move_only_function<std::any(SyncTx&)>;

struct TxRequest {
  enum class Kind : std::uint8_t { kCall, kFire, kFinish };
  Kind kind = Kind::kFinish;
  BoxedOp op;
};

using RequestChannel = TxChannel<TxRequest>;
using ReplyChannel = TxChannel<std::any>;

// Serves the requests in order until Finish (true) or until the closure's side is gone
// (false: the transaction is unfinished).
bool serve(SyncTx& tx, RequestChannel& requests, ReplyChannel& replies);

}  // namespace orvel::sync
