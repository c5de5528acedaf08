// The update service's phases, its state file and the daily automatic check.
#include "orvel/runtime/updates.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/race.h"
#include "settings/settings.h"

namespace orvel::runtime::updates {
namespace updates_detail {

using contract::error::ErrorCode;
using contract::types::runtime::BuildChannel;

constexpr std::string_view kUpdatesLog = "orvel_runtime::updates";

ApiError unavailable() {
  return ApiError(ErrorCode::kUnsupported, "updates are not available in this build");
}
// For a backend that can look for updates but not install them: check still works there, while
// install and restart return this.
ApiError package_manager() {
  return ApiError(ErrorCode::kUnsupported, "install this update with your package manager");
}

// Ready counts as busy so that a new check cannot replace the phase that restart depends on.
bool busy(UpdatePhase phase) {
  return phase == UpdatePhase::kChecking || phase == UpdatePhase::kDownloading ||
         phase == UpdatePhase::kReady;
}

}  // namespace updates_detail

using namespace updates_detail;

// kNoServer is made by classify below, out of an offline failure. The return after the switch
// covers a value outside the enum.
ErrorCode code_of(UpdateFailureKind kind) {
  switch (kind) {
    case UpdateFailureKind::kOffline:
      return ErrorCode::kOffline;
    case UpdateFailureKind::kEndpoint:
      return ErrorCode::kProviderUnavailable;
    case UpdateFailureKind::kSignature:
      return ErrorCode::kValidationFailed;
    case UpdateFailureKind::kInstall:
      return ErrorCode::kInternal;
    case UpdateFailureKind::kNoServer:
      return ErrorCode::kNotFound;
  }
  return ErrorCode::kInternal;
}

// A missing file, broken JSON, a document that is not an object or an absent key all give nullopt,
// which auto_check_due treats as never checked.
std::optional<TimeMs> read_state_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto doc = contract::parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto at = doc->find("lastCheckAt");
  if (at == doc->end()) return std::nullopt;
  return contract::json_i64(*at);
}

Updates::Updates(std::shared_ptr<UpdateBackend> backend,
                 std::optional<std::filesystem::path> state_file, std::string app_version,
                 bool release)
    : current_version_(std::move(app_version)),
      state_file_(std::move(state_file)),
      backend_(std::move(backend)),
      release_(release) {
  if (state_file_) state_.last_check = read_state_file(*state_file_);
  state_.phase = backend_ ? UpdatePhase::kIdle : UpdatePhase::kDisabled;
  // A version reported by the backend wins over the one passed in.
  if (backend_) {
    if (auto version = backend_->version()) current_version_ = std::move(*version);
  }
}

void Updates::set_online_probe(std::function<bool()> probe) {
  std::lock_guard lock(probe_mutex_);
  probe_ = std::move(probe);
}

// The caller must hold mutex_. Available version and notes are filled in whatever the phase, so
// they stay visible after a failed install.
UpdateStatus Updates::status_locked() const {
  UpdateStatus s;
  s.current_version = current_version_;
  s.channel = release_ ? BuildChannel::kRelease : BuildChannel::kDev;
  s.enabled = backend_ != nullptr;
  s.phase = state_.phase;
  s.last_check_at = state_.last_check;
  if (state_.available) {
    s.available_version = state_.available->version;
    s.notes = state_.available->notes;
  }
  s.downloaded = state_.downloaded;
  s.total = state_.total;
  s.error = state_.error;
  return s;
}

UpdateStatus Updates::status() const {
  std::lock_guard lock(mutex_);
  return status_locked();
}

// Check and install call this with mutex_ held, so the lock order is mutex_, then probe_mutex_.
// The probe runs under both and must not call back into this object. An offline failure while the
// probe says online becomes kNoServer, which callers see as kNotFound.
UpdateFailureKind Updates::classify(UpdateFailureKind kind) const {
  if (kind != UpdateFailureKind::kOffline) return kind;
  std::lock_guard lock(probe_mutex_);
  return probe_ && probe_() ? UpdateFailureKind::kNoServer : kind;
}

asio::awaitable<std::expected<UpdateStatus, ApiError>> Updates::check(TimeMs now) {
  if (!backend_) co_return std::unexpected(unavailable());
  {
    std::lock_guard lock(mutex_);
    // A second caller gets the current status at once and does not wait for the running check.
    if (busy(state_.phase)) co_return status_locked();
    // Setting the phase under the lock claims the check; the lock is then released, as it must not
    // be held across the await.
    state_.phase = UpdatePhase::kChecking;
    state_.error.reset();
  }
  auto found = co_await backend_->check();
  bool succeeded = false;
  UpdateStatus status;
  {
    std::lock_guard lock(mutex_);
    // The outer level says whether the check worked, the inner one whether it found an update.
    if (found && !*found) {
      state_.phase = UpdatePhase::kUpToDate;
      state_.available.reset();
      state_.last_check = now;
      succeeded = true;
    } else if (found) {
      // Logged before the move below, which would leave the version string unspecified.
      log::info(kUpdatesLog, "update available", {{"version", (*found)->version}});
      state_.phase = UpdatePhase::kAvailable;
      state_.available = std::move(**found);
      state_.last_check = now;
      succeeded = true;
    } else {
      const ErrorCode code = code_of(classify(found.error()));
      const std::string word = contract::error::camel_name(code);
      // An update found earlier stays installable and no error is shown. The last check time does
      // not move on a failure, so the automatic check remains due at its next round.
      if (state_.available) {
        log::warn(kUpdatesLog, "update re-check failed; known update kept", {{"code", word}});
        state_.phase = UpdatePhase::kAvailable;
      } else {
        log::warn(kUpdatesLog, "update check failed", {{"code", word}});
        state_.phase = UpdatePhase::kError;
        state_.error = code;
      }
    }
    status = status_locked();
  }
  // Written after the lock is released, so status calls do not wait for the disk.
  if (succeeded) persist(now);
  co_return status;
}

asio::awaitable<std::expected<UpdateStatus, ApiError>> Updates::install() {
  if (!backend_) co_return std::unexpected(unavailable());
  if (!backend_->installs()) co_return std::unexpected(package_manager());
  {
    std::lock_guard lock(mutex_);
    if (state_.phase == UpdatePhase::kDownloading || state_.phase == UpdatePhase::kReady) {
      co_return status_locked();
    }
    // An error phase with a known update is a failed install, which may be tried again without a
    // new check. An error from a first check has no update and is refused, as is a check still
    // running.
    const bool may = state_.phase == UpdatePhase::kAvailable ||
                     (state_.phase == UpdatePhase::kError && state_.available);
    if (!may) {
      co_return std::unexpected(
          ApiError(ErrorCode::kValidationFailed, "no update to install: check first"));
    }
    state_.phase = UpdatePhase::kDownloading;
    state_.error.reset();
    state_.downloaded = 0;
    state_.total.reset();
  }
  // The progress callback takes mutex_ itself, so the lock must be free during this await. It also
  // captures this, so the service must outlive the install.
  auto installed = co_await backend_->install(
      [this](std::uint64_t received, std::optional<std::uint64_t> total) {
        std::lock_guard lock(mutex_);
        state_.downloaded = received;
        state_.total = total;
      });
  std::lock_guard lock(mutex_);
  if (installed) {
    log::info(kUpdatesLog, "update installed",
              {{"version", state_.available ? state_.available->version : std::string()}});
    state_.phase = UpdatePhase::kReady;
  } else {
    const ErrorCode code = code_of(classify(installed.error()));
    log::warn(kUpdatesLog, "update install failed", {{"code", contract::error::camel_name(code)}});
    // The available update is kept here, which is what allows the retry above.
    state_.phase = UpdatePhase::kError;
    state_.error = code;
  }
  co_return status_locked();
}

std::expected<void, ApiError> Updates::restart() {
  if (!backend_) return std::unexpected(unavailable());
  if (!backend_->installs()) return std::unexpected(package_manager());
  {
    std::lock_guard lock(mutex_);
    if (state_.phase != UpdatePhase::kReady) {
      return std::unexpected(
          ApiError(ErrorCode::kValidationFailed, "no installed update to restart into"));
    }
  }
  log::info(kUpdatesLog, "restarting to apply the update");
  backend_->restart();
  return {};
}

// With a last check at 1000, the next is due from 1000 + kDayMs on, not a millisecond earlier. A
// last check later than now, as after the clock was set back, is due at once.
bool Updates::auto_check_due(TimeMs now, bool enabled) const {
  if (!enabled || !backend_) return false;
  std::lock_guard lock(mutex_);
  if (busy(state_.phase)) return false;
  if (!state_.last_check) return true;
  const TimeMs last = *state_.last_check;
  if (now < last) return true;
  // In unsigned arithmetic: a stored time far in the past must not wrap the distance.
  return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(last) >
         static_cast<std::uint64_t>(kDayMs - 1);
}

void Updates::persist(TimeMs now) const {
  if (!state_file_) return;
  const std::string text = nlohmann::json{{"lastCheckAt", now}}.dump();
  std::ofstream out(*state_file_, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing first brings a buffered write error into the stream state, so the test below can see
  // it. A failure is only logged; the time in memory still counts until the process ends.
  out.flush();
  if (!out) log::warn(kUpdatesLog, "updater state not persisted");
}

TaskHandle spawn_auto_check(const asio::any_io_executor& executor, std::shared_ptr<Updates> updates,
                            store::Db db, std::shared_ptr<const kernel::Clock> clock,
                            kernel::CancelToken shutdown, AutoCheckTimes times) {
  // Everything is passed as a parameter and nothing captured: parameters live in the coroutine
  // frame, while captures would die with the lambda when this function returns.
  auto loop = [](std::shared_ptr<Updates> service, store::Db store,
                 std::shared_ptr<const kernel::Clock> time, kernel::CancelToken token,
                 AutoCheckTimes waits) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    if (!service->enabled()) co_return;
    for (auto wait = waits.first;; wait = waits.every) {
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      std::error_code ignored;
      co_await kernel::on_strand(
          timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)) || token.wait());
      // The token decides, not the branch that won the race, so a shutdown arriving together with
      // the timer still ends the loop. It is looked at only here, so a check already under way is
      // finished first.
      if (token.cancelled()) co_return;
      auto reading = kernel::frame::read<bool>(
          store, [](const store::Connection& conn) -> std::expected<bool, ApiError> {
            ORVEL_TRY(auto on, settings::effective(conn, "updates.autoCheck", std::nullopt));
            // A value that is not a boolean counts as on, and so does a failed read through
            // value_or below; only an explicit false turns the check off.
            return !on.is_boolean() || on.get<bool>();
          });
      auto on = co_await std::move(reading);
      // Read after the wait and the setting, so the distance to the last check is measured at the
      // moment of the decision.
      const TimeMs now = time->now();
      if (service->auto_check_due(now, on.value_or(true))) {
        auto checking = service->check(now);
        (void)co_await std::move(checking);
      }
    }
  };
  return spawn_task(
      executor, "update-check",
      loop(std::move(updates), std::move(db), std::move(clock), std::move(shutdown), times));
}

}  // namespace orvel::runtime::updates
