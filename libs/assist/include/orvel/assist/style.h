// Writing-style profiles: the stored guide of one scope (all mailboxes of a context group,
// one mailbox, or one correspondent in a group) with its never-use phrases and preferred
// language, the edits the owner makes, and the guidance gathered for one reply.
//
//   ORVEL_TRY_VOID(style::authorize(conn, caller, scope));
//   ORVEL_TRY(auto resolved, style::resolve(conn, account, group, participants));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel/assist/db.h"
#include "orvel/assist/inputs.h"
#include "orvel/assist/records.h"
#include "orvel/kernel/caller.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::assist::style {

inline constexpr std::size_t kMaxTextChars = 12'000;
inline constexpr std::size_t kMaxPhrases = 50;
inline constexpr std::size_t kMaxPhraseChars = 200;

struct ResolvedStyle {
  std::vector<std::string> texts;  // global first, then the account, then the recipients
  std::vector<std::string> never_phrases;
  std::optional<std::string> preferred_language;
  friend bool operator==(const ResolvedStyle&, const ResolvedStyle&) = default;
};

// What a build stores beside the text.
struct BuildData {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t built_at = 0;
  std::uint32_t sample_count = 0;
};

// "global", "account:7", "recipient:42@3".
[[nodiscard]] std::string scope_key(const StyleScope& scope);
// NOT_FOUND "style profile not found" for a scope outside the caller's accounts.
[[nodiscard]] Result<void> authorize(const store::Connection& conn, const kernel::Caller& caller,
                                     const StyleScope& scope);
// The one context group of the AI-enabled accounts.
[[nodiscard]] Result<std::int64_t> global_group(const store::Connection& conn);
[[nodiscard]] Result<std::optional<StyleProfile>> get(const store::Connection& conn,
                                                      const StyleScope& scope);
// The group a global profile was built for; none when absent or unreadable.
[[nodiscard]] Result<std::optional<std::int64_t>> stored_group(const store::Connection& conn,
                                                               const StyleScope& scope);
[[nodiscard]] Result<StyleProfile> update(store::WriteTx& tx, const StyleUpdateInput& input);
[[nodiscard]] Result<StyleProfile> store_built(store::WriteTx& tx, const StyleScope& scope,
                                               const std::string& text, std::int64_t from,
                                               std::int64_t to, std::uint32_t sample_count);
// The one upsert of a profile row; build data replaces the stored range, count and time.
[[nodiscard]] Result<void> save_profile(store::WriteTx& tx, const StyleScope& scope,
                                        const std::string& text,
                                        const std::vector<std::string>& never_phrases,
                                        const std::optional<std::string>& preferred_language,
                                        bool edited_by_user, const std::optional<BuildData>& build,
                                        std::optional<std::int64_t> group);
// The guidance for a reply: the global, account and recipient profiles in that order.
[[nodiscard]] Result<ResolvedStyle> resolve(const store::Connection& conn, std::int64_t account,
                                            std::int64_t context_group,
                                            const std::vector<std::int64_t>& participants);

}  // namespace orvel::assist::style
