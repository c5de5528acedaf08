// The important data of one database read into an export document: every row id replaced
// by a key that means the same in any database, rows that cannot be carried left out.
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <utility>

#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/contract/json_int.h"
#include "orvel/contract/settings.h"
#include "orvel/runtime/portability_import.h"
#include "portability_sql.h"

namespace orvel::runtime::portability {
namespace {

using sql::each;
using sql::parse_stored_json;
using sql::Result;
using sql::Sqlx;
using store::Connection;
using store::Statement;

// Both narrowings from 64 to 32 bits test against this bound: capped() clamps to it, while maps()
// falls back to 1 when the schema version lies above it.
constexpr std::uint32_t kU32Max = 4'294'967'295U;

// NULL, NaN and the infinities all come back as nullopt. JSON has no way to write a non-finite
// number, so one stored in the database has to be dropped before it reaches the document.
std::optional<double> finite(const Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  const double d = st.column_double(col);
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Keeps "not decided" apart from "no": NULL gives nullopt, 0 gives false and a value other than 0
// gives true.
std::optional<bool> opt_bool(const Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return st.column_int64(col) != 0;
}

// Saturates where a plain cast would wrap. For example -1 becomes 0, 12 stays 12 and 5'000'000'000
// becomes 4'294'967'295.
std::uint32_t capped(std::int64_t n) {
  if (n < 0) return 0;
  return n > static_cast<std::int64_t>(kU32Max) ? kU32Max : static_cast<std::uint32_t>(n);
}

// The address of an account of the export, or null for one left out.
const std::string* address_in(const std::map<std::int64_t, std::string>& accounts,
                              std::int64_t account) {
  // The pointer refers to the string inside the map, so it stays valid only while that entry
  // exists. Callers copy the address into their row at once.
  auto it = accounts.find(account);
  return it == accounts.end() ? nullptr : &it->second;
}

// The four AI sections, each row keyed by its account's address.
class AiExporter {
 public:
  // Keeps references to both arguments and copies neither, so the connection and the map must
  // outlive this object.
  AiExporter(const Connection& conn, const std::map<std::int64_t, std::string>& accounts)
      : conn_(conn), accounts_(accounts) {}

  // The classifications the model made, with the passes that ran and what they extracted.
  Result<void> classifications(AiResults& out) {
    // The two side tables are read whole before the main query, so the loop over classifications
    // can match them with map lookups and needs no query for each message. The key kept here is
    // the full meta key, prefix included.
    std::map<std::string, std::string> outputs;
    ORVEL_TRY_VOID(each(conn_, "SELECT key, value FROM meta WHERE key LIKE 'ai.pass:%'",
                        [&](const Statement& st) -> Result<void> {
                          outputs.emplace(st.column_text(0), st.column_text(1));
                          return {};
                        }));
    std::map<std::int64_t, std::vector<AiExtractionRow>> extractions;
    // Ordering by message_id and then kind fixes the order inside each vector: the 'meeting' rows
    // of a message come before its 'paper' rows, which keeps exports of the same data alike.
    ORVEL_TRY_VOID(each(conn_,
                        "SELECT message_id, kind, data_json, trusted, expires_at FROM extraction "
                        "WHERE kind IN ('paper', 'meeting') ORDER BY message_id, kind",
                        [&](const Statement& st) -> Result<void> {
                          auto data = parse_stored_json(Sqlx::opt_text(st, 2));
                          // An extraction is its data, so a row whose JSON gives nothing is
                          // dropped by itself. Other extractions of the same message, and its
                          // classification, are still carried.
                          if (!data) return {};
                          extractions[st.column_int64(0)].push_back(
                              {st.column_text(1), std::move(*data), st.column_int64(3) != 0,
                               Sqlx::opt_int(st, 4)});
                          return {};
                        }));
    // Takes only what a model decided: a model must be named and the decider must not be 'user',
    // since the user's own decisions go out through Exporter::classifications. A row with no model
    // and another decider lands in neither section. Messages with deleted_at set are left out.
    ORVEL_TRY_VOID(each(
        conn_,
        "SELECT m.account_id, m.id, m.remote_id, c.category, c.urgent, c.confidence, "
        "c.scores_json, c.why, c.needs_reply, c.decided_by, c.model, c.prompt_version, "
        "c.one_liner, c.created_at FROM classification c JOIN message m ON m.id = c.message_id "
        "WHERE c.model IS NOT NULL AND c.decided_by != 'user' AND m.deleted_at IS NULL "
        "ORDER BY m.account_id, m.remote_id",
        [&](const Statement& st) -> Result<void> {
          const std::int64_t account = st.column_int64(0);
          const auto* a = address(account);
          // An account absent from the map is one the export leaves out, so its rows are skipped
          // without an error. The same test guards the other sections that belong to an account.
          if (a == nullptr) return {};
          // The local message id serves only to find the entries in outputs and extractions. The
          // row itself carries the remote id, because local ids mean nothing in another database.
          const std::int64_t message = st.column_int64(1);
          AiClassificationRow row;
          row.account = *a;
          row.message = st.column_text(2);
          row.category = st.column_text(3);
          row.urgent = st.column_int64(4) != 0;
          row.confidence = finite(st, 5);
          // The scores are an extra: when they give no JSON the field stays unset and the
          // classification is still exported.
          if (auto v = parse_stored_json(Sqlx::opt_text(st, 6))) row.scores = std::move(*v);
          row.why = Sqlx::opt_text(st, 7);
          row.needs_reply = opt_bool(st, 8);
          row.decided_by = st.column_text(9);
          row.model = st.column_text(10);
          row.prompt_version = Sqlx::opt_int(st, 11);
          row.one_liner = Sqlx::opt_text(st, 12);
          row.created_at = st.column_int64(13);
          // The key is built from local ids and has to match the stored form exactly: account 3
          // and message 41 look up "ai.pass:3:41".
          auto names =
              outputs.find("ai.pass:" + std::to_string(account) + ":" + std::to_string(message));
          // Splits the comma-separated names, so "a,b,c" becomes three entries and a value without
          // a comma becomes a list of one. When there is no meta row, outputs stays unset, which
          // is different from a list.
          if (names != outputs.end()) {
            std::vector<std::string> list;
            std::string_view rest = names->second;
            for (;;) {
              const auto comma = rest.find(',');
              // With no comma left, comma is npos and substr takes everything that remains. The
              // append has to come before the break, or the last name would be lost.
              list.emplace_back(rest.substr(0, comma));
              if (comma == std::string_view::npos) break;
              rest.remove_prefix(comma + 1);
            }
            row.outputs = std::move(list);
          }
          // The vector is moved out and its entry erased, so a moved-from list cannot be picked up
          // later. Entries still in the map at the end belong to messages with no exported
          // classification, and they are dropped with it.
          if (auto it = extractions.find(message); it != extractions.end()) {
            row.extractions = std::move(it->second);
            extractions.erase(it);
          }
          out.classifications.push_back(std::move(row));
          return {};
        }));
    return {};
  }

  // The events found in mail, with the messages they came from.
  Result<void> events(AiResults& out) {
    // Source messages grouped by local event id, gathered first so that each event below can take
    // its whole list in one lookup.
    std::map<std::int64_t, std::vector<SourcePair>> sources;
    // The join asks for a message of the same account as the event. SourcePair holds a remote id
    // but no account, so a source from another account could not be told apart and is left out.
    // Within an event, sources run from the earliest added to the latest, ties broken by remote
    // id.
    ORVEL_TRY_VOID(
        each(conn_,
             "SELECT s.ai_event_id, m.remote_id, s.added_at FROM "
             "calendar_ai_event_source s JOIN calendar_ai_event e ON "
             "e.id = s.ai_event_id JOIN message m ON m.id = s.message_id AND "
             "m.account_id = e.account_id WHERE m.deleted_at IS NULL "
             "ORDER BY s.ai_event_id, s.added_at, m.remote_id",
             [&](const Statement& st) -> Result<void> {
               sources[st.column_int64(0)].push_back({st.column_text(1), st.column_int64(2)});
               return {};
             }));
    // LEFT JOINs keep an event whose thread or calendar entry cannot be found; the related fields
    // then stay unset. The account test for the conversation sits in the ON clause for that
    // reason: in a WHERE clause it would remove the whole event.
    ORVEL_TRY_VOID(each(
        conn_,
        "SELECT e.id, e.account_id, c.remote_id, e.title, e.starts_at, e.ends_at, e.all_day, "
        "e.location, e.status, k.remote_id, ce.remote_id, e.match_json, e.notes, e.details_at, "
        "e.created_at, e.updated_at, e.dismissed_at FROM calendar_ai_event e "
        "LEFT JOIN conversation c ON c.id = e.thread_id AND c.account_id = e.account_id "
        "LEFT JOIN calendar_event ce ON ce.id = e.event_id "
        "LEFT JOIN calendar k ON k.id = ce.calendar_id ORDER BY e.id",
        [&](const Statement& st) -> Result<void> {
          const auto* a = address(st.column_int64(1));
          if (a == nullptr) return {};
          AiEventRow row;
          row.account = *a;
          row.thread = Sqlx::opt_text(st, 2);
          // An event with no usable source is still exported, with its source list left as
          // AiEventRow initialises it.
          if (auto it = sources.find(st.column_int64(0)); it != sources.end()) {
            row.sources = std::move(it->second);
          }
          row.title = st.column_text(3);
          row.starts_at = st.column_int64(4);
          row.ends_at = Sqlx::opt_int(st, 5);
          row.all_day = st.column_int64(6) != 0;
          row.location = Sqlx::opt_text(st, 7);
          row.status = st.column_text(8);
          auto calendar = Sqlx::opt_text(st, 9);
          auto event = Sqlx::opt_text(st, 10);
          // The link to a calendar entry is a pair of calendar and event remote ids and is set
          // only when both are known. One half alone would not identify the entry, so it is
          // dropped and the rest of the row is kept.
          if (calendar && event) row.event = TextPair{std::move(*calendar), std::move(*event)};
          if (auto v = parse_stored_json(Sqlx::opt_text(st, 11))) row.match = std::move(*v);
          row.notes = Sqlx::opt_text(st, 12);
          row.details_at = Sqlx::opt_int(st, 13);
          row.created_at = st.column_int64(14);
          row.updated_at = st.column_int64(15);
          row.dismissed_at = Sqlx::opt_int(st, 16);
          out.events.push_back(std::move(row));
          return {};
        }));
    return {};
  }

  // Fills one AiResults section after another. The sections do not read each other's output, so
  // their order is free. An error in one returns at once, so the caller gets either all four
  // sections or the error.
  Result<AiResults> run() {
    AiResults out;
    ORVEL_TRY_VOID(classifications(out));
    // A to-do is carried only with a message of its own account that has no deleted_at. The final
    // sort on t.id keeps several to-dos of one message in a fixed order.
    ORVEL_TRY_VOID(each(conn_,
                        "SELECT t.account_id, m.remote_id, t.text, t.due_at, t.owner, t.status, "
                        "t.confidence, t.created_at FROM todo t JOIN message m ON "
                        "m.id = t.message_id AND m.account_id = t.account_id WHERE m.deleted_at "
                        "IS NULL ORDER BY t.account_id, m.remote_id, t.id",
                        [&](const Statement& st) -> Result<void> {
                          const auto* a = address(st.column_int64(0));
                          if (a == nullptr) return {};
                          // The braces fill the row by position, so the order of the selected
                          // columns, the order here and the order of the fields in the row type
                          // must change together.
                          out.todos.push_back({*a, st.column_text(1), st.column_text(2),
                                               Sqlx::opt_int(st, 3), st.column_text(4),
                                               st.column_text(5), finite(st, 6),
                                               st.column_int64(7)});
                          return {};
                        }));
    ORVEL_TRY_VOID(events(out));
    // One message can have a translation for several languages, so lang is both part of the row
    // and the last sort key.
    ORVEL_TRY_VOID(
        each(conn_,
             "SELECT m.account_id, m.remote_id, t.lang, t.pairs_json, t.model, t.source_lang, "
             "t.created_at FROM translation t JOIN message m ON m.id = t.message_id WHERE "
             "m.deleted_at IS NULL ORDER BY m.account_id, m.remote_id, t.lang",
             [&](const Statement& st) -> Result<void> {
               const auto* a = address(st.column_int64(0));
               if (a == nullptr) return {};
               auto pairs = parse_stored_json(Sqlx::opt_text(st, 3));
               // The pairs are the translation itself. Without them the row has nothing to carry
               // and is skipped, unlike model or source_lang, which may be absent.
               if (!pairs) return {};
               out.translations.push_back({*a, st.column_text(1), st.column_text(2),
                                           std::move(*pairs), Sqlx::opt_text(st, 4),
                                           Sqlx::opt_text(st, 5), st.column_int64(6)});
               return {};
             }));
    return out;
  }

 private:
  const std::string* address(std::int64_t account) const { return address_in(accounts_, account); }

  // Borrowed from the caller; see the constructor.
  const Connection& conn_;
  const std::map<std::int64_t, std::string>& accounts_;
};

// Builds the whole ImportantDoc, one method for each section, each appending to its own part of
// the document. The methods share the two id maps that maps() fills. An instance is meant for one
// run, because entries from an earlier run would stay in those maps.
class Exporter {
 public:
  explicit Exporter(const Connection& conn) : conn_(conn) {}

  Result<ImportantDoc> run(std::int64_t exported_at, std::string_view app_version,
                           bool include_ai) {
    ImportantDoc doc;
    doc.exported_at = exported_at;
    doc.app_version = std::string(app_version);
    // Must run first. The later sections turn ids into addresses and group names through the maps
    // it fills; with empty maps they would report no error but silently skip nearly every row tied
    // to an account or group.
    ORVEL_TRY_VOID(maps(doc));
    ORVEL_TRY_VOID(settings(doc));
    ORVEL_TRY_VOID(thread_states(doc));
    ORVEL_TRY_VOID(senders(doc));
    ORVEL_TRY_VOID(domains(doc));
    ORVEL_TRY_VOID(views(doc));
    ORVEL_TRY_VOID(saved_searches(doc));
    ORVEL_TRY_VOID(rules(doc));
    ORVEL_TRY_VOID(knowledge(doc));
    ORVEL_TRY_VOID(style_profiles(doc));
    ORVEL_TRY_VOID(contacts(doc));
    ORVEL_TRY_VOID(classifications(doc));
    ORVEL_TRY_VOID(language_feedback(doc));
    ORVEL_TRY_VOID(journal(doc));
    if (include_ai) {
      // Passes the same accounts_ map, so the AI sections leave out exactly the accounts that the
      // other sections leave out.
      ORVEL_TRY(auto ai, export_ai_results(conn_, accounts_));
      doc.ai_classifications = std::move(ai.classifications);
      doc.ai_todos = std::move(ai.todos);
      doc.ai_events = std::move(ai.events);
      doc.ai_translations = std::move(ai.translations);
    }
    // Judged by the rows found and not by include_ai: a request for AI results that finds none
    // still produces version 1, and a single to-do is enough for version 2.
    const bool ai = !doc.ai_classifications.empty() || !doc.ai_todos.empty() ||
                    !doc.ai_events.empty() || !doc.ai_translations.empty();
    doc.version = ai ? 2 : 1;
    return doc;
  }

 private:
  const std::string* address(std::int64_t account) const { return address_in(accounts_, account); }
  // NULL and an account that is left out give the same nullopt. It is for rows where the account
  // is only a detail: they are kept without it, whereas callers of address() that need the account
  // skip the row.
  std::optional<std::string> opt_address(const Statement& st, int col) const {
    if (st.is_null(col)) return std::nullopt;
    const auto* a = address(st.column_int64(col));
    if (a == nullptr) return std::nullopt;
    return *a;
  }

  // Decides what the export covers. An account with status 'removing' never enters accounts_, and
  // that one filter is what makes the later lookups drop its rows. Groups have no such filter.
  Result<void> maps(ImportantDoc& doc) {
    ORVEL_TRY_VOID(each(conn_,
                        "SELECT id, address FROM account WHERE status != 'removing' ORDER BY id",
                        [&](const Statement& st) -> Result<void> {
                          accounts_.emplace(st.column_int64(0), st.column_text(1));
                          doc.accounts.push_back(st.column_text(1));
                          return {};
                        }));
    ORVEL_TRY_VOID(
        each(conn_, "SELECT id, name FROM context_group", [&](const Statement& st) -> Result<void> {
          groups_.emplace(st.column_int64(0), st.column_text(1));
          return {};
        }));
    // SQLite keeps user_version in the database header and reports 0 when nothing has set it. A
    // missing value, 0, a negative number or one above 32 bits is written as 1; a version of 7 is
    // written as 7.
    ORVEL_TRY(auto version, Sqlx::one_int(conn_, "PRAGMA user_version"));
    const std::int64_t v = version.value_or(0);
    doc.schema_version =
        v >= 1 && v <= static_cast<std::int64_t>(kU32Max) ? static_cast<std::uint32_t>(v) : 1U;
    return {};
  }

  // Turns a local participant id into the kind and normalised value that identify the same party
  // anywhere. An unknown id is not an error: it gives an empty optional, and each caller decides
  // whether its row can live without the party.
  Result<std::optional<Party>> participant_party(std::int64_t id) {
    auto st = Sqlx::query(conn_, "SELECT kind, value_norm FROM participant WHERE id = ?1", id);
    if (!st) return std::unexpected(std::move(st.error()));
    ORVEL_TRY(bool row, Sqlx::step(*st));
    // The columns may be read only once step has reported a row, so this test has to stand before
    // them.
    if (!row) return std::optional<Party>{};
    return std::optional<Party>(Party{st->column_text(0), st->column_text(1)});
  }

  // Replaces a view's row id by its name, which views() exports too. With view 12 named "Work",
  // "v:12" becomes "view:Work". Text without the "v:" prefix, without a readable number after it,
  // or with an id that has no view comes back unchanged.
  Result<std::string> portable_view_key(const std::string& text) {
    if (!text.starts_with("v:")) return text;
    const auto id = base::parse_decimal_i64(std::string_view(text).substr(2));
    if (!id) return text;
    ORVEL_TRY(auto name, Sqlx::one_text(conn_, "SELECT name FROM view_def WHERE id = ?1", *id));
    if (!name) return text;
    return "view:" + *name;
  }

  // Turns a JSON list of account ids into addresses. If account 1 is exported and 7 is not, [1, 7]
  // gives the address of 1, [7] gives an empty list, and [1, "x"] gives nullopt. An empty list and
  // nullopt are different results: the first is still a scope, the second is none.
  std::optional<std::vector<std::string>> scope_addresses(const nlohmann::json& ids) const {
    if (!ids.is_array()) return std::nullopt;
    std::vector<std::string> out;
    // The whole list is checked before any id is used, so one element that is not an integer voids
    // it all and no partial list is returned.
    for (const auto& id : ids) {
      if (!id.is_number_integer()) return std::nullopt;
    }
    for (const auto& id : ids) {
      const auto n = contract::json_i64(id);
      // An integer that json_i64 cannot deliver is treated like an unknown account: it is skipped
      // and the others remain.
      if (!n) continue;
      if (const auto* a = address(*n)) out.push_back(*a);
    }
    return out;
  }

  // NULL text and text that gives no JSON both end as nullopt, the same result as a value that is
  // not a list of integers.
  std::optional<std::vector<std::string>> account_scope_addresses(
      const std::optional<std::string>& text) const {
    auto parsed = parse_stored_json(text);
    if (!parsed) return std::nullopt;
    return scope_addresses(*parsed);
  }

  // Rewrites the scope of a setting without local ids. "global" stays, "account:4" becomes
  // "account:" and the address, and "contact:9" becomes "contact:" with the kind and value of one
  // of its participants. An empty optional tells settings() to leave the row out.
  Result<std::optional<std::string>> setting_scope(const std::string& scope) {
    if (scope == "global") return std::optional<std::string>(scope);
    if (scope.starts_with("account:")) {
      // Both prefixes, "account:" and "contact:", are 8 characters long, hence the same offset in
      // the two branches.
      const auto id = base::parse_decimal_i64(std::string_view(scope).substr(8));
      const auto* a = id ? address(*id) : nullptr;
      if (a == nullptr) return std::optional<std::string>{};
      return std::optional<std::string>("account:" + *a);
    }
    if (scope.starts_with("contact:")) {
      const auto id = base::parse_decimal_i64(std::string_view(scope).substr(8));
      if (!id) return std::optional<std::string>{};
      // A contact may have several addresses, but the scope can name just one. An address the user
      // confirmed wins, then one that is confirmed, then the lowest participant id, so the choice
      // is repeatable. With 5 confirmed and 8 confirmed by the user, 8 is taken.
      ORVEL_TRY(auto best, Sqlx::one_int(conn_,
                                         "SELECT participant_id FROM contact_address "
                                         "WHERE contact_id = ?1 ORDER BY user_confirmed DESC, "
                                         "confirmed DESC, participant_id ASC LIMIT 1",
                                         *id));
      if (!best) return std::optional<std::string>{};
      ORVEL_TRY(auto party, participant_party(*best));
      if (!party) return std::optional<std::string>{};
      return std::optional<std::string>("contact:" + party->kind + ":" + party->value);
    }
    return std::optional<std::string>{};
  }

  Result<void> settings(ImportantDoc& doc) {
    // Raw: the export carries the updated_at of each row, which the settings reader lacks.
    return each(conn_, "SELECT scope, key, value_json, updated_at FROM setting ORDER BY scope, key",
                [&](const Statement& st) -> Result<void> {
                  ORVEL_TRY(auto scope, setting_scope(st.column_text(0)));
                  std::string key = st.column_text(1);
                  // Two reasons to skip a row: its scope has no portable form, or the settings
                  // contract does not know its key.
                  if (!scope || contract::settings::find(key) == nullptr) return {};
                  auto value = parse_stored_json(Sqlx::opt_text(st, 2));
                  if (!value) return {};
                  doc.settings.push_back(
                      {std::move(*scope), std::move(key), std::move(*value), st.column_int64(3)});
                  return {};
                });
  }

  // State the user gave to conversations, keyed by account address and remote conversation id. The
  // ids inside a row, a tracked message and an anchor participant, are translated one by one with
  // small queries.
  Result<void> thread_states(ImportantDoc& doc) {
    return each(
        conn_,
        "SELECT c.account_id, c.remote_id, s.pinned_at, s.aside_at, s.snoozed_until, "
        "s.snooze_returned_at, s.track_until, s.track_returned_at, s.track_message_id, "
        "s.track_status, s.category_override, s.override_anchor_participant, s.urgent_override, "
        "s.updated_at FROM conversation_state s JOIN conversation c ON c.id = s.conversation_id "
        "ORDER BY c.account_id, c.remote_id",
        [&](const Statement& st) -> Result<void> {
          const auto* a = address(st.column_int64(0));
          if (a == nullptr) return {};
          ThreadStateRow row;
          row.account = *a;
          row.thread = st.column_text(1);
          row.pinned_at = Sqlx::opt_int(st, 2);
          row.aside_at = Sqlx::opt_int(st, 3);
          row.snoozed_until = Sqlx::opt_int(st, 4);
          row.snooze_returned_at = Sqlx::opt_int(st, 5);
          row.track_until = Sqlx::opt_int(st, 6);
          row.track_returned_at = Sqlx::opt_int(st, 7);
          // Only this field depends on the tracked message: if no such message is found, the state
          // is still exported without a message to track.
          if (auto tracked = Sqlx::opt_int(st, 8)) {
            ORVEL_TRY(
                row.track_message,
                Sqlx::one_text(conn_, "SELECT remote_id FROM message WHERE id = ?1", *tracked));
          }
          row.track_status = Sqlx::opt_text(st, 9);
          row.category_override = Sqlx::opt_text(st, 10);
          if (auto anchor = Sqlx::opt_int(st, 11)) {
            // An unknown participant leaves override_anchor empty, while category_override and the
            // other fields are carried all the same.
            ORVEL_TRY(row.override_anchor, participant_party(*anchor));
          }
          // Kept as an optional integer and not reduced to a bool, so an absent override stays
          // distinct from a stored 0.
          row.urgent_override = Sqlx::opt_int(st, 12);
          row.updated_at = st.column_int64(13);
          doc.thread_states.push_back(std::move(row));
          return {};
        });
  }

  // Policies are keyed by the party alone and belong to no account, so no account filter applies.
  // The WHERE clause keeps a row only if at least one setting differs from its neutral value;
  // timestamps by themselves do not count.
  Result<void> senders(ImportantDoc& doc) {
    return each(
        conn_,
        "SELECT p.kind, p.value_norm, s.vip, s.blocked, s.gate_decision, s.route_view, "
        "s.never_ai, s.image_policy, s.decided_at, s.updated_at FROM sender_policy s "
        "JOIN participant p ON p.id = s.participant_id WHERE s.vip != 0 OR s.blocked != 0 OR "
        "s.gate_decision != 'none' OR s.route_view IS NOT NULL OR s.never_ai != 0 OR "
        "s.image_policy IS NOT NULL ORDER BY p.kind, p.value_norm",
        [&](const Statement& st) -> Result<void> {
          SenderRow row;
          row.party = {st.column_text(0), st.column_text(1)};
          row.vip = st.column_int64(2) != 0;
          row.blocked = st.column_int64(3) != 0;
          row.gate_decision = st.column_text(4);
          // A route may hold a view's local id, so it goes through portable_view_key, as the route
          // of a rule does.
          if (auto route = Sqlx::opt_text(st, 5)) {
            ORVEL_TRY(auto portable, portable_view_key(*route));
            row.route_view = std::move(portable);
          }
          row.never_ai = st.column_int64(6) != 0;
          row.image_policy = Sqlx::opt_text(st, 7);
          row.decided_at = Sqlx::opt_int(st, 8);
          row.updated_at = st.column_int64(9);
          doc.senders.push_back(std::move(row));
          return {};
        });
  }

  // The domain name is already the same in every database, so rows are copied without any lookup
  // or filter.
  Result<void> domains(ImportantDoc& doc) {
    return each(conn_, "SELECT domain, image_policy, never_ai FROM domain_policy ORDER BY domain",
                [&](const Statement& st) -> Result<void> {
                  doc.domains.push_back(
                      {st.column_text(0), Sqlx::opt_text(st, 1), st.column_int64(2) != 0});
                  return {};
                });
  }

  // Sorted by ord, with the id deciding between equal values, so views that share a position keep
  // a stable order. The names written here are the ones portable_view_key puts into routes.
  Result<void> views(ImportantDoc& doc) {
    return each(conn_,
                "SELECT kind, key, name, ord, visible, prompt, rule, icon, account_scope_json "
                "FROM view_def ORDER BY ord, id",
                [&](const Statement& st) -> Result<void> {
                  ViewRow row;
                  row.kind = st.column_text(0);
                  row.key = Sqlx::opt_text(st, 1);
                  row.name = st.column_text(2);
                  row.ord = st.column_int64(3);
                  row.visible = st.column_int64(4) != 0;
                  row.prompt = Sqlx::opt_text(st, 5);
                  row.rule = Sqlx::opt_text(st, 6);
                  row.icon = Sqlx::opt_text(st, 7);
                  // NULL leaves the view without an account list, while a list naming only
                  // accounts that are left out becomes an empty one.
                  row.accounts = account_scope_addresses(Sqlx::opt_text(st, 8));
                  doc.views.push_back(std::move(row));
                  return {};
                });
  }

  // The query text is carried as stored; only the account scope holds local ids and needs
  // translating.
  Result<void> saved_searches(ImportantDoc& doc) {
    return each(conn_,
                "SELECT name, query, account_scope_json, ord FROM saved_search ORDER BY ord, id",
                [&](const Statement& st) -> Result<void> {
                  doc.saved_searches.push_back({st.column_text(0), st.column_text(1),
                                                account_scope_addresses(Sqlx::opt_text(st, 2)),
                                                st.column_int64(3)});
                  return {};
                });
  }

  // Sorted by priority and then id, so rules of equal priority keep their order in the document
  // even though the ids themselves are not exported.
  Result<void> rules(ImportantDoc& doc) {
    return each(conn_,
                "SELECT scope_json, priority, predicate_ast_json, route, enabled, origin, "
                "created_at FROM rule ORDER BY priority, id",
                [&](const Statement& st) -> Result<void> {
                  auto predicate = parse_stored_json(Sqlx::opt_text(st, 2));
                  // A rule without a readable predicate has no condition to carry, so the whole
                  // rule is left out.
                  if (!predicate) return {};
                  RuleRow row;
                  // The accounts are set only when the scope is an object with an accountIds
                  // member. Testing first matters: operator[] on a mutable nlohmann object inserts
                  // a missing key, and on a string or number it throws.
                  if (auto scope = parse_stored_json(Sqlx::opt_text(st, 0));
                      scope && scope->is_object() && scope->contains("accountIds")) {
                    row.accounts = scope_addresses((*scope)["accountIds"]);
                  }
                  row.priority = st.column_int64(1);
                  row.predicate = std::move(*predicate);
                  ORVEL_TRY(row.route, portable_view_key(st.column_text(3)));
                  row.enabled = st.column_int64(4) != 0;
                  row.origin = st.column_text(5);
                  row.created_at = st.column_int64(6);
                  doc.rules.push_back(std::move(row));
                  return {};
                });
  }

  // Entities are read before items because an item refers to its entity by local id, and the
  // export replaces that id by the entity's kind and name. The group is required for both: without
  // a known group the row is skipped.
  Result<void> knowledge(ImportantDoc& doc) {
    std::map<std::int64_t, TextPair> entities;
    ORVEL_TRY_VOID(
        each(conn_,
             "SELECT id, context_group_id, kind, name, attributes_json FROM knowledge_entity ORDER "
             "BY id",
             [&](const Statement& st) -> Result<void> {
               auto group = groups_.find(st.column_int64(1));
               if (group == groups_.end()) return {};
               KnowledgeEntityRow row{group->second, st.column_text(2), st.column_text(3), {}};
               auto attributes = parse_stored_json(Sqlx::opt_text(st, 4));
               // Unreadable attributes become an empty object and do not cost the entity its
               // place, since group, kind and name are enough to identify it.
               row.attributes = attributes ? std::move(*attributes) : nlohmann::json::object();
               // Copies kind and name out of the row, so it must stay above the push_back that
               // moves the row away.
               entities.emplace(st.column_int64(0), TextPair{row.kind, row.name});
               doc.knowledge.entities.push_back(std::move(row));
               return {};
             }));
    return each(
        conn_,
        "SELECT context_group_id, account_id, tier, entity_id, content, source_message_id, "
        "origin, status, valid_from, valid_until, created_at, updated_at FROM knowledge_item "
        "ORDER BY id",
        [&](const Statement& st) -> Result<void> {
          auto group = groups_.find(st.column_int64(0));
          if (group == groups_.end()) return {};
          KnowledgeItemRow row;
          row.group = group->second;
          row.account = opt_address(st, 1);
          row.tier = st.column_text(2);
          if (auto entity = Sqlx::opt_int(st, 3)) {
            // An entity skipped above is not in the map; the item is then exported without an
            // entity.
            if (auto it = entities.find(*entity); it != entities.end()) row.entity = it->second;
          }
          row.content = st.column_text(4);
          if (auto source = Sqlx::opt_int(st, 5)) {
            // The message id is bound through the last argument. If the message does not exist the
            // callback never runs, and if its account is left out nothing is assigned; either way
            // the item is kept without a source.
            ORVEL_TRY_VOID(each(
                conn_, "SELECT account_id, remote_id FROM message WHERE id = ?1",
                [&](const Statement& m) -> Result<void> {
                  if (const auto* a = address(m.column_int64(0))) {
                    row.source = TextPair{*a, m.column_text(1)};
                  }
                  return {};
                },
                *source));
          }
          row.origin = st.column_text(6);
          row.status = st.column_text(7);
          row.valid_from = Sqlx::opt_int(st, 8);
          row.valid_until = Sqlx::opt_int(st, 9);
          row.created_at = st.column_int64(10);
          row.updated_at = st.column_int64(11);
          doc.knowledge.items.push_back(std::move(row));
          return {};
        });
  }

  // The stored scope packs ids into text, and each form is unpacked into separate fields.
  // "recipient:12@3" means participant 12 in group 3 and becomes a party and a group name. A scope
  // that fits none of the three forms, or whose ids cannot be resolved, drops the profile.
  Result<void> style_profiles(ImportantDoc& doc) {
    return each(conn_,
                "SELECT scope, account_id, preferred_language, profile_json, source_range_json, "
                "never_phrases_json, sample_count, edited_by_user, built_at, updated_at "
                "FROM style_profile ORDER BY id",
                [&](const Statement& st) -> Result<void> {
                  const std::string stored = st.column_text(0);
                  StyleRow row;
                  if (stored == "global") {
                    row.scope = "global";
                    row.account = opt_address(st, 1);
                  } else if (stored.starts_with("account:")) {
                    const auto id = base::parse_decimal_i64(std::string_view(stored).substr(8));
                    const auto* a = id ? address(*id) : nullptr;
                    if (a == nullptr) return {};
                    row.scope = "account";
                    row.account = *a;
                  } else if (stored.starts_with("recipient:")) {
                    // A view into stored, which is a local string and so outlives it. The offset
                    // 10 is the length of "recipient:".
                    const std::string_view rest = std::string_view(stored).substr(10);
                    const auto at = rest.find('@');
                    if (at == std::string_view::npos) return {};
                    const auto participant = base::parse_decimal_i64(rest.substr(0, at));
                    const auto group_id = base::parse_decimal_i64(rest.substr(at + 1));
                    if (!participant || !group_id) return {};
                    auto group = groups_.find(*group_id);
                    if (group == groups_.end()) return {};
                    ORVEL_TRY(auto party, participant_party(*participant));
                    if (!party) return {};
                    row.scope = "recipient";
                    row.recipient = std::move(*party);
                    row.group = group->second;
                    // The account of a recipient profile comes from its own column and may be
                    // absent, whereas for an "account:" scope it is taken from the scope text and
                    // is required.
                    row.account = opt_address(st, 1);
                  } else {
                    return {};
                  }
                  auto profile = parse_stored_json(Sqlx::opt_text(st, 3));
                  // The profile is the one JSON column a row needs. The source range and the
                  // phrases below it simply stay unset when they give nothing.
                  if (!profile) return {};
                  row.preferred_language = Sqlx::opt_text(st, 2);
                  row.profile = std::move(*profile);
                  if (auto v = parse_stored_json(Sqlx::opt_text(st, 4)))
                    row.source_range = std::move(*v);
                  if (auto v = parse_stored_json(Sqlx::opt_text(st, 5)))
                    row.never_phrases = std::move(*v);
                  row.sample_count = st.column_int64(6);
                  row.edited_by_user = st.column_int64(7) != 0;
                  row.built_at = Sqlx::opt_int(st, 8);
                  row.updated_at = st.column_int64(9);
                  doc.style_profiles.push_back(std::move(row));
                  return {};
                });
  }

  // Carries unmerged contacts that show the user's hand: source 'manual', notes, a user-confirmed
  // address, or a non-empty manual list in the provenance. A provenance of {"manual":["name"]} is
  // enough, {"manual":[]} is not. A missing member makes the JSON test NULL, which coalesce turns
  // into 0.
  Result<void> contacts(ImportantDoc& doc) {
    // CASE, not AND, guards the JSON functions: the engine may evaluate both sides of an AND.
    // "->" gives the member as JSON text, so a string member that spells a list stays a string.
    return each(
        conn_,
        "SELECT c.id, c.name, c.company, c.title, c.notes, c.source, c.updated_at, "
        "CASE WHEN json_valid(c.provenance_json) THEN c.provenance_json -> '$.manual' "
        "END FROM contact c WHERE c.merged_into IS NULL AND (c.source = 'manual' OR c.notes IS NOT "
        "NULL OR EXISTS(SELECT 1 FROM contact_address a WHERE a.contact_id = c.id AND "
        "a.user_confirmed = 1) OR CASE WHEN json_valid(c.provenance_json) THEN "
        "coalesce(json_type(c.provenance_json, '$.manual') = 'array' AND "
        "json_array_length(c.provenance_json, '$.manual') > 0, 0) ELSE 0 END) "
        "ORDER BY c.id",
        [&](const Statement& st) -> Result<void> {
          ContactRow row;
          // All addresses of the contact are taken, confirmed or not, and sorted by kind and value
          // so that the order does not depend on local ids.
          ORVEL_TRY_VOID(each(
              conn_,
              "SELECT p.kind, p.value_norm FROM contact_address a JOIN participant p ON "
              "p.id = a.participant_id WHERE a.contact_id = ?1 ORDER BY p.kind, p.value_norm",
              [&](const Statement& a) -> Result<void> {
                row.addresses.push_back({a.column_text(0), a.column_text(1)});
                return {};
              },
              st.column_int64(0)));
          // The addresses are what identifies a contact outside this database. With none, nothing
          // could stand in for its row id, so the contact is left out.
          if (row.addresses.empty()) return {};
          row.name = Sqlx::opt_text(st, 1);
          row.company = Sqlx::opt_text(st, 2);
          row.title = Sqlx::opt_text(st, 3);
          row.notes = Sqlx::opt_text(st, 4);
          row.source = st.column_text(5);
          row.updated_at = st.column_int64(6);
          // Column 7 is NULL when the provenance is not valid JSON or has no manual member, and
          // the field then stays unset.
          if (auto manual = parse_stored_json(Sqlx::opt_text(st, 7));
              manual && manual->is_array()) {
            std::vector<std::string> names;
            // One element that is not a string discards the whole list, so a partial list is never
            // exported. An empty array passes and gives an empty list, which is not the same as
            // unset.
            bool strings = true;
            for (const auto& m : *manual) {
              if (!m.is_string()) {
                strings = false;
                break;
              }
              names.push_back(m.get<std::string>());
            }
            if (strings) row.manual = std::move(names);
          }
          doc.contacts.push_back(std::move(row));
          return {};
        });
  }

  // The user's own decisions, which are exported whether or not AI results are asked for. Unlike
  // the model's classifications, they are not filtered by deleted_at, so a decision about a
  // deleted message is carried too.
  Result<void> classifications(ImportantDoc& doc) {
    return each(conn_,
                "SELECT m.account_id, m.remote_id, c.category, c.urgent, c.created_at "
                "FROM classification c JOIN message m ON m.id = c.message_id "
                "WHERE c.decided_by = 'user' ORDER BY m.account_id, m.remote_id",
                [&](const Statement& st) -> Result<void> {
                  const auto* a = address(st.column_int64(0));
                  if (a == nullptr) return {};
                  doc.classifications.push_back({*a, st.column_text(1), st.column_text(2),
                                                 st.column_int64(3) != 0, st.column_int64(4)});
                  return {};
                });
  }

  // The LEFT JOIN keeps feedback whose message row is gone. The remote id is then absent, but
  // rfc_message_id, stored with the feedback itself, can still name the mail.
  Result<void> language_feedback(ImportantDoc& doc) {
    return each(
        conn_,
        "SELECT f.account_id, m.remote_id, f.rfc_message_id, f.lang, f.category, f.original, "
        "f.corrected, f.explanation, f.context, f.verdict, f.model, f.prompt_version, "
        "f.created_at, f.updated_at FROM language_feedback f LEFT JOIN message m ON "
        "m.id = f.message_id ORDER BY f.created_at, f.id",
        [&](const Statement& st) -> Result<void> {
          const auto* a = address(st.column_int64(0));
          if (a == nullptr) return {};
          LanguageFeedbackRow row;
          row.account = *a;
          row.message = Sqlx::opt_text(st, 1);
          row.rfc_message_id = Sqlx::opt_text(st, 2);
          row.lang = Sqlx::opt_text(st, 3);
          row.category = Sqlx::opt_text(st, 4);
          row.original = st.column_text(5);
          row.corrected = st.column_text(6);
          row.explanation = Sqlx::opt_text(st, 7);
          row.context = st.column_text(8);
          row.verdict = st.column_text(9);
          row.model = Sqlx::opt_text(st, 10);
          row.prompt_version = st.column_int64(11);
          row.created_at = st.column_int64(12);
          row.updated_at = st.column_int64(13);
          doc.language_feedback.push_back(std::move(row));
          return {};
        });
  }

  // Carries a summary of the action table and none of its rows. The counts cover the whole table,
  // with no filter for accounts that are left out.
  Result<void> journal(ImportantDoc& doc) {
    JournalDoc journal;
    // An aggregate without GROUP BY returns one row even for an empty table: actions is then 0,
    // and both times are unset because min and max give NULL.
    ORVEL_TRY_VOID(each(conn_, "SELECT count(*), min(created_at), max(created_at) FROM action",
                        [&](const Statement& st) -> Result<void> {
                          journal.actions = capped(st.column_int64(0));
                          journal.first_at = Sqlx::opt_int(st, 1);
                          journal.last_at = Sqlx::opt_int(st, 2);
                          return {};
                        }));
    // With GROUP BY an empty table yields no rows, so by_kind stays empty. Each count is capped on
    // its own, so past the 32-bit limit the parts need not add up to the total.
    ORVEL_TRY_VOID(each(conn_, "SELECT kind, count(*) FROM action GROUP BY kind",
                        [&](const Statement& st) -> Result<void> {
                          journal.by_kind[st.column_text(0)] = capped(st.column_int64(1));
                          return {};
                        }));
    doc.journal = std::move(journal);
    return {};
  }

  const Connection& conn_;
  // Local account id to address, for the accounts being exported; an id missing here means "leave
  // out".
  std::map<std::int64_t, std::string> accounts_;
  // Local context group id to name, used by the knowledge and style sections.
  std::map<std::int64_t, std::string> groups_;
};

}  // namespace

// The map does two jobs: it supplies the address written into each row and, by what it lacks,
// selects the accounts to leave out. An empty map therefore gives four empty sections and no
// error.
std::expected<AiResults, ApiError> export_ai_results(
    const store::Connection& conn, const std::map<std::int64_t, std::string>& accounts) {
  return AiExporter(conn, accounts).run();
}

// The time and app version are written into the document as given; no clock is read here. A fresh
// Exporter for each call ensures that no id map survives from an earlier export.
std::expected<ImportantDoc, ApiError> export_with(const store::Connection& conn,
                                                  std::int64_t exported_at,
                                                  std::string_view app_version, bool include_ai) {
  return Exporter(conn).run(exported_at, app_version, include_ai);
}

}  // namespace orvel::runtime::portability
