// The operation frame: the one way an operation is registered. One call registers one
// operation; every call of it then runs the same steps, in this order:
//
//   1. decode the JSON input with the strict reader of its record
//      (VALIDATION_FAILED "input does not match the operation schema");
//   2. when registered with an account key, refuse an input whose account the caller may
//      not touch (NOT_FOUND "account not found");
//   3. look the owner's service up in the context (INTERNAL "service not wired");
//   4. read the clock once and make the caller's account filter (its own list, else all);
//   5. run the body: one store job on the reader pool or the writer, or the body's own steps;
//   6. encode the output with the record's writer (INTERNAL "output encoding failed").
//
// The body's signature chooses the form; In, Out and the service S come from it too:
//
//   ApiResult<Out>(const store::Connection&, const Call<S>&, const In&)   one reader job
//   ApiResult<Out>(store::WriteTx&, const Call<S>&, const In&)            one writer job
//   ApiResult<Out>(const Call<S>&, In)                                    runs on the call's task
//   asio::awaitable<ApiResult<Out>>(Call<S>, In)                          its own steps
//   asio::awaitable<ApiResult<Out>>(Call<S>, In, FrameSender, CancelToken)    a stream
//
// Store jobs run on the service's db() when it has one, else on the context's store::Db.
// S = NoService skips step 3; further services a body needs it takes from call.ctx. A body
// that answers JSON it wrote itself returns the JSON type. Bodies hold no state between
// calls; each call owns its Call and input until it ends.
//
//   ApiResult<ThreadPage> thread_list(const store::Connection& conn,
//                                     const frame::Call<QueryService>& call,
//                                     const ThreadListInput& in);
//   frame::add(registry, catalogue::spec_of(kOps, "thread.list"), &thread_list);
//   frame::add(registry, catalogue::spec_of(kOps, "sync.setPaused"), &set_paused,
//              &SetPausedInput::account_id);
//   frame::unwired<ViewIdInput>(registry, catalogue::spec_of(kOps, "view.delete"));
//   frame::placeholder<Empty>(registry, catalogue::spec_of(kOps, "google.setClient"));
//
// A file that registers operations includes <nlohmann/json.hpp>; this header needs only the
// forward declarations.
#pragma once

#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/base/expected.h"
#include "orvel/contract/operation.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/registry.h"
#include "orvel/kernel/stream.h"
#include "orvel/store/account_filter.h"

namespace orvel::store {
class Connection;
class Db;
class WriteTx;
}  // namespace orvel::store

namespace orvel::kernel {

template <class T>
using ApiResult = std::expected<T, ApiError>;

namespace frame {

// The service of an operation that needs none.
struct NoService {};

// What a body works with, gathered once before its work starts.
struct CallBase {
  Ctx ctx;
  Caller caller;
  TimeMs now = 0;                                               // the clock, read once per call
  const date::time_zone* zone = nullptr;                        // the clock's zone at that moment
  store::AccountFilter accounts = store::AccountFilter::all();  // the caller's, else all
};

template <class S = NoService>
struct Call : CallBase {
  std::shared_ptr<S> service;  // null for NoService
};

// Step 4: the clock, read once, and the caller's account filter.
[[nodiscard]] CallBase open_call(Ctx ctx, Caller caller);

// NOT_FOUND "account not found": the input names an account the caller may not touch.
[[nodiscard]] ApiError account_not_found();
// UNSUPPORTED "not available in this build yet": the answer of every placeholder.
[[nodiscard]] ApiError not_built();
// True when the caller may touch `account` (a caller without a list may touch every one).
[[nodiscard]] bool may_touch(const Caller& caller, AccountId account);

// ---- store jobs -----------------------------------------------------------------------------

using ReadJob = std::move_only_function<ApiResult<void>(const store::Connection&)>;
using WriteJob = std::move_only_function<ApiResult<void>(store::WriteTx&)>;

// One job on the reader pool (a deferred read transaction) or on the writer (an immediate
// write transaction, rolled back when the job fails). The store's gate admits it; a closed
// store answers its own error (INTERNAL "database closed"). The job's own errors come back
// unchanged. A call that goes away does not stop a job already handed over; its answer is
// dropped.
asio::awaitable<ApiResult<void>> run_read(const store::Db& db, ReadJob job);
asio::awaitable<ApiResult<void>> run_write(const store::Db& db, WriteJob job);

template <class T>
using ReadFn = std::move_only_function<ApiResult<T>(const store::Connection&)>;
template <class T>
using WriteFn = std::move_only_function<ApiResult<T>(store::WriteTx&)>;

namespace detail {
// The job keeps its answer in `out`, which outlives a call that went away.
template <class T, class Arg>
std::move_only_function<ApiResult<void>(Arg&)> keeping(
    std::shared_ptr<std::optional<T>> out, std::move_only_function<ApiResult<T>(Arg&)> f) {
  return [out = std::move(out), f = std::move(f)](Arg& arg) mutable -> ApiResult<void> {
    ORVEL_TRY(auto value, f(arg));
    out->emplace(std::move(value));
    return {};
  };
}
}  // namespace detail

// The typed forms of run_read and run_write, for bodies that run several jobs.
template <class T>
asio::awaitable<ApiResult<T>> read(const store::Db& db, ReadFn<T> f) {
  auto out = std::make_shared<std::optional<T>>();
  // Named first: g++ 12 can destroy a temporary argument of a co_await expression twice.
  auto reading = run_read(db, detail::keeping<T, const store::Connection>(out, std::move(f)));
  ORVEL_CO_TRY_VOID(co_await std::move(reading));
  // A job that succeeded has kept its answer.
  co_return std::move(**out);  // NOLINT(bugprone-unchecked-optional-access)
}

template <class T>
asio::awaitable<ApiResult<T>> write(const store::Db& db, WriteFn<T> f) {
  auto out = std::make_shared<std::optional<T>>();
  auto writing = run_write(db, detail::keeping<T, store::WriteTx>(out, std::move(f)));
  ORVEL_CO_TRY_VOID(co_await std::move(writing));
  // A job that succeeded has kept its answer.
  co_return std::move(**out);  // NOLINT(bugprone-unchecked-optional-access)
}

// ---- the forms --------------------------------------------------------------------------------

namespace detail {

// A registration that cannot go on (a wiring error): logged, then the process stops.
[[noreturn]] void wiring_error(std::string_view name, std::string_view what);
// The context's store; INTERNAL "service not wired" when it has none.
[[nodiscard]] ApiResult<const store::Db*> context_db(const Ctx& ctx);

template <class T>
struct IsCall : std::false_type {};
template <class S>
struct IsCall<Call<S>> : std::true_type {
  using Service = S;
};

template <class T>
struct IsAwaitable : std::false_type {};
template <class T>
struct IsAwaitable<asio::awaitable<T>> : std::true_type {
  using Value = T;
};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, ApiError>> : std::true_type {
  using Value = T;
};

template <class T>
using Bare = std::remove_cvref_t<T>;

// The Out of ApiResult<Out> or of asio::awaitable<ApiResult<Out>>.
template <class R>
struct OutOf {
  using Value = typename IsResult<R>::Value;
};
template <class T>
struct OutOf<asio::awaitable<T>> {
  using Value = typename IsResult<T>::Value;
};

enum class Form { kRead, kWrite, kDirect, kSteps, kStream };

template <class R, class... A>
struct Shape {
  static constexpr bool kValid = false;
};

template <class R, class Conn, class C, class I>
requires(std::same_as<Conn, const store::Connection&> || std::same_as<Conn, store::WriteTx&>) &&
    IsCall<Bare<C>>::value&& IsResult<R>::value struct Shape<R, Conn, C, I> {
  static constexpr bool kValid = true;
  static constexpr Form kForm = std::same_as<Conn, store::WriteTx&> ? Form::kWrite : Form::kRead;
  using Service = typename IsCall<Bare<C>>::Service;
  using In = Bare<I>;
  using Out = typename IsResult<R>::Value;
};

template <class R, class C, class I>
requires IsCall<Bare<C>>::value &&
    (IsResult<R>::value || IsAwaitable<R>::value) struct Shape<R, C, I> {
  static constexpr bool kValid = true;
  static constexpr Form kForm = IsResult<R>::value ? Form::kDirect : Form::kSteps;
  using Service = typename IsCall<Bare<C>>::Service;
  using In = Bare<I>;
  using Out = typename OutOf<R>::Value;
};

template <class R, class C, class I, class F, class T>
requires IsCall<Bare<C>>::value && IsAwaitable<R>::value && std::same_as<Bare<F>, FrameSender> &&
    std::same_as<Bare<T>, CancelToken>
struct Shape<R, C, I, F, T> {
  static constexpr bool kValid = true;
  static constexpr Form kForm = Form::kStream;
  using Service = typename IsCall<Bare<C>>::Service;
  using In = Bare<I>;
  using Out = typename IsResult<typename IsAwaitable<R>::Value>::Value;
};

// The shape of a body: a function, a pointer to one, or a callable object.
template <class F>
struct ShapeOf : ShapeOf<decltype(&F::operator())> {};
template <class R, class... A>
struct ShapeOf<R (*)(A...)> : Shape<R, A...> {};
template <class R, class... A>
struct ShapeOf<R(A...)> : Shape<R, A...> {};
template <class C, class R, class... A>
struct ShapeOf<R (C::*)(A...) const> : Shape<R, A...> {};
template <class C, class R, class... A>
struct ShapeOf<R (C::*)(A...)> : Shape<R, A...> {};

template <class S>
constexpr bool kOwnsDb = requires(const S& service) {
  { service.db() } -> std::same_as<const store::Db&>;
};

// Step 3 and 4: the owner's service, the clock and the caller's accounts.
template <class S>
ApiResult<Call<S>> open(Ctx ctx, Caller caller) {
  std::shared_ptr<S> service;
  if constexpr (!std::is_same_v<S, NoService>) {
    ORVEL_TRY(service, ctx.service<S>());
  }
  return Call<S>{open_call(std::move(ctx), std::move(caller)), std::move(service)};
}

// The store a job of the call runs on.
template <class S>
ApiResult<const store::Db*> db_of(const Call<S>& call) {
  if constexpr (kOwnsDb<S>) {
    return &call.service->db();
  } else {
    return context_db(call.ctx);
  }
}

// Step 2 for an account key: a member holding an AccountId, or an optional one.
template <class In>
struct NoKey {
  ApiResult<void> operator()(const Caller&, const In&) const { return {}; }
};
template <class In, class M>
struct AccountKey {
  M In::*member;
  ApiResult<void> operator()(const Caller& caller, const In& input) const {
    const auto& value = input.*member;
    if constexpr (std::is_same_v<M, AccountId>) {
      if (!may_touch(caller, value)) return std::unexpected(account_not_found());
    } else {
      if (value && !may_touch(caller, *value)) return std::unexpected(account_not_found());
    }
    return {};
  }
};

template <class Out, class J>
ApiResult<J> encode(ApiResult<Out> out) {
  ORVEL_TRY_VOID(out);
  if constexpr (std::is_same_v<Out, J>) {
    return std::move(*out);
  } else {
    return contract::encode_output<Out, J>(*out);
  }
}

// The body's step 5, awaited by the handler.
template <class Body, class Sh>
asio::awaitable<ApiResult<typename Sh::Out>> run_body(const Body& body,
                                                      Call<typename Sh::Service> call,
                                                      typename Sh::In input) {
  using Out = typename Sh::Out;
  using S = typename Sh::Service;
  if constexpr (Sh::kForm == Form::kRead || Sh::kForm == Form::kWrite) {
    ORVEL_CO_TRY(const store::Db* db, db_of(call));
    auto shared = std::make_shared<const Call<S>>(std::move(call));
    if constexpr (Sh::kForm == Form::kRead) {
      ReadFn<Out> job = [shared, input = std::move(input),
                         body](const store::Connection& conn) -> ApiResult<Out> {
        return body(conn, *shared, input);
      };
      auto reading = read<Out>(*db, std::move(job));
      co_return co_await std::move(reading);
    } else {
      WriteFn<Out> job = [shared, input = std::move(input),
                          body](store::WriteTx& tx) -> ApiResult<Out> {
        return body(tx, *shared, input);
      };
      auto writing = write<Out>(*db, std::move(job));
      co_return co_await std::move(writing);
    }
  } else if constexpr (Sh::kForm == Form::kDirect) {
    co_return body(call, std::move(input));
  } else {
    auto running = body(std::move(call), std::move(input));
    co_return co_await std::move(running);
  }
}

// Steps 1 to 4: the decoded input and the opened call.
template <class Sh>
struct Entered {
  Call<typename Sh::Service> call;
  typename Sh::In input;
};

template <class Sh, class Key, class J>
ApiResult<Entered<Sh>> enter(const Key& key, Ctx ctx, Caller caller, const J& input) {
  ORVEL_TRY(auto decoded, contract::decode_input<typename Sh::In>(input));
  ORVEL_TRY_VOID(key(caller, decoded));
  ORVEL_TRY(auto call, open<typename Sh::Service>(std::move(ctx), std::move(caller)));
  return Entered<Sh>{std::move(call), std::move(decoded)};
}

// The registered handler: the unary call operator for the unary forms, the stream one for
// the stream form.
template <class Body, class Key>
struct Handler {
  using Sh = ShapeOf<Body>;
  Body body;
  Key key;

  template <class J>
  asio::awaitable<std::expected<J, ApiError>> operator()(Ctx ctx, Caller caller, J input) const {
    ORVEL_CO_TRY(auto entered, enter<Sh>(key, std::move(ctx), std::move(caller), input));
    auto running = run_body<Body, Sh>(body, std::move(entered.call), std::move(entered.input));
    auto out = co_await std::move(running);
    co_return encode<typename Sh::Out, J>(std::move(out));
  }

  template <class J>
  asio::awaitable<std::expected<J, ApiError>> operator()(Ctx ctx, Caller caller, J input,
                                                         FrameSender frames,
                                                         CancelToken token) const {
    ORVEL_CO_TRY(auto entered, enter<Sh>(key, std::move(ctx), std::move(caller), input));
    auto running = body(std::move(entered.call), std::move(entered.input), std::move(frames),
                        std::move(token));
    auto out = co_await std::move(running);
    co_return encode<typename Sh::Out, J>(std::move(out));
  }
};

// The handler of an operation without a body: the input is read like a real one's (and the
// service looked up when S is given), then every call ends with Answer().
template <class In, class S, ApiError (*Answer)()>
struct Refusing {
  template <class J>
  asio::awaitable<std::expected<J, ApiError>> operator()(Ctx ctx, Caller, J input) const {
    ORVEL_CO_TRY_VOID(contract::decode_input<In>(input));
    if constexpr (!std::is_same_v<S, NoService>) {
      ORVEL_CO_TRY_VOID(ctx.service<S>());
    }
    co_return std::unexpected(Answer());
  }
  template <class J>
  asio::awaitable<std::expected<J, ApiError>> operator()(Ctx ctx, Caller caller, J input,
                                                         FrameSender, CancelToken) const {
    auto answer = (*this)(std::move(ctx), std::move(caller), std::move(input));
    co_return co_await std::move(answer);
  }
};

// A stream spec gets a stream handler, the others a unary one.
template <class In, class S, ApiError (*Answer)()>
void insert_refusing(Registry& registry, OpSpec spec) {
  const contract::TypeInfo* input = &contract::type_of<In>();
  if (spec.kind == OpKind::kStream) {
    registry.insert(std::move(spec),
                    OpHandler{std::make_shared<const StreamFn>(Refusing<In, S, Answer>{})}, input);
  } else {
    registry.insert(std::move(spec),
                    OpHandler{std::make_shared<const UnaryFn>(Refusing<In, S, Answer>{})}, input);
  }
}

template <class Body, class Key>
void insert(Registry& registry, OpSpec spec, Body body, Key key) {
  using Sh = ShapeOf<Body>;
  static_assert(Sh::kValid, "not a body signature of the operation frame (see op_frame.h)");
  const bool stream_body = Sh::kForm == Form::kStream;
  if (stream_body != (spec.kind == OpKind::kStream)) {
    wiring_error(spec.name, stream_body ? "a stream body for an operation that is not a stream"
                                        : "a unary body for a stream operation");
  }
  const contract::TypeInfo* input = &contract::type_of<typename Sh::In>();
  if constexpr (Sh::kForm == Form::kStream) {
    registry.insert(
        std::move(spec),
        OpHandler{std::make_shared<const StreamFn>(Handler<Body, Key>{std::move(body), key})},
        input);
  } else {
    registry.insert(
        std::move(spec),
        OpHandler{std::make_shared<const UnaryFn>(Handler<Body, Key>{std::move(body), key})},
        input);
  }
}

}  // namespace detail

// Registers one operation; a name registered twice stops start-up (the registry's rule).
template <class Body>
void add(Registry& registry, OpSpec spec, Body body) {
  using In = typename detail::ShapeOf<Body>::In;
  detail::insert(registry, std::move(spec), std::move(body), detail::NoKey<In>{});
}

// The same, refusing before the service is looked up an input whose account (`key`, an
// AccountId or an optional one) the caller may not touch.
template <class Body, class In, class M>
requires std::same_as<In, typename detail::ShapeOf<Body>::In> &&
    (std::same_as<M, AccountId> ||
     std::same_as<M, std::optional<AccountId>>)void add(Registry& registry, OpSpec spec, Body body,
                                                        M In::*key) {
  detail::insert(registry, std::move(spec), std::move(body), detail::AccountKey<In, M>{key});
}

// A feature missing from this build: its input is read like a real one (and its service
// looked up when S is given), then it answers not_built().
template <class In, class S = NoService>
void placeholder(Registry& registry, OpSpec spec) {
  detail::insert_refusing<In, S, &not_built>(registry, std::move(spec));
}

// An operation of this build whose service is not: its input is read like a real one (and
// its service looked up when S is given), then it answers INTERNAL "service not wired", the
// one answer of every such operation. Its signature is that of a registration table's entry.
template <class In, class S = NoService>
void unwired(Registry& registry, OpSpec spec) {
  detail::insert_refusing<In, S, &Ctx::not_wired>(registry, std::move(spec));
}

}  // namespace frame
}  // namespace orvel::kernel
