// Caller: who calls an operation (a window, an outside MCP client, a workflow run or the
// system), with its scopes, the accounts it may touch and a per-call approval flag; and
// the authorisation of a caller against an operation's spec.
//
//   auto caller = Caller::ui("main");
//   ORVEL_TRY_VOID(caller.authorize(spec));
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvel/kernel/contract_types.h"
#include "orvel/kernel/op_spec.h"

namespace orvel::kernel {

enum class CallerKind : std::uint8_t { kUi, kMcp, kWorkflow, kSystem };

// The identity a caller acts as; idempotency entries and stream jobs of different
// principals never meet. An mcp or workflow caller without its id is unidentified: it
// equals no principal, itself included, and is refused by authorize.
class Principal {
 public:
  enum class Kind : std::uint8_t { kUser, kMcpClient, kWorkflow, kSystem, kUnidentified };

  static Principal user() { return Principal(Kind::kUser, 0); }
  static Principal mcp_client(std::int64_t id) { return Principal(Kind::kMcpClient, id); }
  static Principal workflow(std::int64_t id) { return Principal(Kind::kWorkflow, id); }
  static Principal system() { return Principal(Kind::kSystem, 0); }
  static Principal unidentified() { return Principal(Kind::kUnidentified, 0); }

  Kind kind() const { return kind_; }
  std::int64_t id() const { return id_; }
  bool operator==(const Principal& other) const {
    return kind_ != Kind::kUnidentified && kind_ == other.kind_ && id_ == other.id_;
  }

 private:
  Principal(Kind kind, std::int64_t id) : kind_(kind), id_(id) {}
  Kind kind_;
  std::int64_t id_;
};

struct Caller {
  CallerKind kind = CallerKind::kSystem;
  std::vector<Scope> scopes;
  std::optional<std::string> window;
  std::optional<std::vector<AccountId>> accounts;  // absent: every account
  std::optional<std::int64_t> client;              // mcp callers
  std::optional<std::int64_t> run;                 // workflow callers
  // Set by the approval gate when this call consumes a user approval; shared between the
  // copy a handler receives and the dispatcher's copy.
  std::shared_ptr<std::atomic<bool>> approval_consumed = std::make_shared<std::atomic<bool>>(false);

  static Caller ui(std::string window);
  static Caller system();
  static Caller mcp(std::int64_t client_id, std::vector<Scope> scopes,
                    std::vector<AccountId> accounts);
  static Caller workflow(std::int64_t run_id, std::vector<AccountId> accounts);

  // The same caller with a new, unset approval flag.
  Caller fresh() const;
  Principal principal() const;
  // "ui:main", "mcp:7", "workflow:12", "system".
  std::string encode() const;
  [[nodiscard]] std::expected<void, ApiError> authorize(const OpSpec& spec) const;
  // For an operation no longer in the registry (a running job's): a ui caller passes only
  // from "main" or a compose window; other callers pass.
  [[nodiscard]] std::expected<void, ApiError> authorize_unregistered() const;

  bool holds(Scope scope) const;
};

std::size_t hash_value(const Principal& principal);

}  // namespace orvel::kernel
