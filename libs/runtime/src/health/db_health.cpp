/*
 * Turns a report of a damaged page into a checked, recorded state that stops writes and can
 * outlast the process. A report starts a quick_check on a reader; its answer goes through
 * finish_check to declare, which merges findings, makes the store read-only, writes the marker and
 * tells the observers. On the next start attach reads that marker back, and lift undoes the state
 * once a clean pass and a passed check agree. Threads share the fields under mutex_, so methods
 * copy what they need under the lock and post, log or notify after releasing it. Store and
 * executor exist from attach on; a page met earlier is remembered for it.
 */
#include "orvel/runtime/db_health.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

#include <asio/execution/context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <nlohmann/json.hpp>

#include "log_targets.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/runtime/recovery.h"

namespace orvel::runtime {

namespace {

namespace fs = std::filesystem;
using CheckLines = std::expected<std::vector<std::string>, store::StoreError>;

// The check reads every page: a long read on one reader, once per run.
CheckLines quick_check(const store::Connection& conn) {
  // A sound file answers with the single row "ok", which finish_check compares against; the
  // argument caps how many problems are listed.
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

// The separator goes in once the output holds text: "3" and "7" with ", " give "3, 7", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines, std::string_view between = "\n") {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += between;
    out += line;
  }
  return out;
}

std::string pages_text(const std::vector<std::int64_t>& pages) {
  std::vector<std::string> each;
  each.reserve(pages.size());
  for (auto page : pages) each.push_back(std::to_string(page));
  return joined(each, ", ");
}

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The file's identity, so that a marker of a file since replaced is known for what it is.
std::optional<std::uint64_t> inode_of(const fs::path& path) {
  // A failed stat, such as for a missing file, gives none, which callers treat as no match.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

// The marker's record when it describes the file `db` (the same inode), else none.
std::optional<nlohmann::json> marker_of(const fs::path& marker, const fs::path& db) {
  std::ifstream in(marker, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = contract::parse_json(text);
  if (!parsed) return std::nullopt;
  nlohmann::json& doc = *parsed;
  const auto inode = inode_of(db);
  // Order matters: type and presence are tested before the value is read, and the file's own inode
  // before it is dereferenced. A negative or fractional number is not unsigned, so it counts as no
  // match.
  if (!doc.is_object() || !doc.contains("inode") || !doc["inode"].is_number_unsigned() || !inode ||
      doc["inode"].get<std::uint64_t>() != *inode)
    return std::nullopt;
  // doc is a reference into parsed, so without the move the whole record would be copied.
  return std::move(doc);
}

// The result is sorted and free of duplicates: {7, 3} merged with {3, 9} becomes {3, 7, 9}.
template <class T>
void merge_into(std::vector<T>& into, const std::vector<T>& more) {
  std::set<T> all(into.begin(), into.end());
  all.insert(more.begin(), more.end());
  into.assign(all.begin(), all.end());
}

void log_damage(log::Level level, const DbDamage& damage) {
  log::write(level, log_target::kDbHealth,
             "database damaged; writes stopped until a copy is restored",
             {{"objects", joined(damage.objects, ", ")},
              {"pages", pages_text(damage.pages)},
              {"found_by", damage.found_by},
              {"copy", damage.copy ? damage.copy->path.string() : std::string("none")}});
}

}  // namespace

// With objects {"a", "b"} and pages {3, 7} the title is followed by ": a, b (2 pages cannot be
// read)". With pages alone the count follows the title directly, and with neither the text falls
// back to the check's listing.
std::string damage_text(const DbDamage& damage) {
  std::string text(kDamageTitle);
  if (!damage.objects.empty()) {
    text += ": " + joined(damage.objects, ", ");
  } else if (damage.pages.empty()) {
    text += ": the database check lists problems";
  }
  if (!damage.pages.empty()) {
    text += " (" + std::to_string(damage.pages.size()) +
            (damage.pages.size() == 1 ? " page" : " pages") + " cannot be read)";
  }
  text += ", found by " + damage.found_by +
          ". orvel reads on but writes nothing until a copy is restored: quit it and start it "
          "with " +
          std::string(kRestoreOption);
  if (damage.copy) {
    text += " to put back the copy of " + recovery::date_text(damage.copy->taken_at) + " (" +
            damage.copy->path.string() +
            "); the damaged file is kept in the set-aside folder, and mail syncs again from Gmail.";
  } else {
    text += " once a copy is in the backups folder; none is there now. Or " +
            std::string(kCleanResyncAdvice) + ".";
  }
  return text;
}

// The options hold a weak reference, so the store's callback does not keep this object alive, and
// a report after its end does nothing. The object must already be owned by a shared_ptr, or the
// lock never succeeds.
void DbHealth::watch(store::DbOptions& options) {
  options.on_damaged_page = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->damaged_page_met();
  };
}

void DbHealth::attach(store::Db db, asio::any_io_executor executor) {
  attach(std::move(db), std::move(executor), DbHealthOptions{});
}

void DbHealth::attach(store::Db db, asio::any_io_executor executor, DbHealthOptions options,
                      kernel::CancelToken stop) {
  bool due = false;
  {
    std::lock_guard lock(mutex_);
    db_.emplace(std::move(db));
    // The context is queried before the executor is moved away on the next statement.
    alive_.emplace(kernel::ContextAlive::of(asio::query(executor, asio::execution::context)));
    executor_.emplace(std::move(executor));
    options_ = std::move(options);
    // Filled in here so that later users, such as finish_pass, can call the clock without testing
    // it.
    if (!options_.now_ms) options_.now_ms = system_now_ms;
    // Taken in the same locked section that sets executor_: a concurrent report either sees the
    // executor and starts its own check, or has left check_due_ for this line, so none is lost.
    due = std::exchange(check_due_, false);
  }
  // Runs after the store and options are set, since it needs both, and before the pass is
  // scheduled, since it decides lift_pending_.
  read_marker();
  stop.on_cancel([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::optional<DbDamage> held;
    {
      std::lock_guard lock(self->mutex_);
      self->stopped_ = true;
      // Taking the finding out under the lock leaves it to one caller; a pass ending at the same
      // moment finds it gone.
      held = std::exchange(self->held_check_, std::nullopt);
    }
    // Known to the next start even when no pass named it.
    if (held) self->declare(std::move(*held));
    // Ends a running pause early; its handler then sees stopped_ and goes no further.
    self->wake_pass();
  });
  if (due) start_check();
  std::optional<PassSchedule> pass;
  bool earlier = false;
  {
    std::lock_guard lock(mutex_);
    pass = options_.pass;
    earlier = lift_pending_;
  }
  // Damage known from an earlier run is looked at again at once.
  if (pass) schedule_pass(earlier ? std::chrono::milliseconds(0) : pass->first);
}

// Work posted before attach, or after the executor's context has ended, is dropped silently. The
// executor is copied out first, so mutex_ is not held while posting.
void DbHealth::post_to_executor(std::function<void()> fn) {
  std::optional<asio::any_io_executor> executor;
  std::optional<kernel::ContextAlive> alive;
  {
    std::lock_guard lock(mutex_);
    executor = executor_;
    alive = alive_;
  }
  if (!executor || !alive) return;
  alive->run_if_alive([&] { asio::post(*executor, std::move(fn)); });
}

void DbHealth::damaged_page_met() {
  bool start = false;
  bool pass = false;
  {
    std::lock_guard lock(mutex_);
    // Later reports stop here, so a run of bad reads starts one check and logs one error.
    if (status_.damaged_page) return;
    status_.damaged_page = true;
    if (executor_) {
      status_.checking = true;
      start = true;
      pass = options_.pass.has_value();
    } else {
      check_due_ = true;
    }
  }
  log::error(log_target::kDbHealth, "damaged database page met",
             {{"advice", "the backups hold earlier copies; a check of the whole file follows"}});
  if (start) start_check();
  if (pass) wake_pass();
}

void DbHealth::start_check() {
  std::optional<store::Db> db;
  {
    std::lock_guard lock(mutex_);
    status_.checking = true;
    db = db_;
  }
  if (!db) return;
  // Posted first: the store may report from the writer thread, which must not wait here.
  // The check ends on a reader, maybe after the runtime destroyed the executor's context:
  // its answer is then dropped, the process is ending.
  post_to_executor([self = shared_from_this(), db = std::move(*db)] {
    // The completion handler keeps this token, so the read counts as running until that handler is
    // destroyed. After a stop there is no token and the check is not begun.
    auto begun = self->read_begun();
    if (!begun) return;
    db.read_async(quick_check, [self, begun](CheckLines lines) {
      // Shared so that copying the posted function does not copy the lines.
      auto shared = std::make_shared<CheckLines>(std::move(lines));
      self->post_to_executor([self, shared] { self->finish_check(*shared); });
    });
  });
}

// The returned pointer owns no memory: its deleter lowers reading_ when the last copy goes, on
// whichever thread that happens. The deleter also holds self, which keeps this object alive
// through the read.
std::shared_ptr<void> DbHealth::read_begun() {
  std::lock_guard lock(mutex_);
  if (stopped_) return nullptr;
  ++reading_;
  return std::shared_ptr<void>(this, [self = shared_from_this()](void*) {
    {
      std::lock_guard lock(self->mutex_);
      --self->reading_;
    }
    self->reads_done_.notify_all();
  });
}

// False means the time ran out with reads still going. The answer is lasting only after a stop,
// because until then read_begun admits new reads.
bool DbHealth::wait_reads(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return reads_done_.wait_for(lock, timeout, [this] { return reading_ == 0; });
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
  bool lift_now = false;
  std::int64_t now = 0;
  {
    std::lock_guard lock(mutex_);
    status_.checking = false;
    status_.check_result = result;
    // Lifting takes three things together: a passed check, damage known only from an earlier run,
    // and a pass in this run that found no bad page.
    lift_now = result == "ok" && lift_pending_ && clean_pass_;
    now = options_.now_ms ? options_.now_ms() : system_now_ms();
  }
  if (result == "ok") {
    log::info(log_target::kDbHealth, "database check passed");
  } else {
    log::warn(log_target::kDbHealth, "database check found problems", {{"result", result}});
  }
  // Only a check that ran to its end and listed problems says the file is damaged.
  if (lines && !lines->empty() && result != "ok") {
    DbDamage found{.found_by = std::string(kFoundByCheck), .found_at = now};
    // A page met wakes a pass, which names the table or index: the damage is said once, with
    // that name, when it ends. Writes stop now.
    bool hold = false;
    std::optional<store::Db> db;
    {
      std::lock_guard lock(mutex_);
      // Holding makes sense only while a pass can still supply the name: one is scheduled, no stop
      // has come, a page was met and no damage is declared yet. Otherwise the finding is declared
      // at once.
      hold = options_.pass.has_value() && !stopped_ && status_.damaged_page && !status_.damage;
      if (hold) held_check_ = found;
      db = db_;
    }
    if (hold) {
      // Held back is the announcement, not the protection: the store turns read-only before the
      // pass has run.
      if (db) db->set_read_only(true);
      wake_pass();
    } else {
      declare(std::move(found));
    }
  }
  // Called outside the lock because lift takes mutex_ itself.
  if (lift_now) lift();
}

DbHealthStatus DbHealth::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// A new observer is not told the present state, only later changes; status() gives the present
// one.
void DbHealth::on_change(std::function<void(const DbHealthStatus&)> observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(observer));
}

// Observers run on the caller's thread from a copied list, without mutex_, so they may call
// status() or on_change().
void DbHealth::changed() {
  std::vector<std::function<void(const DbHealthStatus&)>> observers;
  DbHealthStatus now;
  {
    std::lock_guard lock(mutex_);
    observers = observers_;
    now = status_;
  }
  for (const auto& observer : observers) observer(now);
}

// The first finding is stored whole with the latest copy; later ones add their pages and objects
// to it and keep that copy.
void DbHealth::declare(DbDamage found) {
  std::optional<store::Db> db;
  std::optional<DbDamage> before;
  DbDamage after;
  {
    std::lock_guard lock(mutex_);
    db = db_;
    before = status_.damage;
    if (!status_.damage) {
      // Called with mutex_ held, so latest_copy must not call back into methods that lock it.
      if (options_.latest_copy) found.copy = options_.latest_copy();
      status_.damage = std::move(found);
    } else {
      DbDamage& known = *status_.damage;
      merge_into(known.pages, found.pages);
      merge_into(known.objects, found.objects);
      // Found again in this run: no longer only an earlier run's word.
      if (known.found_by == kFoundEarlier) {
        known.found_by = found.found_by;
        known.found_at = found.found_at;
      }
    }
    // A finding of this run clears the flag, so a later passed check cannot lift damage seen in
    // this run.
    lift_pending_ = status_.damage->found_by == kFoundEarlier;
    after = *status_.damage;
  }
  if (db) db->set_read_only(true);
  // A repeated finding that adds nothing ends here, without a new marker, log line or notice.
  if (before == after) return;
  write_marker(after);
  // A check's finding has its own lines already; a named table or index is an error here.
  const bool named = !after.objects.empty() && (!before || before->objects != after.objects);
  if (named || !before) log_damage(named ? log::Level::kError : log::Level::kWarn, after);
  changed();
}

void DbHealth::lift() {
  std::optional<store::Db> db;
  fs::path marker;
  {
    std::lock_guard lock(mutex_);
    // Tested again under the lock, since declare may have confirmed the damage after finish_check
    // decided to lift.
    if (!status_.damage || !lift_pending_) return;
    status_.damage.reset();
    lift_pending_ = false;
    db = db_;
    marker = options_.marker;
  }
  if (db) db->set_read_only(false);
  std::error_code ec;
  // Without this the next start would read the marker and stop writes again.
  if (!marker.empty()) fs::remove(marker, ec);
  log::warn(log_target::kDbHealth, "database found sound again; writes resumed");
  changed();
}

void DbHealth::read_marker() {
  fs::path marker;
  std::optional<store::Db> db;
  {
    std::lock_guard lock(mutex_);
    marker = options_.marker;
    db = db_;
  }
  std::error_code ec;
  if (marker.empty() || !db || !fs::exists(marker, ec)) return;
  const auto found = marker_of(marker, db->path());
  if (!found) {
    // The record does not match this file's inode, so it must not make this database read-only.
    fs::remove(marker, ec);
    log::info(log_target::kDbHealth, "damage marker of another database file removed");
    return;
  }
  const nlohmann::json& doc = *found;
  // The marker is this file's own record, but the disk may have spoiled it: a member of
  // another type is left out, never thrown on. The damage stands either way.
  DbDamage damage{.found_by = std::string(kFoundEarlier), .found_at = 0};
  if (const auto at = doc.find("foundAt"); at != doc.end()) {
    damage.found_at = contract::json_i64(*at).value_or(0);
  }
  if (const auto pages = doc.find("pages"); pages != doc.end() && pages->is_array()) {
    for (const auto& page : *pages)
      if (const auto n = contract::json_i64(page)) damage.pages.push_back(*n);
  }
  if (const auto objects = doc.find("objects"); objects != doc.end() && objects->is_array()) {
    for (const auto& object : *objects)
      if (object.is_string()) damage.objects.push_back(object.get<std::string>());
  }
  {
    std::lock_guard lock(mutex_);
    if (options_.latest_copy) damage.copy = options_.latest_copy();
    status_.damage = damage;
    // Marks the damage as an earlier run's word, which attach answers with an immediate pass and
    // which lift may later clear.
    lift_pending_ = true;
  }
  db->set_read_only(true);
  log_damage(log::Level::kError, damage);
  changed();
}

bool damage_marked(const fs::path& marker, const fs::path& db) {
  return marker_of(marker, db).has_value();
}

// The record goes to a neighbouring ".partial" file and is renamed over the marker, so a reader
// finds the old record or the new one, not half of one. False means the inode was unknown, or the
// write or rename failed.
bool write_damage_marker(const fs::path& marker, const fs::path& db, const DbDamage& damage) {
  const auto inode = inode_of(db);
  if (!inode) return false;
  // These member names and the unsigned inode are what marker_of and read_marker look for; change
  // them together.
  const nlohmann::json doc{{"pages", damage.pages},
                           {"objects", damage.objects},
                           {"foundAt", damage.found_at},
                           {"inode", *inode}};
  const fs::path partial = marker.string() + ".partial";
  bool written = false;
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << doc.dump();
    written = static_cast<bool>(out);
  }
  std::error_code ec;
  if (written) fs::rename(partial, marker, ec);
  return written && !ec;
}

// A failure is only logged: the damage stays in status_ and the store stays read-only for this
// run.
void DbHealth::write_marker(const DbDamage& damage) const {
  fs::path marker;
  std::optional<store::Db> db;
  {
    std::lock_guard lock(mutex_);
    marker = options_.marker;
    db = db_;
  }
  if (marker.empty() || !db) return;
  if (!write_damage_marker(marker, db->path(), damage))
    log::warn(log_target::kDbHealth, "damage marker could not be written");
}

}  // namespace orvel::runtime
