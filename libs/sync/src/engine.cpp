/*
 * Assembles the sync engine and guards the state it keeps in memory between passes: progress, step
 * times, listing pages, prefetch tasks and work fetched ahead. The builder gathers the parts and
 * moves them into the engine, which leaves the builder spent. The state sits in one EngineState,
 * used here under mu_, while calls to the bus, the supervisor and the calendar polls are made with
 * the lock released. The phase comes from the store instead, through access_. start_account()
 * hands an account's loop to the supervisor, and tick() runs the pass the builder was given.
 */
#include "orvel/sync/engine.h"
#include "orvel/sync/pipeline.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "engine_state.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/kernel/event.h"
#include "orvel/kernel/task.h"
#include "orvel/sync/supervisor.h"

namespace orvel::sync::engine {
namespace {

constexpr std::string_view kEngineLog = "orvel_sync::engine";

// What an account keeps for its next pass, taken out.
template <class T>
std::optional<T> take_kept(std::map<AccountId, T>& kept, AccountId account) {
  // Extracting the node removes the entry and hands over its value in one step, so a second take
  // finds nothing until something is kept again. The caller must hold the engine's lock.
  auto node = kept.extract(account);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}
constexpr std::chrono::milliseconds kVisibleCalendarAge{30'000};

// Indexed by phase number. listing_headers() casts a SyncPhase to that index, so the order must
// follow the enum.
constexpr std::array<std::string_view, 9> kProgressLabels = {
    "Profile", "Ids", "Metadata", "SentScan", "Bodies", "Steady", "Reconcile", "Paused", "Error"};

// The event's counts are unsigned: a plain cast would turn -1 into 18446744073709551615, so
// negatives become 0.
std::uint64_t not_negative(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }

}  // namespace

// A number past the table, such as 9, gives an empty label instead of a read out of bounds.
std::string_view progress_label(std::uint8_t phase) {
  return phase < kProgressLabels.size() ? kProgressLabels[phase] : std::string_view();
}

// ---- builder ------------------------------------------------------------------------------

SyncEngineBuilder::SyncEngineBuilder(std::shared_ptr<SyncStore> store,
                                     std::shared_ptr<kernel::ProviderHub> hub,
                                     std::shared_ptr<const kernel::Clock> clock)
    : store_(std::move(store)),
      hub_(std::move(hub)),
      clock_(std::move(clock)),
      body_processor_(std::make_shared<PipelineBodyProcessor>()),
      settings_(std::make_shared<FixedSyncSettings>()) {}

SyncEngineBuilder& SyncEngineBuilder::hooks(HookList hooks) {
  hooks_ = std::move(hooks);
  return *this;
}
// Replaces the FixedSyncSettings that the constructor put in place.
SyncEngineBuilder& SyncEngineBuilder::settings(std::shared_ptr<const SyncSettingsSource> source) {
  settings_ = std::move(source);
  return *this;
}
SyncEngineBuilder& SyncEngineBuilder::notifier(std::shared_ptr<Notifier> notifier) {
  notifier_ = std::move(notifier);
  return *this;
}
// Optional: without a bus, progress is still kept for progress_of() but no event goes out.
SyncEngineBuilder& SyncEngineBuilder::bus(kernel::EventBus bus) {
  bus_ = std::move(bus);
  return *this;
}
// Replaces the PipelineBodyProcessor set by the constructor.
SyncEngineBuilder& SyncEngineBuilder::body_processor(
    std::shared_ptr<const BodyProcessor> processor) {
  body_processor_ = std::move(processor);
  return *this;
}
// Without a pass, start_account() starts nothing and tick() returns an error.
SyncEngineBuilder& SyncEngineBuilder::pass(PassFn pass) {
  pass_ = std::move(pass);
  return *this;
}
// Optional: without polls the engine's calendar requests do nothing and calendar_due_in() gives no
// time.
SyncEngineBuilder& SyncEngineBuilder::calendar_polls(std::shared_ptr<CalendarPolls> polls) {
  calendar_polls_ = std::move(polls);
  return *this;
}
SyncEngineBuilder& SyncEngineBuilder::loop_host(std::shared_ptr<const supervisor::LoopHost> host) {
  loop_host_ = std::move(host);
  return *this;
}

// The engine has to be owned by a shared_ptr, because start_account() calls shared_from_this().
// The parts are moved out, so a builder makes one engine.
std::shared_ptr<SyncEngine> SyncEngineBuilder::build() {
  return std::shared_ptr<SyncEngine>(new SyncEngine(std::move(*this)));
}

// ---- engine -------------------------------------------------------------------------------

SyncEngineBuilder SyncEngine::builder(std::shared_ptr<SyncStore> store,
                                      std::shared_ptr<kernel::ProviderHub> hub,
                                      std::shared_ptr<const kernel::Clock> clock) {
  return SyncEngineBuilder(std::move(store), std::move(hub), std::move(clock));
}

// Members are initialised in the order the class declares them, whatever the order here. hooks_
// must come before hook_host_; store_, hook_host_ and bus_ before access_; and access_ and clock_
// before failures_, since each is built from the ones named.
SyncEngine::SyncEngine(SyncEngineBuilder&& b)
    : hooks_(std::move(b.hooks_)),
      hook_host_(std::make_shared<HookHost>(hooks_)),
      store_(std::move(b.store_)),
      hub_(std::move(b.hub_)),
      clock_(std::move(b.clock_)),
      body_processor_(std::move(b.body_processor_)),
      settings_(std::move(b.settings_)),
      bus_(std::move(b.bus_)),
      pass_(std::move(b.pass_)),
      calendar_polls_(std::move(b.calendar_polls_)),
      loop_host_(std::move(b.loop_host_)),
      access_(store_, hook_host_, bus_),
      failures_(access_, clock_, std::move(b.notifier_)),
      state_(std::make_unique<EngineState>()),
      supervisor_(std::make_unique<supervisor::Supervisor>()) {
  // Left to the body so that the polls meet an engine whose members all exist. No shared_ptr owns
  // it yet, so shared_from_this() would fail during attach().
  if (calendar_polls_) calendar_polls_->attach(*this);
}

// Defined here because the unique_ptr to EngineState needs the complete type to destroy it, and
// engine_state.h is included in this file.
SyncEngine::~SyncEngine() = default;

Visibility SyncEngine::visibility() const {
  std::lock_guard lock(mu_);
  return state_->visibility;
}

void SyncEngine::set_visibility(Visibility level) {
  Visibility old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(state_->visibility, level);
  }
  // Only a change to a lower value goes on; the same or a higher one is just stored. Going on asks
  // for calendars of the running accounts and wakes their loops, with the lock already released.
  if (static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(old)) return;
  for (AccountId account : supervisor_->running()) {
    want_calendars(account, kVisibleCalendarAge, false);
  }
  supervisor_->nudge_all();
}

// An account without a cursor row counts as being in the first phase, kProfile.
Result<SyncPhase> SyncEngine::phase(AccountId account) {
  return access_.read([&](SyncTx& tx) -> Result<SyncPhase> {
    ORVEL_TRY(auto cursor, tx.cursor(account));
    return cursor ? cursor->phase : SyncPhase::kProfile;
  });
}

void SyncEngine::progress(AccountId account, std::uint8_t phase, std::int64_t done,
                          std::int64_t total) {
  {
    // Stored before the bus is looked at, so progress_of() answers without one. The job key below
    // holds the account alone, as in "sync:7", so an account's phases report under one job.
    std::lock_guard lock(mu_);
    state_->progress[account] = PhaseProgress{done, total, phase};
  }
  if (!bus_) return;
  bus_->emit(kernel::ProgressEvent{
      .job_key = "sync:" + std::to_string(account.value()),
      .kind = kernel::ProgressKind::kSync,
      .account_id = account,
      .phase = std::string(progress_label(phase)),
      .done = not_negative(done),
      .total = not_negative(total),
  });
}

// Both counts are read under one lock, so they fit together. With 40 headers fetched and 100 ids
// listed it reports 40 of 100, and 40 of 40 once the listing has ended. If the headers run ahead,
// 120 against 100, the total is raised to 120. Without a header activity nothing is sent.
void SyncEngine::listing_headers(AccountId account, bool listing_ended) {
  std::int64_t done = 0;
  std::int64_t listed = 0;
  {
    std::lock_guard lock(mu_);
    const auto& activities = state_->activities;
    const auto headers = activities.find({account, ActivityKind::kMetadata});
    if (headers == activities.end()) return;
    done = headers->second.done;
    if (const auto ids = activities.find({account, ActivityKind::kIds}); ids != activities.end()) {
      listed = ids->second.done;
    }
  }
  // Nothing fetched inside the listing leaves no job behind to close.
  if (!bus_ || (listing_ended && done <= 0)) return;
  // A job of its own beside the phase's: the listing's count and the headers' both stand,
  // and the end of the listing closes this one.
  bus_->emit(kernel::ProgressEvent{
      .job_key = "backfill:" + std::to_string(account.value()),
      .kind = kernel::ProgressKind::kBackfill,
      .account_id = account,
      .phase = std::string(progress_label(static_cast<std::uint8_t>(SyncPhase::kMetadata))),
      .done = not_negative(done),
      .total = not_negative(listing_ended ? done : std::max(done, listed)),
  });
}

std::optional<PhaseProgress> SyncEngine::progress_of(AccountId account) const {
  std::lock_guard lock(mu_);
  const auto it = state_->progress.find(account);
  if (it == state_->progress.end()) return std::nullopt;
  return it->second;
}

// Guards a paged listing against going round in circles or on without end. With max_pages 3, pages
// one and two advance, and page three gives kPastCap if another page follows. A last page, with no
// next token, advances even at the cap.
SyncEngine::PageStep SyncEngine::ids_page(AccountId account, std::uint32_t role,
                                          const std::optional<std::string>& token,
                                          const std::optional<std::string>& next,
                                          std::uint64_t max_pages) {
  std::lock_guard lock(mu_);
  auto& listing = state_->ids_listing[account];
  // A missing token means a listing from its start, and another role is another listing; both
  // forget the tokens and pages seen.
  if (!token || listing.role != role) listing = {.role = role, .tokens = {}, .pages = 0};
  // Added before the check below, so a page that names itself as the next one counts as a repeat.
  if (token) listing.tokens.insert(*token);
  ++listing.pages;
  if (!next) return PageStep::kAdvances;
  if (listing.tokens.contains(*next)) return PageStep::kRepeats;
  if (listing.pages >= max_pages) {
    // The count starts again: a listing that long goes on after the failure's back-off.
    listing.pages = 0;
    return PageStep::kPastCap;
  }
  return PageStep::kAdvances;
}

// Alternates per account: the first call gives false, the second true, the third false again.
// Being in the set means the next call yields.
bool SyncEngine::sent_yields(AccountId account) {
  std::lock_guard lock(mu_);
  auto& turns = state_->sent_turn;
  if (turns.erase(account) > 0) return true;
  turns.insert(account);
  return false;
}

std::optional<Ts> SyncEngine::step_not_before(AccountId account, std::string_view step) const {
  std::lock_guard lock(mu_);
  const auto it = state_->step_schedule.find(std::pair(account, std::string(step)));
  if (it == state_->step_schedule.end()) return std::nullopt;
  return it->second;
}

// Overwrites an earlier time, whether the new one is sooner or later. It is kept in memory only,
// so a new engine starts with no step held off.
void SyncEngine::schedule_step(AccountId account, std::string_view step, Ts not_before) {
  std::lock_guard lock(mu_);
  state_->step_schedule[std::pair(account, std::string(step))] = not_before;
}

// Returns a copy, so the caller can go through it without the lock while more failures are added.
std::set<std::pair<MessageId, std::string>> SyncEngine::failed_attachments() const {
  std::lock_guard lock(mu_);
  return state_->failed_attachments;
}

void SyncEngine::attachment_failed(MessageId message, std::string part_id) {
  std::lock_guard lock(mu_);
  state_->failed_attachments.emplace(message, std::move(part_id));
}

// True only for the caller that put the message in. That caller has to end with end_rerender(), or
// later calls for the message keep getting false.
bool SyncEngine::begin_rerender(MessageId message) {
  std::lock_guard lock(mu_);
  return state_->rerendering.insert(message).second;
}

void SyncEngine::end_rerender(MessageId message) {
  std::lock_guard lock(mu_);
  state_->rerendering.erase(message);
}

std::optional<kernel::TaskHandle> SyncEngine::take_prefetch(const std::string& reader) {
  std::lock_guard lock(mu_);
  auto node = state_->prefetching.extract(reader);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::optional<kernel::TaskHandle> SyncEngine::put_prefetch(const std::string& reader,
                                                           kernel::TaskHandle task) {
  std::lock_guard lock(mu_);
  // The old task is taken out first because emplace() does not replace an entry that exists. Its
  // handle goes back to the caller, who decides what becomes of it; it is not cancelled here.
  auto node = state_->prefetching.extract(reader);
  state_->prefetching.emplace(reader, std::move(task));
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// One batch is kept per account: a newer one replaces a batch that was not taken, and take_ahead()
// hands it out once.
void SyncEngine::keep_ahead(AccountId account, phases::AheadBatch batch) {
  std::lock_guard lock(mu_);
  state_->ahead.insert_or_assign(account, std::move(batch));
}

std::optional<phases::AheadBatch> SyncEngine::take_ahead(AccountId account) {
  std::lock_guard lock(mu_);
  return take_kept(state_->ahead, account);
}

void SyncEngine::keep_ahead_page(AccountId account, phases::AheadPage page) {
  std::lock_guard lock(mu_);
  state_->ahead_pages.insert_or_assign(account, std::move(page));
}

std::optional<phases::AheadPage> SyncEngine::take_ahead_page(AccountId account) {
  std::lock_guard lock(mu_);
  return take_kept(state_->ahead_pages, account);
}

void SyncEngine::set_aside(AccountId account, std::shared_ptr<phases::SideFetches> fetches) {
  std::lock_guard lock(mu_);
  state_->aside[account].push_back(std::move(fetches));
}

// The copied pointers keep the fetches alive for the caller even if drop_aside() removes them
// meanwhile.
std::vector<std::shared_ptr<phases::SideFetches>> SyncEngine::set_aside_of(
    AccountId account) const {
  std::lock_guard lock(mu_);
  const auto found = state_->aside.find(account);
  if (found == state_->aside.end()) return {};
  return found->second;
}

void SyncEngine::drop_aside(AccountId account, const phases::SideFetches* fetches) {
  std::shared_ptr<phases::SideFetches> dropped;
  {
    std::lock_guard lock(mu_);
    const auto found = state_->aside.find(account);
    if (found == state_->aside.end()) return;
    auto& held = found->second;
    // Matched by address, so the caller names the very object it set aside; an unknown one changes
    // nothing.
    const auto it = std::find_if(held.begin(), held.end(),
                                 [&](const auto& one) { return one.get() == fetches; });
    if (it == held.end()) return;
    // Moved out before the erase, so that erasing destroys an empty pointer and the fetches live
    // on past the lock.
    dropped = std::move(*it);
    held.erase(it);
    if (held.empty()) state_->aside.erase(found);
  }
  // Released outside the lock: the last holder joins the fetches' threads.
}

// Made at the first request and kept, so callers for one account share the same bell.
std::shared_ptr<phases::SideBell> SyncEngine::side_bell(AccountId account) {
  std::lock_guard lock(mu_);
  auto& bell = state_->side_bells[account];
  if (!bell) bell = std::make_shared<phases::SideBell>();
  return bell;
}

void SyncEngine::want_calendars(AccountId account, std::chrono::milliseconds min_age,
                                bool force_full) {
  if (calendar_polls_) calendar_polls_->want(account, min_age, force_full);
}

void SyncEngine::want_first_calendar_import(AccountId account) {
  if (calendar_polls_) calendar_polls_->want_first_import(account);
}

std::optional<std::chrono::milliseconds> SyncEngine::calendar_due_in(AccountId account) {
  if (!calendar_polls_) return std::nullopt;
  return calendar_polls_->due_in(account);
}

void SyncEngine::calendar_step(AccountId account, const kernel::CancelToken& stop) {
  if (calendar_polls_) calendar_polls_->step(account, stop);
}

void SyncEngine::start_account(AccountId account) {
  if (!loop_host_ || !pass_) {
    log::warn(kEngineLog, "sync loop not started: the engine has no loop host or pass",
              {{"account", account.value()}});
    return;
  }
  supervisor_->start(loop_host_->executor, shared_from_this(), account);
}

Result<bool> SyncEngine::tick(AccountId account, const kernel::CancelToken& stop) {
  if (!pass_) return std::unexpected(SyncError::internal("sync pass is not set"));
  return pass_(*this, account, stop);
}

}  // namespace orvel::sync::engine
