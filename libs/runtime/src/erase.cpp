#include "orvel/runtime/erase.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "log_targets.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/store/api_error.h"
#include "orvel/store/erase.h"
#include "orvel/store/write_tx.h"

namespace orvel::runtime {
namespace {

namespace fs = std::filesystem;
using kernel::ApiError;
using kernel::ErrorCode;
using store::StoreError;

std::expected<void, ApiError> to_api(std::expected<void, StoreError> result) {
  if (!result) return std::unexpected(store::to_api_error(result.error()));
  return {};
}

// The system sees a path only up to a NUL byte: such a path would name another file.
bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// A file of the inventory; one already gone counts as deleted.
std::expected<void, ApiError> remove_file(const fs::path& path) {
  if (!holds_nul(path) && (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR)) {
    return {};
  }
  return std::unexpected(ApiError(ErrorCode::kInternal, "backup delete failed"));
}

}  // namespace

namespace erase {

std::expected<std::string, ApiError> inventory_json(const Inventory& inventory) {
  nlohmann::json folders = nlohmann::json::array();
  nlohmann::json files = nlohmann::json::array();
  for (const auto& folder : inventory.folders) folders.push_back(folder.string());
  for (const auto& file : inventory.files) files.push_back(file.string());
  try {
    return nlohmann::json{{"folders", std::move(folders)}, {"files", std::move(files)}}.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(ApiError(ErrorCode::kInternal, "inventory encoding failed"));
  }
}

std::optional<Inventory> parse_inventory(std::string_view json) {
  const auto value = nlohmann::json::parse(json, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  Inventory inventory;
  for (auto [key, out] : {std::pair{"folders", &inventory.folders}, {"files", &inventory.files}}) {
    const auto list = value.find(key);
    if (list == value.end() || !list->is_array()) return std::nullopt;
    for (const auto& item : *list) {
      if (!item.is_string()) return std::nullopt;
      out->emplace_back(item.get<std::string>());
    }
  }
  return inventory;
}

std::expected<void, ApiError> remove_dir(const fs::path& dir) {
  std::error_code ec;
  if (!holds_nul(dir)) fs::remove_all(dir, ec);
  if (holds_nul(dir) || (ec && ec != std::errc::no_such_file_or_directory)) {
    return std::unexpected(ApiError(ErrorCode::kInternal, "cache delete failed"));
  }
  return {};
}

}  // namespace erase

EraseCoordinator::EraseCoordinator(store::Db db, TokenEraser tokens,
                                   std::shared_ptr<AccountStopper> stopper, fs::path open_dir,
                                   fs::path backups_dir)
    : db_(std::move(db)),
      tokens_(std::move(tokens)),
      stopper_(std::move(stopper)),
      open_dir_(std::move(open_dir)),
      backups_dir_(std::move(backups_dir)) {}

void EraseCoordinator::copy_dirs(std::vector<fs::path> dirs) {
  copy_dirs_.insert(copy_dirs_.end(), std::make_move_iterator(dirs.begin()),
                    std::make_move_iterator(dirs.end()));
}

void EraseCoordinator::hooks(std::vector<Hook> hooks) {
  hooks_.insert(hooks_.end(), std::make_move_iterator(hooks.begin()),
                std::make_move_iterator(hooks.end()));
}

void EraseCoordinator::on_rows_deleted(std::function<void(std::int64_t)> callback) {
  on_rows_deleted_.push_back(std::move(callback));
}

erase::Inventory EraseCoordinator::inventory(std::int64_t account) const {
  erase::Inventory inventory;
  inventory.folders.push_back(open_dir_ / std::to_string(account));
  inventory.folders.insert(inventory.folders.end(), copy_dirs_.begin(), copy_dirs_.end());
  std::error_code ec;
  for (fs::directory_iterator it(backups_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) inventory.files.push_back(it->path());
  }
  std::sort(inventory.files.begin(), inventory.files.end());
  return inventory;
}

std::expected<void, ApiError> EraseCoordinator::delete_rows(std::int64_t job,
                                                            std::int64_t account) const {
  return to_api(db_.write([&](store::WriteTx& tx) -> std::expected<void, StoreError> {
    for (const auto& [owner, hook] : hooks_) {
      // One subsystem's failure must not keep the rest of the account on disk.
      if (auto erased = hook->erase_account(tx, kernel::AccountId{account}); !erased) {
        log::warn(log_target::kErase, "erase hook failed",
                  {{"owner", owner}, {"code", contract::error::wire_name(erased.error().code)}});
      }
    }
    ORVEL_TRY_VOID(store::erase::delete_account_rows(tx, account, tx.context().vector_ready));
    ORVEL_TRY_VOID(store::erase::sweep(tx));
    return store::erase::set_step(tx, job, erase::Step::kRowsDeleted);
  }));
}

std::expected<void, ApiError> EraseCoordinator::record(std::int64_t job, erase::Step step) const {
  return to_api(
      db_.write([&](store::WriteTx& tx) { return store::erase::set_step(tx, job, step); }));
}

asio::awaitable<std::expected<void, ApiError>> EraseCoordinator::run(
    std::int64_t job, std::int64_t account, erase::Step step, erase::Inventory inventory) const {
  using erase::Step;
  if (step == Step::kStopping) {
    ORVEL_CO_TRY_VOID(delete_rows(job, account));
    step = Step::kRowsDeleted;
  }
  // Again on a resumed run: those of an interrupted run may never have been called.
  for (const auto& callback : on_rows_deleted_) callback(account);

  if (step == Step::kRowsDeleted) {
    ORVEL_CO_TRY_VOID(tokens_(account));
    ORVEL_CO_TRY_VOID(record(job, Step::kSecretsDeleted));
    step = Step::kSecretsDeleted;
  }
  if (step == Step::kSecretsDeleted) {
    for (const auto& folder : inventory.folders) ORVEL_CO_TRY_VOID(erase::remove_dir(folder));
    for (const auto& file : inventory.files) ORVEL_CO_TRY_VOID(remove_file(file));
    ORVEL_CO_TRY_VOID(record(job, Step::kFilesDeleted));
    step = Step::kFilesDeleted;
  }
  if (step == Step::kFilesDeleted) {
    // Nothing of the account is left but space in the file: the erase itself succeeded.
    // The job stays at this step so that the next start compacts again.
    auto compacted = store::db::erase_vacuum(db_);
    if (!compacted || *compacted != store::db::VacuumOutcome::kComplete) {
      log::warn(log_target::kErase, "erase vacuum incomplete; retried at next start",
                {{"account", account}});
      co_return std::expected<void, ApiError>{};
    }
    ORVEL_CO_TRY_VOID(
        to_api(db_.write([job](store::WriteTx& tx) { return store::erase::delete_job(tx, job); })));
  }
  co_return std::expected<void, ApiError>{};
}

}  // namespace orvel::runtime
