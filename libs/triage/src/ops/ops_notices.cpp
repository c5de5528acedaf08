// The notice and digest operations: listing and dismissing system notices, reading the
// digest (built first when it is due), marking it seen and archiving it as one action.
#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "ops/ops_bodies.h"
#include "orvel/contract/codec.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/digest.h"
#include "orvel/triage/notices.h"

namespace orvel::triage::ops::bodies {

namespace {

// Follows the same rule as zone_of in ops.cpp, down to the UTC fallback. The two have to stay in
// step: home.brief and digest.get both build the digest of the day, and different zones could make
// them disagree on which day it is. Taking CallBase lets it serve calls with and without a
// service.
core::time::TimeZone zone_of_call(const kernel::frame::CallBase& call) {
  if (call.zone == nullptr) return core::time::TimeZone::utc();
  return core::time::TimeZone::named(call.zone->name()).value_or(core::time::TimeZone::utc());
}

// Keeps an absent list apart from an empty one, as notices::list receives the optional and can
// treat the two differently.
std::optional<std::vector<std::int64_t>> plain(
    const std::optional<std::vector<contract::ids::AccountId>>& ids) {
  if (!ids) return std::nullopt;
  std::vector<std::int64_t> out;
  out.reserve(ids->size());
  for (const auto& id : *ids) out.push_back(id.value());
  return out;
}

// Copies a stored digest into the contract type, wrapping plain numbers in their id and time
// types. The items keep their stored order.
ct::Digest digest_record(const DigestView& view) {
  ct::Digest out;
  out.digest_id = view.digest_id;
  out.built_at = contract::wire::Ts(view.built_at);
  out.seen = view.seen;
  for (const auto& e : view.items) {
    ct::DigestItem item;
    item.message_id = contract::ids::MessageId(e.message_id);
    item.thread_id = contract::ids::ThreadId(e.thread_id);
    item.account_id = contract::ids::AccountId(e.account_id);
    item.sender = e.sender;
    item.subject = e.subject;
    // A stored item always has its text, an empty one included (no subject, blank line).
    item.one_liner = e.one_liner;
    if (e.unsubscribe) {
      contract::types::common::UnsubscribeRoutes routes;
      // Translates stored method names into enum values. A name outside these three is left out,
      // so "mailto", "other", "browser" becomes kMailto, kBrowser. The routes are still attached
      // when no method is left, because host and list id may be of use by themselves.
      for (const auto& m : e.unsubscribe->methods) {
        if (m == "one_click") routes.methods.push_back(contract::enums::UnsubMethod::kOneClick);
        if (m == "mailto") routes.methods.push_back(contract::enums::UnsubMethod::kMailto);
        if (m == "browser") routes.methods.push_back(contract::enums::UnsubMethod::kBrowser);
      }
      routes.host = e.unsubscribe->host;
      routes.list_id = e.unsubscribe->list_id;
      item.unsubscribe = std::move(routes);
    }
    out.items.push_back(std::move(item));
  }
  return out;
}

}  // namespace

ApiResult<ct::NoticeListOutput> notice_list(const store::Connection& conn, const Call<>& call,
                                            const ct::NoticeListInput& input) {
  // The caller's accounts and the requested ones are passed separately here, so the narrowing
  // happens inside notices::list and not in this body.
  ORVEL_TRY(auto list, notices::list(conn, call.accounts, plain(input.account_ids), call.now));
  ct::NoticeListOutput out;
  for (const auto& n : list) {
    auto payload = contract::from_text<ct::NoticePayload>(n.payload_json);
    if (!payload) continue;  // a stored payload that no longer reads is left out
    ct::Notice item;
    item.notice_id = contract::ids::NoticeId(n.notice_id);
    // The stored numbers are cast straight to the contract enums. Both sides must therefore use
    // the same numbering, and renumbering an enum would change the meaning of rows already stored.
    item.kind = static_cast<ct::NoticeKind>(n.kind);
    item.status = static_cast<ct::NoticeStatus>(n.status);
    item.created_at = contract::wire::Ts(n.created_at);
    // An unset expiry stays unset in the answer and is not replaced by a zero time.
    if (n.expires_at) item.expires_at = contract::wire::Ts(*n.expires_at);
    item.payload = std::move(*payload);
    out.items.push_back(std::move(item));
  }
  return out;
}

ApiResult<Empty> notice_dismiss(store::WriteTx& tx, const Call<>& call,
                                const ct::NoticeIdInput& input) {
  ORVEL_TRY_VOID(notices::dismiss(tx, call.accounts, input.notice_id.value(), call.now));
  return Empty{};
}

asio::awaitable<ApiResult<ct::DigestOutput>> digest_get(Call<> call, ct::DigestGetInput input) {
  ORVEL_CO_TRY(const store::Db* db, kernel::frame::detail::context_db(call.ctx));
  const auto zone = zone_of_call(call);
  const std::int64_t now = call.now;
  // Only a request for the latest digest may trigger a build. A request with an id asks for one
  // that already exists, so it skips the write and does not wait for the writer.
  if (!input.digest_id) {
    auto ensuring =
        kernel::frame::run_write(*db, [now, zone](store::WriteTx& tx) -> ApiResult<void> {
          ORVEL_TRY(auto built, digest::ensure(tx, now, zone));
          (void)built;
          return {};
        });
    // The build is awaited before the read is created, so the read can find the new digest; a
    // failed build ends the call.
    ORVEL_CO_TRY_VOID(co_await std::move(ensuring));
  }
  auto reading = kernel::frame::read<ct::DigestOutput>(
      *db,
      [accounts = call.accounts,
       id = input.digest_id](const store::Connection& conn) -> ApiResult<ct::DigestOutput> {
        ORVEL_TRY(auto view, digest::get(conn, accounts, id));
        ct::DigestOutput out;
        // Finding no digest is not an error: the call succeeds with the field left unset, and the
        // client has to handle that case.
        if (view) out.digest = digest_record(*view);
        return out;
      });
  co_return co_await std::move(reading);
}

ApiResult<Empty> digest_mark_seen(store::WriteTx& tx, const Call<>& call,
                                  const ct::DigestIdInput& input) {
  ORVEL_TRY_VOID(digest::mark_seen(tx, input.digest_id, call.now));
  return Empty{};
}

ApiResult<contract::actions::ActionResult> digest_archive(store::WriteTx& tx,
                                                          const Call<kernel::ActionsApi>& call,
                                                          const ct::DigestIdInput& input) {
  // The archive action and the mark on the digest share this transaction, so they are committed or
  // rolled back together. The service comes from the call type, which is why this body can
  // dereference it directly.
  return digest::archive(tx, call.accounts, input.digest_id, call.now, *call.service, call.caller);
}

}  // namespace orvel::triage::ops::bodies
