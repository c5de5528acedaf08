// Label intents: the wish that one label be present on, or absent from, one message at the
// provider. The provider's observed labels (message_label) are never edited for a user
// action; readers see them with the pending wishes laid over them, and the flusher writes
// the wishes to Gmail later.
//
//   ORVEL_TRY(auto inbox, intents::system_label(conn, account, "INBOX"));
//   ORVEL_TRY(auto effect, intents::set_desired(conn, message, *inbox, false, action, now));
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvel/actions/result.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/error.h"
#include "orvel/kernel/effect_log.h"

namespace orvel::store {
class Connection;
}

namespace orvel::actions::intents {

inline constexpr std::string_view kEntity = "message_label";
inline constexpr std::string_view kField = "present";

struct IntentRow {
  bool desired = false;
  std::int64_t version = 0;
  std::string state;
  std::optional<std::int64_t> inflight_version;
  bool inflight_unresolved = false;
};

struct MessageHome {
  std::int64_t conversation = 0;
  std::int64_t account = 0;
};

// A user label of the account (role "user"): by id, or by exact name, else by name in any
// letter case.
[[nodiscard]] Result<std::optional<std::int64_t>> user_label(
    const store::Connection& conn, std::int64_t account, const contract::actions::LabelRef& ref);
// The account's label with that provider id ("INBOX", "STARRED", ...).
[[nodiscard]] Result<std::optional<std::int64_t>> system_label(const store::Connection& conn,
                                                               std::int64_t account,
                                                               std::string_view remote_id);
[[nodiscard]] Result<std::optional<MessageHome>> message_home(const store::Connection& conn,
                                                              std::int64_t message);
// The provider's last observed labels hold it.
[[nodiscard]] Result<bool> provider_has(const store::Connection& conn, std::int64_t message,
                                        std::int64_t label);
[[nodiscard]] Result<std::optional<IntentRow>> intent(const store::Connection& conn,
                                                      std::int64_t message, std::int64_t label);
// The wish when one stands (not failed), else the provider's label.
[[nodiscard]] Result<bool> effective(const store::Connection& conn, std::int64_t message,
                                     std::int64_t label);
// Records the wish for the action; none when it is already what holds.
[[nodiscard]] Result<std::optional<kernel::FieldEffect>> set_desired(
    const store::Connection& conn, std::int64_t message, std::int64_t label, bool desired,
    std::string_view action_id, std::int64_t next_at);
// "12:34" gives (12, 34); anything but two signed decimal integers around a colon gives none.
[[nodiscard]] std::optional<std::pair<std::int64_t, std::int64_t>> parse_key(std::string_view key);
[[nodiscard]] std::string key(std::int64_t message, std::int64_t label);

}  // namespace orvel::actions::intents
