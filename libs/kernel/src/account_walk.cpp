#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/contract/json_int.h"
#include "orvel/kernel/dispatcher.h"

namespace orvel::kernel {
namespace {

bool number_allowed(const nlohmann::json& value, const std::vector<AccountId>& allowed) {
  const auto id = contract::json_i64(value);
  if (!id) return false;  // not an integer in the signed 64-bit range: matches no account
  return std::find(allowed.begin(), allowed.end(), AccountId(*id)) != allowed.end();
}

}  // namespace

bool accounts_allowed(const nlohmann::json& input, const std::vector<AccountId>& allowed) {
  // Iterative, with an explicit stack: inputs come from outside and may nest deeply.
  struct Item {
    const nlohmann::json* value;
    bool ids;  // inside an "accountId"/"accountIds" member
  };
  std::vector<Item> stack{{&input, false}};
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    const auto& value = *item.value;
    if (value.is_number()) {
      if (item.ids && !number_allowed(value, allowed)) return false;
    } else if (value.is_array()) {
      for (const auto& element : value) stack.push_back({&element, item.ids});
    } else if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        bool ids = item.ids || it.key() == "accountId" || it.key() == "accountIds";
        stack.push_back({&it.value(), ids});
      }
    }
  }
  return true;
}

bool nesting_within(const nlohmann::json& input, std::size_t levels) {
  // Iterative like the walk above: the value may nest far deeper than any stack allows.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> stack{{&input, 1}};
  while (!stack.empty()) {
    auto [value, depth] = stack.back();
    stack.pop_back();
    if (!value->is_structured()) continue;
    if (depth > levels) return false;
    for (const auto& element : *value) stack.emplace_back(&element, depth + 1);
  }
  return true;
}

}  // namespace orvel::kernel
