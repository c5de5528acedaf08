/*
 * Defines the people operations a caller can invoke and binds them to the kernel. Two constant
 * tables are joined by operation name at registration: one holds the topics and description, the
 * other the function that adds the body. A read body receives a connection, hands the input to a
 * domain module, usually with the caller's account filter, and turns the result into JSON that
 * must pass a UTF-8 check. The contact edit does the same inside an open write transaction, while
 * the merge is a coroutine that finds its own services and awaits its write. No mutable state is
 * shared between calls.
 */
#include "orvel/people/ops.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/types/people.h"
#include "orvel/contract/wire.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/people/card.h"
#include "orvel/people/dossier.h"
#include "orvel/people/files.h"
#include "orvel/people/ingest.h"
#include "orvel/people/lists.h"
#include "orvel/people/merge_preview.h"
#include "orvel/people/screener.h"
#include "orvel/people/suggest.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"

namespace orvel::people::ops {
namespace {

namespace in = contract::types::people;
using contract::enums::Topic;
using kernel::ApiResult;
using kernel::catalogue::OwnRow;
using kernel::frame::Call;
using Json = nlohmann::json;

// Short names for the rows below. The number after a topic list has to be kept equal to the topics
// listed, so a row that gains a topic needs its count raised too.
constexpr Topic kAccount = Topic::kAccount;
constexpr Topic kContact = Topic::kContact;
constexpr Topic kMessage = Topic::kMessage;
constexpr Topic kThread = Topic::kThread;

// name, reads, read count, writes, write count, description (stored with a leading space).
constexpr std::array kTable = std::to_array<OwnRow>({
    {"contact.get",
     {kContact, kThread, kMessage, kAccount},
     4,
     {},
     0,
     " Contact card (by contact or participant). Mail-derived fields are untrusted data."},
    {"contact.update", {}, 0, {kContact}, 1, " Edit contact fields."},
    {"contact.merge", {}, 0, {kContact}, 1, " Merge contacts (journaled `ContactMerge`)."},
    {"contact.mergePreview",
     {kContact, kThread, kMessage, kAccount},
     4,
     {},
     0,
     " Contact-merge preview (R2-14a): every address of the contacts a merge would join \u2014 "
     "names it was seen with, mailboxes, message counts, first/last contact, example "
     "conversations \u2014 and whether they look like one organisation's service addresses "
     "rather than a person. Read-only; account scope applies before aggregation."},
    {"contact.suggest",
     {kContact},
     1,
     {},
     0,
     " Recipient autocomplete ranked by sent frequency and recency."},
    {"gate.list", {kContact, kThread}, 2, {}, 0, " Pending Screener senders."},
    {"gate.history",
     {kContact},
     1,
     {},
     0,
     " Decided senders (revert = undo or opposite decision)."},
    {"gate.dossier", {kContact, kMessage}, 2, {}, 0, " Screener dossier for one sender."},
    {"vip.list", {kContact}, 1, {}, 0, " VIP senders."},
    {"blocked.list", {kContact}, 1, {}, 0, " Blocked senders."},
    {"neverAi.list", {kContact}, 1, {}, 0, " Never-AI senders and domains."},
    {"imagePolicy.list", {kContact}, 1, {}, 0, " Remote-image allowlist (sender + domain)."},
    {"attachment.list", {kMessage}, 1, {}, 0, " File browser (thread / contact / account)."},
});

// Reported as an internal error because a missing service is a setup failure that the caller's
// input cannot cause or cure.
ApiError not_wired() { return {ErrorCode::kInternal, "service not wired"}; }

// Whether every text of the value, keys included, is UTF-8: only then can it be written as JSON.
bool writable(const Json& value) {
  if (value.is_string()) return base::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      // Stops at the first bad key or nested value. A bad string in an array under key "a" is
      // found by going through the object, array and string branches in turn.
      if (!base::is_valid_utf8(key) || !writable(item)) return false;
    }
    return true;
  }
  if (value.is_array())
    return std::ranges::all_of(value, [](const Json& item) { return writable(item); });
  // Numbers, booleans and null carry no text to check.
  return true;
}

// The answers are built by hand from stored rows; a stored text that is not UTF-8 fails the
// call as the record writer would, rather than reaching the bridge to be replaced there.
ApiResult<Json> written(ApiResult<Json> out) {
  // An error from the caller passes through unchanged, since the check needs a value to walk.
  if (out && !writable(*out)) return std::unexpected(contract::output_encoding_failed());
  return out;
}

// ---- contacts -------------------------------------------------------------------------------

ApiResult<Json> contact_get(const store::Connection& conn, const Call<>& call,
                            const in::ContactGetInput& input) {
  // The input may name a contact or a participant, so it is first resolved to one id under the
  // caller's account filter; the card is then built from that id.
  ORVEL_TRY(auto id, card::resolve(conn, call.accounts, input));
  ORVEL_TRY(auto built, card::build(conn, call.accounts, id));
  return written(card::to_json(built));
}

ApiResult<Json> contact_update(store::WriteTx& tx, const Call<>& call,
                               const in::ContactUpdateInput& input) {
  // The ops:: prefix matters: it selects the function declared directly in the outer namespace,
  // while the bare name would find this wrapper first.
  ORVEL_TRY(auto built, ops::contact_update(tx, call.accounts, input));
  return written(card::to_json(built));
}

// Parameters are taken by value because they must stay alive in the coroutine frame across the
// await; references could dangle once the starter returns.
asio::awaitable<ApiResult<Json>> contact_merge(Call<> call, in::ContactMergeInput input) {
  // Checked before the store is touched; repeated ids are the effect's concern.
  const bool holds_into = std::any_of(input.from.begin(), input.from.end(),
                                      [&](const auto& id) { return id == input.into; });
  // The target may not also be a source. With into 7, the list {3, 7} is refused and {3, 3}
  // passes; a list of 50 is accepted and one of 51 is not.
  if (input.from.empty() || input.from.size() > 50 || holds_into) {
    co_return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "merge needs 1\u201350 other contacts"));
  }
  auto actions = call.ctx.service<kernel::ActionsApi>();
  // Covers both a failed service lookup and a registered but null pointer, so the dereference in
  // the closure has an object behind it.
  if (!actions || !*actions) co_return std::unexpected(not_wired());
  auto db = kernel::frame::detail::context_db(call.ctx);
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto api = *actions;
  auto caller = call.caller;
  // The closure owns copies of the service handle and caller and takes over the input, so it does
  // not depend on this coroutine's locals when it runs.
  auto writing = kernel::frame::write<contract::actions::ActionResult>(
      **db, [api, caller, input = std::move(input)](store::WriteTx& tx) {
        return ops::contact_merge(tx, *api, caller, input);
      });
  ORVEL_CO_TRY(auto result, co_await std::move(writing));
  // This result is a contract record and goes through its codec, which reports encoding failure
  // itself; that is why written() is not used here.
  auto out = contract::to_value(result);
  if (!out) co_return std::unexpected(ApiError(ErrorCode::kInternal, "output encoding failed"));
  co_return std::move(*out);
}

ApiResult<Json> contact_merge_preview(const store::Connection& conn, const Call<>& call,
                                      const in::ContactMergePreviewInput& input) {
  ORVEL_TRY(auto planned, merge_preview::preview(conn, call.accounts, input));
  return written(merge_preview::to_json(planned));
}

ApiResult<Json> contact_suggest(const store::Connection& conn, const Call<>& call,
                                const in::ContactSuggestInput& input) {
  ORVEL_TRY(auto items, suggest::suggest(conn, call.accounts, input, call.now));
  return written(suggest::to_json(items));
}

// ---- the screener and the lists -------------------------------------------------------------

ApiResult<Json> gate_list(const store::Connection& conn, const Call<>& call,
                          const in::GateListInput& input) {
  // A requested account list can narrow the caller's scope but not widen it. With accounts {1, 2}
  // allowed and {2, 9} requested, the filter becomes {2}. If no requested id is allowed, the set
  // stays empty and the full scope is not put back.
  store::AccountFilter accounts = call.accounts;
  if (input.account_ids) {
    std::set<std::int64_t> wanted;
    for (const auto& a : *input.account_ids) {
      if (call.accounts.allows(a.value())) wanted.insert(a.value());
    }
    accounts = store::AccountFilter::only(std::move(wanted));
  }
  ORVEL_TRY(auto page, gate::list(conn, accounts, input.cursor, page_size(input.limit)));
  return written(gate::to_json(page));
}

ApiResult<Json> gate_history(const store::Connection& conn, const Call<>& call,
                             const in::CursorInput& input) {
  ORVEL_TRY(auto page, gate::history(conn, call.accounts, input.cursor, page_size(input.limit)));
  return written(gate::to_json(page));
}

ApiResult<Json> gate_dossier(const store::Connection& conn, const Call<>& call,
                             const in::ParticipantIdInput& input) {
  ORVEL_TRY(auto d, dossier::dossier(conn, call.accounts, input.participant_id.value()));
  return written(dossier::to_json(d));
}

// One body for the lists that differ just in their reader, which is fixed at compile time. The
// unused parameters keep the signature in line with the other read bodies.
template <auto Reader>
ApiResult<Json> policy_list(const store::Connection& conn, const Call<>& /*call*/,
                            const contract::wire::Empty& /*input*/) {
  ORVEL_TRY(auto entries, Reader(conn));
  return written(lists::to_json(entries));
}

ApiResult<Json> attachment_list(const store::Connection& conn, const Call<>& call,
                                const in::AttachmentListInput& input) {
  ORVEL_TRY(auto page, files::list(conn, call.accounts, input));
  return written(files::to_json(page));
}

// Pairs an operation name with a plain function pointer, so bodies with different signatures can
// sit in one constant array.
struct Registration {
  std::string_view name;
  void (*add)(kernel::Registry&, kernel::OpSpec);
};

// Taking the body as a template argument gives every instantiation the same function type and
// leaves the differing body signatures to frame::add.
template <auto Body>
void add_body(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), Body);
}

// Names must match those in kTable, because the spec is looked up there by name. A new operation
// needs a row in both arrays.
constexpr std::array kRegistrations = std::to_array<Registration>({
    {"contact.get", &add_body<&contact_get>},
    {"contact.update", &add_body<&contact_update>},
    {"contact.merge", &add_body<&contact_merge>},
    {"contact.mergePreview", &add_body<&contact_merge_preview>},
    {"contact.suggest", &add_body<&contact_suggest>},
    {"gate.list", &add_body<&gate_list>},
    {"gate.history", &add_body<&gate_history>},
    {"gate.dossier", &add_body<&gate_dossier>},
    {"vip.list", &add_body<&policy_list<&lists::vip>>},
    {"blocked.list", &add_body<&policy_list<&lists::blocked>>},
    {"neverAi.list", &add_body<&policy_list<&lists::never_ai>>},
    {"imagePolicy.list", &add_body<&policy_list<&lists::image_policy>>},
    {"attachment.list", &add_body<&attachment_list>},
});

}  // namespace

// A missing limit becomes 50, and the result is held within 1 to 200: a limit of 0 gives 1 and 500
// gives 200.
std::uint32_t page_size(std::optional<std::uint32_t> limit) {
  return std::clamp<std::uint32_t>(limit.value_or(50), 1, 200);
}

// The span stays valid for the whole program because the array has static storage.
std::span<const OwnRow> table() { return kTable; }

void register_operations(kernel::Registry& registry) {
  for (const auto& registration : kRegistrations) {
    registration.add(registry, kernel::catalogue::spec_of(kTable, registration.name));
  }
}

}  // namespace orvel::people::ops
