// Registry: every operation of the process, by exact name, with its spec and its
// handler. Filled once at start-up through the typed adapters, then read-only.
//
//   registry.unary<DraftGetInput, DraftView>(spec,
//       [](Ctx ctx, Caller caller, DraftGetInput in) -> asio::awaitable<std::expected<DraftView,
//       ApiError>> {
//         co_return ...;
//       });
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/base/expected.h"
#include "orvel/contract/operation.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/op_spec.h"
#include "orvel/kernel/stream.h"

namespace orvel::kernel {

using UnaryFn = std::function<asio::awaitable<OpResult>(Ctx, Caller, nlohmann::json)>;
using StreamFn =
    std::function<asio::awaitable<OpResult>(Ctx, Caller, nlohmann::json, FrameSender, CancelToken)>;

struct OpHandler {
  std::variant<std::shared_ptr<const UnaryFn>, std::shared_ptr<const StreamFn>> fn;
  bool is_stream() const { return fn.index() == 1; }
};

struct OpEntry {
  OpHandler handler;
  OpSpec spec;
};

namespace detail {

// The adapters decode the input (VALIDATION_FAILED "input does not match the operation
// schema"), run the typed handler, and encode its output (INTERNAL "output encoding failed").
// The JSON type is a template parameter so that only the caller's file needs the full header.
template <class In, class Out, class F>
struct UnaryAdapter {
  F typed;
  template <class J>
  asio::awaitable<std::expected<J, ApiError>> operator()(Ctx ctx, Caller caller, J input) const {
    ORVEL_CO_TRY(auto decoded, contract::decode_input<In>(input));
    std::expected<Out, ApiError> out =
        co_await typed(std::move(ctx), std::move(caller), std::move(decoded));
    ORVEL_CO_TRY_VOID(out);
    co_return contract::encode_output(*out);
  }
};

template <class In, class Out, class F>
struct StreamAdapter {
  F typed;
  template <class J>
  asio::awaitable<std::expected<J, ApiError>> operator()(Ctx ctx, Caller caller, J input,
                                                         FrameSender frames,
                                                         CancelToken token) const {
    ORVEL_CO_TRY(auto decoded, contract::decode_input<In>(input));
    std::expected<Out, ApiError> out = co_await typed(
        std::move(ctx), std::move(caller), std::move(decoded), std::move(frames), std::move(token));
    ORVEL_CO_TRY_VOID(out);
    co_return contract::encode_output(*out);
  }
};

}  // namespace detail

class Registry {
 public:
  // Adds one operation. A name registered twice is a wiring error: the process stops with
  // "op <name> registered twice".
  void insert(OpSpec spec, OpHandler handler);
  // Inserts only when the name is still absent; true when it did.
  bool insert_if_absent(OpSpec spec, OpHandler handler);

  // Exact, case-sensitive lookup.
  const OpEntry* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  const std::map<std::string, OpEntry, std::less<>>& entries() const { return entries_; }

  // F: (Ctx, Caller, In) -> asio::awaitable<std::expected<Out, ApiError>>
  template <class In, class Out, class F>
  void unary(OpSpec spec, F typed) {
    insert(std::move(spec), OpHandler{std::make_shared<const UnaryFn>(
                                detail::UnaryAdapter<In, Out, F>{std::move(typed)})});
  }
  // F: (Ctx, Caller, In, FrameSender, CancelToken) -> asio::awaitable<std::expected<Out, ApiError>>
  template <class In, class Out, class F>
  void stream(OpSpec spec, F typed) {
    insert(std::move(spec), OpHandler{std::make_shared<const StreamFn>(
                                detail::StreamAdapter<In, Out, F>{std::move(typed)})});
  }

 private:
  std::map<std::string, OpEntry, std::less<>> entries_;
};

}  // namespace orvel::kernel
