#include "orvel/assist/style.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "orvel/assist/proof.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/json_int.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::assist::style {
namespace {

using nlohmann::json;

ApiError not_found() { return error(ErrorCode::kNotFound, "style profile not found"); }

std::optional<std::int64_t> account_of(const StyleScope& scope) {
  if (const auto* a = std::get_if<scope::Account>(&scope)) return a->account_id.value();
  return std::nullopt;
}

bool language_code(std::string_view text) {
  return text.size() >= 2 && text.size() <= 8 && std::all_of(text.begin(), text.end(), [](char c) {
           return base::ascii_is_alpha(c) || c == '-';
         });
}

}  // namespace

std::string scope_key(const StyleScope& scope) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, scope::Global>) {
          return "global";
        } else if constexpr (std::is_same_v<T, scope::Account>) {
          return "account:" + std::to_string(s.account_id.value());
        } else {
          return "recipient:" + std::to_string(s.participant_id.value()) + "@" +
                 std::to_string(s.context_group_id.value());
        }
      },
      scope);
}

Result<void> authorize(const store::Connection& conn, const kernel::Caller& caller,
                       const StyleScope& scope) {
  const auto& list = caller.accounts;
  const auto holds = [&](std::int64_t account) {
    return std::find(list->begin(), list->end(), contract::ids::AccountId(account)) != list->end();
  };
  if (std::holds_alternative<scope::Global>(scope)) {
    if (list) return std::unexpected(not_found());
    return {};
  }
  if (const auto* a = std::get_if<scope::Account>(&scope)) {
    if (list && !holds(a->account_id.value())) return std::unexpected(not_found());
    return {};
  }
  const auto& r = std::get<scope::Recipient>(scope);
  ORVEL_TRY(auto accounts, sqlx::ints(conn, "SELECT id FROM v_account WHERE context_group_id = ?1",
                                      r.context_group_id.value()));
  if (accounts.empty()) return std::unexpected(not_found());
  if (list && std::none_of(accounts.begin(), accounts.end(), holds)) {
    return std::unexpected(not_found());
  }
  return {};
}

Result<std::int64_t> global_group(const store::Connection& conn) {
  ORVEL_TRY(
      auto groups,
      sqlx::ints(conn, "SELECT DISTINCT context_group_id FROM v_account WHERE ai_enabled = 1"));
  if (groups.empty()) {
    return std::unexpected(error(ErrorCode::kNotFound, "no account for this style scope"));
  }
  if (groups.size() > 1) {
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed,
                 "mailboxes are in different AI context groups: build the style per mailbox or "
                 "per recipient")
            .with_details(contract::error::details::Fields{{{"scope", "mixed_groups"}}}));
  }
  return groups.front();
}

Result<std::optional<StyleProfile>> get(const store::Connection& conn, const StyleScope& scope) {
  ORVEL_TRY(auto st, sqlx::query(conn, R"(
SELECT id, profile_json, never_phrases_json, preferred_language, built_at, sample_count,
       edited_by_user
  FROM style_profile WHERE scope = ?1)",
                                 scope_key(scope)));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::nullopt;
  StyleProfile p;
  p.style_profile_id = st.column_int64(0);
  p.scope = scope;
  const auto profile = contract::parse_json(st.column_text(1)).value_or(json());
  if (profile.is_object()) {
    if (auto text = profile.find("text"); text != profile.end() && text->is_string()) {
      p.text = text->get<std::string>();
    }
  }
  if (auto phrases = sqlx::opt_text(st, 2)) {
    if (auto list = contract::from_text<std::vector<std::string>>(*phrases)) {
      p.never_phrases = std::move(*list);
    }
  }
  p.preferred_language = sqlx::opt_text(st, 3);
  p.built_at = sqlx::opt_int(st, 4);
  const std::int64_t count = st.column_int64(5);
  p.sample_count = count >= 0 && count <= 4294967295LL ? static_cast<std::uint32_t>(count) : 0;
  p.edited_by_user = st.column_int64(6) != 0;
  return p;
}

Result<std::optional<std::int64_t>> stored_group(const store::Connection& conn,
                                                 const StyleScope& scope) {
  ORVEL_TRY(auto text,
            sqlx::one_text(conn, "SELECT profile_json FROM style_profile WHERE scope = ?1",
                           scope_key(scope)));
  if (!text) return std::nullopt;
  const auto profile = contract::parse_json(*text).value_or(json());
  if (!profile.is_object()) return std::nullopt;
  auto group = profile.find("group");
  if (group == profile.end()) return std::nullopt;
  return contract::json_i64(*group);
}

Result<void> save_profile(store::WriteTx& tx, const StyleScope& scope, const std::string& text,
                          const std::vector<std::string>& never_phrases,
                          const std::optional<std::string>& preferred_language, bool edited_by_user,
                          const std::optional<BuildData>& build,
                          std::optional<std::int64_t> group) {
  // Text from a decoded input is UTF-8; a damaged byte is replaced rather than thrown on.
  const auto dump = [](const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  json profile = {{"text", text}};
  if (group) profile["group"] = *group;
  std::optional<std::string> range;
  if (build) range = dump(json{{"from", build->from}, {"to", build->to}});
  const std::string key = scope_key(scope);
  ORVEL_TRY_VOID(sqlx::run(tx.conn(), R"(
INSERT INTO style_profile(scope, account_id, preferred_language, profile_json, source_range_json,
                          never_phrases_json, sample_count, edited_by_user, built_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, COALESCE(?7, 0), ?8, ?9, ?10)
ON CONFLICT(scope) DO UPDATE SET
  preferred_language = excluded.preferred_language,
  profile_json = excluded.profile_json,
  never_phrases_json = excluded.never_phrases_json,
  edited_by_user = excluded.edited_by_user,
  updated_at = excluded.updated_at,
  source_range_json = CASE WHEN ?11 THEN excluded.source_range_json ELSE source_range_json END,
  sample_count = CASE WHEN ?11 THEN excluded.sample_count ELSE sample_count END,
  built_at = CASE WHEN ?11 THEN excluded.built_at ELSE built_at END)",
                           key, account_of(scope), preferred_language, dump(profile), range,
                           dump(json(never_phrases)),
                           build ? std::optional<std::int64_t>(build->sample_count) : std::nullopt,
                           std::int64_t{edited_by_user ? 1 : 0},
                           build ? std::optional<std::int64_t>(build->built_at) : std::nullopt,
                           tx.now(), std::int64_t{build ? 1 : 0}));
  tx.changed_id(contract::enums::Topic::kSetting, key);
  return {};
}

namespace {
Result<StyleProfile> read_back(const store::Connection& conn, const StyleScope& scope) {
  ORVEL_TRY(auto profile, get(conn, scope));
  if (!profile) {
    return std::unexpected(error(ErrorCode::kInternal, "style profile missing after write"));
  }
  return std::move(*profile);
}
}  // namespace

Result<StyleProfile> update(store::WriteTx& tx, const StyleUpdateInput& input) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto current, get(conn, input.scope));
  ORVEL_TRY(auto group, stored_group(conn, input.scope));
  std::string text = current ? current->text : std::string();
  std::vector<std::string> phrases = current ? current->never_phrases : std::vector<std::string>{};
  std::optional<std::string> language = current ? current->preferred_language : std::nullopt;
  bool edited = current && current->edited_by_user;

  if (input.text.is_set()) {
    text = input.text.value.substr(0, base::utf8_prefix_length(input.text.value, kMaxTextChars));
    edited = true;
  } else if (input.text.is_clear()) {
    text.clear();
    edited = false;
    group.reset();
  }
  if (input.never_phrases.is_clear()) {
    phrases.clear();
  } else if (input.never_phrases.is_set()) {
    phrases.clear();
    for (const auto& raw : input.never_phrases.value) {
      auto phrase = proof::sanitize_note(raw, kMaxPhraseChars);
      if (phrase.empty() || std::find(phrases.begin(), phrases.end(), phrase) != phrases.end()) {
        continue;
      }
      phrases.push_back(std::move(phrase));
    }
    if (phrases.size() > kMaxPhrases) {
      return std::unexpected(error(ErrorCode::kValidationFailed, "at most 50 never-use phrases"));
    }
  }
  if (input.preferred_language.is_clear()) {
    language.reset();
  } else if (input.preferred_language.is_set()) {
    if (!language_code(input.preferred_language.value)) {
      return std::unexpected(
          error(ErrorCode::kValidationFailed, "preferredLanguage must be a language code"));
    }
    language = base::ascii_lower(input.preferred_language.value);
  }
  ORVEL_TRY_VOID(
      save_profile(tx, input.scope, text, phrases, language, edited, std::nullopt, group));
  return read_back(conn, input.scope);
}

Result<StyleProfile> store_built(store::WriteTx& tx, const StyleScope& scope,
                                 const std::string& text, std::int64_t from, std::int64_t to,
                                 std::uint32_t sample_count) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto current, get(conn, scope));
  std::optional<std::int64_t> group;
  if (std::holds_alternative<scope::Global>(scope)) {
    ORVEL_TRY(group, global_group(conn));
  }
  ORVEL_TRY_VOID(save_profile(tx, scope, text,
                              current ? current->never_phrases : std::vector<std::string>{},
                              current ? current->preferred_language : std::nullopt, false,
                              BuildData{from, to, tx.now(), sample_count}, group));
  return read_back(conn, scope);
}

Result<ResolvedStyle> resolve(const store::Connection& conn, std::int64_t account,
                              std::int64_t context_group,
                              const std::vector<std::int64_t>& participants) {
  std::vector<StyleScope> scopes = {scope::Global{},
                                    scope::Account{contract::ids::AccountId(account)}};
  for (auto participant : participants) {
    scopes.emplace_back(scope::Recipient{contract::ids::ParticipantId(participant),
                                         contract::ids::ContextGroupId(context_group)});
  }
  ResolvedStyle out;
  for (const auto& scope : scopes) {
    ORVEL_TRY(auto profile, get(conn, scope));
    if (!profile) continue;
    bool use_text = !base::trim_unicode_space(profile->text).empty();
    if (use_text && std::holds_alternative<scope::Global>(scope)) {
      ORVEL_TRY(auto group, stored_group(conn, scope));
      if (group && *group != context_group) use_text = false;
    }
    if (use_text) out.texts.push_back(profile->text);
    for (auto& phrase : profile->never_phrases) {
      if (std::find(out.never_phrases.begin(), out.never_phrases.end(), phrase) ==
          out.never_phrases.end()) {
        out.never_phrases.push_back(std::move(phrase));
      }
    }
    if (profile->preferred_language) out.preferred_language = profile->preferred_language;
  }
  return out;
}

}  // namespace orvel::assist::style
