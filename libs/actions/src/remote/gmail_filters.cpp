// Gmail block filter wishes per mailbox and sender.
#include "orvel/actions/gmail_filters.h"

#include <nlohmann/json.hpp>

#include "orvel/actions/db.h"
#include "orvel/actions/remote_jobs.h"
#include "orvel/base/ascii.h"
#include "orvel/store/settings.h"
#include "stmt.h"

namespace orvel::actions::gmail_filters {
namespace {

using Json = nlohmann::json;

// Full mail access includes the right to manage filters, so settings_scope accepts it in place of
// the narrower settings scope.
constexpr std::string_view kFullMailScope = "https://mail.google.com/";

// The account comes first and is a plain number, so parse_key can cut at the first colon even if
// the address holds one too.
std::string key_of(std::int64_t account, std::string_view address) {
  return std::to_string(account) + ":" + std::string(address);
}

// The accounts where a block also makes a Gmail filter.
Result<std::vector<std::int64_t>> filter_accounts(const store::Connection& conn) {
  // The accounts are read to the end first, so that this statement is closed before the settings
  // are looked up.
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> rows;
  {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT id, granted_scopes FROM v_account WHERE "
                                   "provider='gmail' AND can_write=1 AND status<>'removing' "
                                   "ORDER BY id"));
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      rows.emplace_back(st.column_int64(0), sqlx::opt_text(st, 1));
    }
  }
  // The global value is read only when an account defers to it, and a failed read ends the
  // block like any other database error rather than counting as on.
  std::optional<bool> global;
  std::vector<std::int64_t> out;
  for (const auto& [id, scopes] : rows) {
    if (!scopes || !settings_scope(*scopes)) continue;
    ORVEL_TRY_MAP(
        auto stored,
        store::settings::stored_text(conn, store::settings::account_scope(id), "block.gmailFilter"),
        db::sql);
    const Json v = db::parse_json(stored);
    // The account's own value decides only when it is a boolean. Anything else, such as a missing
    // or unreadable value, defers to the global one.
    if (v.is_boolean()) {
      if (v.get<bool>()) out.push_back(id);
      continue;
    }
    if (!global) {
      ORVEL_TRY_MAP(auto g, store::settings::resolve(conn, "block.gmailFilter", std::nullopt),
                    db::sql);
      // A global value that is not a boolean counts as on.
      global = g.is_boolean() ? g.get<bool>() : true;
    }
    if (*global) out.push_back(id);
  }
  return out;
}

}  // namespace

// Accepts a list separated by spaces, commas or both. For "a, b" the pieces are "a", an empty one
// and "b"; the empty piece matches nothing. An empty list gives a single empty piece and so false.
bool settings_scope(std::string_view granted) {
  std::size_t start = 0;
  while (start <= granted.size()) {
    const auto end = granted.find_first_of(", ", start);
    const auto piece = granted.substr(start, end == granted.npos ? granted.npos : end - start);
    if (piece == kFullMailScope || piece.ends_with("/auth/gmail.settings.basic")) return true;
    if (end == granted.npos) break;
    start = end + 1;
  }
  return false;
}

// The reverse of key_of. "7:a:b" gives account 7 and "a:b"; a key without a colon, with an
// unreadable number or with nothing after the colon gives no result.
std::optional<std::pair<std::int64_t, std::string>> parse_key(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == key.npos) return std::nullopt;
  auto account = base::parse_decimal_i64(key.substr(0, colon));
  const auto address = key.substr(colon + 1);
  if (!account || address.empty()) return std::nullopt;
  return std::pair(*account, std::string(address));
}

// The newest job for the account and address stands for the present wish, whatever its state,
// including failed and cancelled; set_desired weighs the state. Newest means the highest id.
Result<std::optional<LastFilterJob>> last_job(const store::Connection& conn, std::int64_t account,
                                              std::string_view address) {
  // A row whose payload does not read names no sender and is passed over (CASE: the engine
  // may run the JSON function before the other tests).
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT id, kind, state FROM remote_job WHERE account_id=?1 AND "
                                 "kind IN ('gmail_filter_create','gmail_filter_delete') AND CASE "
                                 "WHEN json_valid(payload_json) THEN "
                                 "json_extract(payload_json,'$.from')=?2 ELSE 0 END ORDER BY id "
                                 "DESC LIMIT 1",
                                 account, address));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<LastFilterJob>{};
  return LastFilterJob{st.column_int64(0), st.column_text(1) == "gmail_filter_create",
                       st.column_text(2)};
}

// The CASE has no ELSE, so a payload that does not parse or holds no text filterId yields NULL
// instead of an error.
Result<std::optional<std::string>> created_filter_id(const store::Connection& conn,
                                                     std::int64_t job) {
  // Only a text is a filter id: a number or a list read as text would name some other filter,
  // which the delete would then remove.
  return sqlx::one_text(conn,
                        "SELECT CASE WHEN json_valid(payload_json) AND "
                        "json_type(payload_json,'$.filterId') = 'text' THEN "
                        "json_extract(payload_json,'$.filterId') END FROM remote_job WHERE id=?1",
                        job);
}

// Compares the wish with the newest job and queues work only when they differ. The returned effect
// holds both values, so the change can be undone through revert; an empty result means nothing had
// to change.
Result<std::optional<kernel::FieldEffect>> set_desired(const store::Connection& conn,
                                                       std::int64_t account,
                                                       std::string_view address, bool wanted,
                                                       std::string_view action_id,
                                                       std::int64_t next_at) {
  using Out = std::optional<kernel::FieldEffect>;
  ORVEL_TRY(auto last, last_job(conn, account, address));
  // A create job counts as an active filter from the moment it is queued, so a second block does
  // not queue another. A failed or cancelled create counts as no filter.
  const bool current =
      last && last->create && last->state != "failed" && last->state != "cancelled";
  if (wanted == current) return Out{};
  // Tests the state again in the UPDATE itself and reports whether a row was changed. A job that
  // is no longer pending is left alone, and the opposite job is queued instead.
  auto cancel = [&](std::int64_t id) -> Result<bool> {
    ORVEL_TRY(auto n, sqlx::change(conn,
                                   "UPDATE remote_job SET state='cancelled' WHERE id=?1 AND "
                                   "state='pending'",
                                   id));
    return n > 0;
  };
  bool done = false;
  // A block that is lifted before its create job has started needs no call to Gmail: the create is
  // pending, wanted is false, so the job is cancelled and no delete is queued.
  if (last && last->state == "pending" && last->create != wanted) {
    ORVEL_TRY(done, cancel(last->id));
  }
  if (!done) {
    if (wanted) {
      ORVEL_TRY_VOID(remote_jobs::queue(conn, account, RemoteJobKind::kGmailFilterCreate,
                                        Json{{"from", address}}, action_id, next_at));
    } else {
      // last is set here: wanted is false and differs from current, so current is true, which
      // requires a last job. Its id goes into the payload because the filter's id is kept with the
      // job that created it.
      ORVEL_TRY_VOID(remote_jobs::queue(conn, account, RemoteJobKind::kGmailFilterDelete,
                                        Json{{"from", address}, {"createJob", last->id}}, action_id,
                                        next_at));
    }
  }
  return Out(kernel::FieldEffect{std::string(kEntity), key_of(account, address), "active",
                                 current ? "true" : "false", wanted ? "true" : "false"});
}

// Goes through set_desired, so the undo is measured against the newest job and not against the
// state at the time of the action. A missing earlier value counts as no filter, and an unreadable
// key changes nothing.
Result<std::optional<kernel::FieldEffect>> revert(const store::Connection& conn,
                                                  std::string_view key,
                                                  const std::optional<std::string>& before,
                                                  std::string_view action_id,
                                                  std::int64_t next_at) {
  auto parsed = parse_key(key);
  if (!parsed) return std::optional<kernel::FieldEffect>{};
  return set_desired(conn, parsed->first, parsed->second, before && *before == "true", action_id,
                     next_at);
}

// Derives the filter wishes from the block changes already in the log, so it must run after those
// have been pushed.
Result<void> plan_from_effects(const store::Connection& conn, kernel::EffectLog& log,
                               std::string_view action_id, std::int64_t next_at) {
  // Collected before any work is done because the loop below pushes into the same log, which could
  // invalidate an iteration over its effects.
  std::vector<std::pair<std::int64_t, bool>> pairs;
  for (const auto& e : log.effects()) {
    if (e.entity != "sender_policy" || e.field != "blocked") continue;
    auto participant = base::parse_decimal_i64(e.entity_key);
    if (!participant) continue;
    pairs.emplace_back(*participant, e.after && *e.after == "1");
  }
  if (pairs.empty()) return {};
  std::vector<std::int64_t> blocking;
  // The settings are read only if at least one sender is being blocked; lifting a block does not
  // depend on them.
  if (std::any_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.second; })) {
    ORVEL_TRY(blocking, filter_accounts(conn));
  }
  for (const auto& [participant, block] : pairs) {
    ORVEL_TRY(auto address, sqlx::one_text(conn,
                                           "SELECT value_norm FROM v_participant WHERE id=?1 AND "
                                           "kind='email'",
                                           participant));
    // A participant without a normalised email address has nothing a filter could match.
    if (!address) continue;
    std::vector<std::int64_t> accounts = blocking;
    // Lifting a block looks at each account that has had a filter job for this address, not at
    // those where the setting is on now. Otherwise a filter made before the setting was turned off
    // would stay behind.
    if (!block) {
      ORVEL_TRY(accounts, sqlx::ints(conn,
                                     "SELECT DISTINCT account_id FROM remote_job WHERE kind IN "
                                     "('gmail_filter_create','gmail_filter_delete') AND CASE "
                                     "WHEN json_valid(payload_json) THEN "
                                     "json_extract(payload_json,'$.from')=?1 ELSE 0 END ORDER BY "
                                     "account_id",
                                     *address));
    }
    for (auto account : accounts) {
      // A sender listed twice with the same wish is harmless: the second call finds the job queued
      // by the first and returns no effect.
      ORVEL_TRY(auto effect, set_desired(conn, account, *address, block, action_id, next_at));
      if (effect) log.push(std::move(*effect));
    }
  }
  return {};
}

// Makes interrupted filter jobs available again, and as pending they can also be cancelled by
// set_desired. It must not run while a worker is busy with such a job, since that job would be
// returned to pending in the middle of its run.
Result<void> recover(const store::Connection& conn) {
  return sqlx::run(conn,
                   "UPDATE remote_job SET state='pending' WHERE state='running' AND kind IN "
                   "('gmail_filter_create','gmail_filter_delete')");
}

}  // namespace orvel::actions::gmail_filters
