/*
 * Erases an account in steps recorded on a job row, so that an interrupted erase can go on at a
 * later start. begin creates or finds the job, resume picks up those left over, and both lead to
 * run, which goes through rows, secrets, files and compaction and deletes the job last. A step is
 * recorded only after its work, so the work may be repeated and has to accept that it was already
 * done. What to delete from disk is fixed when the job is created. Concurrent begin calls for one
 * account share a single run through flights_.
 */
#include "orvel/runtime/erase.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>

#include "log_targets.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/kernel/cancel.h"
#include "orvel/runtime/paths.h"
#include "orvel/store/api_error.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"

namespace orvel::runtime {
namespace {

namespace fs = std::filesystem;
using kernel::ApiError;
using kernel::ErrorCode;
using store::StoreError;

std::expected<void, ApiError> erase_api(std::expected<void, StoreError> result) {
  if (!result) return std::unexpected(store::to_api_error(result.error()));
  return {};
}

// A file of the inventory; one already gone counts as deleted.
std::expected<void, ApiError> erase_remove_file(const fs::path& path) {
  // unlink would read a path only up to an embedded NUL and so delete some other file; such a path
  // is refused. ENOTDIR means a parent is not a folder, so the file cannot exist either.
  if (!holds_nul(path) && (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR)) {
    return {};
  }
  return std::unexpected(ApiError(ErrorCode::kInternal, "backup delete failed"));
}

ApiError erase_simulated_crash() { return ApiError(ErrorCode::kInternal, "simulated crash"); }

// A count that does not fit the answer is reported as none rather than cut short.
std::uint32_t erase_preview_count(std::int64_t n) {
  // 4,294,967,295 still passes; one more gives 0, and so does a negative count.
  return n < 0 || n > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(n);
}

std::expected<std::int64_t, StoreError> erase_count(const store::Connection& conn, const char* sql,
                                                    std::int64_t account) {
  ORVEL_TRY(auto st, conn.prepare(sql));
  ORVEL_TRY_VOID(st.bind(1, account));
  ORVEL_TRY(bool row, st.step());
  return row ? st.column_int64(0) : 0;
}

}  // namespace

namespace erase {

// These field names are the stored format of running jobs. After a renaming, an older job would no
// longer read, and job_from would give it an empty inventory.
ORVEL_CONTRACT_TYPE(Inventory) {
  using contract::RecordBuilder;
  static const contract::TypeInfo info =
      RecordBuilder<Inventory>("EraseInventory")
          .field("dirs", &Inventory::dirs, contract::Presence::kRequired,
                 "Folders still to remove, each with everything inside it.")
          .field("files", &Inventory::files, contract::Presence::kRequired,
                 "Single files still to remove.")
          .describe("What an account erase still has to delete from disk.")
          .build();
  return info;
}

std::expected<std::string, ApiError> inventory_json(const Inventory& inventory) {
  auto text = contract::to_text(inventory);
  if (!text) return std::unexpected(ApiError(ErrorCode::kInternal, "inventory encoding failed"));
  return std::move(*text);
}

std::expected<Inventory, contract::DecodeError> read_inventory(std::string_view json) {
  return contract::from_text<Inventory>(json);
}

std::expected<void, ApiError> remove_dir(const fs::path& dir) {
  std::error_code ec;
  // Checked before the call, because the system would stop at the NUL and the removal would hit a
  // shorter path, possibly a parent folder with everything in it.
  if (!holds_nul(dir)) fs::remove_all(dir, ec);
  // A file where a folder of the path should be means the folder is not there: gone, as
  // for the inventory's files; else every start would stop here, before the backups.
  if (holds_nul(dir) ||
      (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)) {
    return std::unexpected(ApiError(ErrorCode::kInternal, "cache delete failed"));
  }
  return {};
}

// The lookup separates an unknown account, which is an error, from a known one with nothing
// waiting, which gives two zeros.
std::expected<ErasePreview, ApiError> preview_counts(const store::Connection& conn,
                                                     std::int64_t account) {
  ORVEL_TRY_MAP(auto exists,
                erase_count(conn, "SELECT count(*) FROM v_account WHERE id = ?1", account),
                store::to_api_error);
  if (exists == 0) return std::unexpected(ApiError(ErrorCode::kNotFound, "account not found"));
  // A count that cannot be taken counts as nothing; only the account lookup fails the preview.
  const auto intents = erase_count(conn,
                                   "SELECT count(*) FROM v_label_overlay i JOIN v_message m ON "
                                   "m.id = i.message_id\n WHERE m.account_id = ?1 AND i.state IN "
                                   "('pending', 'in_flight')",
                                   account)
                           .value_or(0);
  // This query names the states to leave out, while the one above names those to count. A state
  // added later would therefore be counted here but not there.
  const auto outbox = erase_count(conn,
                                  "SELECT count(*) FROM v_outbox WHERE account_id = ?1\n AND "
                                  "state NOT IN ('sent', 'cancelled', 'failed')",
                                  account)
                          .value_or(0);
  return ErasePreview{.pending_intents = erase_preview_count(intents),
                      .outbox_items = erase_preview_count(outbox)};
}

}  // namespace erase

// The runs of begin in progress, by account: a second begin waits for the first's result.
struct EraseCoordinator::Flights {
  // The token serves as a one-time signal: cancelling it means the run has ended, not that it
  // should stop. The result starts as an error, so a run that ends by an exception or a cancelled
  // task does not look like a success to those waiting.
  struct Flight {
    kernel::CancelToken done;
    std::expected<void, ApiError> result =
        std::unexpected(ApiError(ErrorCode::kInternal, "erase interrupted"));
  };
  // Guards the map alone. A flight's result needs no lock because it is written before done is
  // cancelled and read by others only after the wait.
  std::mutex mutex;
  // Waiters hold the flight through their own shared_ptr, so it outlives the removal of its entry
  // here.
  std::map<std::int64_t, std::shared_ptr<Flight>> running;
};

EraseCoordinator::EraseCoordinator(store::Db db, std::shared_ptr<kernel::TokenStore> tokens,
                                   std::shared_ptr<AccountStopper> stopper, fs::path open_dir,
                                   fs::path backups_dir)
    : EraseCoordinator(
          std::move(db),
          [tokens = std::move(tokens)](std::int64_t account) { return tokens->remove(account); },
          std::move(stopper), std::move(open_dir), std::move(backups_dir)) {}

EraseCoordinator::EraseCoordinator(store::Db db, TokenEraser tokens,
                                   std::shared_ptr<AccountStopper> stopper, fs::path open_dir,
                                   fs::path backups_dir)
    : db_(std::move(db)),
      tokens_(std::move(tokens)),
      stopper_(std::move(stopper)),
      open_dir_(std::move(open_dir)),
      backups_dir_(std::move(backups_dir)),
      flights_(std::make_shared<Flights>()) {}

// Replaces the earlier list, whereas hooks adds to its own. The folders are not tied to an
// account: every inventory made after this call lists them whole, while jobs already stored keep
// the list they have.
void EraseCoordinator::copy_dirs(std::vector<fs::path> dirs) { copy_dirs_ = std::move(dirs); }

void EraseCoordinator::hooks(std::vector<Hook> hooks) {
  hooks_.insert(hooks_.end(), std::make_move_iterator(hooks.begin()),
                std::make_move_iterator(hooks.end()));
}

// A callback registered this way has an empty owner and appears as an empty string in
// rows_deleted_owners.
void EraseCoordinator::on_rows_deleted(std::function<void(std::int64_t)> callback) {
  on_rows_deleted({}, std::move(callback));
}

void EraseCoordinator::on_rows_deleted(std::string owner,
                                       std::function<void(std::int64_t)> callback) {
  on_rows_deleted_.emplace_back(std::move(owner), std::move(callback));
}

std::vector<std::string> EraseCoordinator::rows_deleted_owners() const {
  std::vector<std::string> owners;
  for (const auto& [owner, callback] : on_rows_deleted_) owners.push_back(owner);
  return owners;
}

// A hook's rank is its place in kHookOrder; a name not listed there ranks after all the listed
// ones. The sort is stable, so hooks of equal rank keep the order they were added in. If the order
// were a, b, then hooks added as x, b, a would come out as a, b, x.
std::vector<EraseCoordinator::Hook> EraseCoordinator::ordered_hooks() const {
  auto rank = [](const Hook& hook) {
    const auto* at = std::find(std::begin(erase::kHookOrder), std::end(erase::kHookOrder),
                               std::string_view(hook.first));
    return at - std::begin(erase::kHookOrder);
  };
  std::vector<Hook> ordered = hooks_;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](const Hook& a, const Hook& b) { return rank(a) < rank(b); });
  return ordered;
}

// The read callback can only fail with a StoreError, so the real ApiError is kept in own and a
// placeholder is returned in its place. own must be looked at first, or "account not found" would
// reach the caller as "preview failed".
std::expected<erase::ErasePreview, ApiError> EraseCoordinator::preview(std::int64_t account) const {
  std::optional<ApiError> own;
  auto counts = db_.read(
      [&](const store::Connection& conn) -> std::expected<erase::ErasePreview, StoreError> {
        auto made = erase::preview_counts(conn, account);
        if (made) return *made;
        own = std::move(made.error());
        return std::unexpected(StoreError::invalid("preview failed"));
      });
  if (counts) return *counts;
  if (own) return std::unexpected(std::move(*own));
  return std::unexpected(store::to_api_error(counts.error()));
}

// Lists the regular files directly inside the backups folder, then the account's own folder and
// the copy folders. The files are not filtered by account, so an erase takes every backup present
// when its job is created.
erase::Inventory EraseCoordinator::inventory(std::int64_t account) const {
  erase::Inventory inventory;
  std::vector<fs::path> files;
  std::error_code ec;
  // A backups folder that is not there sets ec, so the loop is skipped and no files are listed.
  for (fs::directory_iterator it(backups_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_regular_file follows links, so the second test is what keeps a link to a regular file off
    // the list.
    if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) files.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the same set of files give the same inventory.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) inventory.files.push_back(file.native());
  // Named by the account id, so account 7 gives the folder 7 under open_dir_. Whether it exists is
  // not checked, since remove_dir counts a missing folder as done.
  inventory.dirs.push_back((open_dir_ / std::to_string(account)).native());
  for (const auto& dir : copy_dirs_) inventory.dirs.push_back(dir.native());
  return inventory;
}

erase::EraseJob EraseCoordinator::job_from(const erase::JobRow& row) const {
  // Stored text that no longer reads deletes nothing: listing the folders again now would
  // take backups made since the job began, which hold the other accounts' mail.
  auto stored = erase::read_inventory(row.inventory_json);
  return {.id = row.id,
          .account = row.account_id,
          .address = row.address,
          .step = row.step,
          .inventory = stored ? std::move(*stored) : erase::Inventory{}};
}

std::expected<void, ApiError> EraseCoordinator::set_step(std::int64_t job, erase::Step step) const {
  return erase_api(db_.write([&](store::WriteTx& tx) { return erase::set_step(tx, job, step); }));
}

// Both begin and the second loop of resume get their job here. The new inventory is used only if
// start_job creates a job; one that already exists comes back with its own inventory and the step
// it had reached.
std::expected<erase::EraseJob, ApiError> EraseCoordinator::job_of(std::int64_t account) const {
  // Encoded before anything is written: an inventory that cannot be stored stops the erase.
  ORVEL_TRY(auto json, erase::inventory_json(inventory(account)));
  ORVEL_TRY_MAP(auto row,
                db_.write([&](store::WriteTx& tx) { return erase::start_job(tx, account, json); }),
                store::to_api_error);
  if (!row) return std::unexpected(ApiError(ErrorCode::kNotFound, "account not found"));
  // A job found rather than created keeps the inventory it was given when it was.
  return job_from(*row);
}

asio::awaitable<std::expected<void, ApiError>> EraseCoordinator::stop_and_run(
    erase::EraseJob job) const {
  // The account has to be stopped before run deletes its rows. The stopper is optional; with none,
  // the run starts at once.
  if (stopper_) co_await stopper_->stop(job.account);
  // Named first: g++ 12 can destroy a temporary argument of a co_await expression twice.
  auto running = run(std::move(job));
  co_return co_await std::move(running);
}

asio::awaitable<std::expected<void, ApiError>> EraseCoordinator::begin(std::int64_t account) const {
  std::shared_ptr<Flights::Flight> flight;
  bool first = false;
  {
    std::lock_guard lock(flights_->mutex);
    // An account not in the map gets an empty slot here, so the null test tells whether this call
    // is the first. Testing and filling under one lock keeps two callers from both starting a run.
    auto& slot = flights_->running[account];
    if (!slot) {
      slot = std::make_shared<Flights::Flight>();
      first = true;
    }
    flight = slot;
  }
  if (!first) {
    // A later caller only waits and returns the same result, error included; it does not try the
    // erase again.
    co_await flight->done.wait();
    co_return flight->result;
  }
  // Whatever ends the run (an error, an exception, a cancelled task), those waiting are told.
  struct Land {
    // These refer to the member and the local declared above, which outlive this object because
    // locals are destroyed in reverse order.
    const std::shared_ptr<Flights>& flights;
    const std::shared_ptr<Flights::Flight>& flight;
    std::int64_t account;
    // The entry is removed before the signal, so a caller woken by it who begins again starts a
    // new run instead of joining the finished one. The lock is released first, so no waiter is
    // woken while it is held.
    ~Land() {
      {
        std::lock_guard lock(flights->mutex);
        flights->running.erase(account);
      }
      flight->done.cancel();
    }
  } land{flights_, flight, account};
  auto job = job_of(account);
  if (!job) {
    flight->result = std::unexpected(job.error());
  } else {
    auto running = stop_and_run(std::move(*job));
    flight->result = co_await std::move(running);
  }
  co_return flight->result;
}

// The address is left at its default, since run does not read it.
asio::awaitable<std::expected<void, ApiError>> EraseCoordinator::run(
    std::int64_t job, std::int64_t account, erase::Step step, erase::Inventory inventory) const {
  auto running = run(erase::EraseJob{
      .id = job, .account = account, .step = step, .inventory = std::move(inventory)});
  co_return co_await std::move(running);
}

// Each block tests step after the previous one has advanced it, so a job enters at its recorded
// step and falls through the rest. One stored as kSecretsDeleted skips the rows and tokens,
// deletes the files, compacts and then drops the job.
asio::awaitable<std::expected<void, ApiError>> EraseCoordinator::run(erase::EraseJob job) const {
  using erase::Step;
  const std::int64_t account = job.account;
  Step step = job.step;
  if (step == Step::kStopping) {
    ORVEL_CO_TRY_VOID(delete_rows(job.id, account));
    step = Step::kRowsDeleted;
    // Returning here leaves the job row in place, as a real interruption after this step would, so
    // that resume has something to continue.
    if (crash_at(step)) co_return std::unexpected(erase_simulated_crash());
  }
  // Again on a resumed run: those of an interrupted run may never have been called.
  for (const auto& [owner, callback] : on_rows_deleted_) callback(account);

  if (step == Step::kRowsDeleted) {
    // The tokens go before the step is recorded. An interruption between the two repeats this
    // call, so tokens_ has to accept an account that has none left.
    ORVEL_CO_TRY_VOID(tokens_(account));
    ORVEL_CO_TRY_VOID(set_step(job.id, Step::kSecretsDeleted));
    step = Step::kSecretsDeleted;
    if (crash_at(step)) co_return std::unexpected(erase_simulated_crash());
  }
  if (step == Step::kSecretsDeleted) {
    // The first failure returns without advancing the step, and the next run starts the lists from
    // the top. That works because folders and files already gone count as deleted.
    for (const auto& dir : job.inventory.dirs) ORVEL_CO_TRY_VOID(erase::remove_dir(dir));
    for (const auto& file : job.inventory.files) ORVEL_CO_TRY_VOID(erase_remove_file(file));
    ORVEL_CO_TRY_VOID(set_step(job.id, Step::kFilesDeleted));
    step = Step::kFilesDeleted;
    if (crash_at(step)) co_return std::unexpected(erase_simulated_crash());
  }
  if (step == Step::kFilesDeleted) {
    if (vacuum_) {
      // Nothing of the account is left but space in the file: the erase itself succeeded.
      // A failed compaction, or a checkpoint that found the log busy (the file has not
      // shrunk yet), leaves the job at this step so that the next start compacts again.
      auto compacted = store::db::erase_vacuum(db_);
      if (!compacted || *compacted != store::db::VacuumOutcome::kComplete) {
        log::warn(log_target::kErase, "erase vacuum incomplete; retried at next start",
                  {{"account", account}});
        co_return std::expected<void, ApiError>{};
      }
    }
    // The job row goes last: as long as it exists, resume can find the erase and finish it.
    ORVEL_CO_TRY_VOID(
        erase_api(db_.write([&job](store::WriteTx& tx) { return erase::delete_job(tx, job.id); })));
  }
  co_return std::expected<void, ApiError>{};
}

// Jobs run one after another, and the first error ends the call, leaving the remaining jobs stored
// for a later one. The count is returned only when all of them succeeded. A job whose compaction
// was put off counts too, since run reports that as success.
asio::awaitable<std::expected<std::size_t, ApiError>> EraseCoordinator::resume() const {
  ORVEL_CO_TRY_MAP(auto pending, db_.read(erase::pending_jobs), store::to_api_error);
  std::size_t resumed = 0;
  for (const auto& row : pending.jobs) {
    auto job = job_from(row);
    // Only a job still at kStopping has rows left to delete and so needs the account stopped
    // first; past that step run continues directly.
    auto running =
        job.step == erase::Step::kStopping ? stop_and_run(std::move(job)) : run(std::move(job));
    ORVEL_CO_TRY_VOID(co_await std::move(running));
    ++resumed;
  }
  // An account marked for removal whose job is missing gets a fresh one.
  for (std::int64_t account : pending.accounts_without_job) {
    // Unlike the jobs above, this one has no stored list, so the folders are listed now and the
    // backups present at this moment go into its inventory.
    ORVEL_CO_TRY(auto job, job_of(account));
    auto running = stop_and_run(std::move(job));
    ORVEL_CO_TRY_VOID(co_await std::move(running));
    ++resumed;
  }
  co_return resumed;
}

}  // namespace orvel::runtime
