/*
 * Restricts JSON to a set of accounts and gathers the accounts that JSON names. The filter first
 * judges the root by its own accountId, then walks it in place, taking foreign items out of arrays
 * and setting foreign object members to null. The collector is a separate read-only walk that
 * looks for the same two keys, accountId and accountIds.
 */
#include "orvel/mcp/filter.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "orvel/contract/json_int.h"

namespace orvel::mcp::filter {
namespace {

using Json = nlohmann::json;

class Walker {
 public:
  explicit Walker(const std::vector<AccountId>& allowed) : allowed_(allowed) {}

  // An id that json_i64 cannot read counts as not allowed, so the value that carries it is
  // removed.
  bool allowed(const Json& value) const {
    const auto id = contract::json_i64(value);
    return id && std::find(allowed_.begin(), allowed_.end(), AccountId(*id)) != allowed_.end();
  }

  // The non-null "accountId" of an object, if it has one.
  static const Json* owner(const Json& value) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find("accountId");
    if (found == value.end() || found->is_null()) return nullptr;
    return &*found;
  }

  void walk(Json& value) const {
    if (value.is_array()) {
      auto& items = value.get_ref<Json::array_t&>();
      std::erase_if(items, [this](const Json& item) {
        const Json* id = owner(item);
        return id != nullptr && !allowed(*id);
      });
      // Foreign items are gone by now, so the recursion enters just those that stay.
      for (auto& item : items) walk(item);
      return;
    }
    if (!value.is_object()) return;
    for (auto& [key, member] : value.items()) {
      if (key == "accountIds") {
        if (member.is_array()) {
          std::erase_if(member.get_ref<Json::array_t&>(),
                        [this](const Json& id) { return !allowed(id); });
        }
      } else if (const Json* id = owner(member)) {
        if (allowed(*id)) {
          walk(member);
        } else {
          // Null keeps the key in place: with account 1 allowed, {"a":{"accountId":2}} becomes
          // {"a":null}.
          member = nullptr;
        }
      } else {
        walk(member);
      }
    }
  }

 private:
  const std::vector<AccountId>& allowed_;
};

}  // namespace

Result<Json> filter_output(Json value, const std::optional<std::vector<AccountId>>& accounts) {
  // No list means no restriction, while an empty list refuses each value that has an owner.
  if (!accounts) return value;
  const Walker walker(*accounts);
  if (const Json* id = Walker::owner(value); id != nullptr && !walker.allowed(*id)) {
    return std::unexpected(fail(ErrorCode::kNotFound, "not found"));
  }
  walker.walk(value);
  return value;
}

void mentioned_accounts(const Json& value, std::vector<AccountId>& out) {
  if (value.is_array()) {
    for (const auto& item : value) mentioned_accounts(item, out);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    if (key == "accountIds" && member.is_array()) {
      for (const auto& id : member) {
        if (auto n = contract::json_i64(id)) out.emplace_back(*n);
      }
    } else if (auto n = key == "accountId" ? contract::json_i64(member) : std::nullopt) {
      out.emplace_back(*n);
    } else {
      mentioned_accounts(member, out);
    }
  }
}

}  // namespace orvel::mcp::filter
