// Account erasure: the coordinator that removes one account in resumable steps (the
// account's rows, its sign-in token, its on-disk copies, the compaction of the database
// file, then the job's own row), recording each finished step on the job row so that an
// erasure cut short resumes from its last recorded step, by the next removal request or at
// the next start.
//
//   auto coordinator = std::make_shared<EraseCoordinator>(db, tokens, stopper,
//                                                         paths.open_dir, paths.backups_dir);
//   coordinator->copy_dirs({paths.auto_exports_dir, paths.set_aside_dir});
//   auto lost = coordinator->preview(account);      // what the user would lose
//   auto done = co_await coordinator->begin(account);
//   auto resumed = co_await coordinator->resume();  // once, at start-up
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "orvel/contract/codec.h"
#include "orvel/kernel/auth.h"
#include "orvel/kernel/contract_types.h"
#include "orvel/kernel/kernel.h"
#include "orvel/runtime/erase_journal.h"
#include "orvel/store/db.h"
#include "orvel/store/vacuum.h"

namespace orvel::runtime {

// Stops an account's services before its rows go; finishes when they have stopped.
class AccountStopper {
 public:
  virtual ~AccountStopper() = default;
  virtual asio::awaitable<void> stop(std::int64_t account) = 0;
};

namespace erase {

// What an erasure deletes from disk besides the database rows; fixed when the job is
// created and stored with it as {"dirs":[...],"files":[...]}. Each path is used exactly as
// the stored text writes it.
struct Inventory {
  std::vector<std::string> dirs;   // each removed with everything inside it
  std::vector<std::string> files;  // each removed on its own
  friend bool operator==(const Inventory&, const Inventory&) = default;
};
ORVEL_CONTRACT_TYPE(Inventory);

// A job as the coordinator carries it on.
struct EraseJob {
  std::int64_t id = 0;
  std::int64_t account = 0;
  std::string address;
  Step step = Step::kStopping;
  Inventory inventory;
  friend bool operator==(const EraseJob&, const EraseJob&) = default;
};

// What removing an account would lose: its label changes not yet delivered and its
// unsent outbox items.
struct ErasePreview {
  std::uint32_t pending_intents = 0;
  std::uint32_t outbox_items = 0;
  friend bool operator==(const ErasePreview&, const ErasePreview&) = default;
};

// Compact JSON, "dirs" first; INTERNAL "inventory encoding failed" for a path that is not
// UTF-8.
[[nodiscard]] std::expected<std::string, kernel::ApiError> inventory_json(
    const Inventory& inventory);
// The stored text read strictly (both lists required, once each; other keys skipped; the
// two-element array form too). The failure says why.
[[nodiscard]] std::expected<Inventory, contract::DecodeError> read_inventory(std::string_view json);

// Removes the folder with everything in it; an absent folder is fine. INTERNAL "cache
// delete failed" otherwise.
[[nodiscard]] std::expected<void, kernel::ApiError> remove_dir(const std::filesystem::path& dir);

// The preview's counts in one read transaction; NOT_FOUND "account not found" without an
// account row (whatever its status). A failing count is the error, never a zero: the user
// must not confirm a removal while its pending sends are unknown.
[[nodiscard]] std::expected<ErasePreview, kernel::ApiError> preview_counts(
    const store::Connection& conn, std::int64_t account);

// The account's colour hue kept under its lower-cased address in "runtime.account.colors",
// so that the same mailbox added again gets it back. Nothing is written without a row.
[[nodiscard]] std::expected<void, store::StoreError> remember_color(store::WriteTx& tx,
                                                                    std::int64_t account);
// The journaled history of the account's own settings: their field versions, their effects,
// and the actions that changed nothing else (an action that undid one loses its link).
[[nodiscard]] std::expected<void, store::StoreError> erase_setting_history(store::WriteTx& tx,
                                                                           std::int64_t account);

// The subsystems whose erase hooks run in the rows transaction, in the order they run:
// those that refer to others' rows first, the sync tables (which own the messages) last.
// Hooks of other owners run after these, in the order they were added.
inline constexpr std::string_view kHookOrder[] = {"mcp",     "flows",  "assist", "compose",
                                                  "actions", "triage", "people", "query",
                                                  "llm",     "kernel", "sync"};

}  // namespace erase

// Deletes the account's sign-in token; an absent token counts as deleted.
using TokenEraser = std::function<std::expected<void, kernel::ApiError>(std::int64_t account)>;

class EraseCoordinator {
 public:
  using Hook = std::pair<std::string, std::shared_ptr<kernel::EraseHook>>;
  // Answers true for a just-recorded step at which the run should end as a crash would.
  using StepHook = std::function<bool(erase::Step)>;

  EraseCoordinator(store::Db db, std::shared_ptr<kernel::TokenStore> tokens,
                   std::shared_ptr<AccountStopper> stopper, std::filesystem::path open_dir,
                   std::filesystem::path backups_dir);
  EraseCoordinator(store::Db db, TokenEraser tokens, std::shared_ptr<AccountStopper> stopper,
                   std::filesystem::path open_dir, std::filesystem::path backups_dir);

  // Set up once at start, before any run.
  void copy_dirs(std::vector<std::filesystem::path> dirs);  // replaces the list
  // Appends; the rows transaction runs them in kHookOrder.
  void hooks(std::vector<Hook> hooks);
  // Appends; `owner` names the service the callback tidies, for the start-up's checks.
  void on_rows_deleted(std::function<void(std::int64_t)> callback);
  void on_rows_deleted(std::string owner, std::function<void(std::int64_t)> callback);
  void step_hook(StepHook hook) { step_hook_ = std::move(hook); }
  void vacuum(bool on) { vacuum_ = on; }

  // The hooks as the rows transaction calls them.
  std::vector<Hook> ordered_hooks() const;
  // The owners of the callbacks after row deletion, in calling order.
  std::vector<std::string> rows_deleted_owners() const;

  // What removing the account would lose (a read job; see erase::preview_counts).
  [[nodiscard]] std::expected<erase::ErasePreview, kernel::ApiError> preview(
      std::int64_t account) const;

  // The account's open-copies folder and each copy folder; every regular file directly
  // inside the backups folder, sorted by path. Also what a job whose stored inventory no
  // longer reads deletes.
  erase::Inventory inventory(std::int64_t account) const;

  // Creates the account's job (or finds the one it has), stops the account and runs the
  // job; completes when the job has finished or stopped with an error. A second begin for
  // an account whose erase is running waits for that run and gives its result.
  asio::awaitable<std::expected<void, kernel::ApiError>> begin(std::int64_t account) const;

  // Carries the job on from its step. Never stops the account itself: whoever starts or
  // resumes a job at kStopping stops the account first. A failed compaction is logged and
  // leaves the job at kFilesDeleted for the next start; the run still succeeds.
  asio::awaitable<std::expected<void, kernel::ApiError>> run(erase::EraseJob job) const;
  asio::awaitable<std::expected<void, kernel::ApiError>> run(std::int64_t job, std::int64_t account,
                                                             erase::Step step,
                                                             erase::Inventory inventory) const;

  // At start-up: every unfinished job in id order, then every account marked for removal
  // without a job. Gives the number of runs that succeeded; the first failure ends it.
  asio::awaitable<std::expected<std::size_t, kernel::ApiError>> resume() const;

  // Records the job's step in its own write transaction; a job without a row is no error.
  [[nodiscard]] std::expected<void, kernel::ApiError> set_step(std::int64_t job,
                                                               erase::Step step) const;

  const std::shared_ptr<AccountStopper>& stopper() const { return stopper_; }
  const store::Db& db() const { return db_; }

 private:
  struct Flights;

  [[nodiscard]] std::expected<void, kernel::ApiError> delete_rows(std::int64_t job,
                                                                  std::int64_t account) const;
  [[nodiscard]] std::expected<erase::EraseJob, kernel::ApiError> job_of(std::int64_t account) const;
  erase::EraseJob job_from(const erase::JobRow& row) const;
  asio::awaitable<std::expected<void, kernel::ApiError>> stop_and_run(erase::EraseJob job) const;
  bool crash_at(erase::Step step) const { return step_hook_ && step_hook_(step); }

  store::Db db_;
  TokenEraser tokens_;
  std::shared_ptr<AccountStopper> stopper_;
  std::filesystem::path open_dir_;
  std::filesystem::path backups_dir_;
  std::vector<std::filesystem::path> copy_dirs_;
  std::vector<Hook> hooks_;
  std::vector<std::pair<std::string, std::function<void(std::int64_t)>>> on_rows_deleted_;
  StepHook step_hook_;
  bool vacuum_ = true;
  std::shared_ptr<Flights> flights_;
};

}  // namespace orvel::runtime
