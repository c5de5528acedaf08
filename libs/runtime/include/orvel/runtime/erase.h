// Account erasure: the coordinator that carries one erase job from the step it has reached
// to its end (the account's rows, its sign-in token, its on-disk copies, the compaction of
// the database file, then the job's own row), recording each finished step on the job row
// so that an erasure cut short resumes at the next start from its last recorded step.
//
//   auto coordinator = std::make_shared<EraseCoordinator>(db, delete_token, stopper,
//                                                         paths.open_dir, paths.backups_dir);
//   coordinator->copy_dirs({paths.auto_exports_dir, paths.set_aside_dir});
//   co_await coordinator->stopper()->stop(account);
//   auto done = co_await coordinator->run(job.id, account, erase::Step::kStopping, inventory);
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

#include "orvel/kernel/contract_types.h"
#include "orvel/kernel/kernel.h"
#include "orvel/store/db.h"
#include "orvel/store/erase_job.h"

namespace orvel::runtime {

// Stops an account's services before its rows go; finishes when they have stopped.
class AccountStopper {
 public:
  virtual ~AccountStopper() = default;
  virtual asio::awaitable<void> stop(std::int64_t account) = 0;
};

namespace erase {

using store::erase::Step;

// What an erasure deletes from disk besides the database rows; stored with the job.
struct Inventory {
  std::vector<std::filesystem::path> folders;
  std::vector<std::filesystem::path> files;
  friend bool operator==(const Inventory&, const Inventory&) = default;
};

// {"folders":[...],"files":[...]}; INTERNAL "inventory encoding failed" for a path that
// is not UTF-8.
[[nodiscard]] std::expected<std::string, kernel::ApiError> inventory_json(
    const Inventory& inventory);
// None for text that is not an inventory.
std::optional<Inventory> parse_inventory(std::string_view json);

// Removes the folder with everything in it; an absent folder is fine. INTERNAL "cache
// delete failed" otherwise.
[[nodiscard]] std::expected<void, kernel::ApiError> remove_dir(const std::filesystem::path& dir);

}  // namespace erase

// Deletes the account's sign-in token; an absent token counts as deleted.
using TokenEraser = std::function<std::expected<void, kernel::ApiError>(std::int64_t account)>;

class EraseCoordinator {
 public:
  using Hook = std::pair<std::string, std::shared_ptr<kernel::EraseHook>>;

  EraseCoordinator(store::Db db, TokenEraser tokens, std::shared_ptr<AccountStopper> stopper,
                   std::filesystem::path open_dir, std::filesystem::path backups_dir);

  // Set up once at start, before any run.
  void copy_dirs(std::vector<std::filesystem::path> dirs);
  void hooks(std::vector<Hook> hooks);
  void on_rows_deleted(std::function<void(std::int64_t)> callback);

  // The open-copies folder of the account, each copy folder, then every regular file
  // directly inside the backups folder, sorted by path.
  erase::Inventory inventory(std::int64_t account) const;

  // Carries the job on from `step`. Never stops the account itself: whoever starts or
  // resumes a job at kStopping stops the account first. A failed compaction is logged and
  // leaves the job at kFilesDeleted for the next start; the run still succeeds.
  asio::awaitable<std::expected<void, kernel::ApiError>> run(std::int64_t job, std::int64_t account,
                                                             erase::Step step,
                                                             erase::Inventory inventory) const;

  const std::shared_ptr<AccountStopper>& stopper() const { return stopper_; }
  const store::Db& db() const { return db_; }

 private:
  [[nodiscard]] std::expected<void, kernel::ApiError> delete_rows(std::int64_t job,
                                                                  std::int64_t account) const;
  [[nodiscard]] std::expected<void, kernel::ApiError> record(std::int64_t job,
                                                             erase::Step step) const;

  store::Db db_;
  TokenEraser tokens_;
  std::shared_ptr<AccountStopper> stopper_;
  std::filesystem::path open_dir_;
  std::filesystem::path backups_dir_;
  std::vector<std::filesystem::path> copy_dirs_;
  std::vector<Hook> hooks_;
  std::vector<std::function<void(std::int64_t)>> on_rows_deleted_;
};

}  // namespace orvel::runtime
