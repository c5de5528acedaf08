// The update service: the running version and channel, whether this build updates at all,
// the last successful check (kept in "updater.json"), the release found, download progress
// and the last failure. Checking, downloading, verifying, installing and relaunching are the
// shell's back-end's work; the service only keeps the state and decides what may happen.
//
//   auto updates = std::make_shared<updates::Updates>(backend, data_dir / "updater.json",
//                                                     "0.1.0", /*release=*/true);
//   updates->set_online_probe([engine] { return engine->online(); });
//   auto status = co_await updates->check(clock->now());
//   auto task = updates::spawn_auto_check(executor, updates, db, clock, shutdown);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "orvel/contract/types/runtime_ops.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/contract_types.h"
#include "orvel/runtime/task.h"
#include "orvel/store/db.h"

namespace orvel::runtime::updates {

using kernel::ApiError;
using kernel::TimeMs;
using UpdatePhase = contract::types::runtime::UpdatePhase;
using UpdateStatus = contract::types::runtime::UpdateStatus;

inline constexpr std::string_view kStateFile = "updater.json";
inline constexpr TimeMs kDayMs = 86'400'000;

// What a back-end reports when a check or an install fails. NoServer is never reported:
// classify makes it of Offline while the machine is online.
enum class UpdateFailureKind : std::uint8_t {
  kOffline,
  kEndpoint,
  kSignature,
  kInstall,
  kNoServer
};

struct ReleaseInfo {
  std::string version;
  std::optional<std::string> notes;
  friend bool operator==(const ReleaseInfo&, const ReleaseInfo&) = default;
};

// Bytes received so far (a running total) and the size when known.
using InstallProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t>)>;

class UpdateBackend {
 public:
  virtual ~UpdateBackend() = default;
  // None: the running version is current.
  virtual asio::awaitable<std::expected<std::optional<ReleaseInfo>, UpdateFailureKind>> check() = 0;
  // Downloads and installs the release the last check found.
  virtual asio::awaitable<std::expected<void, UpdateFailureKind>> install(
      InstallProgress progress) = 0;
  // Relaunches into the installed release; the desktop's does not return.
  virtual void restart() = 0;
  virtual std::optional<std::string> version() const = 0;
  // False where the system's package manager installs the application: then this back-end
  // only finds releases, and installing or restarting is refused.
  virtual bool installs() const { return true; }
};

class Updates {
 public:
  Updates(std::shared_ptr<UpdateBackend> backend, std::optional<std::filesystem::path> state_file,
          std::string app_version, bool release);

  void set_online_probe(std::function<bool()> probe);
  [[nodiscard]] UpdateStatus status() const;
  asio::awaitable<std::expected<UpdateStatus, ApiError>> check(TimeMs now);
  asio::awaitable<std::expected<UpdateStatus, ApiError>> install();
  [[nodiscard]] std::expected<void, ApiError> restart();
  // NoServer for Offline while the probe says the machine is online.
  [[nodiscard]] UpdateFailureKind classify(UpdateFailureKind kind) const;
  // Due when no check succeeded yet, a full day has passed, or the clock went back.
  [[nodiscard]] bool auto_check_due(TimeMs now, bool enabled) const;
  void persist(TimeMs now) const;
  [[nodiscard]] bool enabled() const { return backend_ != nullptr; }

 private:
  [[nodiscard]] UpdateStatus status_locked() const;

  struct State {
    std::optional<TimeMs> last_check;
    std::optional<std::uint64_t> total;
    std::optional<ReleaseInfo> available;
    std::uint64_t downloaded = 0;
    UpdatePhase phase = UpdatePhase::kDisabled;
    std::optional<contract::error::ErrorCode> error;
  };

  std::string current_version_;
  std::optional<std::filesystem::path> state_file_;
  std::shared_ptr<UpdateBackend> backend_;
  bool release_ = false;
  mutable std::mutex mutex_;
  State state_;
  mutable std::mutex probe_mutex_;
  std::function<bool()> probe_;
};

// The recorded code of a failure kind ("OFFLINE", "PROVIDER_UNAVAILABLE", ...).
[[nodiscard]] contract::error::ErrorCode code_of(UpdateFailureKind kind);
// The last check a state file holds; none for anything but {"lastCheckAt": <ms>|null}.
[[nodiscard]] std::optional<TimeMs> read_state_file(const std::filesystem::path& path);

struct AutoCheckTimes {
  std::chrono::milliseconds first{std::chrono::seconds(60)};
  std::chrono::milliseconds every{std::chrono::seconds(3600)};
};

// Wakes after `first`, then every `every`, and checks when "updates.autoCheck" is on and a
// check is due. Ends at once without a back-end, and with `shutdown`.
[[nodiscard]] TaskHandle spawn_auto_check(const asio::any_io_executor& executor,
                                          std::shared_ptr<Updates> updates, store::Db db,
                                          std::shared_ptr<const kernel::Clock> clock,
                                          kernel::CancelToken shutdown, AutoCheckTimes times = {});

}  // namespace orvel::runtime::updates
