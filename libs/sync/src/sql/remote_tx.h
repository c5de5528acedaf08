// RemoteTx: the transaction as a sync closure sees it. Each operation is packaged with
// owned copies of its arguments, sent to the thread that serves the transaction, and (for
// all but the six notify operations) answered with the operation's whole result, whose
// type is checked before it is handed back. It keeps nothing between calls.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "orvel/sync/repo.h"
#include "tx_channel.h"

namespace orvel::sync {

// What a forwarded operation keeps of one argument: an owned copy of text, bytes and lists
// (so the caller's values may change or go once the operation is sent), a copy of a record
// passed by reference, and a value taken by value moved in. The held value is handed to the
// operation on the serving side as the parameter type again.
template <class P>
struct Held {
  using Type = std::remove_cvref_t<P>;
  static Type hold(P value) { return Type(std::forward<P>(value)); }
};
template <>
struct Held<std::string_view> {
  static std::string hold(std::string_view text) { return std::string(text); }
};
template <>
struct Held<std::optional<std::string_view>> {
  static std::optional<std::string> hold(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
  }
};
template <class T>
struct Held<std::span<const T>> {
  static std::vector<T> hold(std::span<const T> items) { return {items.begin(), items.end()}; }
};

class RemoteTx final : public SyncTx {
 public:
  RemoteTx(std::shared_ptr<RequestChannel> requests, std::shared_ptr<ReplyChannel> replies)
      : requests_(std::move(requests)), replies_(std::move(replies)) {}
  RemoteTx(const RemoteTx&) = delete;
  RemoteTx& operator=(const RemoteTx&) = delete;
  // Closing the requests tells the serving side that the closure is done with them.
  ~RemoteTx() override { requests_->close(); }

#define ORVEL_REMOTE_TX_SEND(R, name, params, args) \
  R name params override { return send(&SyncTx::name, std::forward_as_tuple args); }
  ORVEL_SYNC_TX_OPERATIONS(ORVEL_REMOTE_TX_SEND)
#undef ORVEL_REMOTE_TX_SEND

 private:
  // Sends one operation: a call (any result) waits for its reply, a fire (no result) does not.
  template <class R, class... P, class... A>
  R send(R (SyncTx::*op)(P...), std::tuple<A&...> args) {
    auto held = std::apply(
        [](A&... a) { return std::make_tuple(Held<P>::hold(std::forward<P>(a))...); }, args);
    auto run = [op, held = std::move(held)](SyncTx& tx) mutable -> R {
      return std::apply([&](auto&... h) -> R { return (tx.*op)(std::move(h)...); }, held);
    };
    if constexpr (std::is_void_v<R>) {
      fire(std::move(run));
    } else {
      return call(std::move(run));
    }
  }

  template <class F>
  auto call(F op) -> std::invoke_result_t<F&, SyncTx&> {
    using R = std::invoke_result_t<F&, SyncTx&>;
    BoxedOp boxed = [op = std::move(op)](SyncTx& tx) mutable { return std::any(op(tx)); };
    if (!requests_->send({TxRequest::Kind::kCall, std::move(boxed)})) {
      return R(std::unexpect, SyncError::store(kTxAborted));
    }
    auto reply = replies_->recv();
    if (!reply) return R(std::unexpect, SyncError::store(kTxAborted));
    auto* value = std::any_cast<R>(&*reply);
    if (value == nullptr) return R(std::unexpect, SyncError::internal(kReplyType));
    return std::move(*value);
  }

  template <class F>
  void fire(F op) {
    BoxedOp boxed = [op = std::move(op)](SyncTx& tx) mutable {
      op(tx);
      return std::any();
    };
    requests_->send({TxRequest::Kind::kFire, std::move(boxed)});
  }

  std::shared_ptr<RequestChannel> requests_;
  std::shared_ptr<ReplyChannel> replies_;
};

}  // namespace orvel::sync
