// The address book: persons (`contact`), the e-mail participants each stands for
// (`contact_address`) with their Google and user confirmations, merge chains, Google
// contacts kept in step with the sync store's `remote_contact` rows, derived contacts for
// participants mail brings in, Gmail alias folding, edits and the journaled contactMerge
// with its revert writers. Writers run only inside the caller's write transaction.
//
//   ORVEL_TRY(auto root, contacts::root(conn, id));
//   ORVEL_TRY(auto demoted, contacts::merge_remote(tx, account));
//   ORVEL_TRY(auto made, contacts::on_participant(tx, participant, account));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/people/db.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/write_tx.h"

namespace orvel::contract::types::people {
struct ContactUpdateInput;
}
namespace orvel::actions {
struct EffectCtx;
struct ResolvedTarget;
}  // namespace orvel::actions
namespace orvel::kernel {
class EffectLog;
class EffectRegistry;
}  // namespace orvel::kernel

namespace orvel::people {

// The registrar name of this library's effects and revert writers.
inline constexpr std::string_view kRegistrar = "orvel-people";

namespace contacts {

// The contact fields a reader or writer may name; each maps to one fixed column.
enum class Field : std::uint8_t { kName, kCompany, kTitle, kNotes, kMergedInto };
[[nodiscard]] std::string_view column(Field field);
// INTERNAL "unknown contact field" for any other name.
[[nodiscard]] Result<Field> parse_field(std::string_view name);

struct Confirmation {
  bool google = false;
  bool user = false;
  friend bool operator==(const Confirmation&, const Confirmation&) = default;
};

// What contact synchronisation stores in `payload_json`.
struct RemotePayload {
  std::vector<std::string> names;
  std::vector<std::string> emails;
  std::optional<std::string> organization;
  friend bool operator==(const RemotePayload&, const RemotePayload&) = default;
};
// The payload of the stored text; none when it does not read (not JSON, a key of the wrong
// kind, a repeated key, an array form of other than three elements).
[[nodiscard]] std::optional<RemotePayload> read_remote_payload(std::string_view text);

// ---- the model ------------------------------------------------------------------------------

// Follows merged_into (at most 32 reads); none for a missing contact or a broken chain.
[[nodiscard]] Result<std::optional<std::int64_t>> root(const store::Connection& conn,
                                                       std::int64_t contact);
[[nodiscard]] Result<std::optional<Confirmation>> confirmation(const store::Connection& conn,
                                                               std::int64_t contact,
                                                               std::int64_t participant);
// Re-derives `confirmed`; true when the row changed.
[[nodiscard]] Result<bool> sync_confirmed(store::WriteTx& tx, std::int64_t contact,
                                          std::int64_t participant);
// A text as a JSON string, an integer as a number; none for NULL or a missing row.
[[nodiscard]] Result<std::optional<nlohmann::json>> read_field(const store::Connection& conn,
                                                               std::int64_t contact, Field field);
// JSON null, a number or a string; stamps updated_at and marks the contact changed.
[[nodiscard]] Result<void> write_field(store::WriteTx& tx, std::int64_t contact, Field field,
                                       const nlohmann::json& value);
[[nodiscard]] Result<void> touch_contact(store::WriteTx& tx, std::int64_t contact);
[[nodiscard]] Result<std::int64_t> insert_contact(store::WriteTx& tx,
                                                  const std::optional<std::string>& name,
                                                  const std::optional<std::string>& company,
                                                  std::string_view source,
                                                  const nlohmann::json& provenance);
// NULL, unreadable text and a missing row give the empty object.
[[nodiscard]] Result<nlohmann::json> read_provenance(const store::Connection& conn,
                                                     std::int64_t contact);
[[nodiscard]] std::vector<std::string> manual_fields(const nlohmann::json& provenance);
[[nodiscard]] Result<std::optional<std::int64_t>> participant_for_email(
    const store::Connection& conn, std::string_view address);
// The root of the participant's contact by the preference order of the address book.
[[nodiscard]] Result<std::optional<std::int64_t>> contact_for_participant_in(
    const store::Connection& conn, const store::AccountFilter& accounts, std::int64_t participant);

// ---- Google contacts ------------------------------------------------------------------------

[[nodiscard]] Result<std::optional<std::int64_t>> upsert_remote(store::WriteTx& tx,
                                                                std::int64_t remote_row);
// Every remote row of the account, then the prune; the number demoted.
[[nodiscard]] Result<std::uint64_t> merge_remote(store::WriteTx& tx, std::int64_t account);
[[nodiscard]] Result<std::uint64_t> prune_remote(store::WriteTx& tx, std::int64_t account);
[[nodiscard]] Result<void> clear_google_confirmation(store::WriteTx& tx, std::int64_t contact,
                                                     std::int64_t participant);
// Merges root `folded` into root `into` without a user action.
[[nodiscard]] Result<void> fold_into(store::WriteTx& tx, std::int64_t folded, std::int64_t into);

// ---- derived contacts -----------------------------------------------------------------------

// Present only when a new derived contact was made.
[[nodiscard]] Result<std::optional<std::int64_t>> on_participant(store::WriteTx& tx,
                                                                 std::int64_t participant,
                                                                 std::int64_t account);
[[nodiscard]] Result<std::optional<std::int64_t>> ensure_derived(
    store::WriteTx& tx, std::int64_t participant, std::optional<std::int64_t> account);
// A sender with mail and no contact yet, with the account of one of its messages.
struct DerivedDue {
  std::int64_t participant = 0;
  std::optional<std::int64_t> account;
};
[[nodiscard]] Result<std::vector<DerivedDue>> derived_backlog(const store::Connection& conn);
[[nodiscard]] Result<std::uint64_t> backfill_derived(store::WriteTx& tx);
// Whether two contacts name one Gmail mailbox, so that a fold has work to do.
[[nodiscard]] Result<bool> has_mailbox_aliases(const store::Connection& conn);
[[nodiscard]] Result<std::uint64_t> fold_mailbox_aliases(store::WriteTx& tx);

// ---- edit, merge and revert -----------------------------------------------------------------

// Writes the patched fields of the root and marks them as set by hand; the root's id.
[[nodiscard]] Result<std::int64_t> update(store::WriteTx& tx,
                                          const contract::types::people::ContactUpdateInput& in);
// The effect of contactMerge.
[[nodiscard]] Result<void> apply_merge(store::WriteTx& tx, const actions::EffectCtx& ctx,
                                       const actions::ResolvedTarget& target, std::int64_t into,
                                       kernel::EffectLog& log);
[[nodiscard]] Result<void> revert_contact(store::WriteTx& tx, std::string_view key,
                                          std::string_view field,
                                          std::optional<std::string_view> before);
[[nodiscard]] Result<void> revert_contact_address(store::WriteTx& tx, std::string_view key,
                                                  std::string_view field,
                                                  std::optional<std::string_view> before);
[[nodiscard]] Result<void> user_confirm(store::WriteTx& tx, std::int64_t contact,
                                        std::int64_t participant,
                                        std::optional<std::int64_t> account,
                                        kernel::EffectLog& log);
[[nodiscard]] Result<void> set_field_journaled(store::WriteTx& tx, std::int64_t contact,
                                               Field field, const nlohmann::json& value,
                                               kernel::EffectLog& log);
[[nodiscard]] Result<void> unfold_confirmation(store::WriteTx& tx, std::int64_t contact,
                                               std::int64_t participant);
// The contactMerge effect (hooks::register_effects installs it with the rest).
void register_merge_hook(kernel::EffectRegistry& registry);
// The "contact" and "contact_address" revert writers.
void register_reverts(kernel::EffectRegistry& registry);

}  // namespace contacts
}  // namespace orvel::people
