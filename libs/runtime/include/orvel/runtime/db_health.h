// What the user must learn about the database's health, and what follows from it.
//
// An integrity pass reads every page of the file after each start and then daily, in short
// slices on a reader connection with pauses between them, so that it never holds the writer
// and takes at most a small share of one reader. A damaged page met by any read is reported
// once at ERROR, starts the engine's quick check and a pass at once. Damage found (a page that
// cannot be read, or a check that lists problems) is one state: the store goes read-only
// (writes fail as INTERNAL with the way on, reads go on), the log names the tables and indexes that
// hold it, the status carries it, the observers hear of it (the change event, the desktop
// notification), and a marker beside the database keeps it for the next start until a copy
// is restored. A marker whose file was replaced is dropped; one whose damage a later run no
// longer finds (a clean pass and a clean check) is lifted.
//
//   auto health = std::make_shared<DbHealth>();
//   health->watch(options);                                  // before Db::open
//   health->attach(db, executor, {.pass = PassSchedule{}, .marker = path, ...}, token);
//   health->on_change([](const DbHealthStatus& s) { if (s.damage) tell(damage_text(*s.damage)); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "orvel/kernel/cancel.h"
#include "orvel/kernel/context_alive.h"
#include "orvel/store/backup.h"
#include "orvel/store/db.h"
#include "orvel/store/integrity.h"

namespace orvel::runtime {

// How damage became known.
inline constexpr std::string_view kFoundByPass = "integrity pass";
inline constexpr std::string_view kFoundByCheck = "database check";
inline constexpr std::string_view kFoundEarlier = "an earlier run";
// What holds a damaged page that no table or index holds.
inline constexpr std::string_view kFreePages = "free pages";
// The marker beside the database (its file name with this appended).
inline constexpr std::string_view kDamageMarkerSuffix = "-damage";

struct DbDamage {
  std::string found_by;              // kFoundByPass, kFoundByCheck or kFoundEarlier
  std::vector<std::int64_t> pages;   // the pages that could not be read, ascending
  std::vector<std::string> objects;  // the tables and indexes that hold them, or kFreePages
  std::int64_t found_at = 0;         // epoch milliseconds
  // The newest copy in the backups folder that this build can put back, if any.
  std::optional<store::PreMigrationBackup> copy;
  bool operator==(const DbDamage&) const = default;
};

struct DbHealthStatus {
  bool damaged_page = false;  // a damaged page was met since start
  bool checking = false;      // the integrity check runs now
  // "ok", the problems the check listed (one a line), or why it could not finish.
  std::optional<std::string> check_result;
  bool passing = false;                       // an integrity pass runs now
  std::optional<std::int64_t> last_pass_at;   // when the last complete pass ended (epoch ms)
  std::optional<std::int64_t> pages_checked;  // the pages that pass read
  std::optional<DbDamage> damage;             // known damage: the store is read-only
  bool operator==(const DbHealthStatus&) const = default;
};

// When and how fast the integrity pass reads.
struct PassSchedule {
  // At once: the first pass has looked at the file before any account is called up to date.
  std::chrono::milliseconds first = std::chrono::milliseconds(0);  // after the start
  std::chrono::milliseconds every = std::chrono::hours(24);        // after a pass ended
  std::int64_t slice_pages = store::integrity::kSlicePages;
  // The pause after each slice, as a multiple of the slice's own time and never shorter
  // than min_pause: the pass takes at most a quarter of one reader.
  int pause_factor = 3;
  std::chrono::milliseconds min_pause = std::chrono::milliseconds(2);
};

struct DbHealthOptions {
  std::optional<PassSchedule> pass;  // none: no pass, only the check of a met page
  std::filesystem::path marker;      // empty: damage is not kept for the next start
  // The copy offered for restore; none when unset.
  std::function<std::optional<store::PreMigrationBackup>()> latest_copy;
  std::function<std::int64_t()> now_ms;  // default: the system clock
};

// The one text a person reads about damage, in the status line, the notification and the
// terminal: what is damaged, that orvel is read-only, and how to put a copy back.
std::string damage_text(const DbDamage& damage);
// Whether `marker` holds damage found in the database file `db` (not in another file since
// put in its place).
bool damage_marked(const std::filesystem::path& marker, const std::filesystem::path& db);
// Keeps `damage` beside the database file `db` for the next start (and for the restore that
// sets the file aside) in `marker`, tied to that file. False when it could not be written.
bool write_damage_marker(const std::filesystem::path& marker, const std::filesystem::path& db,
                         const DbDamage& damage);
// The notification's title.
inline constexpr std::string_view kDamageTitle = "orvel's database is damaged";
// The option that restores the newest copy at the next start.
inline constexpr std::string_view kRestoreOption = "--restore-copy";
// The option that sets the database aside and syncs the mail again into a new one, and what
// the damage says of it where no copy is there to put back.
inline constexpr std::string_view kCleanResyncOption = "--clean-resync";
inline constexpr std::string_view kCleanResyncAdvice =
    "start with --clean-resync to set the damaged file aside and sync the mail again from Gmail "
    "into a new one";

class DbHealth : public std::enable_shared_from_this<DbHealth> {
 public:
  // Lines of the check's answer kept at most.
  static constexpr int kCheckLines = 20;

  // Makes the store report damaged pages to this object (while it lives).
  void watch(store::DbOptions& options);
  // Where the check runs; a damaged page met before this is checked now. Once the
  // executor's context is destroyed, a check's answer is dropped.
  void attach(store::Db db, asio::any_io_executor executor);
  // As above, with the pass, the marker and the offered copy; a marker of this file from an
  // earlier run makes the store read-only at once. `stop` ends the pass (the runtime's
  // shutdown).
  void attach(store::Db db, asio::any_io_executor executor, DbHealthOptions options,
              kernel::CancelToken stop = {});
  // From any store thread: the first call logs at ERROR, marks the status and starts the
  // check (and a pass, when one is scheduled); later calls change nothing.
  void damaged_page_met();
  DbHealthStatus status() const;
  // Called on the executor each time the damage state changes (found, named, lifted).
  void on_change(std::function<void(const DbHealthStatus&)> observer);
  // Waits up to `timeout` for the read jobs this watch handed the store to end; once stopped
  // it hands no more. True when none is left: the process may then end without a reader
  // still inside the file (its cipher torn down under it crashes the exit).
  bool wait_reads(std::chrono::milliseconds timeout);

 private:
  using CheckLines = std::expected<std::vector<std::string>, store::StoreError>;
  struct PassRun;

  void start_check();
  void finish_check(const CheckLines& lines);
  // Posts `fn` to the executor while its context lives.
  void post_to_executor(std::function<void()> fn);
  void read_marker();
  void write_marker(const DbDamage& damage) const;
  // On the executor: marks the damage (merged into what is known) and makes the store
  // read-only; tells the observers when anything changed.
  void declare(DbDamage found);
  void lift();
  void changed();
  // A read job about to be handed to the store: none once stopped. The token it gives goes
  // into the job's reply; the job counts as running until the reply is gone.
  std::shared_ptr<void> read_begun();

  // The pass (integrity_pass.cpp).
  // Runs `then` on the executor after `wait`, or at once when the pause is woken.
  void pause_then(std::chrono::nanoseconds wait, std::function<void()> then);
  void schedule_pass(std::chrono::milliseconds after);
  void wake_pass();
  void start_pass();
  void next_slice(const std::shared_ptr<PassRun>& run);
  void slice_done(const std::shared_ptr<PassRun>& run);
  void name_next(const std::shared_ptr<PassRun>& run, std::size_t object);
  void finish_pass(const std::shared_ptr<PassRun>& run);
  void stop_pass();  // stopped before the next read: the pass ends where it is

  mutable std::mutex mutex_;
  DbHealthStatus status_;
  std::optional<store::Db> db_;
  std::optional<asio::any_io_executor> executor_;
  std::optional<kernel::ContextAlive> alive_;  // executor_'s context
  bool check_due_ = false;
  DbHealthOptions options_;
  std::vector<std::function<void(const DbHealthStatus&)>> observers_;
  std::weak_ptr<void> pause_;  // the timer of the pause before the next pass or slice
  bool stopped_ = false;
  int reading_ = 0;  // read jobs handed to the store and not yet answered
  std::condition_variable reads_done_;
  bool pass_wanted_ = false;  // a pass was asked for while one ran
  // A check's finding held, writes already stopped, until a pass names what holds the pages.
  std::optional<DbDamage> held_check_;
  bool wake_pending_ = false;  // a wake came while no pause was on
  bool lift_pending_ = false;  // an earlier run's damage awaits a clean pass and check
  bool clean_pass_ = false;    // a pass of this run found every page readable
};

}  // namespace orvel::runtime
