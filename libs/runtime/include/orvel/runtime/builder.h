// The runtime builder and the runtime handle. RuntimeBuilder::build opens the store with
// its key from the key store, makes the kernel and the runtime services, assembles the
// domains, fills the registry, makes the dispatcher, starts every background task and the
// accounts, and hands back the Runtime, which owns all of it until Runtime::shutdown.
//
//   auto builder = RuntimeBuilder::from_env();
//   auto runtime = std::move(*builder).build(pool.get_executor());
//   ...
//   runtime->shutdown(std::chrono::seconds(5));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/kernel/caller.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/notifier.h"
#include "orvel/kernel/registry.h"
#include "orvel/runtime/db_health.h"
#include "orvel/runtime/directory.h"
#include "orvel/runtime/domains.h"
#include "orvel/runtime/erase.h"
#include "orvel/runtime/home_lock.h"
#include "orvel/runtime/paths.h"
#include "orvel/runtime/progress.h"
#include "orvel/runtime/services.h"
#include "orvel/runtime/sign_in.h"
#include "orvel/runtime/start_error.h"
#include "orvel/runtime/supervisor.h"
#include "orvel/store/db.h"
#include "orvel/store/key.h"

namespace orvel::kernel {
struct Kernel;
class SafeHttp;
}  // namespace orvel::kernel

namespace orvel::runtime {

namespace updates {
class UpdateBackend;
}  // namespace updates

class Runtime;
class RuntimeKernel;

class RuntimeBuilder {
 public:
  // The paths of this user (HOME, the XDG folders, ORVEL_DATA_DIR) and the end-to-end
  // profile name of ORVEL_E2E_PROFILE.
  [[nodiscard]] static std::expected<RuntimeBuilder, StartError> from_env();
  explicit RuntimeBuilder(Paths paths);

  Paths paths;
  std::optional<std::filesystem::path> home;
  std::optional<std::string> data_dir_override;
  std::optional<std::string> e2e_profile;
  std::string version;
  std::shared_ptr<const kernel::Clock> clock;
  std::optional<store::Db> db;  // pre-opened: used instead of open_db
  // Used instead of the SQLite kernel over the opened database.
  std::shared_ptr<kernel::Kernel> kernel;
  // Used instead of a DbAccountDirectory over the database.
  std::shared_ptr<AccountDirectory> account_directory;
  // Used instead of a new guarded HTTP client.
  std::shared_ptr<kernel::SafeHttp> safe_http;
  // Called instead of wiring::register_all.
  std::function<void(kernel::Registry&)> register_ops;
  std::vector<std::shared_ptr<AccountService>> extra_account_services;
  // Ahead of the kernel's and the assembled domains' own.
  std::vector<EraseCoordinator::Hook> extra_erase_hooks;
  std::vector<std::function<void(kernel::CtxBuilder&)>> extra_providers;
  std::vector<domains::ModuleFactory> extra_modules;
  bool start_accounts = true;
  bool assemble_domains = true;
  bool mcp_listener = true;
  // Moves the database to a new key generation before opening it.
  bool rotate_key_at_open = false;
  // Makes a new, empty database where the file is missing or empty although its key exists;
  // without it the start is refused (StartError::database_lost).
  bool fresh_start = false;
  // Puts the newest copy from the backups folder in place of the database before opening
  // it; the damaged files move untouched to the set-aside folder. Without a copy the start
  // is refused.
  bool restore_copy = false;
  // Sets the database in place aside (after any restore) and opens a new one under the same
  // key holding every table of it that still reads; the mail in it is then cleared as a clean
  // resync clears it, so that it syncs again from Gmail.
  bool clean_resync = false;
  // The home's lock, taken by the caller before it touched the home (its logs); none: build
  // takes it first thing, and a home that another process runs on is refused.
  std::shared_ptr<HomeLock> home_lock;
  // Hears of damaged pages from the store that open_db opens.
  std::shared_ptr<DbHealth> db_health = std::make_shared<DbHealth>();
  // When the integrity pass reads the file; none: no pass.
  std::optional<PassSchedule> integrity_pass = PassSchedule{};
  // The shell, credential items, Google endpoints and embedded client of sign-in; what is
  // left empty the builder makes itself.
  SignInOptions sign_in;
  // The shell's notifier under the notification policy; none: notifications are judged and
  // remembered but shown nowhere.
  std::shared_ptr<kernel::Notifier> notifier;
  // The shell's update back-end; none: this build does not update itself.
  std::shared_ptr<updates::UpdateBackend> update_backend;

  // The store of database keys: the desktop Secret Service, else the owner-only key folder
  // (release); the development secrets folder's "db" (development).
  [[nodiscard]] std::expected<std::unique_ptr<store::KeyStore>, StartError> key_store() const;
  // Opens the store with its key: first finishes or undoes a key rotation that was cut
  // short (and rotates when asked), then uses the active key when there is one; the first
  // key, made now, when there is no database yet; INTERNAL "database key missing" otherwise.
  // A key whose database is missing or empty is refused unless `fresh_start` is set.
  [[nodiscard]] std::expected<store::Db, StartError> open_db() const;
  // The same; `restored`, when given, gets the terminal's line of what restore_copy and
  // clean_resync did.
  [[nodiscard]] std::expected<store::Db, StartError> open_db(std::string* restored) const;
  // The start error of a store whose opening met a page it cannot read.
  [[nodiscard]] StartError damaged_at_open(const store::StoreError& error) const;
  // The same for a later step of the start that failed once a damaged page had been met.
  [[nodiscard]] StartError damaged_in_start(const StartError& failed) const;
  // Re-encrypts the existing database under a new key generation, re-keying the copies in
  // the backups folder with it. Gives the new generation.
  [[nodiscard]] std::expected<std::uint32_t, StartError> rotate_key(store::KeyStore& keys) const;
  // UNSUPPORTED in a development profile whose secrets folder other profiles share.
  [[nodiscard]] std::expected<void, StartError> check_rotation_allowed() const;
  // The kernel handed in, taken out of the builder; else the SQLite kernel over `db`, the
  // clock and a new sender on `bus`, its stream jobs run on `executor`.
  [[nodiscard]] kernel::Kernel kernel_store(const store::Db& db, const kernel::EventBus& bus,
                                            const asio::any_io_executor& executor);
  // Consumes the builder. Blocks the calling thread while the store opens; the runtime's
  // tasks run on `executor`.
  [[nodiscard]] std::expected<Runtime, StartError> build(const asio::any_io_executor& executor) &&;

 private:
  [[nodiscard]] StartError damaged_start(const std::string& why, bool upgrade) const;
  // The start itself, on the builder `build` took over.
  [[nodiscard]] static std::expected<Runtime, StartError> build_runtime(
      RuntimeBuilder& b, const asio::any_io_executor& executor);
};

// 32 bytes from /dev/urandom; none on any failure.
std::optional<std::array<std::uint8_t, 32>> random_bytes();

// The start-up profile check: any end-to-end profile name stops start-up.
[[nodiscard]] std::expected<void, kernel::ApiError> check_profile(
    const std::optional<std::string>& profile, const std::optional<std::string>& data_dir);

// Subscribes to the store's change feed now and turns each committed change set into a
// change event on `bus` until `shutdown` or the feed closes.
TaskHandle spawn_change_bridge(const asio::any_io_executor& executor, const store::Db& db,
                               kernel::EventBus bus, kernel::CancelToken shutdown);

// The running runtime; copies share it.
class Runtime {
 public:
  static constexpr std::chrono::milliseconds kShutdownTimeout{5000};
  // Each background task still running at the deadline gets at least this long.
  static constexpr std::chrono::milliseconds kTaskGrace{50};

  // Cancels streams, stops accounts and services, awaits the tasks (aborting those past
  // the deadline), checkpoints the database and clears the opened copies. A second call
  // returns an empty report. Blocks: call it from outside the runtime's executor.
  ShutdownReport shutdown(std::chrono::milliseconds timeout = kShutdownTimeout) const;
  bool stopped() const;

  // Which thread a window shows (none: the window shows no thread).
  void show_thread(const std::string& window, std::optional<std::int64_t> thread) const;
  void forget_window(const std::string& window) const;
  // Called for every operation before dispatch; notes "thread.get" of a window.
  void observe(const kernel::Caller& caller, std::string_view op,
               const nlohmann::json& input) const;
  // 0 English, 1 Russian.
  void set_notification_language(std::uint8_t language) const;
  std::uint8_t notification_language() const;
  // After the machine wakes: every account service, then every wake hook.
  void wake() const;

  const kernel::Dispatcher& dispatcher() const;
  const kernel::Ctx& ctx() const;
  const store::Db& db() const;
  // The coalesced events for the front end.
  const kernel::EventBus& output_bus() const;
  const std::shared_ptr<RuntimeServices>& services() const;
  const std::optional<domains::Assembled>& assembled() const;

 private:
  friend class RuntimeBuilder;
  struct State;
  explicit Runtime(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvel::runtime
