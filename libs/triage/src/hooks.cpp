/*
 * Turns ingest events into triage work: an incoming message has its body extracted inside the
 * ingest transaction and may then be queued for classification, while an outgoing one is offered
 * to auto-track, either on arrival or when a label change shows it was sent. Both kinds of job are
 * keyed by the text subject_key builds, which parse_subject turns back into a message id. Settings
 * read at call time bound how old mail may be to get classified and whether a body is still
 * expected. Day counts and cutoffs use saturating arithmetic, so an extreme setting cannot
 * overflow.
 */
#include "orvel/triage/hooks.h"
#include "orvel/base/saturating.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include <date/tz.h>

#include "orvel/base/ascii.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/jobs.h"
#include "orvel/store/settings.h"
#include "orvel/triage/auto_track.h"
#include "orvel/triage/extraction.h"
#include "stmt.h"

namespace orvel::triage {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kFreshMs = 172'800'000;  // 48 hours

// A global setting as whole days: truncated toward zero and raised to `floor`; `def` when it
// is not a number.
std::int64_t days_setting(const store::Connection& conn, std::string_view key, std::int64_t def,
                          std::int64_t floor) {
  const nlohmann::json value = store::settings::value(conn, key, std::nullopt);
  if (!value.is_number()) return def;
  const double d = std::trunc(value.get<double>());
  // NaN compares false with both bounds below and would otherwise reach the cast.
  if (std::isnan(d)) return def;
  // A count past the 64-bit range stands at its end; the cutoffs then saturate.
  constexpr double kEnd = 9'223'372'036'854'775'808.0;  // 2^63
  // Casting a double outside the 64-bit range is undefined, so both ends are dealt with first.
  // 2^63 itself does not fit but -2^63 does, hence >= here and a strict < on the next line.
  if (d >= kEnd) return std::numeric_limits<std::int64_t>::max();
  if (d < -kEnd) return floor;
  return std::max(floor, static_cast<std::int64_t>(d));
}

}  // namespace

std::shared_ptr<const kernel::PreparedContent> TriageIngest::prepare_content(
    const kernel::MessageContent& content) const {
  // The scan is made under `this`, the same key on_message passes to prepared_for to get it back.
  return extraction::scan_content(this, content);
}

std::expected<void, ApiError> TriageIngest::on_message(store::WriteTx& tx,
                                                       const kernel::IngestedMessage& message) {
  // Outgoing mail leaves here on both paths, so it is never extracted or classified.
  if (message.is_outgoing) {
    // Only a new arrival is offered to auto-track: an older message fetched on demand was
    // sent long ago, and a re-fetch of the same message must not ask twice.
    if (!message.metadata || message.source.starts_with("hydrate:") || !jobs_) return {};
    return queue_track(tx, message.account.value(), message.message.value(), message.internal_at);
  }
  const store::Connection& conn = tx.conn();
  const std::int64_t now = tx.now();
  if (message.with_body) {
    // UTC stays in force when there is no clock, no zone, or a zone name that cannot be resolved.
    core::time::TimeZone zone = core::time::TimeZone::utc();
    if (clock_ != nullptr && clock_->tz() != nullptr) {
      if (auto named = core::time::TimeZone::named(clock_->tz()->name())) zone = *named;
    }
    const auto* parts = message.calendar_parts ? &*message.calendar_parts : nullptr;
    const auto* scan = dynamic_cast<const extraction::ContentScan*>(message.prepared_for(this));
    // Runs before the job checks, so mail outside the inbox or the window is still extracted; an
    // error here returns before anything is queued.
    ORVEL_TRY_VOID(
        extraction::extract_on_ingest(tx, message.message.value(), now, zone, parts, scan));
  }
  // The window is a setting read: mail that gets no job anyway does not read it.
  if (!message.in_inbox || !jobs_) return {};
  if (message.internal_at < base::sat_sub(now, hooks::window_ms(conn))) return {};
  // Mail of the last 48 hours, or any that carries metadata, gets 2; a three-day-old message
  // without metadata gets 1.
  const std::uint8_t priority =
      message.internal_at >= base::sat_sub(now, kFreshMs) || message.metadata ? 2 : 1;
  // The subject key is the same with or without a body, so the version is what tells the two
  // ingests apart.
  const std::int64_t version = message.with_body ? 2 : 1;
  return jobs_->enqueue(tx, kernel::JobKind::kClassify, hooks::subject_key(message.message.value()),
                        priority, version);
}

std::expected<void, ApiError> TriageIngest::on_labels_observed(
    store::WriteTx& tx, const kernel::LabelsObserved& observed) {
  if (!jobs_) return {};
  ORVEL_TRY(const auto sent,
            auto_track::became_sent(tx.conn(), observed.message.value(), observed.added));
  // An empty result means the added labels did not make this a sent message; otherwise it holds
  // the account and the message time.
  if (!sent) return {};
  return queue_track(tx, sent->first, observed.message.value(), sent->second);
}

std::expected<void, ApiError> TriageIngest::queue_track(store::WriteTx& tx, std::int64_t account,
                                                        std::int64_t message,
                                                        std::int64_t message_time) {
  // Both outgoing paths end here, so one test decides for them, and an unwanted message counts as
  // success.
  ORVEL_TRY(const bool want, auto_track::wanted(tx, account, message, message_time));
  if (!want) return {};
  return jobs_->enqueue(tx, kernel::JobKind::kAutoTrack, hooks::subject_key(message), 2, 1);
}

namespace hooks {

std::string subject_key(std::int64_t message) { return "msg:" + std::to_string(message); }

std::optional<std::int64_t> parse_subject(std::string_view key) {
  if (!key.starts_with("msg:")) return std::nullopt;
  return base::parse_decimal_i64(key.substr(4));
}

std::int64_t window_ms(const store::Connection& conn) {
  // The default gives 14 * 86,400,000 = 1,209,600,000 ms. The floor of 1 keeps the window from
  // being empty or negative.
  return base::sat_mul(days_setting(conn, "ai.windowDays", 14, 1), kDayMs);
}

// True while only a stub or metadata is stored and the message is recent enough to be prefetched.
// With a setting of 0 days the cutoff is `now` itself. A failed statement or an unknown message
// answers false rather than an error.
bool body_expected(const store::Connection& conn, std::int64_t message, std::int64_t now) {
  const std::int64_t cutoff =
      base::sat_sub(now, base::sat_mul(days_setting(conn, "sync.rawPrefetchDays", 30, 0), kDayMs));
  auto st = conn.prepare_cached(
      "SELECT body_state IN ('stub','metadata') AND internal_at >= ?2 FROM v_message WHERE id = "
      "?1");
  if (!st || !st->bind(1, message) || !st->bind(2, cutoff)) return false;
  auto row = st->step();
  if (!row || !*row || st->is_null(0)) return false;
  return st->column_int64(0) != 0;
}

}  // namespace hooks

}  // namespace orvel::triage
