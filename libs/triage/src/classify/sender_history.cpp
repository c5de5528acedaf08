/*
 * Sums up, as a short text, which views the owner chose earlier for mail of the same mailing list
 * or sender. The lookup reads at most 200 decisions of one context group, newest first, then
 * filters them in memory and counts them by view. A usable List-Id takes precedence over the
 * sender. The text lists the views by count and may quote a few subjects from the rarer ones. With
 * no key, or no decision left after filtering, the result is empty; store errors are passed on.
 */
#include "orvel/triage/sender_history.h"

#include <algorithm>
#include <map>

#include "orvel/base/unicode_space.h"
#include "orvel/extract/otp.h"
#include "orvel/triage/eligibility.h"
#include "orvel/triage/rules.h"
#include "stmt.h"

namespace orvel::triage::classify {

namespace {

// Filled by position from columns 0 to 5 of statement(), so the field order and the SELECT list
// must stay in step.
struct Row {
  std::int64_t message;
  std::string view;
  std::int64_t account;
  std::string subject;
  std::string snippet;
  std::optional<std::string> list_id;
};

struct Group {
  std::string view;
  std::uint32_t count = 0;
  std::vector<std::string> subjects;
};

// "+?4": with a bare bound LIMIT the engine compiles the statement again at every bind.
const std::string& statement() {
  // A NULL ?1 switches the condition from List-Id to sender, which is ?5. The text is assembled
  // once, on the first call.
  static const std::string sql =
      "SELECT d.message_id, d.user_view, m.account_id, COALESCE(m.subject,''), "
      "COALESCE(m.snippet,''), m.list_id\n"
      "         FROM view_decision d JOIN v_message m ON m.id = d.message_id JOIN v_account a ON "
      "a.id "
      "= m.account_id\n"
      "         WHERE (CASE WHEN ?1 IS NOT NULL THEN m.list_id IS NOT NULL AND "
      "instr(lower(m.list_id), ?1) > 0\n"
      "                     ELSE m.from_participant = ?5 END)\n"
      "           AND m.id <> ?2 AND m.deleted_at IS NULL AND a.context_group_id = ?3 AND " +
      eligibility::sql_condition("m", "a") +
      "\n"
      "         ORDER BY d.created_at DESC, d.id DESC LIMIT +?4";
  return sql;
}

}  // namespace

Result<std::optional<std::string>> sender_history(const store::Connection& conn,
                                                  std::int64_t message,
                                                  std::optional<std::int64_t> sender,
                                                  std::optional<std::string_view> list_id,
                                                  std::int64_t context_group) {
  std::optional<std::string> key;
  if (list_id) {
    // A List-Id that normalizes to nothing leaves the key unset, so the lookup falls back to the
    // sender.
    if (std::string norm = rules::list_id_norm(*list_id); !norm.empty()) key = std::move(norm);
  }
  if (!key && !sender) return std::optional<std::string>{};
  // The key is the repaired List-Id, while the stored ones are kept as received: where the
  // repair replaced bytes that are not UTF-8, only the part before them narrows the rows, so
  // that the exact comparison below still sees every List-Id that repairs to the key.
  std::optional<std::string> narrow;
  // The bytes are the UTF-8 form of U+FFFD, the replacement character. A key of "news", that
  // character and "x" narrows to "news"; a key without it is used whole.
  if (key) narrow = key->substr(0, key->find("\xEF\xBF\xBD"));
  auto st = sqlx::bound(conn, statement(), sqlx::Cache::kCached, narrow, message, context_group,
                        std::int64_t{200}, sender);
  if (!st) return std::unexpected(st.error());
  std::vector<Row> rows;
  for (;;) {
    auto row = sqlx::step(*st);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    rows.push_back({st->column_int64(0), st->column_text(1), st->column_int64(2),
                    st->column_text(3), st->column_text(4), sqlx::opt_text(*st, 5)});
  }
  st->reset();

  std::vector<std::int64_t> counted;
  std::map<std::int64_t, bool> ai;
  std::vector<Group> groups;
  for (auto& r : rows) {
    // The SQL finds the key anywhere inside a List-Id, so "news.example" also brings in
    // "dailynews.example"; this comparison drops it.
    if (key && (!r.list_id || rules::list_id_norm(*r.list_id) != *key)) continue;
    // Rows come newest first, so only the latest decision on a message counts.
    if (std::find(counted.begin(), counted.end(), r.message) != counted.end()) continue;
    counted.push_back(r.message);
    auto on = ai.find(r.account);
    // Asks once for each account and remembers the answer for its other rows.
    if (on == ai.end()) {
      auto got = eligibility::ai_on(conn, r.account);
      if (!got) return std::unexpected(got.error());
      on = ai.emplace(r.account, *got).first;
    }
    if (!on->second) continue;
    // Such mail is left out of the counts as well, and its subject cannot turn up among the
    // examples.
    if (extract::otp::has_trigger(r.subject, "") || extract::otp::has_trigger("", r.snippet)) {
      continue;
    }
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const Group& x) { return x.view == r.view; });
    if (g == groups.end()) {
      groups.push_back({r.view, 0, {}});
      g = std::prev(groups.end());
    }
    ++g->count;
    g->subjects.push_back(std::move(r.subject));
  }
  if (groups.empty()) return std::optional<std::string>{};
  // Stable, so views with equal counts keep their order of first appearance, the more recently
  // chosen one first: work 2, news 5, misc 2 becomes news, work, misc.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.count > b.count; });
  std::string text = "Owner's earlier decisions for this ";
  text += key ? "mailing list" : "sender";
  text += ": ";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) text += ", ";
    text += groups[i].view + " " + std::to_string(groups[i].count);
  }
  text += ".";
  std::vector<std::string> examples;
  // Starts at 1 to pass over the most common view, so a single view yields no examples. With news
  // 5, work 2 and misc 2, and no blank subjects, two come from work and one from misc.
  for (std::size_t i = 1; i < groups.size() && examples.size() < 3; ++i) {
    for (const auto& subject : groups[i].subjects) {
      if (examples.size() >= 3) break;
      const std::string_view trimmed = base::trim_unicode_space(subject);
      if (trimmed.empty()) continue;
      examples.push_back(groups[i].view + ": \"" + db::short_text(trimmed, 60) + "\"");
    }
  }
  if (!examples.empty()) {
    text += " Some of the less common ones: ";
    for (std::size_t i = 0; i < examples.size(); ++i) {
      if (i > 0) text += "; ";
      text += examples[i];
    }
    text += ".";
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace orvel::triage::classify
