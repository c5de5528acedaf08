// The signature operations. A listing imports the Gmail signatures of stale mailboxes
// first; a save of a Gmail signature whose body changed writes the new HTML to Gmail
// between two store jobs and keeps the edit as a local copy when Gmail cannot take it.
#include <nlohmann/json.hpp>

#include "../sqlx.h"
#include "orvel/base/log.h"
#include "orvel/compose/ops.h"
#include "orvel/compose/signatures.h"
#include "orvel/contract/types/compose.h"
#include "orvel/contract/wire.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/errors.h"
#include "orvel/kernel/provider.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"

namespace orvel::compose::ops {
namespace {

namespace cc = contract::types::compose;
namespace actions = contract::actions;
using kernel::frame::read;
using kernel::frame::write;

// Lists, saves and deletes signatures while keeping Gmail-backed rows in step with their mailbox.
// A save first decides between a plain local save and a Gmail save, and calls Gmail only if the
// body differs from the stored one. That call sits between store jobs, so no transaction stays
// open while the network answers. Additions and removals are journaled in the same transaction as
// the change itself.
constexpr std::string_view kSignatureLogTarget = "orvel_compose::ops";

// The pointer is valid only as long as the context is. The coroutines below take their Call by
// value, which keeps it alive across every suspension.
ApiResult<const store::Db*> db_of(const Call& call) {
  ORVEL_TRY(auto db, call.ctx.service<store::Db>());
  return db.get();  // the context keeps it alive
}

// Journals a signatureEdit when the context offers the actions service; without one the
// change is made unjournaled.
ApiResult<void> journal(store::WriteTx& tx, const Call& call, actions::ConfigChange change,
                        std::string name) {
  auto service = call.ctx.get<kernel::ActionsApi>();
  if (!service) return {};
  actions::ActionRequest request;
  request.kind = actions::kind::SignatureEdit{change, std::move(name)};
  request.target = actions::target::None{};
  // Uses the caller's transaction, so an error here makes the surrounding job fail instead of
  // leaving a change without its journal entry.
  ORVEL_TRY_VOID(service->apply(tx, call.caller, request));
  return {};
}

// The mailboxes of the listing whose Gmail rows are out of step.
ApiResult<std::vector<std::int64_t>> stale_accounts(const store::Connection& conn,
                                                    std::optional<std::int64_t> asked,
                                                    const store::AccountFilter& visible) {
  ORVEL_TRY(auto ids, sqlx::ints(conn, "SELECT id FROM v_account"));
  std::vector<std::int64_t> stale;
  for (auto id : ids) {
    // An account must match the one asked for, if any, and be visible. Asking for an invisible
    // account therefore gives an empty list, not an error.
    if ((asked && *asked != id) || !visible.allows(id)) continue;
    ORVEL_TRY(bool out_of_step, signatures::gmail_stale(conn, id));
    if (out_of_step) stale.push_back(id);
  }
  return stale;
}

// Scans in a read job, imports in a write job and lists in a second read job. The final read must
// come after the import, or it would return the outdated rows.
asio::awaitable<ApiResult<SignaturesOutput>> signature_list(Call call, cc::SignatureListInput in) {
  ORVEL_CO_TRY(const store::Db* db, db_of(call));
  std::optional<std::int64_t> asked;
  if (in.account_id) asked = in.account_id->value();
  const auto visible = call.accounts;
  auto scanning =
      read<std::vector<std::int64_t>>(*db, [asked, visible](const store::Connection& conn) {
        return stale_accounts(conn, asked, visible);
      });
  ORVEL_CO_TRY(auto stale, co_await std::move(scanning));
  // Skipping the write job when nothing is stale keeps an ordinary listing free of writes.
  if (!stale.empty()) {
    auto importing = write<bool>(*db, [stale](store::WriteTx& tx) -> ApiResult<bool> {
      // All stale mailboxes share one transaction: the first import that fails ends the job, and
      // the listing returns that error.
      for (auto account : stale) ORVEL_TRY_VOID(signatures::import_gmail(tx, account));
      return true;
    });
    ORVEL_CO_TRY_VOID(co_await std::move(importing));
  }
  auto listing = read<SignaturesOutput>(
      *db, [asked, visible](const store::Connection& conn) -> ApiResult<SignaturesOutput> {
        ORVEL_TRY(auto rows, signatures::list(conn, asked, visible));
        SignaturesOutput out;
        for (const auto& row : rows) out.items.push_back(signatures::to_signature(row));
        return out;
      });
  co_return co_await std::move(listing);
}

// The local save: creates or changes a local signature; a new one is journaled.
ApiResult<Signature> local_save(store::WriteTx& tx, const Call& call,
                                const cc::SignatureUpsertInput& in) {
  ORVEL_TRY(auto row, signatures::upsert(tx, in, call.accounts));
  // Only a request without an id creates a signature. The name is taken from the saved row, not
  // from the input.
  if (!in.signature_id) ORVEL_TRY_VOID(journal(tx, call, actions::ConfigChange::kAdded, row.name));
  return signatures::to_signature(row);
}

// Writes the HTML to Gmail; the outcome when it could not be written there. Without the
// provider hub the body cannot reach Gmail either: the edit is kept as a failed local copy.
asio::awaitable<std::optional<GmailWrite>> push_to_gmail(const Call& call,
                                                         const signatures::GmailTarget& target,
                                                         std::string html) {
  // Here nullopt means success and a value is the reason for failure. A target known to be
  // read-only is answered before any provider is looked up.
  if (!target.can_write) co_return GmailWrite::kReadOnly;
  auto hub = call.ctx.service<kernel::ProviderHub>();
  if (!hub) co_return GmailWrite::kFailed;
  auto provider = (*hub)->mail(target.account_id);
  if (!provider) {
    // A read-only account is a lasting condition and is reported as such; any other provider error
    // counts as a failed write.
    co_return provider.error().code == ErrorCode::kReadOnlyAccount ? GmailWrite::kReadOnly
                                                                   : GmailWrite::kFailed;
  }
  auto pushing = (*provider)->signature_update(target.address, std::move(html));
  auto pushed = co_await std::move(pushing);
  if (pushed) co_return std::nullopt;
  // A missing permission scope is treated like a read-only mailbox and, unlike other refusals, is
  // not logged as a warning.
  if (pushed.error().is<kernel::PError::InsufficientScope>()) co_return GmailWrite::kReadOnly;
  log::warn(kSignatureLogTarget, "signature: Gmail refused the write-back; kept as a local copy",
            {{"error", kernel::to_text(pushed.error())}});
  co_return GmailWrite::kFailed;
}

// Four ways lead out: a local save for a new signature or one without a Gmail target, a Gmail save
// without a push when the body is unchanged, a Gmail save after a successful push, and a local
// copy when the push was refused.
asio::awaitable<ApiResult<Signature>> signature_upsert(Call call, cc::SignatureUpsertInput in) {
  ORVEL_CO_TRY(const store::Db* db, db_of(call));
  // The call and the input are held by shared pointers, so the write job owns what it uses without
  // copying either one.
  auto shared = std::make_shared<const Call>(call);
  auto input = std::make_shared<const cc::SignatureUpsertInput>(std::move(in));
  auto plain_save = [&]() {
    return write<Signature>(
        *db, [shared, input](store::WriteTx& tx) { return local_save(tx, *shared, *input); });
  };
  if (!input->signature_id) {
    auto saving = plain_save();
    co_return co_await std::move(saving);
  }
  const std::int64_t id = input->signature_id->value();
  const auto visible = call.accounts;
  auto targeting = read<std::optional<signatures::GmailTarget>>(
      *db, [id, visible](const store::Connection& conn) {
        return signatures::gmail_target(conn, id, visible);
      });
  ORVEL_CO_TRY(auto target, co_await std::move(targeting));
  // An id without a Gmail target is saved by the same local path as a new signature, but
  // local_save then writes no journal entry.
  if (!target) {
    auto saving = plain_save();
    co_return co_await std::move(saving);
  }
  auto reading = read<std::optional<signatures::SignatureRow>>(
      *db, [id](const store::Connection& conn) { return signatures::get(conn, id); });
  ORVEL_CO_TRY(auto stored, co_await std::move(reading));
  // The html argument doubles as a flag: with a value the answer reports kSaved, without one it
  // carries no Gmail outcome because nothing was sent.
  auto gmail_save = [&](std::optional<std::string> html) {
    return write<Signature>(*db,
                            [id, gmail = *target, input,
                             pushed = std::move(html)](store::WriteTx& tx) -> ApiResult<Signature> {
                              ORVEL_TRY(auto row,
                                        signatures::save_gmail(tx, id, gmail, *input, pushed));
                              return signatures::to_signature(
                                  row, pushed ? std::optional(GmailWrite::kSaved) : std::nullopt);
                            });
  };
  // The input goes through autolink before the comparison, so a bare link in it does not count as
  // a change against an already linked body. A new name with the same body is saved without
  // calling Gmail.
  if (stored && signatures::autolink(input->body).content == stored->doc.content) {
    auto saving = gmail_save(std::nullopt);
    co_return co_await std::move(saving);
  }
  auto written = signatures::gmail_html(input->body);
  // A body that cannot be converted ends the request here, before Gmail or the store has been
  // changed.
  if (!written) co_return std::unexpected(std::move(written.error()));
  std::string html = std::move(*written);
  // The HTML is passed as a copy, because after a successful push the same text has to be stored
  // with the row.
  auto pushing = push_to_gmail(call, *target, html);
  auto refused = co_await std::move(pushing);
  if (!refused) {
    auto saving = gmail_save(std::move(html));
    co_return co_await std::move(saving);
  }
  // The edit is not lost when Gmail refuses it: it is stored through upsert, and the answer
  // carries the reason, kReadOnly or kFailed.
  auto copying = write<Signature>(
      *db, [input, visible, outcome = *refused](store::WriteTx& tx) -> ApiResult<Signature> {
        ORVEL_TRY(auto row, signatures::upsert(tx, *input, visible));
        return signatures::to_signature(row, outcome);
      });
  co_return co_await std::move(copying);
}

ApiResult<contract::wire::Empty> signature_delete(store::WriteTx& tx, const Call& call,
                                                  const cc::SignatureIdInput& in) {
  const std::int64_t id = in.signature_id.value();
  // Read before the removal, because the journal entry needs the name and the row is gone
  // afterwards. If no row was found, the name is empty.
  ORVEL_TRY(auto row, signatures::get(tx.conn(), id));
  ORVEL_TRY_VOID(signatures::remove(tx, id, call.accounts));
  ORVEL_TRY_VOID(journal(tx, call, actions::ConfigChange::kRemoved, row ? row->name : ""));
  return contract::wire::Empty{};
}

}  // namespace

// The handlers differ in shape: list and upsert are coroutines that open their own store jobs,
// while delete receives a write transaction and does all its work, the journal entry included,
// inside it.
void register_signature_operations(kernel::Registry& registry) {
  kernel::frame::add(registry, spec_of(table(), "signature.list"), &signature_list,
                     &cc::SignatureListInput::account_id);
  kernel::frame::add(registry, spec_of(table(), "signature.upsert"), &signature_upsert);
  kernel::frame::add(registry, spec_of(table(), "signature.delete"), &signature_delete);
}

}  // namespace orvel::compose::ops
