// SyncEngine: the one shared object of synchronisation. It holds what every sync step needs
// (store access, provider hub, clock, body processor, settings source, notifier, event bus,
// ingest hooks, the account loops) and a small block of in-memory bookkeeping: visibility,
// per-account progress and activities, log throttles, and the failure memory of Failures.
// Nothing here is persisted; a restart forgets it all.
//
//   auto engine = SyncEngine::builder(store, hub, clock)
//                     .hooks(hooks)
//                     .settings(runtime_settings)
//                     .bus(bus)
//                     .pass(phase_machine_tick)
//                     .build();
//   engine->activity_set(account, ActivityKind::kIds, 120, std::nullopt);
//   engine->progress(account, SyncPhase::kIds, 120, 400);   // a progress event on the bus
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/kernel/cancel.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/sync/account_write.h"
#include "orvel/sync/activity.h"
#include "orvel/sync/body_processor.h"
#include "orvel/sync/failures.h"
#include "orvel/sync/hook_host.h"
#include "orvel/sync/message_types.h"
#include "orvel/sync/probe.h"
#include "orvel/sync/repo.h"
#include "orvel/sync/settings.h"

namespace orvel::kernel {
class TaskHandle;
}  // namespace orvel::kernel

namespace orvel::sync::ingest {
struct BodyChoice;
}  // namespace orvel::sync::ingest
namespace orvel::sync::calendar {
struct CalendarInfo;
struct SelectionPatch;
}  // namespace orvel::sync::calendar

namespace orvel::sync::supervisor {
class Supervisor;
struct LoopHost;
}  // namespace orvel::sync::supervisor

namespace orvel::sync::engine {

struct PreparedFetch;
// The in-memory bookkeeping (engine_state.h).
struct EngineState;

// ---- the account loop's pass and calendar polls -------------------------------------------

class SyncEngine;
}  // namespace orvel::sync::engine
namespace orvel::sync::phases {
struct AheadBatch;
struct AheadPage;
class SideFetches;
class SideBell;
}  // namespace orvel::sync::phases
namespace orvel::sync::engine {

// One pass of an account's phase machine, run on a thread of its own (it blocks on the
// store and the provider). True when it caught up: nothing is left to do now. A pass should
// test `stop` between its steps; the loop stops waiting for it at once but its task ends
// only when the step in flight has returned.
using PassFn = std::function<Result<bool>(SyncEngine& engine, AccountId account,
                                          const kernel::CancelToken& stop)>;

// The calendar polling of each account, run while its loop waits between passes.
class CalendarPolls {
 public:
  virtual ~CalendarPolls() = default;
  // Called once by the engine that owns the polls, while it is being built.
  virtual void attach(SyncEngine& /*engine*/) {}
  // Time until the account's next poll: zero when due now, none when nothing is planned.
  virtual std::optional<std::chrono::milliseconds> due_in(AccountId account) = 0;
  // Asks for a poll unless the last one is younger than `min_age`.
  virtual void want(AccountId account, std::chrono::milliseconds min_age, bool force_full) = 0;
  // Asks for a new account's first full import, whose failure is reported as that import's.
  virtual void want_first_import(AccountId account) {
    want(account, std::chrono::milliseconds(0), true);
  }
  // Runs one due poll; blocks on the store and the provider. Its outcome is its own.
  virtual void step(AccountId account, const kernel::CancelToken& stop) = 0;
};

// ---- the engine ---------------------------------------------------------------------------

class SyncEngineBuilder {
 public:
  SyncEngineBuilder(std::shared_ptr<SyncStore> store, std::shared_ptr<kernel::ProviderHub> hub,
                    std::shared_ptr<const kernel::Clock> clock);

  // Replaces the hook list.
  SyncEngineBuilder& hooks(HookList hooks);
  SyncEngineBuilder& settings(std::shared_ptr<const SyncSettingsSource> source);
  SyncEngineBuilder& notifier(std::shared_ptr<Notifier> notifier);
  SyncEngineBuilder& bus(kernel::EventBus bus);
  SyncEngineBuilder& body_processor(std::shared_ptr<const BodyProcessor> processor);
  SyncEngineBuilder& pass(PassFn pass);
  SyncEngineBuilder& calendar_polls(std::shared_ptr<CalendarPolls> polls);
  // Where the account loops run; without it start_account starts nothing.
  SyncEngineBuilder& loop_host(std::shared_ptr<const supervisor::LoopHost> host);

  std::shared_ptr<SyncEngine> build();

 private:
  friend class SyncEngine;
  HookList hooks_;
  std::shared_ptr<SyncStore> store_;
  std::shared_ptr<kernel::ProviderHub> hub_;
  std::shared_ptr<const kernel::Clock> clock_;
  std::shared_ptr<const BodyProcessor> body_processor_;
  std::shared_ptr<const SyncSettingsSource> settings_;
  std::shared_ptr<Notifier> notifier_;
  std::optional<kernel::EventBus> bus_;
  PassFn pass_;
  std::shared_ptr<CalendarPolls> calendar_polls_;
  std::shared_ptr<const supervisor::LoopHost> loop_host_;
};

class SyncEngine : public std::enable_shared_from_this<SyncEngine> {
 public:
  static SyncEngineBuilder builder(std::shared_ptr<SyncStore> store,
                                   std::shared_ptr<kernel::ProviderHub> hub,
                                   std::shared_ptr<const kernel::Clock> clock);
  ~SyncEngine();
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Collaborators.
  SyncStore& store() const { return *store_; }
  const std::shared_ptr<SyncStore>& store_handle() const { return store_; }
  // Every engine write and read goes through this (probed, change notices after commit).
  StoreAccess& access() { return access_; }
  const HookList& hooks() const { return hooks_; }
  const std::shared_ptr<const HookHost>& hook_host() const { return hook_host_; }
  kernel::ProviderHub& hub() const { return *hub_; }
  const std::shared_ptr<const kernel::Clock>& clock() const { return clock_; }
  Ts now() const { return clock_->now(); }
  const BodyProcessor& body_processor() const { return *body_processor_; }
  SyncSettings settings(AccountId account) const { return settings_->settings(account); }
  const std::optional<kernel::EventBus>& bus() const { return bus_; }
  Failures& failures() { return failures_; }
  supervisor::Supervisor& supervisor() { return *supervisor_; }
  std::shared_ptr<CalendarPolls> calendar_polls() const { return calendar_polls_; }

  // Visibility and reachability.
  bool online() const { return failures_.book().online(); }
  Visibility visibility() const;
  // Becoming more visible asks every running account for calendars (30 s minimum age) and
  // wakes every loop.
  void set_visibility(Visibility level);

  // The account's stored phase; profile when it has no cursor.
  [[nodiscard]] Result<SyncPhase> phase(AccountId account);

  // Progress of the current phase; a progress event goes to the bus when there is one.
  void progress(AccountId account, std::uint8_t phase, std::int64_t done, std::int64_t total);
  void progress(AccountId account, SyncPhase phase, std::int64_t done, std::int64_t total) {
    progress(account, static_cast<std::uint8_t>(phase), done, total);
  }
  std::optional<PhaseProgress> progress_of(AccountId account) const;
  // Headers fetched while the listings still run (the Inbox's first), reported as their own
  // progress job so that the listing's report stays; the listing's end closes the job.
  void listing_headers(AccountId account, bool listing_ended);

  // Activities.
  void activity_add(AccountId account, ActivityKind kind, std::int64_t delta);
  void activity_set(AccountId account, ActivityKind kind, std::int64_t done,
                    std::optional<std::int64_t> total);
  std::optional<Activity> activity_of(AccountId account, ActivityKind kind) const;
  void activity_clear(AccountId account, ActivityKind kind);
  std::vector<SyncActivity> status_activities(AccountId account, const CursorRow& cursor) const;
  void headers_total_from_listing(AccountId account);
  // Logs "sync phase finished" when the activity ran; removes it either way.
  void phase_done(AccountId account, ActivityKind kind);

  // Log throttles, called after every pass of the account loop.
  void log_phase_change(AccountId account);
  void log_queues(AccountId account);

  // Failure accounting.
  [[nodiscard]] Result<void> record_failure(AccountId account, const SyncError& error) {
    return failures_.record_failure(account, error);
  }
  [[nodiscard]] Result<void> record_success(AccountId account, bool caught_up) {
    return failures_.record_success(account, caught_up);
  }
  void note_retry(AccountId account, std::chrono::nanoseconds wait) {
    failures_.book().note_retry(account, wait, now());
  }
  std::optional<Ts> retry_at(AccountId account) const { return failures_.book().retry_at(account); }
  std::uint32_t rate_limited_recent(AccountId account) const {
    return failures_.book().rate_limited_recent(account, now());
  }
  std::vector<std::string> item_strikes(AccountId account,
                                        std::span<const kernel::provider::FetchedMessage> batch,
                                        std::span<const std::string> give_up = {}) {
    return failures_.book().item_strikes(account, batch, give_up);
  }
  // Messages that failed transiently once and wait for their last attempt.
  std::vector<std::string> struck_ids(AccountId account) const {
    return failures_.book().struck(account);
  }
  // The history position a reconcile adopted after an expiry, until a read from it succeeds.
  void history_adopted(AccountId account) { failures_.book().history_adopted(account); }
  void history_read(AccountId account) { failures_.book().history_read(account); }
  bool history_unproven(AccountId account) const {
    return failures_.book().history_unproven(account);
  }
  [[nodiscard]] Result<void> fail_struck_stubs(AccountId account,
                                               std::span<const std::string> remote_ids) {
    return failures_.fail_struck_stubs(account, remote_ids);
  }

  // The ids listing's guard, kept across passes per account: records the page read from
  // `token` (none: the listing of `role` starts over) and tells whether its `next` token
  // was already read in this listing, or the listing has read `max_pages` pages since it
  // started or last passed the cap.
  enum class PageStep : std::uint8_t { kAdvances, kRepeats, kPastCap };
  PageStep ids_page(AccountId account, std::uint32_t role, const std::optional<std::string>& token,
                    const std::optional<std::string>& next, std::uint64_t max_pages);

  // Small in-memory turns of the message operations.
  // Toggles the account's Sent-scan turn; gives whether it was set before.
  bool sent_yields(AccountId account);
  // False when the message is already being rendered again; end_rerender always follows a
  // true answer.
  bool begin_rerender(MessageId message);
  void end_rerender(MessageId message);
  // The reader's running prefetch task, taken out (to be cancelled) or stored (replacing
  // one stored in between, which is given back).
  std::optional<kernel::TaskHandle> take_prefetch(const std::string& reader);
  std::optional<kernel::TaskHandle> put_prefetch(const std::string& reader,
                                                 kernel::TaskHandle task);
  // The batch a phase step fetched ahead for the account's next pass: kept (replacing one
  // kept before) and taken out.
  void keep_ahead(AccountId account, phases::AheadBatch batch);
  std::optional<phases::AheadBatch> take_ahead(AccountId account);
  // The same for the next page of the account's ids listing.
  void keep_ahead_page(AccountId account, phases::AheadPage page);
  std::optional<phases::AheadPage> take_ahead_page(AccountId account);
  // Fetches a pass left out when it ended, which later passes write: added, listed, and
  // dropped once written (the last holder joins their threads).
  void set_aside(AccountId account, std::shared_ptr<phases::SideFetches> fetches);
  std::vector<std::shared_ptr<phases::SideFetches>> set_aside_of(AccountId account) const;
  void drop_aside(AccountId account, const phases::SideFetches* fetches);
  // The account's bell for those fetches, and for the ones of the pass that runs.
  std::shared_ptr<phases::SideBell> side_bell(AccountId account);

  // Steps that wait between runs: the moment before which the account's step is not tried
  // again (none: try now), and setting it.
  std::optional<Ts> step_not_before(AccountId account, std::string_view step) const;
  void schedule_step(AccountId account, std::string_view step, Ts not_before);
  // Attachments (message, part id) whose download failed in this run; not tried again.
  std::set<std::pair<MessageId, std::string>> failed_attachments() const;
  void attachment_failed(MessageId message, std::string part_id);

  // Calendar polling seams; without polls, nothing is ever due.
  void want_calendars(AccountId account, std::chrono::milliseconds min_age, bool force_full);
  void want_first_calendar_import(AccountId account);
  std::optional<std::chrono::milliseconds> calendar_due_in(AccountId account);
  void calendar_step(AccountId account, const kernel::CancelToken& stop);

  // ---- message operations (engine_messages.cpp) ---------------------------------------
  // A fetched batch into the store in one write transaction: each message applied by the
  // form it was fetched in, failed fetches settled, everything of an older reconcile
  // generation skipped. Raw bytes are staged for the write and released after it. With
  // `bodies`, a raw batch stores the bodies that choice wants and only the headers of the rest.
  // With `ahead`, the batch's preparation made where its pieces were fetched (prepare_fetched
  // for each, in the batch's order); without, or when it does not fit, the batch is prepared
  // here first.
  [[nodiscard]] Result<FetchApplied> apply_fetched(
      AccountId account, std::span<const kernel::provider::FetchedMessage> items,
      std::int64_t generation, kernel::provider::MessageFormat form, std::string_view source,
      const ingest::BodyChoice* bodies = nullptr,
      std::span<const std::shared_ptr<PreparedFetch>> ahead = {});
  // What apply_fetched prepares of a batch before its write (bodies, header records, digests,
  // index terms), made now, outside any transaction, for a write in `form` with `bodies`;
  // none when it could not be made (the write then prepares the batch itself).
  [[nodiscard]] std::shared_ptr<PreparedFetch> prepare_fetched(
      AccountId account, std::span<const kernel::provider::FetchedMessage> items,
      kernel::provider::MessageFormat form, const ingest::BodyChoice* bodies = nullptr);
  // "after:" + epoch seconds of the account's sync depth; none without a depth.
  [[nodiscard]] Result<std::optional<std::string>> depth_query(AccountId account);
  // Whether the weekly repair is due; the first question only starts the clock.
  [[nodiscard]] Result<bool> repair_due(AccountId account);
  // The live message within the caller's reach, else NotFound.
  [[nodiscard]] Result<MessageRow> message_checked(MessageId id, const AccountScope& scope);
  // Renders a stored body again when the body processor's versions changed.
  [[nodiscard]] Result<bool> rerender_body(MessageId id);
  // Replaces the reader's running prefetch with one for the first ids that have no body
  // yet; gives how many were queued (none starts nothing).
  std::size_t prefetch_reader_bodies(const std::string& reader, std::span<const MessageId> ids,
                                     const AccountScope& scope, const PrefetchStart& start);
  // ---- end of message operations --------------------------------------------------------

  // The account loops.
  // Starts the account's loop unless it has one (also one that ended on its own).
  void start_account(AccountId account);
  // One pass of the account's phase machine; blocks.
  [[nodiscard]] Result<bool> tick(AccountId account, const kernel::CancelToken& stop);
  const std::shared_ptr<const supervisor::LoopHost>& loop_host() const { return loop_host_; }

  // ---- accounts: connection, reconnection, settings (engine_accounts.cpp) ----------------
  // Each runs one account write through access() and gives the stored account.

  // A signed-in mailbox becomes an account (or the account of its address takes the grant).
  [[nodiscard]] Result<AccountRow> register_connected(const Grant& grant, std::string_view scopes);
  // The same, telling whether the address was connected already.
  [[nodiscard]] Result<Connected> register_connection(const Grant& grant, std::string_view scopes);
  // The account takes the new grant; a later loss of its sign-in is told again.
  [[nodiscard]] Result<AccountRow> register_reconnected(AccountId account, const Grant& grant,
                                                        std::string_view scopes);
  // The user's settings change; names are validated first ("displayName", "senderName").
  [[nodiscard]] Result<AccountRow> account_update_as(const AccountFilter& visible,
                                                     AccountSettingsPatch patch);
  // Brings the account's cursor to engine version 2 and gives it.
  [[nodiscard]] Result<CursorRow> upgrade_cursor(AccountId account);
  // Opens a Sent scan limited to a start to all time; whether it widened.
  [[nodiscard]] Result<bool> scan_older_sent(AccountId account);
  // Brings the Sent scan's window in step with "sync.sentScanMonths"; whether the scan still
  // has work (neither complete nor stopped).
  [[nodiscard]] Result<bool> sent_scan_due(AccountId account);
  // The user's selections of a calendar the caller may see (NotFound otherwise).
  [[nodiscard]] Result<calendar::CalendarInfo> calendar_update(
      const calendar::SelectionPatch& patch, const AccountFilter& visible);
  // Where the caller's new events go: the configured calendar of the first listed calendar's
  // account when the caller may write it, else the first writable primary calendar, else the
  // first writable one; none when the caller may write no calendar.
  [[nodiscard]] Result<std::optional<calendar::CalendarInfo>> default_calendar(
      const AccountFilter& visible);
  // Stops or resumes an activity; only the Sent scan can be stopped.
  [[nodiscard]] Result<void> set_activity_stopped(AccountId account, ActivityKind kind,
                                                  bool stopped, const AccountFilter& visible);

 private:
  explicit SyncEngine(SyncEngineBuilder&& builder);
  friend class SyncEngineBuilder;

  HookList hooks_;
  std::shared_ptr<const HookHost> hook_host_;
  std::shared_ptr<SyncStore> store_;
  std::shared_ptr<kernel::ProviderHub> hub_;
  std::shared_ptr<const kernel::Clock> clock_;
  std::shared_ptr<const BodyProcessor> body_processor_;
  std::shared_ptr<const SyncSettingsSource> settings_;
  std::optional<kernel::EventBus> bus_;
  PassFn pass_;
  std::shared_ptr<CalendarPolls> calendar_polls_;
  std::shared_ptr<const supervisor::LoopHost> loop_host_;
  StoreAccess access_;
  // Mutable: its memory has its own lock, and status readers are const.
  mutable Failures failures_;
  // Guards state_ only; never held across a store transaction, an event send or a wait.
  mutable std::mutex mu_;
  std::unique_ptr<EngineState> state_;
  std::unique_ptr<supervisor::Supervisor> supervisor_;
};

}  // namespace orvel::sync::engine
