#include "orvel/runtime/wiring.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "orvel/kernel/approvals.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/query/ops.h"
#include "orvel/runtime/google_client.h"
#include "orvel/sync/ops.h"

namespace orvel::runtime::wiring {
namespace {

using kernel::ApiError;
using kernel::ErrorCode;
using kernel::OpKind;
using kernel::Scope;
using kernel::Topic;

enum class KeyType : std::uint8_t { kString, kBoolean };

struct InputKey {
  std::string_view name;
  KeyType type;
};

// Owner, scope and kind are the catalogue's.
struct Pending {
  kernel::catalogue::OwnRow row;
  std::array<InputKey, 3> keys;  // unused slots have an empty name
};

constexpr InputKey kNone{"", KeyType::kString};

// In lookup order; the specs are the owning subsystems' own.
constexpr std::array<Pending, 6> kPending = {{
    {{"llm.orvelStatus",
      {Topic::kLlm},
      1,
      {},
      0,
      "The hosted-service account of this computer: key presence, balance, broker availability."},
     {{{"refresh", KeyType::kBoolean}, kNone, kNone}}},
    {{"llm.orvelSignIn",
      {},
      0,
      {Topic::kLlm},
      1,
      "Signs in to the hosted service through a loopback desktop link and stores its key."},
     {{{"loginHint", KeyType::kString}, kNone, kNone}}},
    {{"llm.orvelSignOut",
      {},
      0,
      {Topic::kLlm},
      1,
      "Revokes this computer's hosted-service key and deletes it."},
     {{kNone, kNone, kNone}}},
    {{"google.clientStatus",
      {Topic::kAccount},
      1,
      {},
      0,
      "The Google OAuth clients this computer can use and how many mailboxes each issued."},
     {{kNone, kNone, kNone}}},
    {{"google.setClient",
      {},
      0,
      {Topic::kAccount},
      1,
      "Stores the user's own Google Cloud OAuth client; the secret is never returned."},
     {{{"json", KeyType::kString},
       {"clientId", KeyType::kString},
       {"clientSecret", KeyType::kString}}}},
    {{"google.deleteClient", {}, 0, {Topic::kAccount}, 1, "Forgets the user's own Google client."},
     {{kNone, kNone, kNone}}},
}};

// The input must be an object whose keys are the operation's own, each of its type or null.
bool input_matches(const nlohmann::json& input, const std::array<InputKey, 3>& keys) {
  if (!input.is_object()) return false;
  for (const auto& [name, value] : input.items()) {
    const auto* key = std::find_if(keys.begin(), keys.end(), [&](const InputKey& k) {
      return !k.name.empty() && k.name == name;
    });
    if (key == keys.end()) return false;
    if (value.is_null()) continue;
    if (key->type == KeyType::kString ? !value.is_string() : !value.is_boolean()) return false;
  }
  return true;
}

ApiError fallback_answer(const nlohmann::json& input, const std::array<InputKey, 3>& keys) {
  if (!input_matches(input, keys)) {
    return ApiError(ErrorCode::kValidationFailed, "input does not match the operation schema");
  }
  return ApiError(ErrorCode::kUnsupported, "not available in this build yet");
}

}  // namespace

void register_all(kernel::Registry& registry) {
  // Each subsystem's registration joins here in its fixed place as it lands: the kernel's
  // approvals, the language-model service, sync, actions, people, query, triage, compose,
  // assist, flows, the MCP server, then the runtime's own operations.
  kernel::register_approval_ops(registry);
  sync::ops::register_operations(registry);
  query::ops::register_operations(registry);
  google_client::register_ops(registry);
  register_pending(registry);
}

void register_pending(kernel::Registry& registry) {
  for (const auto& pending : kPending) {
    if (registry.contains(pending.row.name)) continue;
    auto spec = kernel::catalogue::owned_spec(pending.row);
    const auto keys = pending.keys;
    kernel::OpHandler handler;
    if (spec.kind == OpKind::kStream) {
      handler.fn = std::make_shared<const kernel::StreamFn>(
          [keys](kernel::Ctx, kernel::Caller, nlohmann::json input, kernel::FrameSender,
                 kernel::CancelToken) -> asio::awaitable<kernel::OpResult> {
            co_return std::unexpected(fallback_answer(input, keys));
          });
    } else {
      handler.fn = std::make_shared<const kernel::UnaryFn>(
          [keys](kernel::Ctx, kernel::Caller,
                 nlohmann::json input) -> asio::awaitable<kernel::OpResult> {
            co_return std::unexpected(fallback_answer(input, keys));
          });
    }
    registry.insert(std::move(spec), std::move(handler));
  }
}

}  // namespace orvel::runtime::wiring
