// The integrity pass of DbHealth: every page read, one slice per read job with a pause after
// each, then the b-trees that hold a damaged page named one walk per job.
#include <algorithm>
#include <set>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "log_targets.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/runtime/db_health.h"

namespace orvel::runtime {

namespace integrity = store::integrity;
using Clock = std::chrono::steady_clock;

struct DbHealth::PassRun {
  PassSchedule schedule;
  std::int64_t next = 1;  // the first page of the next slice
  std::int64_t pages = 0;
  std::vector<std::int64_t> damaged;
  std::vector<integrity::BtreeObject> objects;
  std::vector<std::string> holders;
  Clock::time_point started = Clock::now();
  std::chrono::nanoseconds busy{0};  // time spent in read jobs
  // The last slice's answer, filled on the reader.
  std::expected<std::int64_t, store::StoreError> read = 0;
  std::optional<std::int64_t> met;
  std::chrono::nanoseconds took{0};
  // Slices in a row that failed as damage without naming a page: the reader had met a damaged
  // page before and failed whatever it read next; the store gives it a fresh connection.
  int unnamed_failures = 0;
  // The reader connections whose page caches this pass emptied.
  std::set<const void*> flushed;
};

void DbHealth::pause_then(std::chrono::nanoseconds wait, std::function<void()> then) {
  post_to_executor([self = shared_from_this(), wait, then = std::move(then)] {
    std::optional<asio::any_io_executor> executor;
    auto waiting = wait;
    {
      std::lock_guard lock(self->mutex_);
      if (self->stopped_) return;
      executor = self->executor_;
      // A wake that came while no pause was on ends this one at once.
      if (std::exchange(self->wake_pending_, false)) waiting = std::chrono::nanoseconds(0);
    }
    auto timer = std::make_shared<asio::steady_timer>(
        *executor, std::chrono::duration_cast<Clock::duration>(waiting));
    {
      std::lock_guard lock(self->mutex_);
      self->pause_ = timer;
    }
    // The handler alone owns the timer: a context destroyed meanwhile takes both with it.
    timer->async_wait([self, timer, then](const std::error_code&) {
      {
        std::lock_guard lock(self->mutex_);
        if (self->stopped_) return;
      }
      then();
    });
  });
}

void DbHealth::schedule_pass(std::chrono::milliseconds after) {
  pause_then(after, [self = shared_from_this()] { self->start_pass(); });
}

void DbHealth::wake_pass() {
  post_to_executor([self = shared_from_this()] {
    std::shared_ptr<void> pause;
    {
      std::lock_guard lock(self->mutex_);
      if (self->status_.passing) self->pass_wanted_ = true;
      pause = self->pause_.lock();
      if (!pause) self->wake_pending_ = true;
    }
    if (pause) std::static_pointer_cast<asio::steady_timer>(pause)->cancel();
  });
}

void DbHealth::start_pass() {
  auto run = std::make_shared<PassRun>();
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || !options_.pass) return;
    if (status_.passing) {
      pass_wanted_ = true;
      return;
    }
    status_.passing = true;
    pass_wanted_ = false;
    run->schedule = *options_.pass;
  }
  log::info(log_target::kDbHealth, "database integrity pass started");
  next_slice(run);
}

void DbHealth::next_slice(const std::shared_ptr<PassRun>& run) {
  std::optional<store::Db> db;
  {
    std::lock_guard lock(mutex_);
    db = db_;
  }
  auto begun = read_begun();
  if (!begun) return stop_pass();
  db->read_async(
      [run](const store::Connection& conn) -> std::expected<std::int64_t, store::StoreError> {
        const auto started = Clock::now();
        // A page kept in a connection's cache since it was first read is not read again:
        // each connection's cache is emptied once a pass, so that the pass reads the file.
        if (run->flushed.insert(conn.handle()).second) (void)conn.exec("PRAGMA shrink_memory");
        auto read = integrity::read_pages(conn, run->next, run->schedule.slice_pages, run->met);
        run->took = Clock::now() - started;
        return read;
      },
      [self = shared_from_this(), run, begun](std::expected<std::int64_t, store::StoreError> read) {
        run->read = std::move(read);
        self->post_to_executor([self, run] { self->slice_done(run); });
      });
}

void DbHealth::slice_done(const std::shared_ptr<PassRun>& run) {
  run->busy += run->took;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      status_.passing = false;
      return;
    }
  }
  const auto& schedule = run->schedule;
  const auto pause =
      std::max<std::chrono::nanoseconds>(schedule.min_pause, run->took * schedule.pause_factor);
  auto again = [self = shared_from_this(), run] { self->next_slice(run); };
  constexpr int kFreshReaderTries = 3;
  if (!run->read && !run->met && integrity::is_damage(run->read.error()) &&
      ++run->unnamed_failures <= kFreshReaderTries) {
    pause_then(pause, std::move(again));
    return;
  }
  if (run->read || run->met) run->unnamed_failures = 0;
  if (run->read) {
    if (*run->read > run->next) {
      run->pages += *run->read - run->next;
      run->next = *run->read;
      pause_then(pause, std::move(again));
      return;
    }
  } else if (run->met) {
    run->damaged.push_back(*run->met);
    run->pages += *run->met + 1 - run->next;
    run->next = *run->met + 1;
    pause_then(pause, std::move(again));
    return;
  } else {
    log::warn(log_target::kDbHealth, "database integrity pass could not finish",
              {{"error", run->read.error().display()}, {"page", run->next}});
    std::chrono::milliseconds every{};
    std::optional<DbDamage> held;
    {
      std::lock_guard lock(mutex_);
      status_.passing = false;
      every = schedule.every;
      held = std::exchange(held_check_, std::nullopt);
    }
    if (held) declare(std::move(*held));
    schedule_pass(every);
    return;
  }
  if (run->damaged.empty()) return finish_pass(run);
  // Every page is read: the b-trees that hold the damaged ones are named next.
  std::optional<store::Db> db;
  {
    std::lock_guard lock(mutex_);
    db = db_;
  }
  auto begun = read_begun();
  if (!begun) return stop_pass();
  db->read_async(
      integrity::btree_objects,
      [self = shared_from_this(), run,
       begun](std::expected<std::vector<integrity::BtreeObject>, store::StoreError> objects) {
        if (objects) run->objects = std::move(*objects);
        self->post_to_executor([self, run] { self->name_next(run, 0); });
      });
}

void DbHealth::name_next(const std::shared_ptr<PassRun>& run, std::size_t object) {
  if (object >= run->objects.size()) return finish_pass(run);
  std::optional<store::Db> db;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      status_.passing = false;
      return;
    }
    db = db_;
  }
  const std::string name = run->objects[object].name;
  auto begun = read_begun();
  if (!begun) return stop_pass();
  db->read_async(
      [run, name](const store::Connection& conn) {
        return integrity::holds_pages(conn, name, run->damaged);
      },
      [self = shared_from_this(), run, name, object,
       begun](std::expected<bool, store::StoreError> holds) {
        // A walk that meets a page it cannot read goes through damage of its own.
        if ((holds && *holds) || (!holds && integrity::is_damage(holds.error())))
          run->holders.push_back(name);
        self->pause_then(run->schedule.min_pause,
                         [self, run, object] { self->name_next(run, object + 1); });
      });
}

void DbHealth::stop_pass() {
  std::lock_guard lock(mutex_);
  status_.passing = false;
}

void DbHealth::finish_pass(const std::shared_ptr<PassRun>& run) {
  std::int64_t now = 0;
  bool again = false;
  std::optional<DbDamage> held;
  bool check = false;
  std::chrono::milliseconds every{};
  {
    std::lock_guard lock(mutex_);
    now = options_.now_ms();
    status_.passing = false;
    status_.last_pass_at = now;
    status_.pages_checked = run->pages;
    every = run->schedule.every;
    if (run->damaged.empty()) {
      clean_pass_ = true;
      // A damaged page met during the pass may lie behind where it had read.
      again = pass_wanted_;
      check = lift_pending_ && !status_.checking;
    }
    pass_wanted_ = false;
    // The check's finding is said now, unless another pass, asked for meanwhile, may name it.
    if (!run->damaged.empty() || !again) held = std::exchange(held_check_, std::nullopt);
  }
  const auto ms = [](auto d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  log::info(log_target::kDbHealth, "database integrity pass done",
            {{"pages", run->pages},
             {"damaged", static_cast<std::int64_t>(run->damaged.size())},
             {"ms", ms(Clock::now() - run->started)},
             {"read_ms", ms(run->busy)}});
  if (run->damaged.empty() && held) declare(std::move(*held));
  if (!run->damaged.empty()) {
    std::vector<std::string> holders = run->holders;
    if (holders.empty()) holders.emplace_back(kFreePages);
    declare(DbDamage{.found_by = std::string(kFoundByPass),
                     .pages = run->damaged,
                     .objects = std::move(holders),
                     .found_at = now});
  }
  // An earlier run's damage not found again is lifted once the check agrees.
  if (check) start_check();
  schedule_pass(again ? std::chrono::milliseconds(0) : every);
}

}  // namespace orvel::runtime
