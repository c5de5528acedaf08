// The snapshot of recipient suggestions: who may be suggested, the names they show and the
// per-day counts of mail to and from them, read for one pair of account filters. The
// statements carry their values inline (account lists from AccountFilter, id lists of
// integers only), so none binds parameters.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "internal.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/core/relay.h"
#include "orvel/people/card.h"
#include "orvel/people/suggest.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/connection.h"
#include "sqlx.h"

namespace orvel::people::suggest {
namespace {

struct Person {
  std::optional<std::int64_t> first_sent;
  std::optional<std::int64_t> last_sent;
  std::optional<std::int64_t> last_received;
  std::optional<std::int64_t> contact_id;
  std::optional<std::int64_t> received_name_at;
  std::optional<std::int64_t> sent_name_at;
  DayCounts sent_days;
  DayCounts received_days;
  std::optional<std::string> contact_name;
  std::optional<std::string> received_name;
  std::optional<std::string> sent_name;
  std::int64_t sent_count = 0;
  bool eligible = false;
  bool seen_as_sender = false;
  bool has_contact = false;
  bool name_authoritative = false;
};

using People = std::unordered_map<std::int64_t, Person>;

constexpr std::size_t kCleanChunk = 50000;
constexpr std::size_t kParticipantChunk = 5000;

void lower_to(std::optional<std::int64_t>& slot, std::optional<std::int64_t> value) {
  if (value && (!slot || *value < *slot)) slot = value;
}
void raise_to(std::optional<std::int64_t>& slot, std::optional<std::int64_t> value) {
  if (value && (!slot || *value > *slot)) slot = value;
}

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto t = base::trim_unicode_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The engine's trim() of an extra address, given every Unicode white-space character to take
// off (alone it takes only the ASCII space): the store's own-address reader trims the same
// entries of Unicode white space, and both must name the same addresses.
std::string extra_address_sql() {
  std::string spaces;
  for (char32_t cp = 1; cp <= 0x3000; ++cp) {
    if (base::is_unicode_space(cp)) base::append_utf8(spaces, cp);
  }
  return "orvel_fold(trim(j.value, '" + spaces + "'))";
}

// Own addresses of the accounts `accounts` admits (for the visible filter), or of every
// account of the store (`accounts` unrestricted and `any` set). Lower-cased beyond ASCII, as
// participant addresses are (the engine's lower() folds only A to Z). The extra addresses
// are read raw, as one part of the union: the settings reader answers one account at a time.
// Only a list has entries: json_each would answer a lone text, or an object's members, as
// entries of their own, which the store's own-address reader does not.
std::string own_addresses_sql(const store::AccountFilter& accounts, bool any) {
  static const std::string extra = extra_address_sql();
  if (any) {
    return "SELECT orvel_fold(a.address) FROM v_account a UNION SELECT orvel_fold(i.address) FROM "
           "v_identity i UNION SELECT " +
           extra +
           " FROM setting s, json_each(CASE WHEN "
           "json_valid(s.value_json) THEN CASE WHEN json_type(s.value_json) = 'array' THEN "
           "s.value_json END END) j WHERE s.key = "
           "'account.extraAddresses' AND s.scope LIKE 'account:%' AND j.type = 'text' AND "
           "CAST(substr(s.scope, 9) AS INTEGER) IN (SELECT id FROM v_account)";
  }
  return "SELECT orvel_fold(a.address) FROM v_account a WHERE " + accounts.clause("a.id") +
         " UNION SELECT orvel_fold(i.address) FROM v_identity i WHERE " +
         accounts.clause("i.account_id") + " UNION SELECT " + extra +
         " FROM setting s, json_each(CASE WHEN "
         "json_valid(s.value_json) THEN CASE WHEN json_type(s.value_json) = 'array' THEN "
         "s.value_json END END) j WHERE s.key = "
         "'account.extraAddresses' AND s.scope LIKE 'account:%' AND j.type = 'text' AND "
         "CAST(substr(s.scope, 9) AS INTEGER) IN (SELECT a2.id FROM v_account a2 WHERE " +
         accounts.clause("a2.id") + ")";
}

// Runs a statement built for one use (its text carries its values).
template <class Row>
Result<void> each(const store::Connection& conn, const std::string& sql, Row&& row) {
  ORVEL_TRY(auto st, sqlx::bound(conn, sql, sqlx::Cache::kFresh));
  for (;;) {
    ORVEL_TRY(bool more, sqlx::step(st));
    if (!more) return {};
    row(st);
  }
}

// A name row: replaces the stored one when none is stored, or when it is strictly newer.
void offer_name(std::optional<std::string>& name, std::optional<std::int64_t>& at,
                std::optional<std::string> value, std::optional<std::int64_t> value_at) {
  if (!name || (value_at && (!at || *at < *value_at))) {
    name = std::move(value);
    at = value_at;
  }
}

// One stored message's contribution to a per-day count, before grouping.
struct DayRow {
  std::int64_t participant;
  std::int64_t account;
  bool no_day;
  std::int64_t day;
  std::int64_t message;
};

// Groups rows by participant, account and day in the order the database's GROUP BY gives them
// (a missing day first, read as day 0), counting every row or, with `per_message` off, each
// message once. The order matters: the weights add up these counts in floating point.
template <class Emit>
void fold_days(std::vector<DayRow>& rows, bool per_row, Emit&& emit) {
  std::sort(rows.begin(), rows.end(), [](const DayRow& a, const DayRow& b) {
    if (a.participant != b.participant) return a.participant < b.participant;
    if (a.account != b.account) return a.account < b.account;
    if (a.no_day != b.no_day) return a.no_day;
    if (a.day != b.day) return a.day < b.day;
    return a.message < b.message;
  });
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t j = i;
    std::int64_t count = 0;
    for (; j < rows.size() && rows[j].participant == rows[i].participant &&
           rows[j].account == rows[i].account && rows[j].no_day == rows[i].no_day &&
           rows[j].day == rows[i].day;
         ++j) {
      if (per_row || j == i || rows[j].message != rows[j - 1].message) ++count;
    }
    emit(rows[i].participant, rows[i].no_day ? 0 : rows[i].day, count);
    i = j;
  }
}

// The name of a participant's newest message, as a grouped MAX(sent_at) keeps it: the latest
// time wins, and on equal times the first row met stays (rows come in message id order).
struct LatestName {
  std::optional<std::string> name;
  std::optional<std::int64_t> at;
  bool set = false;
};

void offer_latest(LatestName& slot, std::optional<std::string> name,
                  std::optional<std::int64_t> at) {
  const bool newer = !slot.set || (at && (!slot.at || *slot.at < *at));
  if (!newer) return;
  slot.name = std::move(name);
  slot.at = at;
  slot.set = true;
}

std::uint32_t clip(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, 0xFFFF'FFFF));
}

// The matching text of every candidate, in candidate order.
void index_keys(Snapshot& snap) {
  snap.keys.reserve(snap.candidates.size());
  for (const auto& c : snap.candidates) {
    Snapshot::Key key;
    key.offset = static_cast<std::uint32_t>(snap.text.size());
    const std::string name =
        c.name ? base::unicode_lower(*c.name, base::IllFormedUtf8::kKeep) : std::string();
    const std::string alt =
        c.alt_name ? base::unicode_lower(*c.alt_name, base::IllFormedUtf8::kKeep) : std::string();
    const std::string_view address = std::string_view(c.address).substr(0, 0xFFFF'FFFF);
    key.address = clip(address.size());
    key.local = clip(std::min(address.size(), address.find('@')));
    key.name = clip(name.size());
    key.alt = clip(alt.size());
    snap.text.append(address);
    snap.text += '\0';
    snap.text.append(name, 0, key.name);
    snap.text += '\0';
    snap.text.append(alt, 0, key.alt);
    snap.text += '\0';
    snap.keys.push_back(key);
  }
}

constexpr double kWeighDayMs = 86'400'000.0;
constexpr double kWeighHalfLifeMs = 75.0 * kWeighDayMs;

// The weights of every candidate as of the latest moment any of them names, so that every
// power taken is at most 1.
void weigh(Snapshot& snap) {
  std::int64_t ref = std::numeric_limits<std::int64_t>::min();
  const auto noon = [](std::int64_t day) { return day * 86'400'000 + 43'200'000; };
  for (const auto& map : {&snap.sent_days, &snap.received_days}) {
    for (const auto& [id, days] : *map) {
      for (const auto& [day, count] : days) ref = std::max(ref, noon(day));
    }
  }
  for (const auto& c : snap.candidates) {
    if (c.last_sent) ref = std::max(ref, *c.last_sent);
  }
  if (ref == std::numeric_limits<std::int64_t>::min()) ref = 0;
  snap.ref = ref;
  const auto at_ref = [&](std::int64_t t) {
    return std::exp2((static_cast<double>(t) - static_cast<double>(ref)) / kWeighHalfLifeMs);
  };
  for (auto& c : snap.candidates) {
    std::int64_t from = std::numeric_limits<std::int64_t>::min();
    const auto sum = [&](const std::unordered_map<std::int64_t, DayCounts>& map) {
      double total = 0.0;
      auto it = map.find(c.participant_id);
      if (it == map.end()) return total;
      for (const auto& [day, count] : it->second) {
        total += static_cast<double>(count) * at_ref(noon(day));
        from = std::max(from, noon(day));
      }
      return total;
    };
    c.received_at_ref = sum(snap.received_days);
    c.sent_at_ref = sum(snap.sent_days);
    if (c.sent_count >= 1 && c.last_sent) {
      from = std::max(from, *c.last_sent);
      const auto n = static_cast<double>(c.sent_count);
      const double span =
          c.first_sent && *c.first_sent < *c.last_sent
              ? (static_cast<double>(*c.last_sent) - static_cast<double>(*c.first_sent)) /
                    kWeighDayMs
              : 0.0;
      if (span < 1.0) {
        c.estimate_at_ref = n * at_ref(*c.last_sent);
      } else {
        c.estimate_at_ref =
            n * (75.0 / std::log(2.0)) * (at_ref(*c.last_sent) - at_ref(*c.first_sent)) / span;
      }
    }
    c.exact_from = from;
  }
}

}  // namespace

Names pick_names(std::string_view address, const std::optional<std::string>& contact_name,
                 const std::optional<std::string>& received_name,
                 const std::optional<std::string>& sent_name,
                 const std::optional<std::string>& display_name_seen, bool name_authoritative) {
  const bool relay = core::relay::is_relay_address(address);
  auto r = trimmed(received_name);
  if (r && (relay || core::relay::split_via(*r))) r.reset();
  const auto c = trimmed(contact_name);
  const auto s = trimmed(sent_name);
  Names out;
  if (c) {
    if (name_authoritative) {
      out.name = c;
      if (r) {
        if (*r != *c) out.alt_name = r;
      } else if (s && *s != *c) {
        out.alt_name = s;
      }
    } else {
      out.name = r ? r : c;
    }
    return out;
  }
  if (r) {
    out.name = r;
  } else if (!relay && s) {
    out.name = s;
  } else {
    out.name = trimmed(display_name_seen);
  }
  return out;
}

namespace {

// One build's inputs and the people gathered so far, shared by its steps in order.
struct SnapshotBuild {
  const store::Connection& conn;
  const store::AccountFilter& visible;
  const store::AccountFilter& scope;
  bool same;
  People people;
  std::unordered_map<std::int64_t, LatestName> received_stored;
  std::unordered_map<std::int64_t, LatestName> sent_stored;
};

// 1. What the user sent, per address and account.
Result<void> read_sent_totals(SnapshotBuild& b) {
  const auto& conn = b.conn;
  const auto& visible = b.visible;
  const auto& scope = b.scope;
  auto& people = b.people;
  ORVEL_TRY_VOID(each(conn,
                      "SELECT sr.participant_id, sr.account_id, sr.count, sr.first_at, "
                      "sr.last_at FROM v_sent_recipient sr WHERE " +
                          visible.clause("sr.account_id"),
                      [&](const store::Statement& st) {
                        auto& p = people[st.column_int64(0)];
                        p.eligible = true;
                        if (!scope.allows(st.column_int64(1))) return;
                        // Held at the ends of 64 bits: a wrapped sum would read as no sends.
                        const std::int64_t count = st.column_int64(2);
                        if (__builtin_add_overflow(p.sent_count, count, &p.sent_count)) {
                          p.sent_count = count > 0 ? std::numeric_limits<std::int64_t>::max()
                                                   : std::numeric_limits<std::int64_t>::min();
                        }
                        lower_to(p.first_sent, sqlx::opt_int(st, 3));
                        raise_to(p.last_sent, sqlx::opt_int(st, 4));
                      }));
  return {};
}

Result<void> read_received_days(SnapshotBuild& b) {
  const auto& conn = b.conn;
  const auto& visible = b.visible;
  const auto& scope = b.scope;
  const bool same = b.same;
  auto& people = b.people;
  auto& received_stored = b.received_stored;
  const std::string msg_account = same ? "0" : "m.account_id";
  const std::string archive_account = same ? "0" : "ra.account_id";
  // 2. Mail received per day, stored, and the latest From names: one pass over the stored mail,
  // grouped here, since sorting every row for a GROUP BY cost most of the build.
  std::vector<DayRow> received_rows;
  ORVEL_TRY_VOID(
      each(conn,
           "SELECT m.from_participant, " + msg_account +
               ", m.sent_at / 86400000, m.sent_at, m.id, trim(COALESCE(m.from_name, '')) <> '', "
               "m.from_name FROM message m NOT INDEXED WHERE m.is_outgoing = 0 AND m.deleted_at IS "
               "NULL AND m.from_participant IS NOT NULL AND " +
               visible.clause("+m.account_id"),
           [&](const store::Statement& st) {
             const std::int64_t id = st.column_int64(0);
             auto& p = people[id];
             p.seen_as_sender = true;
             const auto at = sqlx::opt_int(st, 3);
             raise_to(p.last_received, at);
             const std::int64_t message = st.column_int64(4);
             if (same || scope.allows(st.column_int64(1))) {
               received_rows.push_back(
                   {id, st.column_int64(1), st.is_null(2), st.column_int64(2), message});
             }
             if (st.column_int64(5) != 0) {
               offer_latest(received_stored[id], sqlx::opt_text(st, 6), at);
             }
           }));
  fold_days(received_rows, true, [&](std::int64_t id, std::int64_t day, std::int64_t count) {
    people[id].received_days.emplace_back(day, count);
  });
  // 3. Mail received per day, archived; clean when not junk and the sender is not blocked.
  ORVEL_TRY_VOID(each(
      conn,
      "SELECT ra.participant_id, " + archive_account +
          ", ra.sent_at / 86400000, COUNT(*), MAX(ra.sent_at), MAX(ra.junk = 0 AND NOT EXISTS "
          "(SELECT 1 FROM sender_policy jsp WHERE jsp.participant_id = ra.participant_id AND "
          "(jsp.blocked = 1 OR jsp.gate_decision = 'blocked'))) FROM received_archive ra WHERE " +
          visible.clause("ra.account_id") + " GROUP BY 1, 2, 3",
      [&](const store::Statement& st) {
        auto& p = people[st.column_int64(0)];
        p.seen_as_sender = true;
        raise_to(p.last_received, sqlx::opt_int(st, 4));
        if (st.column_int64(5) != 0) p.eligible = true;
        if (same || scope.allows(st.column_int64(1))) {
          p.received_days.emplace_back(st.column_int64(2), st.column_int64(3));
        }
      }));
  return {};
}

Result<void> read_sent_days(SnapshotBuild& b) {
  const auto& conn = b.conn;
  const auto& visible = b.visible;
  const auto& scope = b.scope;
  auto& people = b.people;
  auto& sent_stored = b.sent_stored;
  // 4. Mail sent per day, stored and archived; these create nobody. The one pass over stored
  // sent mail also gives the latest names the user wrote to (visible accounts, any role).
  const auto add_sent_day = [&](const store::Statement& st) {
    auto it = people.find(st.column_int64(0));
    if (it == people.end()) return;
    it->second.sent_days.emplace_back(st.column_int64(1), st.column_int64(2));
  };
  std::vector<DayRow> sent_rows;
  ORVEL_TRY_VOID(each(
      conn,
      "SELECT mr.participant_id, m.account_id, m.sent_at / 86400000, m.sent_at, m.id, mr.role IN "
      "('to', 'cc', 'bcc'), trim(COALESCE(mr.name, '')) <> '', mr.name FROM message m NOT INDEXED "
      "CROSS JOIN v_message_recipient mr ON mr.message_id = m.id WHERE m.is_outgoing = 1 AND "
      "m.deleted_at IS NULL AND (" +
          scope.clause("+m.account_id") + " OR " + visible.clause("+m.account_id") + ")",
      [&](const store::Statement& st) {
        const std::int64_t id = st.column_int64(0);
        const std::int64_t account = st.column_int64(1);
        const std::int64_t message = st.column_int64(4);
        if (st.column_int64(5) != 0 && scope.allows(account) && people.contains(id)) {
          sent_rows.push_back({id, 0, st.is_null(2), st.column_int64(2), message});
        }
        if (st.column_int64(6) != 0 && visible.allows(account)) {
          offer_latest(sent_stored[id], sqlx::opt_text(st, 7), sqlx::opt_int(st, 3));
        }
      }));
  fold_days(sent_rows, false, [&](std::int64_t id, std::int64_t day, std::int64_t count) {
    people[id].sent_days.emplace_back(day, count);
  });
  ORVEL_TRY_VOID(each(conn,
                      "SELECT sa.participant_id, sa.sent_at / 86400000, COUNT(*) FROM "
                      "sent_archive sa WHERE " +
                          scope.clause("sa.account_id") +
                          " AND sa.role IN ('to', 'cc', 'bcc') GROUP BY 1, 2",
                      add_sent_day));
  return {};
}

Result<void> keep_eligible(SnapshotBuild& b) {
  const auto& conn = b.conn;
  const auto& visible = b.visible;
  auto& people = b.people;
  // 5. Contacts: the first live one of each address gives its id and name. The by-hand
  // fields are a list, as the card reads them; a lone "name" is no list of fields.
  const std::string card = card::meta_visible_sql(visible, "c");
  ORVEL_TRY_VOID(each(
      conn,
      "SELECT ca.participant_id, ca.contact_id, CASE WHEN " + card + " THEN c.name END, " + card +
          " AND (c.source NOT IN ('derived', 'ai') OR NOT json_valid(COALESCE(c.provenance_json, "
          "'{}')) OR EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(c.provenance_json) "
          "THEN CASE WHEN json_type(c.provenance_json, '$.manual') = 'array' THEN "
          "c.provenance_json END END, '$.manual') j WHERE j.value = 'name')), "
          "ca.confirmed = 1 AND " +
          visible.clause("ca.source_account_id") +
          ", c.merged_into IS NULL FROM contact_address ca JOIN contact c ON c.id = "
          "ca.contact_id ORDER BY ca.participant_id, ca.confirmed DESC, c.id",
      [&](const store::Statement& st) {
        auto& p = people[st.column_int64(0)];
        if (!p.has_contact && st.column_int64(5) != 0) {
          p.has_contact = true;
          p.contact_id = st.column_int64(1);
          p.contact_name = sqlx::opt_text(st, 2);
          p.name_authoritative = !st.is_null(3) && st.column_int64(3) != 0;
        }
        if (!st.is_null(4) && st.column_int64(4) != 0) p.eligible = true;
      }));
  // 6. Senders seen only on stored mail: eligible with one clean message.
  std::vector<std::int64_t> unclear;
  for (const auto& [id, p] : people) {
    if (p.seen_as_sender && !p.eligible) unclear.push_back(id);
  }
  std::sort(unclear.begin(), unclear.end());
  for (std::size_t at = 0; at < unclear.size(); at += kCleanChunk) {
    const auto n = std::min(kCleanChunk, unclear.size() - at);
    ORVEL_TRY_VOID(each(
        conn,
        "SELECT p.id FROM v_participant p WHERE p.id IN (" +
            comma_list(std::span(unclear).subspan(at, n)) +
            ") AND EXISTS (SELECT 1 FROM v_message m WHERE m.from_participant = p.id AND "
            "m.is_outgoing = 0 AND m.deleted_at IS NULL AND " +
            visible.clause("+m.account_id") + " AND " + store::ai_gate::not_junk_sql("m") + ")",
        [&](const store::Statement& st) { people[st.column_int64(0)].eligible = true; }));
  }
  // 7. Own addresses of the visible accounts.
  ORVEL_TRY_VOID(
      each(conn,
           "SELECT p.id FROM v_participant p WHERE p.kind = 'email' AND p.value_norm IN "
           "(" +
               own_addresses_sql(visible, false) + ")",
           [&](const store::Statement& st) { people[st.column_int64(0)].eligible = true; }));
  // 8. Nobody else may be suggested.
  std::erase_if(people, [](const auto& entry) { return !entry.second.eligible; });
  return {};
}

// 9. Names: the latest From name and the latest name the user wrote to.
Result<void> read_latest_names(SnapshotBuild& b) {
  const auto& conn = b.conn;
  const auto& visible = b.visible;
  auto& people = b.people;
  auto& received_stored = b.received_stored;
  auto& sent_stored = b.sent_stored;
  const auto received = [&](const store::Statement& st) {
    auto it = people.find(st.column_int64(0));
    if (it == people.end()) return;
    offer_name(it->second.received_name, it->second.received_name_at, sqlx::opt_text(st, 1),
               sqlx::opt_int(st, 2));
  };
  const auto sent = [&](const store::Statement& st) {
    auto it = people.find(st.column_int64(0));
    if (it == people.end()) return;
    offer_name(it->second.sent_name, it->second.sent_name_at, sqlx::opt_text(st, 1),
               sqlx::opt_int(st, 2));
  };
  const auto offer_stored = [&](std::unordered_map<std::int64_t, LatestName>& latest,
                                bool as_sent) {
    for (auto& [id, name] : latest) {
      auto it = people.find(id);
      if (it == people.end()) continue;
      auto& p = it->second;
      if (as_sent) {
        offer_name(p.sent_name, p.sent_name_at, std::move(name.name), name.at);
      } else {
        offer_name(p.received_name, p.received_name_at, std::move(name.name), name.at);
      }
    }
  };
  offer_stored(received_stored, false);
  ORVEL_TRY_VOID(each(conn,
                      "SELECT ra.participant_id, ra.from_name, MAX(ra.sent_at) FROM "
                      "received_archive ra WHERE " +
                          visible.clause("ra.account_id") +
                          " AND trim(COALESCE(ra.from_name, '')) <> '' GROUP BY ra.participant_id",
                      received));
  offer_stored(sent_stored, true);
  ORVEL_TRY_VOID(each(conn,
                      "SELECT sa.participant_id, sa.name, MAX(sa.sent_at) FROM sent_archive sa "
                      "WHERE " +
                          visible.clause("sa.account_id") +
                          " AND trim(COALESCE(sa.name, '')) <> '' GROUP BY sa.participant_id",
                      sent));
  return {};
}

// 10. The participants themselves, as candidates with their day counts.
Result<void> read_candidates(SnapshotBuild& b, Snapshot& out) {
  const auto& conn = b.conn;
  const auto& visible = b.visible;
  auto& people = b.people;
  std::vector<std::int64_t> ids;
  ids.reserve(people.size());
  for (const auto& entry : people) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  out.candidates.reserve(ids.size());
  // The own addresses are read once rather than by every chunk's statement.
  std::unordered_set<std::string> own_all;
  std::unordered_set<std::string> own_visible;
  ORVEL_TRY_VOID(each(conn, own_addresses_sql(store::AccountFilter::all(), true),
                      [&](const store::Statement& st) {
                        if (!st.is_null(0)) own_all.insert(st.column_text(0));
                      }));
  ORVEL_TRY_VOID(each(conn, own_addresses_sql(visible, false), [&](const store::Statement& st) {
    if (!st.is_null(0)) own_visible.insert(st.column_text(0));
  }));
  for (std::size_t at = 0; at < ids.size(); at += kParticipantChunk) {
    const auto n = std::min(kParticipantChunk, ids.size() - at);
    ORVEL_TRY_VOID(
        each(conn,
             "SELECT p.id, p.value_norm, p.display_name_seen FROM v_participant p WHERE p.id IN (" +
                 comma_list(std::span(ids).subspan(at, n)) + ") AND p.kind = 'email'",
             [&](const store::Statement& st) {
               const std::int64_t id = st.column_int64(0);
               auto it = people.find(id);
               if (it == people.end()) return;
               Person p = std::move(it->second);
               people.erase(it);
               Candidate c;
               c.address = st.column_text(1);
               auto names = pick_names(c.address, p.contact_name, p.received_name, p.sent_name,
                                       sqlx::opt_text(st, 2), p.name_authoritative);
               c.name = std::move(names.name);
               c.alt_name = std::move(names.alt_name);
               c.contact_id = p.contact_id;
               c.last_sent = p.last_sent;
               c.last_received = p.last_received;
               c.first_sent = p.first_sent;
               c.participant_id = id;
               c.sent_count = p.sent_count;
               c.own_any = own_all.contains(c.address);
               c.own_visible = own_visible.contains(c.address);
               if (!p.sent_days.empty()) out.sent_days.emplace(id, std::move(p.sent_days));
               if (!p.received_days.empty())
                 out.received_days.emplace(id, std::move(p.received_days));
               out.candidates.push_back(std::move(c));
             }));
  }
  return {};
}

}  // namespace

Result<Snapshot> build_snapshot(const store::Connection& conn, const store::AccountFilter& visible,
                                const store::AccountFilter& scope, store::Rev rev, std::string file,
                                Instant built) {
  SnapshotBuild b{conn, visible, scope, visible == scope, {}, {}, {}};
  ORVEL_TRY_VOID(read_sent_totals(b));
  ORVEL_TRY_VOID(read_received_days(b));
  ORVEL_TRY_VOID(read_sent_days(b));
  ORVEL_TRY_VOID(keep_eligible(b));
  ORVEL_TRY_VOID(read_latest_names(b));
  Snapshot out;
  ORVEL_TRY_VOID(read_candidates(b, out));
  // 11. In participant order, stamped with what it was built for.
  std::sort(
      out.candidates.begin(), out.candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.participant_id < b.participant_id; });
  weigh(out);
  index_keys(out);
  out.file = std::move(file);
  out.visible = visible;
  out.scope = scope;
  out.rev = rev;
  out.built = built;
  return out;
}

}  // namespace orvel::people::suggest
