/*
 * Models who is calling and decides which operations that caller may run. The factories fix the
 * kind, scopes and account limits. authorize then tests identity, the operation's caller bits, the
 * window rule for ui callers and finally the scope, and the first failure is the answer. encode
 * gives the text that is stored with an approval and compared when it is consumed.
 */
#include "orvel/kernel/caller.h"

#include <algorithm>

#include "orvel/base/expected.h"
#include "refusal.h"

namespace orvel::kernel {
namespace {

const std::vector<Scope> kAllScopes = {Scope::kRead, Scope::kDraft, Scope::kOrganize, Scope::kSend,
                                       Scope::kAdmin};

// A value outside the enum yields 0, which matches no caller mask, so authorize refuses it.
std::uint8_t kind_bit(CallerKind kind) {
  switch (kind) {
    case CallerKind::kUi:
      return caller_bits::kUi;
    case CallerKind::kMcp:
      return caller_bits::kMcp;
    case CallerKind::kWorkflow:
      return caller_bits::kWorkflow;
    case CallerKind::kSystem:
      return caller_bits::kSystem;
  }
  return 0;
}

// What a ui caller's window may call. `spec` is none for an operation no longer in the
// registry (a running job's): only the main and compose windows keep those.
std::expected<void, ApiError> window_rule(const std::optional<std::string>& window,
                                          const OpSpec* spec) {
  auto unavailable = [] {
    return std::unexpected(
        detail::refusal(ErrorCode::kPermissionDenied, "operation not available in this window"));
  };
  if (!spec) {
    if (window && (*window == "main" || window->starts_with("compose-"))) return {};
    return unavailable();
  }
  if (!window)
    return std::unexpected(detail::refusal(ErrorCode::kPermissionDenied, "unknown window"));
  const std::string& label = *window;
  if (label == "main") return {};
  if (label == "meeting") {
    // Names under "meeting." pass whatever their kind, but the two others pass only as queries. A
    // main-only operation is refused even when its name fits.
    bool named = spec->name.starts_with("meeting.") ||
                 ((spec->name == "shell.systemFormats" || spec->name == "settings.get") &&
                  spec->kind == OpKind::kQuery);
    if (!spec->main_only && named) return {};
    return unavailable();
  }
  if (label == "print") {
    // The print window gets pure reads only: read scope, query kind and an empty list of writes
    // must all hold.
    if (!spec->main_only && spec->scope == Scope::kRead && spec->kind == OpKind::kQuery &&
        spec->writes.empty()) {
      return {};
    }
    return unavailable();
  }
  if (label.starts_with("compose-")) {
    bool scope_ok =
        spec->scope == Scope::kRead || spec->scope == Scope::kDraft || spec->scope == Scope::kSend;
    if (scope_ok && !spec->main_only) return {};
    return unavailable();
  }
  return std::unexpected(detail::refusal(ErrorCode::kPermissionDenied, "unknown window"));
}

}  // namespace

std::array<std::uint8_t, 8> OpSpec::packed() const {
  // The byte order is fixed and the last byte is zero padding. The name and the list of writes are
  // not part of it.
  return {callers,
          static_cast<std::uint8_t>(scope),
          static_cast<std::uint8_t>(kind),
          static_cast<std::uint8_t>(main_only),
          static_cast<std::uint8_t>(account_check),
          static_cast<std::uint8_t>(outbound),
          static_cast<std::uint8_t>(streaming),
          0};
}

Caller Caller::ui(std::string window) {
  Caller caller;
  caller.kind = CallerKind::kUi;
  // The accounts stay unset here and in system(), which means no account limit, unlike an empty
  // list.
  caller.scopes = kAllScopes;
  caller.window = std::move(window);
  return caller;
}

Caller Caller::system() {
  Caller caller;
  caller.kind = CallerKind::kSystem;
  caller.scopes = kAllScopes;
  return caller;
}

Caller Caller::mcp(std::int64_t client_id, std::vector<Scope> scopes,
                   std::vector<AccountId> accounts) {
  Caller caller;
  caller.kind = CallerKind::kMcp;
  caller.scopes = std::move(scopes);
  // Always set, so an empty vector allows no account at all.
  caller.accounts = std::move(accounts);
  caller.client = client_id;
  return caller;
}

Caller Caller::workflow(std::int64_t run_id, std::vector<AccountId> accounts) {
  Caller caller;
  caller.kind = CallerKind::kWorkflow;
  // Send and admin are left out, so an operation needing either fails the scope test even if its
  // caller bits admit workflows.
  caller.scopes = {Scope::kRead, Scope::kDraft, Scope::kOrganize};
  caller.accounts = std::move(accounts);
  caller.run = run_id;
  return caller;
}

Caller Caller::fresh() const {
  Caller copy = *this;
  // A plain copy shares the flag with its source. The new one keeps an approval consumed through
  // this copy from showing on the other, and the reverse.
  copy.approval_consumed = std::make_shared<std::atomic<bool>>(false);
  return copy;
}

Principal Caller::principal() const {
  switch (kind) {
    case CallerKind::kUi:
      return Principal::user();
    case CallerKind::kMcp:
      // A caller that lost its id becomes unidentified, and authorize refuses it before looking at
      // anything else.
      return client ? Principal::mcp_client(*client) : Principal::unidentified();
    case CallerKind::kWorkflow:
      return run ? Principal::workflow(*run) : Principal::unidentified();
    case CallerKind::kSystem:
      return Principal::system();
  }
  return Principal::unidentified();
}

// requester_of splits this text at the first colon, and consume compares it whole, so a format
// change affects rows already stored. A missing id is written as 0, as in "mcp:0".
std::string Caller::encode() const {
  switch (kind) {
    case CallerKind::kUi:
      return "ui:" + window.value_or("");
    case CallerKind::kMcp:
      return "mcp:" + std::to_string(client.value_or(0));
    case CallerKind::kWorkflow:
      return "workflow:" + std::to_string(run.value_or(0));
    case CallerKind::kSystem:
      return "system";
  }
  return "system";
}

bool Caller::holds(Scope scope) const {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

std::expected<void, ApiError> Caller::authorize(const OpSpec& spec) const {
  // An outside caller without its identity must never pass as the system.
  if (principal().kind() == Principal::Kind::kUnidentified ||
      (spec.callers & kind_bit(kind)) == 0) {
    return std::unexpected(
        detail::refusal(ErrorCode::kPermissionDenied, "caller may not invoke this operation"));
  }
  if (kind == CallerKind::kUi) ORVEL_TRY_VOID(window_rule(window, &spec));
  if (!holds(spec.scope)) {
    return std::unexpected(
        detail::refusal(ErrorCode::kInsufficientScope, "caller lacks the required scope"));
  }
  return {};
}

std::expected<void, ApiError> Caller::authorize_unregistered() const {
  // The null spec selects the branch of window_rule that judges by the window label alone.
  if (kind == CallerKind::kUi) return window_rule(window, nullptr);
  return {};
}

std::size_t hash_value(const Principal& principal) {
  // Adding the kind keeps client 7 and run 7 from sharing a hash merely because their ids are
  // equal.
  return std::hash<std::int64_t>{}(principal.id()) * 31 +
         static_cast<std::size_t>(principal.kind());
}

}  // namespace orvel::kernel
