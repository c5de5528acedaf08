/*
 * Runs one check of the whole database after the first damaged page is reported, and keeps the
 * outcome for status(). A report can come before attach() has handed over the database and the
 * executor; the check then waits for that call. The work goes from the executor to a store reader
 * and back to the executor, so mutex_ guards the state these threads share.
 */
#include "orvel/runtime/db_health.h"

#include <utility>

#include <asio/execution/context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

#include "log_targets.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"

namespace orvel::runtime {

namespace {

using CheckLines = std::expected<std::vector<std::string>, store::StoreError>;

// The check reads every page: a long read on one reader, once per run.
CheckLines quick_check(const store::Connection& conn) {
  // SQLite takes the number as a cap on the problem rows it returns; a sound file gives the single
  // row "ok".
  ORVEL_TRY(auto st,
            conn.prepare("PRAGMA quick_check(" + std::to_string(DbHealth::kCheckLines) + ")"));
  std::vector<std::string> lines;
  for (;;) {
    ORVEL_TRY(bool row, st.step());
    if (!row) break;
    lines.push_back(st.column_text(0));
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

// The callback holds a weak reference, so a report after this object's end does nothing. A
// shared_ptr must already own the object, or the weak pointer is empty and every report is lost.
void DbHealth::watch(store::DbOptions& options) {
  options.on_damaged_page = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->damaged_page_met();
  };
}

void DbHealth::attach(store::Db db, asio::any_io_executor executor) {
  bool due = false;
  {
    std::lock_guard lock(mutex_);
    db_.emplace(std::move(db));
    // The context is taken from the executor before the next line moves it away.
    alive_.emplace(kernel::ContextAlive::of(asio::query(executor, asio::execution::context)));
    executor_.emplace(std::move(executor));
    // Read under the lock that sets executor_: an earlier report left check_due_, a later one
    // finds the executor, so the check is neither lost nor started twice.
    due = std::exchange(check_due_, false);
  }
  if (due) start_check();
}

void DbHealth::damaged_page_met() {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    // Later reports end here, which keeps it to one check and one log line.
    if (status_.damaged_page) return;
    status_.damaged_page = true;
    if (executor_) {
      status_.checking = true;
      start = true;
    } else {
      check_due_ = true;
    }
  }
  log::error(log_target::kDbHealth, "damaged database page met",
             {{"advice", "the backups hold earlier copies; a check of the whole file follows"}});
  if (start) start_check();
}

void DbHealth::start_check() {
  std::optional<store::Db> db;
  std::optional<asio::any_io_executor> executor;
  std::optional<kernel::ContextAlive> alive;
  {
    std::lock_guard lock(mutex_);
    status_.checking = true;
    db = db_;
    executor = executor_;
    alive = alive_;
  }
  if (!db || !executor) return;
  // Posted first: the store may report from the writer thread, which must not wait here.
  // The check ends on a reader, maybe after the runtime destroyed the executor's context:
  // its answer is then dropped, the process is ending.
  auto check = [self = shared_from_this(), db = std::move(*db), executor = *executor,
                alive = *alive] {
    db.read_async(quick_check, [self, executor, alive](CheckLines lines) {
      alive.run_if_alive([&] {
        asio::post(executor, [self, lines = std::move(lines)] { self->finish_check(lines); });
      });
    });
  };
  alive->run_if_alive([&] { asio::post(*executor, std::move(check)); });
}

void DbHealth::finish_check(const CheckLines& lines) {
  std::string result;
  if (!lines) {
    result = "the check could not finish: " + lines.error().display();
  } else if (lines->empty()) {
    result = "the check gave no answer";
  } else {
    result = joined(*lines);
  }
  {
    std::lock_guard lock(mutex_);
    status_.checking = false;
    status_.check_result = result;
  }
  // Only a lone "ok" row matches; several rows are joined with newlines and count as problems.
  if (result == "ok") {
    log::info(log_target::kDbHealth, "database check passed");
  } else {
    log::warn(log_target::kDbHealth, "database check found problems", {{"result", result}});
  }
}

DbHealthStatus DbHealth::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

}  // namespace orvel::runtime
