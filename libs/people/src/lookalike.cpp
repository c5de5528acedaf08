#include "orvel/people/lookalike.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <tuple>
#include <variant>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/people/card.h"
#include "orvel/people/visibility.h"
#include "sqlx.h"

namespace orvel::people::lookalike {
namespace {

// The check's work per sender stays bounded however large the mailbox is.
constexpr int kKnownDomains = 500;
constexpr int kVips = 200;

// The domains the owner writes to most, leaving out the sender's own mail.
Result<std::vector<std::string>> known_domains(const store::Connection& conn,
                                               const store::AccountFilter& accounts,
                                               std::int64_t participant) {
  const std::string sql =
      "SELECT COALESCE(pp.registrable_domain, pp.domain) AS d FROM v_sent_recipient sr "
      "JOIN v_participant pp ON pp.id = sr.participant_id WHERE " +
      accounts.clause("sr.account_id") +
      " AND pp.id <> ?1 AND COALESCE(pp.registrable_domain, pp.domain) IS NOT NULL "
      // TOTAL, not SUM: the engine's SUM() fails the statement once a sum passes 64 bits.
      "GROUP BY d ORDER BY TOTAL(sr.count) DESC, d LIMIT " +
      std::to_string(kKnownDomains);
  std::vector<std::string> out;
  ORVEL_TRY(auto st, sqlx::query(conn, sql, participant));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return out;
    out.push_back(st.column_text(0));
  }
}

// The same list over every account, for the writer's first-sight checks. Grouping all of
// sent_recipient once per new sender inside sync's write transaction grows with the mailbox,
// so this connection keeps the list in a temp table: temp triggers drop its state on any write
// to what it reads, a commit by another connection shows in data_version, and a rolled-back
// write rolls the state back with it. A process-wide copy of the latest build saves reading
// the rows again; builds are numbered once per process, so a number names one list.
constexpr std::string_view kKnownDomainCache =
    "CREATE TEMP TABLE IF NOT EXISTS people_known_domain(pos INTEGER PRIMARY KEY, "
    "d TEXT NOT NULL);"
    "CREATE TEMP TABLE IF NOT EXISTS people_known_domain_state(build INTEGER NOT NULL, "
    "data_version INTEGER NOT NULL);"
    "CREATE TEMP TRIGGER IF NOT EXISTS people_known_domain_sr_insert AFTER INSERT ON "
    "main.sent_recipient BEGIN DELETE FROM people_known_domain_state; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS people_known_domain_sr_update AFTER UPDATE ON "
    "main.sent_recipient BEGIN DELETE FROM people_known_domain_state; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS people_known_domain_sr_delete AFTER DELETE ON "
    "main.sent_recipient BEGIN DELETE FROM people_known_domain_state; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS people_known_domain_p_update AFTER UPDATE OF domain, "
    "registrable_domain ON main.participant BEGIN DELETE FROM people_known_domain_state; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS people_known_domain_p_delete AFTER DELETE ON "
    "main.participant BEGIN DELETE FROM people_known_domain_state; END;";

// Prepared once per build: turning 500 domains into registrable forms and skeletons for every
// new sender would cost more than the check itself.
using KnownSet = std::shared_ptr<const mail::lookalike::KnownDomains>;

struct KnownDomainCopy {
  std::mutex lock;
  std::int64_t build = 0;
  KnownSet domains;
};

KnownDomainCopy& known_domain_copy() {
  static KnownDomainCopy copy;
  return copy;
}

std::int64_t next_known_domain_build() {
  static std::atomic<std::int64_t> builds{0};
  return ++builds;
}

Result<KnownSet> cached_known_domains(const store::Connection& conn) {
  ORVEL_TRY(auto version, sqlx::one_int(conn, "PRAGMA data_version"));
  ORVEL_TRY(auto exists, sqlx::one_int(conn,
                                       "SELECT count(*) FROM sqlite_temp_master WHERE "
                                       "name='people_known_domain_state'"));
  if (exists.value_or(0) == 0) {
    if (auto made = conn.exec(kKnownDomainCache); !made) {
      return std::unexpected(db::sql(made.error()));
    }
  } else {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT build, data_version FROM "
                                   "temp.people_known_domain_state"));
    ORVEL_TRY(bool row, sqlx::step(st));
    if (row && st.column_int64(1) == version.value_or(0)) {
      const std::int64_t build = st.column_int64(0);
      st.reset();
      auto& copy = known_domain_copy();
      {
        std::lock_guard hold(copy.lock);
        if (copy.build == build) return copy.domains;
      }
      std::vector<std::string> rows;
      {
        ORVEL_TRY(auto list,
                  sqlx::query(conn, "SELECT d FROM temp.people_known_domain ORDER BY pos"));
        for (;;) {
          ORVEL_TRY(bool more, sqlx::step(list));
          if (!more) break;
          rows.push_back(list.column_text(0));
        }
      }
      auto prepared = std::make_shared<const mail::lookalike::KnownDomains>(rows);
      std::lock_guard hold(copy.lock);
      copy.build = build;
      copy.domains = prepared;
      return prepared;
    }
  }
  // No participant has id 0: the whole list.
  ORVEL_TRY(auto domains, known_domains(conn, store::AccountFilter::all(), 0));
  ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM temp.people_known_domain"));
  for (const auto& d : domains) {
    ORVEL_TRY_VOID(sqlx::run(conn, "INSERT INTO temp.people_known_domain(d) VALUES (?1)", d));
  }
  const std::int64_t build = next_known_domain_build();
  ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM temp.people_known_domain_state"));
  ORVEL_TRY_VOID(sqlx::run(conn, "INSERT INTO temp.people_known_domain_state VALUES (?1, ?2)",
                           build, version.value_or(0)));
  auto prepared = std::make_shared<const mail::lookalike::KnownDomains>(domains);
  auto& copy = known_domain_copy();
  std::lock_guard hold(copy.lock);
  copy.build = build;
  copy.domains = prepared;
  return prepared;
}

Result<mail::lookalike::LookalikeFinding> check_against(
    const store::Connection& conn, const store::AccountFilter& accounts, std::int64_t participant,
    std::string_view address, std::optional<std::string_view> display_name,
    const mail::lookalike::KnownDomains& known) {
  mail::lookalike::LookalikeInput input;
  input.address = std::string(address);
  if (display_name) input.display_name = std::string(*display_name);

  std::string vips_sql = "SELECT pp.id, pp.value_norm, COALESCE(CASE WHEN " +
                         card::meta_visible_sql(accounts, "c") +
                         " THEN c.name END, pp.display_name_seen) FROM sender_policy sp "
                         // The few policy rows lead: ordered by participant, SQLite would
                         // otherwise walk every participant to find them.
                         "CROSS JOIN v_participant pp ON pp.id = sp.participant_id "
                         "LEFT JOIN contact_address ca ON ca.participant_id = pp.id "
                         "LEFT JOIN contact c ON c.id = ca.contact_id AND c.merged_into IS NULL "
                         "WHERE sp.vip = 1 AND sp.participant_id <> ?1 "
                         "ORDER BY sp.participant_id";
  if (accounts.is_all()) vips_sql += " LIMIT " + std::to_string(kVips);
  std::vector<std::tuple<std::int64_t, std::string, std::optional<std::string>>> vips;
  {
    ORVEL_TRY(auto st, sqlx::query(conn, vips_sql, participant));
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      vips.emplace_back(st.column_int64(0), st.column_text(1), sqlx::opt_text(st, 2));
    }
  }
  // With a restriction only the VIPs the caller's accounts know count, up to the bound.
  int used = 0;
  for (auto& [id, value, name] : vips) {
    if (used == kVips) break;
    if (!accounts.is_all()) {
      ORVEL_TRY(bool seen, gate::visible(conn, accounts, id));
      if (!seen) continue;
    }
    ++used;
    input.protected_addresses.push_back(std::move(value));
    if (name) input.protected_names.push_back(std::move(*name));
  }
  return mail::lookalike::check(input, known);
}

}  // namespace

Result<mail::lookalike::LookalikeFinding> report(const store::Connection& conn,
                                                 const store::AccountFilter& accounts,
                                                 std::int64_t participant, std::string_view address,
                                                 std::optional<std::string_view> display_name) {
  ORVEL_TRY(auto domains, known_domains(conn, accounts, participant));
  return check_against(conn, accounts, participant, address, display_name,
                       mail::lookalike::KnownDomains(domains));
}

Mark read_finding(const mail::lookalike::LookalikeFinding& finding) {
  Mark out;
  for (const auto& signal : finding.signals) {
    // A punycode domain alone is no imitation.
    if (std::holds_alternative<mail::lookalike::Punycode>(signal)) continue;
    out.lookalike = true;
    if (out.of) continue;
    if (const auto* c = std::get_if<mail::lookalike::Confusable>(&signal)) out.of = c->of;
    if (const auto* n = std::get_if<mail::lookalike::NearMiss>(&signal)) out.of = n->of;
  }
  return out;
}

Result<std::optional<Mark>> stored(const store::Connection& conn, std::int64_t participant) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT lookalike, lookalike_of FROM sender_policy WHERE "
                                 "participant_id = ?1",
                                 participant));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<Mark>{};
  return std::optional<Mark>(Mark{st.column_int64(0) != 0, sqlx::opt_text(st, 1)});
}

Result<bool> refresh(store::WriteTx& tx, std::int64_t participant) {
  const auto& conn = tx.conn();
  std::string address;
  std::optional<std::string> display;
  {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT value_norm, display_name_seen FROM v_participant WHERE "
                                   "id = ?1 AND kind = 'email'",
                                   participant));
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return false;
    address = st.column_text(0);
    display = sqlx::opt_text(st, 1);
  }
  ORVEL_TRY(auto trusted, sqlx::one_int(conn,
                                        "SELECT vip = 1 OR gate_decision = 'approved' OR "
                                        "has_sent_to = 1 OR has_contact = 1 FROM v_sender WHERE "
                                        "participant_id = ?1",
                                        participant));
  Mark next;
  if (trusted.value_or(0) == 0) {
    std::optional<std::string_view> name;
    if (display) name = *display;
    // Untrusted, the sender has no sent_recipient row: the whole list leaves nothing of it out.
    ORVEL_TRY(auto known, cached_known_domains(conn));
    ORVEL_TRY(auto finding,
              check_against(conn, store::AccountFilter::all(), participant, address, name, *known));
    next = read_finding(finding);
  }
  ORVEL_TRY(auto before, stored(conn, participant));
  if (!before && !next.lookalike) return false;  // no row for an ordinary sender
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "INSERT INTO sender_policy(participant_id, device_id, updated_at) "
                           "VALUES(?1, ?2, ?3) ON CONFLICT(participant_id) DO NOTHING",
                           participant, db::device_id(conn), tx.now()));
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "UPDATE sender_policy SET lookalike = ?2, lookalike_of = ?3, "
                           "lookalike_at = ?4 WHERE participant_id = ?1",
                           participant, std::int64_t{next.lookalike ? 1 : 0}, next.of, tx.now()));
  const bool changed = !before || *before != next;
  if (changed) tx.touch_sender(participant);
  return changed;
}

}  // namespace orvel::people::lookalike
