#include <nlohmann/json.hpp>  // the contract headers need the full JSON type

#include "orvel/kernel/dispatcher.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <asio.hpp>
#include <openssl/sha.h>

#include "async_util.h"
#include "orvel/kernel/log.h"
#include "refusal.h"

namespace orvel::kernel {

std::array<std::uint8_t, 32> approval::sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

namespace {

constexpr const char* kTarget = "orvel_kernel::dispatcher";

struct IdemKey {
  Principal principal;
  std::string op;
  std::string key;
  bool operator==(const IdemKey&) const = default;
};

struct IdemKeyHash {
  std::size_t operator()(const IdemKey& k) const {
    return hash_value(k.principal) ^ (std::hash<std::string>{}(k.op) * 131) ^
           (std::hash<std::string>{}(k.key) * 7);
  }
};

struct IdemEntry {
  IdemEntry(std::optional<std::vector<AccountId>> a, std::array<std::uint8_t, 32> d, std::int64_t at,
            const asio::any_io_executor& executor)
      : accounts(std::move(a)), digest(d), created_at(at), slot(executor) {}

  std::optional<std::vector<AccountId>> accounts;
  std::array<std::uint8_t, 32> digest;
  std::int64_t created_at;
  detail::AsyncMutex slot;
  std::mutex value_mutex;
  std::optional<nlohmann::json> value;  // only successes are stored
  std::atomic<std::uint32_t> in_flight{0};

  bool has_value() {
    std::lock_guard lock(value_mutex);
    return value.has_value();
  }
};

std::string compact_sorted(const nlohmann::json& input) {
  // nlohmann keeps object members sorted by key, so dump() is the canonical form.
  return input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

struct Dispatcher::Idempotency {
  mutable std::mutex mutex;
  std::unordered_map<IdemKey, std::shared_ptr<IdemEntry>, IdemKeyHash> entries;
};

Dispatcher::Dispatcher(Registry registry, Ctx ctx, asio::any_io_executor executor)
    : registry_(std::move(registry)),
      ctx_(std::move(ctx)),
      executor_(std::move(executor)),
      jobs_(ctx_.get<StreamJobs>()),
      monotonic_([] { return std::chrono::steady_clock::now().time_since_epoch(); }),
      idem_(std::make_unique<Idempotency>()) {
  if (!jobs_) jobs_ = std::make_shared<StreamJobs>(executor_);
}

Dispatcher::~Dispatcher() = default;

ApiError Dispatcher::input_encoding_failed() {
  return detail::refusal(ErrorCode::kInternal, "input encoding failed");
}

void Dispatcher::set_monotonic(std::function<std::chrono::nanoseconds()> now) {
  monotonic_ = std::move(now);
}

std::size_t Dispatcher::idempotency_entries() const {
  std::lock_guard lock(idem_->mutex);
  return idem_->entries.size();
}

std::expected<const OpEntry*, ApiError> Dispatcher::entry(std::string_view op, const Caller& caller,
                                                          const nlohmann::json& input) const {
  const OpEntry* found = registry_.find(op);
  if (!found) return std::unexpected(detail::refusal(ErrorCode::kUnsupported, "unknown operation"));
  if (auto ok = caller.authorize(found->spec); !ok) return std::unexpected(ok.error());
  if (found->spec.account_check && caller.accounts && !accounts_allowed(input, *caller.accounts)) {
    return std::unexpected(detail::refusal(ErrorCode::kNotFound, "account not found"));
  }
  return found;
}

asio::awaitable<OpResult> Dispatcher::call(std::string op, Caller caller, nlohmann::json input) const {
  auto found = entry(op, caller, input);
  if (!found) co_return std::unexpected(found.error());
  co_return co_await run_call(*found, std::move(caller), std::move(input));
}

asio::awaitable<OpResult> Dispatcher::run_call(const OpEntry* entry, Caller caller,
                                               nlohmann::json input) const {
  const auto& fn = std::get_if<std::shared_ptr<const UnaryFn>>(&entry->handler.fn);
  if (!fn) {
    co_return std::unexpected(
        detail::refusal(ErrorCode::kValidationFailed, "stream operation: use op_stream"));
  }
  Caller fresh = caller.fresh();
  auto consumed = fresh.approval_consumed;
  bool guarded = entry->spec.outbound && fresh.kind != CallerKind::kUi;
  auto handler = *fn;  // keeps the function alive for the call
  auto started = monotonic_();
  OpResult result = co_await (*handler)(ctx_, std::move(fresh), std::move(input));
  if (guarded && result && !consumed->load()) {
    log::warn(kTarget, "outbound op returned without a consumed approval", {{"op", entry->spec.name}});
    result = std::unexpected(detail::refusal(ErrorCode::kApprovalRequired, "user approval required"));
  }
  if (entry->spec.kind == OpKind::kQuery) {
    auto elapsed = monotonic_() - started;
    if (elapsed >= kSlowQuery) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
      auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
      auto ms = secs.count() * 1000 + nanos.count() / 1'000'000;
      log::warn(kTarget, "slow query operation", {{"op", entry->spec.name}, {"ms", std::to_string(ms)}});
    }
  }
  co_return result;
}

asio::awaitable<OpResult> Dispatcher::call_keyed(std::string op, Caller caller, nlohmann::json input,
                                                 std::string key) const {
  auto found = entry(op, caller, input);
  if (!found) co_return std::unexpected(found.error());
  const OpEntry* op_entry = *found;
  if (op_entry->spec.kind != OpKind::kCommand) {
    co_return co_await run_call(op_entry, std::move(caller), std::move(input));
  }
  if (key.empty() || key.size() > 128) {
    co_return std::unexpected(
        detail::refusal(ErrorCode::kValidationFailed, "idempotency key must be 1-128 chars"));
  }
  auto digest = approval::sha256(compact_sorted(input));
  const std::int64_t now = ctx_.clock().now();
  auto executor = co_await asio::this_coro::executor;

  std::shared_ptr<IdemEntry> idem;
  {
    std::lock_guard lock(idem_->mutex);
    IdemKey map_key{caller.principal(), op_entry->spec.name, key};
    auto& entries = idem_->entries;
    auto existing = entries.find(map_key);
    if (existing != entries.end()) {
      auto& e = *existing->second;
      if (e.in_flight.load() > 0 || (e.has_value() && now - e.created_at < kIdempotencyWindowMs)) {
        idem = existing->second;
      }
    }
    if (!idem) {
      std::erase_if(entries, [now](const auto& item) {
        auto& e = *item.second;
        if (e.in_flight.load() > 0) return false;
        return !e.has_value() || now - e.created_at >= kIdempotencyWindowMs;
      });
      if (entries.size() > kIdempotencyEntries) {
        auto oldest = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
          if (it->second->has_value() &&
              (oldest == entries.end() || it->second->created_at < oldest->second->created_at)) {
            oldest = it;
          }
        }
        if (oldest != entries.end()) entries.erase(oldest);
      }
      idem = std::make_shared<IdemEntry>(caller.accounts, digest, now, executor);
      entries.insert_or_assign(std::move(map_key), idem);
    }
    idem->in_flight.fetch_add(1);
  }
  detail::ScopeExit release_flight([idem] { idem->in_flight.fetch_sub(1); });

  if (idem->digest != digest) {
    co_return std::unexpected(detail::refusal(ErrorCode::kConflict,
                                              "idempotency key reused with a different input"));
  }
  if (!stream::covers(caller.accounts, idem->accounts)) {
    co_return std::unexpected(detail::refusal(ErrorCode::kNotFound, "idempotent result not found"));
  }
  if (!co_await idem->slot.lock()) {
    co_return std::unexpected(detail::refusal(ErrorCode::kCancelled, "cancelled"));
  }
  detail::ScopeExit unlock([idem] { idem->slot.unlock(); });
  {
    std::lock_guard lock(idem->value_mutex);
    if (idem->value) co_return *idem->value;
  }
  OpResult result = co_await run_call(op_entry, std::move(caller), std::move(input));
  if (result) {
    std::lock_guard lock(idem->value_mutex);
    idem->value = *result;
  }
  co_return result;
}

std::expected<JobId, ApiError> Dispatcher::start_stream(const Caller& caller, std::string_view op,
                                                        nlohmann::json input,
                                                        std::shared_ptr<StreamSink> sink) const {
  auto found = entry(op, caller, input);
  if (!found) return std::unexpected(found.error());
  const OpEntry* op_entry = *found;
  const auto* fn = std::get_if<std::shared_ptr<const StreamFn>>(&op_entry->handler.fn);
  if (!fn) return std::unexpected(detail::refusal(ErrorCode::kValidationFailed, "not a stream operation"));
  if (auto ok = jobs_->admit(caller); !ok) return std::unexpected(ok.error());

  Caller fresh = caller.fresh();
  auto job = jobs_->make_job(fresh, op_entry->spec.name, std::move(sink));
  auto consumed = fresh.approval_consumed;
  bool guarded = op_entry->spec.outbound && fresh.kind != CallerKind::kUi;
  auto handler = *fn;
  std::string name = op_entry->spec.name;
  auto future = [](std::shared_ptr<const StreamFn> handler, Ctx ctx, Caller fresh, nlohmann::json input,
                   FrameSender frames, CancelToken token, bool guarded,
                   std::shared_ptr<std::atomic<bool>> consumed, std::string name) -> asio::awaitable<OpResult> {
    OpResult result = co_await (*handler)(std::move(ctx), std::move(fresh), std::move(input),
                                          std::move(frames), std::move(token));
    if (guarded && result && !consumed->load()) {
      log::warn(kTarget, "outbound op returned without a consumed approval", {{"op", name}});
      result = std::unexpected(detail::refusal(ErrorCode::kApprovalRequired, "user approval required"));
    }
    co_return result;
  }(handler, ctx_, std::move(fresh), std::move(input), FrameSender(job), job->token(), guarded,
    consumed, std::move(name));
  if (auto ok = jobs_->spawn_admitted(job, std::move(future)); !ok) return std::unexpected(ok.error());
  return job->id();
}

std::expected<void, ApiError> Dispatcher::reauthorize(const Caller& caller, const Job& job) const {
  if (const OpEntry* found = registry_.find(job.op())) return caller.authorize(found->spec);
  if (caller.kind == CallerKind::kUi) {
    const auto& window = caller.window;
    if (!window || !(*window == "main" || window->starts_with("compose-"))) {
      return std::unexpected(
          detail::refusal(ErrorCode::kPermissionDenied, "operation not available in this window"));
    }
  }
  return {};
}

std::expected<Attach, ApiError> Dispatcher::attach_stream(const Caller& caller, const JobId& id,
                                                          std::optional<std::uint64_t> last_seen,
                                                          std::shared_ptr<StreamSink> sink) const {
  auto job = jobs_->lookup(caller, id);
  if (!job) return std::unexpected(job.error());
  if (auto ok = reauthorize(caller, **job); !ok) return std::unexpected(ok.error());
  return (*job)->attach(last_seen, std::move(sink));
}

std::expected<void, ApiError> Dispatcher::cancel_stream(const Caller& caller, const JobId& id) const {
  auto job = jobs_->lookup(caller, id);
  if (!job) return std::unexpected(job.error());
  if (auto ok = reauthorize(caller, **job); !ok) return std::unexpected(ok.error());
  (*job)->token().cancel();
  return {};
}

}  // namespace orvel::kernel
