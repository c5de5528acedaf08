// The notification policy: the rules, the delivery memory, the routes file and the actions.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/contract/settings.h"
#include "orvel/runtime/notify.h"
#include "orvel/store/api_error.h"
#include "orvel/store/sqlx.h"
#include "portability/portability.h"
#include "settings/settings.h"

namespace orvel::runtime::notify {
namespace policy_detail {

using kernel::ErrorCode;
using PolicySql = store::Sqlx<&store::to_api_error>;

constexpr std::string_view kNotifyLog = "orvel_runtime::notify";

// Indexed by the numeric value of NotificationKind, so the order here must follow the enum. The
// same strings look up the kind switches in the settings and key the coalescing memory, so a
// renamed entry no longer finds its stored switch.
constexpr std::array<std::string_view, 12> kKindKeys = {
    "urgent",      "vip",          "otp",    "track_reply", "track_no_reply",     "snooze_return",
    "send_failed", "send_unknown", "reauth", "sync_error",  "approval_requested", "todo_reminder"};

struct TitleRow {
  std::string_view key;
  std::string_view english;
  std::string_view russian;
};
constexpr std::array<TitleRow, 6> kTitles = {{
    {"notify.sendFailed", "Message not sent", "Письмо не отправлено"},
    {"notify.sendUnknown", "Sending status unknown", "Статус отправки неизвестен"},
    {"notify.trackReply", "Reply received", "Пришёл ответ"},
    {"notify.trackNoReply", "Still no reply", "Ответа всё ещё нет"},
    {"notify.snoozeReturn", "Back from snooze", "Вернулось из отложенных"},
    {"notify.remoteUnknown", "Request outcome unknown", "Результат запроса неизвестен"},
}};

// The id after "<prefix>" in `text`, when the rest is such an integer.
std::optional<std::int64_t> id_after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return base::parse_decimal_i64(text.substr(prefix.size()));
}

// The boolean members of an object over `into`.
void bool_map(const nlohmann::json& value, std::map<std::string, bool>& into) {
  // Members that are not booleans are skipped and leave what `into` already holds. Calling it
  // twice therefore layers one object over another, the later one winning member by member.
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    if (member.is_boolean()) into[key] = member.get<bool>();
  }
}

// A stored value of the wrong type counts as on, so a damaged setting does not silence
// notifications.
bool bool_or_true(const nlohmann::json& value) {
  return value.is_boolean() ? value.get<bool>() : true;
}

// Takes the stored value, else the contract's default, else true. A failed read is returned as an
// error and is not taken for "on".
std::expected<bool, ApiError> global_switch(const store::Connection& conn, std::string_view key) {
  auto stored = settings::read_raw(conn, "global", key);
  if (!stored) return std::unexpected(store::to_api_error(stored.error()));
  if (*stored) return bool_or_true(**stored);
  return bool_or_true(contract::settings::default_value(key).value_or(nlohmann::json(true)));
}

// The first `limit` scalar values of the text and an ellipsis, or the whole text.
std::string cap_scalars(const std::string& text, std::size_t limit) {
  // Counts scalar values and not bytes, so the cut cannot split a UTF-8 sequence. The ellipsis
  // comes on top of the limit: a text of 9 scalars with limit 5 comes back as 6.
  if (base::utf8_char_count(text) <= limit) return text;
  return text.substr(0, base::utf8_prefix_length(text, limit)) + "\u2026";
}

// A file that cannot be opened and one that fails while being read both give nullopt; an empty
// file gives an empty string.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace policy_detail

using namespace policy_detail;

// A value beyond the table falls back to "urgent", so the caller always has a usable key.
std::string_view kind_key(NotificationKind kind) {
  const auto at = static_cast<std::size_t>(kind);
  return at < kKindKeys.size() ? kKindKeys[at] : std::string_view("urgent");
}

std::string verdict_text(Verdict v) {
  switch (v) {
    case Verdict::kDeliverPassive:
      return "Deliver(Passive)";
    case Verdict::kDeliverActive:
      return "Deliver(Active)";
    case Verdict::kDeliverTimeSensitive:
      return "Deliver(TimeSensitive)";
    case Verdict::kKindOff:
      return "KindOff";
    case Verdict::kAccountOff:
      return "AccountOff";
    case Verdict::kDuplicate:
      return "Duplicate";
    case Verdict::kCoalesced:
      return "Coalesced";
  }
  return "Unknown";
}

// Builds the snapshot that decide() works on. Kinds are layered: the contract's defaults first,
// then the stored global object over them, so a default of vip true with a stored vip false ends
// as false, while kinds the stored object does not name keep their default.
std::expected<NotifyPrefs, ApiError> load_prefs(const store::Connection& conn) {
  NotifyPrefs prefs;
  bool_map(contract::settings::default_value("notifications.kinds").value_or(nlohmann::json()),
           prefs.kinds);
  auto kinds = settings::read_raw(conn, "global", "notifications.kinds");
  if (!kinds) return std::unexpected(store::to_api_error(kinds.error()));
  if (*kinds) bool_map(**kinds, prefs.kinds);
  ORVEL_TRY(prefs.enabled, global_switch(conn, "notifications.enabled"));
  ORVEL_TRY(prefs.respect_focus, global_switch(conn, "notifications.respectFocus"));

  ORVEL_TRY(auto st, PolicySql::query(conn,
                                      "SELECT id FROM v_account WHERE status != 'removing' "
                                      "ORDER BY id"));
  // The ids are collected first, so the account query has been stepped to its end before the
  // settings of each account are read.
  std::vector<std::int64_t> ids;
  for (;;) {
    ORVEL_TRY(bool row, PolicySql::step(st));
    if (!row) break;
    ids.push_back(st.column_int64(0));
  }
  for (std::int64_t id : ids) {
    AccountPrefs account;
    ORVEL_TRY(auto enabled, settings::effective(conn, "notifications.enabled", id));
    account.enabled = bool_or_true(enabled);
    // Only the account's own switches go in here, not merged with the global ones. decide() relies
    // on a missing key to know that the global switch applies.
    auto own = settings::read_raw(conn, "account:" + std::to_string(id), "notifications.kinds");
    if (!own) return std::unexpected(store::to_api_error(own.error()));
    if (*own) bool_map(**own, account.kinds);
    prefs.accounts.emplace(id, std::move(account));
  }
  return prefs;
}

// Judges one notification without changing the two memories; recording a delivery is left to
// notify(). The first test that fails names the verdict: the account switch, the kind switch, the
// duplicate window, then the coalescing window. What passes them all gets a delivery level by its
// kind.
Verdict decide(const NotifyPrefs& prefs, const kernel::Notification& n, TimeMs now,
               const std::map<std::string, TimeMs>& recent,
               const std::map<std::string, TimeMs>& coalescing, bool time_sensitive) {
  const AccountPrefs* account = nullptr;
  // An account that the snapshot does not hold is judged like a notification without an account,
  // by the global switches.
  if (n.account) {
    if (auto found = prefs.accounts.find(*n.account); found != prefs.accounts.end()) {
      account = &found->second;
    }
  }
  // For a known account its own value alone decides, because load_prefs() has already resolved it
  // through settings::effective.
  if (!(account ? account->enabled : prefs.enabled)) return Verdict::kAccountOff;

  const std::string key(kind_key(n.kind));
  bool kind_on = true;
  // The account's switch for the kind beats the global one: with vip off globally and on for the
  // account, it is on. A kind named in neither map stays on.
  if (auto own = account ? account->kinds.find(key) : prefs.kinds.end();
      account && own != account->kinds.end()) {
    kind_on = own->second;
  } else if (auto global = prefs.kinds.find(key); global != prefs.kinds.end()) {
    kind_on = global->second;
  }
  if (!kind_on) return Verdict::kKindOff;

  // The window is open at its end: a repeat exactly kDuplicateMs after the last delivery goes
  // through. Suppressed repeats are not recorded, so they do not prolong the window.
  if (auto seen = recent.find(n.identifier);
      seen != recent.end() && base::sat_sub(now, seen->second) < kDuplicateMs) {
    return Verdict::kDuplicate;
  }
  using K = NotificationKind;
  // Codes leave before the coalescing test, so two codes for different messages in quick
  // succession are both shown. The duplicate test above still holds for them.
  if (n.kind == K::kOtp) return Verdict::kDeliverActive;
  // The memory is keyed by kind alone, so a delivery for one account also holds back the same kind
  // for another account until the window has passed.
  if (auto last = coalescing.find(key);
      last != coalescing.end() && base::sat_sub(now, last->second) < kCoalesceMs) {
    return Verdict::kCoalesced;
  }
  switch (n.kind) {
    case K::kSendFailed:
    case K::kSendUnknown:
    case K::kReauth:
    case K::kSyncError:
    case K::kApprovalRequested:
      return Verdict::kDeliverActive;
    case K::kVip:
    case K::kTrackReply:
    case K::kTrackNoReply:
    case K::kSnoozeReturn:
    case K::kTodoReminder:
      return Verdict::kDeliverPassive;
    // Urgent mail gets its level after the switch; kOtp has already returned above.
    case K::kUrgent:
    case K::kOtp:
      break;
  }
  // Time-sensitive delivery needs both the caller's flag and a user who has turned respect for
  // focus off; otherwise urgent mail is delivered as active.
  return time_sensitive && !prefs.respect_focus ? Verdict::kDeliverTimeSensitive
                                                : Verdict::kDeliverActive;
}

// A title that is not one of the table's keys is taken as finished text and returned unchanged.
std::string render_title(std::string_view title, bool russian) {
  for (const auto& row : kTitles) {
    if (row.key == title) return std::string(russian ? row.russian : row.english);
  }
  return std::string(title);
}

std::optional<std::string> route_of(std::string_view target) {
  constexpr std::string_view kScheme = "orvel://";
  if (!target.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = target.substr(kScheme.size());
  for (char c : rest) {
    if (!base::ascii_is_alnum(c) && std::string_view("&-/=?_").find(c) == std::string_view::npos) {
      return std::nullopt;
    }
  }
  return "/" + std::string(rest);
}

std::optional<std::string> target_from_key(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = key.substr(0, colon);
  std::string_view id = key.substr(colon + 1);
  id = id.substr(0, id.find(':'));
  // This check and the next come before the prefix is looked at, so an approval key also needs a
  // well-formed id, although its link does not use it.
  if (id.empty()) return std::nullopt;
  for (char c : id) {
    if (!base::ascii_is_alnum(c) && c != '-') return std::nullopt;
  }
  if (prefix == "urgent" || prefix == "vip" || prefix == "otp") {
    return "orvel://message/" + std::string(id);
  }
  if (prefix == "snooze" || prefix == "track_reply" || prefix == "track_no_reply") {
    return "orvel://thread/" + std::string(id);
  }
  if (prefix == "send_failed" || prefix == "send_unknown") {
    return "orvel://outbox/" + std::string(id);
  }
  if (prefix == "approval") return std::string("orvel://review");
  return std::nullopt;
}

// Returns a code that is still usable at `now`: not consumed, not expired, on a message that is
// not deleted and an account that is not being removed. An expiry equal to `now` already counts as
// expired. No matching row and data without a string code both give nullopt; only a failed query
// is an error.
std::expected<std::optional<std::string>, ApiError> otp_code(const store::Connection& conn,
                                                             std::int64_t message, TimeMs now) {
  ORVEL_TRY(auto text,
            PolicySql::one_text(
                conn,
                "SELECT e.data_json FROM v_extraction e JOIN v_message m ON m.id = e.message_id "
                "JOIN v_account a ON a.id = m.account_id WHERE e.message_id = ?1 AND "
                "e.kind = 'otp' AND e.consumed_at IS NULL AND (e.expires_at IS NULL OR "
                "e.expires_at > ?2) AND m.deleted_at IS NULL AND a.status != 'removing' LIMIT 1",
                message, now));
  if (!text) return std::nullopt;
  const auto doc = contract::parse_json(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto code = doc->find("code");
  if (code == doc->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

// The first variable that is set, not empty and valid UTF-8 decides alone. With LC_ALL=en_US.UTF-8
// and LANG=ru_RU.UTF-8 the answer is false, because LANG is never reached.
bool russian_from_environment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || !base::is_valid_utf8(value)) continue;
    const std::string lower = base::ascii_lower(value);
    return lower.starts_with("ru");
  }
  return false;
}

std::string routes_text(const std::map<std::string, NotifyTarget>& routes) {
  // Members written in their map order, which is byte order; "target" before "account".
  std::string out = "{";
  bool first = true;
  for (const auto& [key, route] : routes) {
    if (!first) out += ',';
    first = false;
    out += nlohmann::json(key).dump();
    out += R"(:{"target":)";
    out += route.target ? nlohmann::json(*route.target).dump() : "null";
    out += R"(,"account":)";
    out += route.account ? std::to_string(*route.account) : "null";
    out += '}';
  }
  out += '}';
  return out;
}

// Accepts the text as a whole or not at all: one entry of the wrong shape gives nullopt, so the
// caller never works with half a file. A missing member and a null one mean the same, and members
// with other names are ignored.
std::optional<std::map<std::string, NotifyTarget>> parse_routes(std::string_view text) {
  // The shared reader of stored JSON: only JSON's own white space around the object, and
  // its nesting budget.
  const auto parsed = contract::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  std::map<std::string, NotifyTarget> routes;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_object()) return std::nullopt;
    NotifyTarget route;
    if (auto t = value.find("target"); t != value.end() && !t->is_null()) {
      if (!t->is_string()) return std::nullopt;
      route.target = t->get<std::string>();
    }
    if (auto a = value.find("account"); a != value.end() && !a->is_null()) {
      const auto account = contract::json_i64(*a);
      if (!account) return std::nullopt;
      route.account = *account;
    }
    routes.emplace(key, std::move(route));
  }
  return routes;
}

// ---- the policy ------------------------------------------------------------------------------

NotifyPolicy::NotifyPolicy(std::shared_ptr<kernel::Notifier> shell_notifier,
                           std::shared_ptr<kernel::ShellHost> shell,
                           std::shared_ptr<const kernel::Clock> clock, PrefsLoader prefs,
                           CodeReader codes)
    : shell_notifier_(std::move(shell_notifier)),
      shell_(std::move(shell)),
      clock_(std::move(clock)),
      prefs_(std::move(prefs)),
      codes_(std::move(codes)) {
  // The environment is read here, at construction, and not again for each notification.
  russian_.store(russian_from_environment());
}

// Hooks the outcome listener up after construction, because it needs a weak pointer to an object
// that a shared_ptr already owns.
std::shared_ptr<NotifyPolicy> NotifyPolicy::make(std::shared_ptr<kernel::Notifier> shell_notifier,
                                                 std::shared_ptr<kernel::ShellHost> shell,
                                                 std::shared_ptr<const kernel::Clock> clock,
                                                 PrefsLoader prefs, CodeReader codes) {
  auto policy =
      std::make_shared<NotifyPolicy>(std::move(shell_notifier), std::move(shell), std::move(clock),
                                     std::move(prefs), std::move(codes));
  // The policy owns the notifier, so a strong pointer in the notifier's callback would form a
  // cycle and neither would be freed. An outcome that arrives after the policy is gone is dropped.
  std::weak_ptr<NotifyPolicy> weak = policy;
  // The result tells notify() whether outcomes can come later, and so whether it must keep
  // deliveries in flight.
  policy->outcomes_later_ = policy->shell_notifier_->on_outcome(
      [weak](const kernel::Notification& n, const std::expected<void, ApiError>& shown) {
        if (auto alive = weak.lock()) alive->hear_outcome(n, shown);
      });
  return policy;
}

// Builds the policy with readers over the database. The settings are read afresh at each
// notification and the code at each copy, so a changed switch or an expired code takes effect at
// once.
std::shared_ptr<NotifyPolicy> NotifyPolicy::over_db(
    std::shared_ptr<kernel::Notifier> shell_notifier, std::shared_ptr<kernel::ShellHost> shell,
    std::shared_ptr<const kernel::Clock> clock, store::Db db) {
  PrefsLoader prefs = [db]() -> std::expected<NotifyPrefs, ApiError> {
    // The read's callback can only fail with a StoreError, so an ApiError is carried out through
    // this variable. The empty preferences returned in that case are thrown away below.
    std::optional<ApiError> failed;
    auto read = db.read(
        [&](const store::Connection& conn) -> std::expected<NotifyPrefs, store::StoreError> {
          auto loaded = load_prefs(conn);
          if (!loaded) {
            failed = loaded.error();
            return NotifyPrefs{};
          }
          return std::move(*loaded);
        });
    if (!read) return std::unexpected(store::to_api_error(read.error()));
    if (failed) return std::unexpected(*failed);
    return std::move(*read);
  };
  CodeReader codes =
      [db, clock](std::int64_t message) -> std::expected<std::optional<std::string>, ApiError> {
    // The time is taken at the moment of the action, not when the notification was shown, so a
    // code that ran out in between is not handed over.
    const TimeMs now = clock->now();
    std::optional<ApiError> failed;
    auto read = db.read([&](const store::Connection& conn)
                            -> std::expected<std::optional<std::string>, store::StoreError> {
      auto code = otp_code(conn, message, now);
      if (!code) {
        failed = code.error();
        return std::nullopt;
      }
      return std::move(*code);
    });
    if (!read) return std::unexpected(store::to_api_error(read.error()));
    if (failed) return std::unexpected(*failed);
    return std::move(*read);
  };
  auto policy = make(std::move(shell_notifier), std::move(shell), std::move(clock),
                     std::move(prefs), std::move(codes));
  // Supplies the text for a notification without a body. It is set after make() because the
  // constructor does not take it; a policy built through make() alone leaves such bodies empty.
  policy->summary_ =
      [db](std::int64_t conversation) -> std::optional<std::pair<std::string, std::string>> {
    using Summary = std::optional<std::pair<std::string, std::string>>;
    auto read = db.read([&](const store::Connection& conn)
                            -> std::expected<Summary, store::StoreError> {
      auto st = conn.prepare_cached(
          "SELECT p.display_name_seen, p.value_norm, ci.subject FROM v_conv_index ci "
          "LEFT JOIN v_participant p ON p.id = ci.from_participant WHERE ci.conversation_id = ?1 "
          "LIMIT 1");
      if (!st) return std::unexpected(st.error());
      if (auto bound = st->bind(1, conversation); !bound) return std::unexpected(bound.error());
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return Summary{};
      std::string sender = st->is_null(0) ? std::string() : st->column_text(0);
      // A missing or empty display name gives way to the participant's value_norm; when both are
      // missing the sender stays empty and the caller uses the subject alone.
      if (sender.empty() && !st->is_null(1)) sender = st->column_text(1);
      std::string subject = st->is_null(2) ? std::string() : st->column_text(2);
      return Summary{{std::move(sender), std::move(subject)}};
    });
    // A failed read counts as no summary: the notification goes out without a body instead of not
    // at all.
    if (!read) return std::nullopt;
    return std::move(*read);
  };
  return policy;
}

// Loads the routes of an earlier run and names the file for later saves. A file that is missing,
// unreadable or malformed leaves the routes as they are. The policy must be owned by a shared_ptr,
// since it returns itself through one.
std::shared_ptr<NotifyPolicy> NotifyPolicy::with_targets_file(std::filesystem::path path) {
  std::lock_guard lock(routes_mutex_);
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    if (auto text = read_text_file(path)) {
      if (auto routes = parse_routes(*text)) {
        routes_ = std::move(*routes);
        // The file does not hold the age of its entries, so loaded routes are queued in key order.
        // When room runs out they are evicted in that order, before any route added later.
        route_order_.clear();
        for (const auto& [key, route] : routes_) route_order_.push_back(key);
      }
    }
  }
  routes_path_ = std::move(path);
  return shared_from_this();
}

// Routes clicks from the shell into handle_action(). The callback holds a weak pointer for the
// same reason as in make(), and a failure is only logged, as the callback has nobody to return it
// to.
void NotifyPolicy::attach() {
  std::weak_ptr<NotifyPolicy> weak = weak_from_this();
  shell_notifier_->on_action([weak](const std::string& key, const std::string& action) {
    auto policy = weak.lock();
    if (!policy) return;
    if (auto done = policy->handle_action(key, action); !done) {
      log::warn(kNotifyLog, "notification action failed",
                {{"code", contract::error::camel_name(done.error().code)}});
    }
  });
}

void NotifyPolicy::on_action(kernel::NotificationActionHandler handler) {
  shell_notifier_->on_action(std::move(handler));
}

// Completes the text, judges it, records the delivery and only then hands it to the shell. The
// records come first because an answer may arrive at any time after the hand-over; a refusal takes
// them back through undo(). A suppressed notification returns success and changes no memory. A
// failed load of the preferences returns its error before anything is recorded.
std::expected<void, ApiError> NotifyPolicy::notify(const kernel::Notification& notification) {
  ORVEL_TRY(auto prefs, prefs_());
  const TimeMs now = clock_->now();
  kernel::Notification n = notification;
  n.title = render_title(n.title, russian());
  // Only an empty body with a thread link is filled from the database; a body given by the caller
  // is left alone. With sender "Support" and subject "Invoice" it becomes the two joined by a
  // dash.
  if (n.body.empty() && summary_ && n.link) {
    if (auto conversation = id_after(*n.link, "orvel://thread/")) {
      if (auto summary = summary_(*conversation)) {
        auto& [sender, subject] = *summary;
        if (!sender.empty() && !subject.empty()) {
          n.body = sender + " \u2014 " + subject;
        } else {
          n.body = sender.empty() ? subject : sender;
        }
      }
    }
  }
  // Capped after the body is filled, so a long subject is cut as well.
  n.body = cap_scalars(n.body, kBodyChars);

  // Beside the identity of the delivery, this collects each value that the steps below overwrite,
  // so that undo() can put it back.
  Delivery delivery{.identifier = n.identifier, .kind = std::string(kind_key(n.kind)), .at = now};
  {
    // The verdict and the records share one lock. Were it released in between, two calls with the
    // same identifier could both pass the duplicate test.
    std::lock_guard lock(memory_mutex_);
    const Verdict verdict = decide(prefs, n, now, recent_, coalescing_, time_sensitive_.load());
    if (!delivers(verdict)) {
      log::debug(kNotifyLog, "notification suppressed",
                 {{"kind", delivery.kind}, {"verdict", verdict_text(verdict)}});
      return {};
    }
    // The number of the verdict is itself the level sent to the shell, so renumbering the
    // delivering verdicts would change how notifications appear.
    n.interruption_level = static_cast<std::uint8_t>(verdict);
    // A repeated identifier gets a new time but keeps its old place in the queue, so eviction goes
    // by first delivery and not by the latest.
    if (auto it = recent_.find(n.identifier); it != recent_.end()) {
      delivery.recent_before = it->second;
      it->second = now;
    } else {
      recent_.emplace(n.identifier, now);
      recent_order_.push_back(n.identifier);
    }
    if (auto it = coalescing_.find(delivery.kind); it != coalescing_.end()) {
      delivery.coalesce_before = it->second;
      it->second = now;
    } else {
      coalescing_.emplace(delivery.kind, now);
    }
    if (auto it = shown_.find(n.identifier); it != shown_.end()) delivery.shown_before = it->second;
    shown_.insert_or_assign(n.identifier, n);
    // Both maps give up the same key together, which keeps the shown copies within the same bound
    // as the times.
    while (recent_order_.size() > kMemoryKeys) {
      const std::string oldest = std::move(recent_order_.front());
      recent_order_.pop_front();
      recent_.erase(oldest);
      shown_.erase(oldest);
    }
  }
  // The route is kept before the notification goes out: a click, or a refusal heard from
  // the shell's notifier, may come before notify() returns.
  {
    std::lock_guard lock(routes_mutex_);
    if (auto it = routes_.find(n.identifier); it != routes_.end()) {
      delivery.route_before = it->second;
    } else {
      route_order_.push_back(n.identifier);
    }
    routes_.insert_or_assign(n.identifier, NotifyTarget{n.link, n.account});
    while (route_order_.size() > kMemoryKeys) {
      // Evicted routes are kept with the delivery, oldest first, because a notification that is
      // refused must not cost the older ones their targets.
      if (auto it = routes_.find(route_order_.front()); it != routes_.end()) {
        delivery.routes_evicted.emplace_back(it->first, std::move(it->second));
        routes_.erase(it);
      }
      route_order_.pop_front();
    }
    save_routes_locked();
  }
  // Entered before the call to the shell below, since hear_outcome() ignores an identifier it does
  // not find here.
  if (outcomes_later_) {
    std::lock_guard lock(memory_mutex_);
    // A notifier that never answers must not make this grow without end.
    if (in_flight_.size() >= kMemoryKeys) in_flight_.erase(in_flight_.begin());
    in_flight_.insert_or_assign(n.identifier, delivery);
  }

  if (auto shown = shell_notifier_->notify(n); !shown) {
    if (outcomes_later_) {
      std::lock_guard lock(memory_mutex_);
      // The time is compared because another call may have replaced the entry with a newer
      // delivery of the same identifier, which must stay.
      if (auto it = in_flight_.find(n.identifier); it != in_flight_.end() && it->second.at == now) {
        in_flight_.erase(it);
      }
    }
    // undo() takes the memory lock itself, so the lock above has to be released by now.
    undo(delivery);
    return std::unexpected(shown.error());
  }
  return {};
}

// Settles a delivery that the notifier answers later. An identifier not in flight is ignored, so a
// second answer has no effect. Success just drops the entry; a refusal takes the delivery back, so
// that the same notification may be tried again at once.
void NotifyPolicy::hear_outcome(const kernel::Notification& n,
                                const std::expected<void, ApiError>& shown) {
  std::optional<Delivery> delivery;
  {
    std::lock_guard lock(memory_mutex_);
    auto it = in_flight_.find(n.identifier);
    if (it == in_flight_.end()) return;
    delivery = std::move(it->second);
    in_flight_.erase(it);
  }
  if (shown) return;
  log::warn(kNotifyLog, "notification not shown",
            {{"kind", delivery->kind}, {"error", shown.error().message}});
  undo(*delivery);
}

void NotifyPolicy::undo(const Delivery& d) {
  {
    std::lock_guard lock(memory_mutex_);
    // A later delivery of the same notification stands.
    auto it = recent_.find(d.identifier);
    // The recorded time serves as the mark of this delivery. If it was sent at 1000 and again at
    // 90000, a late refusal of the first finds 90000 and leaves everything alone, the route
    // included. The same holds once the identifier has been evicted.
    if (it == recent_.end() || it->second != d.at) return;
    if (d.recent_before) {
      it->second = *d.recent_before;
    } else {
      recent_.erase(it);
      std::erase(recent_order_, d.identifier);
    }
    if (d.shown_before) {
      shown_.insert_or_assign(d.identifier, *d.shown_before);
    } else {
      shown_.erase(d.identifier);
    }
    // Another notification of the same kind may have moved the window since; it is turned back
    // only while it still carries this delivery's time.
    if (auto c = coalescing_.find(d.kind); c != coalescing_.end() && c->second == d.at) {
      if (d.coalesce_before) {
        c->second = *d.coalesce_before;
      } else {
        coalescing_.erase(c);
      }
    }
  }
  // Taken only after the memory lock has ended. The methods here hold one of the two mutexes at a
  // time, so their order cannot cause a deadlock.
  std::lock_guard lock(routes_mutex_);
  if (d.route_before) {
    routes_.insert_or_assign(d.identifier, *d.route_before);
  } else {
    routes_.erase(d.identifier);
    std::erase(route_order_, d.identifier);
  }
  // What a notification never shown pushed out comes back as the oldest, while there is room.
  for (auto it = d.routes_evicted.rbegin(); it != d.routes_evicted.rend(); ++it) {
    if (route_order_.size() >= kMemoryKeys) break;
    // A key that has gained a new route in the meantime keeps it, and is not queued twice.
    if (routes_.emplace(it->first, it->second).second) route_order_.push_front(it->first);
  }
  save_routes_locked();
}

// Carries out a click. The remembered notification is copied under the lock and the shell is
// called after its release, so a slow shell does not block deliveries.
std::expected<void, ApiError> NotifyPolicy::handle_action(const std::string& key,
                                                          const std::string& action) {
  std::optional<kernel::Notification> shown;
  {
    std::lock_guard lock(memory_mutex_);
    if (auto it = shown_.find(key); it != shown_.end()) shown = it->second;
  }
  if (action == "review") return shell_->focus_main(std::string("/review"));

  std::optional<NotifyTarget> routed;
  // The routes are asked only when the notification itself is not remembered, as after a restart,
  // when they come from the file.
  if (!shown) {
    std::lock_guard lock(routes_mutex_);
    if (auto it = routes_.find(key); it != routes_.end()) routed = it->second;
  }
  if (action == "copy_code") {
    const auto no_code = [] { return ApiError(ErrorCode::kNotFound, "no code for notification"); };
    // A key that neither memory knows gets no code, even if an id could be read from it.
    if (!shown && !routed) return std::unexpected(no_code());
    std::optional<std::int64_t> message;
    // The id is the part up to the next colon: "otp:42:7" gives message 42. If that is not a
    // number, the link of the remembered notification is tried next.
    if (std::string_view(key).starts_with("otp:")) {
      std::string_view id = std::string_view(key).substr(4);
      message = base::parse_decimal_i64(id.substr(0, id.find(':')));
    }
    if (!message && shown && shown->link) message = id_after(*shown->link, "orvel://message/");
    if (!message) return std::unexpected(no_code());
    // A failed read is passed on as it is, while a code that is no longer usable becomes "not
    // found".
    ORVEL_TRY(auto code, codes_(*message));
    if (!code) return std::unexpected(ApiError(ErrorCode::kNotFound, "code expired"));
    return shell_->copy_text(*code);
  }

  std::optional<std::string> target;
  if (shown) {
    target = shown->link;
  } else if (routed) {
    target = routed->target;
  } else {
    // Only an unknown key is parsed. A remembered notification without a link stays without one.
    target = target_from_key(key);
  }
  std::optional<std::string> route;
  // A missing or refused link leaves the route empty, and the main window is still asked to come
  // forward.
  if (target) route = route_of(*target);
  return shell_->focus_main(std::move(route));
}

// Drops what is remembered of an account, the saved routes first and then the memory of
// deliveries. The file is rewritten only when a route was removed.
void NotifyPolicy::forget_account(std::int64_t account) {
  {
    std::lock_guard lock(routes_mutex_);
    std::vector<std::string> gone;
    for (const auto& [key, route] : routes_) {
      if (route.account == account) gone.push_back(key);
    }
    if (!gone.empty()) {
      for (const auto& key : gone) {
        routes_.erase(key);
        std::erase(route_order_, key);
      }
      save_routes_locked();
    }
  }
  std::lock_guard lock(memory_mutex_);
  // The keys are gathered first, because erasing from the map inside the range loop would
  // invalidate its iterator. The coalescing times stay, as they belong to a kind and not to an
  // account.
  std::vector<std::string> gone;
  for (const auto& [key, n] : shown_) {
    if (n.account == account) gone.push_back(key);
  }
  for (const auto& key : gone) {
    shown_.erase(key);
    recent_.erase(key);
    std::erase(recent_order_, key);
  }
}

// Returns a copy made under the lock, so the caller can go through it while deliveries continue.
std::map<std::string, NotifyTarget> NotifyPolicy::routes() const {
  std::lock_guard lock(routes_mutex_);
  return routes_;
}

// The caller must hold routes_mutex_, which keeps the text in step with the map and keeps two
// saves from sharing one temporary file. The text goes to that file first and is then renamed over
// the target, so a reader finds either the old routes or the new ones, not a part.
void NotifyPolicy::save_routes_locked() {
  if (!routes_path_) return;
  const auto& path = *routes_path_;
  const std::string text = routes_text(routes_);
  const auto dir = path.parent_path();
  std::error_code ec;
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  auto temp = path;
  temp += ".tmp-" + std::to_string(::getpid());
  // Clears a leftover of the same name, which an earlier process with this id may have left
  // behind. A file that does not exist is no error here.
  std::filesystem::remove(temp, ec);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  bool ok = !ec && portability::write_new(temp, bytes).has_value();
  if (ok) {
    std::filesystem::rename(temp, path, ec);
    ok = !ec;
  }
  if (ok && !dir.empty()) {
    // The rename is an entry in the directory, so the directory is synced too; otherwise a power
    // loss could bring back the old file. A path without a parent skips this step.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
  }
  // A failed save is only logged: the routes in memory keep working, and the next save writes the
  // whole map again.
  if (!ok) {
    std::filesystem::remove(temp, ec);
    log::warn(kNotifyLog, "notification routes not saved");
  }
}

}  // namespace orvel::runtime::notify
