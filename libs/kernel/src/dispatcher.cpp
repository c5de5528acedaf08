/*
 * Runs registered operations for a caller: as one awaited result, as a result remembered under an
 * idempotency key, or as a background stream job. Operations asked for by name first pass
 * admitted_entry, which refuses an unknown operation, a caller without authority and a foreign
 * account, in that order. call and call_keyed then share run_call for unary handlers, while
 * start_stream hands its work to StreamJobs. Attaching and cancelling begin from a job id instead,
 * so they look the job up and authorise the caller against its operation again.
 */
#include "orvel/kernel/dispatcher.h"

#include <atomic>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "async_util.h"
#include "idempotency.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/kernel/op_frame.h"
#include "refusal.h"

namespace orvel::kernel {

namespace {

constexpr const char* kTarget = "orvel_kernel::dispatcher";

std::string compact_sorted(const nlohmann::json& input) {
  // nlohmann keeps object members sorted by key, so dump() is the canonical form.
  return input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An outbound operation called by anyone but the user must consume a user approval while
// it runs; a success without one is logged and refused.
class OutboundGuard {
 public:
  // Copies the shared pointer to the consumed flag, so the guard still sees the handler's approval
  // after the caller itself has been moved away. It must therefore be built from the very caller
  // the handler receives, and before that move.
  OutboundGuard(const OpSpec& spec, const Caller& fresh)
      : guarded_(spec.outbound && fresh.kind != CallerKind::kUi),
        consumed_(fresh.approval_consumed),
        op_(spec.name) {}

  // Must run after the handler has finished, when the flag has its final value. A handler's own
  // error passes through unchanged, so the approval refusal never hides it.
  OpResult check(OpResult result) const {
    if (guarded_ && result && !consumed_->load()) {
      log::warn(kTarget, "outbound op returned without a consumed approval", {{"op", op_}});
      return std::unexpected(
          detail::refusal(ErrorCode::kApprovalRequired, "user approval required"));
    }
    return result;
  }

 private:
  bool guarded_;
  std::shared_ptr<std::atomic<bool>> consumed_;
  std::string op_;
};

}  // namespace

struct Dispatcher::Idempotency : detail::IdempotencyCache {
  Idempotency() : IdempotencyCache(kIdempotencyWindowMs, kIdempotencyEntries) {}
};

// StreamJobs is looked up in the member ctx_, because the parameter has already been moved from by
// then.
Dispatcher::Dispatcher(Registry registry, Ctx ctx, asio::any_io_executor executor)
    : registry_(std::move(registry)),
      ctx_(std::move(ctx)),
      executor_(std::move(executor)),
      jobs_(ctx_.get<StreamJobs>()),
      monotonic_([] { return std::chrono::steady_clock::now().time_since_epoch(); }),
      idem_(std::make_unique<Idempotency>()) {
  // A context without StreamJobs still gets working streams, run on the dispatcher's own executor.
  if (!jobs_) jobs_ = std::make_shared<StreamJobs>(executor_);
}

Dispatcher::~Dispatcher() = default;

ApiError Dispatcher::input_encoding_failed() {
  return detail::refusal(ErrorCode::kInternal, "input encoding failed");
}

// Affects only the slow-query timing in run_call; the idempotency window goes by the context's
// clock instead.
void Dispatcher::set_monotonic(std::function<std::chrono::nanoseconds()> now) {
  monotonic_ = std::move(now);
}

std::size_t Dispatcher::idempotency_entries() const { return idem_->size(); }

namespace {

// Lookup, authorisation and the account check, the refusals every entry gives first.
std::expected<const OpEntry*, ApiError> admitted_entry(const Registry& registry,
                                                       std::string_view op, const Caller& caller,
                                                       const nlohmann::json& input) {
  // The entry is borrowed from the registry, not copied, so callers may hold the pointer only
  // while the registry keeps it.
  const OpEntry* found = registry.find(op);
  if (!found) return std::unexpected(detail::refusal(ErrorCode::kUnsupported, "unknown operation"));
  ORVEL_TRY_VOID(caller.authorize(found->spec));
  // The account walk needs no recursion, so it runs on any depth and keeps its place
  // before the nesting budget: an input naming a foreign account is refused as that.
  if (found->spec.account_check && caller.accounts && !accounts_allowed(input, *caller.accounts)) {
    return std::unexpected(frame::account_not_found());
  }
  return found;
}

}  // namespace

// Gives the admission refusals and the nesting refusal without running anything. The handler may
// be unary or stream here; that choice is left to whoever uses the entry.
std::expected<const OpEntry*, ApiError> Dispatcher::entry(std::string_view op, const Caller& caller,
                                                          const nlohmann::json& input) const {
  ORVEL_TRY(auto found, admitted_entry(registry_, op, caller, input));
  if (!nesting_within(input, Dispatcher::kInputNesting))
    return std::unexpected(contract::input_mismatch());
  return found;
}

asio::awaitable<OpResult> Dispatcher::call(std::string op, Caller caller,
                                           nlohmann::json input) const {
  ORVEL_CO_TRY(auto found, admitted_entry(registry_, op, caller, input));
  co_return co_await run_call(found, std::move(caller), std::move(input));
}

// Expects an entry that admitted_entry has already passed for this caller and input, since nothing
// here authorises again.
asio::awaitable<OpResult> Dispatcher::run_call(const OpEntry* entry, Caller caller,
                                               nlohmann::json input) const {
  const auto& fn = std::get_if<std::shared_ptr<const UnaryFn>>(&entry->handler.fn);
  if (!fn) {
    co_return std::unexpected(
        detail::refusal(ErrorCode::kValidationFailed, "stream operation: use op_stream"));
  }
  // The refusals above never read the input, so the nesting budget comes after them, before
  // the handler that does.
  if (!nesting_within(input, kInputNesting)) co_return std::unexpected(contract::input_mismatch());
  Caller fresh = caller.fresh();
  // Built before the caller moves into the handler below; afterwards fresh no longer holds the
  // flag.
  OutboundGuard guard(entry->spec, fresh);
  auto handler = *fn;  // keeps the function alive for the call
  // The handler's awaitable is named first: g++ 12 can destroy the temporaries of a
  // co_await expression (here the copied context) twice.
  auto handling = (*handler)(ctx_, std::move(fresh), std::move(input));
  // Timed from the handover of the future: only the awaiting is the call.
  auto started = monotonic_();
  OpResult result = guard.check(co_await std::move(handling));
  if (entry->spec.kind == OpKind::kQuery) {
    auto elapsed = monotonic_() - started;
    if (elapsed >= kSlowQuery) {
      // An elapsed time of 2,345,678,901 ns splits into 2 s and 345,678,901 ns, logged as 2000 +
      // 345 = 2345 ms.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
      auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
      auto ms = secs.count() * 1000 + nanos.count() / 1'000'000;
      log::warn(kTarget, "slow query operation", {{"op", entry->spec.name}, {"ms", ms}});
    }
  }
  co_return result;
}

// Calls with the same principal, operation and key share one cache entry. Its slot lets one of
// them run at a time, so a repeat that arrives early waits and then finds the stored result
// instead of running the command twice.
asio::awaitable<OpResult> Dispatcher::call_keyed(std::string op, Caller caller,
                                                 nlohmann::json input, std::string key) const {
  ORVEL_CO_TRY(auto found, admitted_entry(registry_, op, caller, input));
  const OpEntry* op_entry = found;
  // Anything but a command runs straight through: its key is neither checked nor stored.
  if (op_entry->spec.kind != OpKind::kCommand) {
    co_return co_await run_call(op_entry, std::move(caller), std::move(input));
  }
  // The length is counted in bytes: 128 passes, 129 is refused.
  if (key.empty() || key.size() > 128) {
    co_return std::unexpected(
        detail::refusal(ErrorCode::kValidationFailed, "idempotency key must be 1-128 chars"));
  }
  // Before the digest, which reads the whole input.
  if (!nesting_within(input, kInputNesting)) co_return std::unexpected(contract::input_mismatch());
  // Member order does not matter: {"b":1,"a":2} and {"a":2,"b":1} give the same digest and count
  // as the same input.
  auto digest = approval::sha256(compact_sorted(input));
  const std::int64_t now = ctx_.clock().now();
  auto executor = co_await asio::this_coro::executor;

  auto idem = idem_->claim({caller.principal(), op_entry->spec.name, key}, caller.accounts, digest,
                           now, executor);
  // Armed right after the claim, so each refusal below also lowers the in-flight count. The lambda
  // holds its own reference to the entry.
  detail::ScopeExit release_flight([idem] { idem->in_flight.fetch_sub(1); });

  if (idem->digest != digest) {
    co_return std::unexpected(
        detail::refusal(ErrorCode::kConflict, "idempotency key reused with a different input"));
  }
  // Checked before the stored value is read: a caller that does not cover the accounts the entry
  // was claimed with learns only that there is no result.
  if (!stream::covers(caller.accounts, idem->accounts)) {
    co_return std::unexpected(detail::refusal(ErrorCode::kNotFound, "idempotent result not found"));
  }
  if (!co_await idem->slot.lock()) {
    co_return std::unexpected(detail::refusal(ErrorCode::kCancelled, "cancelled"));
  }
  // Armed only once the slot is held, so a cancelled wait never unlocks it. Scope guards run in
  // reverse order, which frees the slot before the in-flight count drops.
  detail::ScopeExit unlock([idem] { idem->slot.unlock(); });
  {
    // The mutex covers just this read and the write below, and is never held across an await; the
    // slot is what spans the run.
    std::lock_guard lock(idem->value_mutex);
    if (const auto& stored = idem->value) co_return *stored;
  }
  OpResult result = co_await run_call(op_entry, std::move(caller), std::move(input));
  // Only a success is remembered. After an error the entry stays empty, so the same key and input
  // can be tried again.
  if (result) {
    std::lock_guard lock(idem->value_mutex);
    idem->value = *result;
  }
  co_return result;
}

std::expected<JobId, ApiError> Dispatcher::start_stream(const Caller& caller, std::string_view op,
                                                        nlohmann::json input,
                                                        std::shared_ptr<StreamSink> sink) const {
  ORVEL_TRY(auto found, admitted_entry(registry_, op, caller, input));
  const OpEntry* op_entry = found;
  const auto* fn = std::get_if<std::shared_ptr<const StreamFn>>(&op_entry->handler.fn);
  if (!fn)
    return std::unexpected(detail::refusal(ErrorCode::kValidationFailed, "not a stream operation"));
  // Asked before a job is made, so a caller refused here leaves no job behind.
  ORVEL_TRY_VOID(jobs_->admit(caller));
  // Neither refusal above reads the input, so the nesting budget comes after them; it still
  // comes before anything that does.
  if (!nesting_within(input, kInputNesting)) return std::unexpected(contract::input_mismatch());

  Caller fresh = caller.fresh();
  auto job = jobs_->make_job(fresh, op_entry->spec.name, std::move(sink));
  OutboundGuard guard(op_entry->spec, fresh);
  // Everything the coroutine needs is passed as a parameter, not captured. Parameters are moved
  // into the coroutine's frame, while captures would die with the temporary lambda at the end of
  // this statement, before the job has run.
  auto future = [](std::shared_ptr<const StreamFn> handler, Ctx ctx, Caller fresh,
                   nlohmann::json input, FrameSender frames, CancelToken token,
                   OutboundGuard guard) -> asio::awaitable<OpResult> {
    auto handling = (*handler)(std::move(ctx), std::move(fresh), std::move(input),
                               std::move(frames), std::move(token));
    co_return guard.check(co_await std::move(handling));
  }(*fn, ctx_, std::move(fresh), std::move(input), FrameSender(job), job->token(),
                                        std::move(guard));
  // If the spawn is refused, the caller gets that error and never sees a job id.
  ORVEL_TRY_VOID(jobs_->spawn_admitted(job, std::move(future)));
  return job->id();
}

// A job can name an operation the registry does not hold; such a job falls under the separate rule
// for unregistered operations instead of passing unchecked.
std::expected<void, ApiError> Dispatcher::reauthorize(const Caller& caller, const Job& job) const {
  if (const OpEntry* found = registry_.find(job.op())) return caller.authorize(found->spec);
  return caller.authorize_unregistered();
}

std::expected<Attach, ApiError> Dispatcher::attach_stream(const Caller& caller, const JobId& id,
                                                          std::optional<std::uint64_t> last_seen,
                                                          std::shared_ptr<StreamSink> sink) const {
  // The lookup takes the caller as well as the id, and its refusal comes before the operation is
  // considered.
  ORVEL_TRY(auto job, jobs_->lookup(caller, id));
  ORVEL_TRY_VOID(reauthorize(caller, *job));
  return job->attach(last_seen, std::move(sink));
}

std::expected<void, ApiError> Dispatcher::cancel_stream(const Caller& caller,
                                                        const JobId& id) const {
  ORVEL_TRY(auto job, jobs_->lookup(caller, id));
  ORVEL_TRY_VOID(reauthorize(caller, *job));
  // Only signals the token the handler was given. Success means the request was made, not that the
  // job has ended.
  job->token().cancel();
  return {};
}

}  // namespace orvel::kernel
