#include <limits>

#include "ingest/headers.h"
#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "steps/listing_tx.h"

namespace orvel::sync::phases {
namespace {

// The older of two known times. A time of 0 is a message whose time nobody knows yet (a
// stub): it says nothing about how far back the scan has come.
void lower_to(std::optional<Ts>& oldest, Ts at) {
  if (at == 0) return;
  if (!oldest || at < *oldest) oldest = at;
}

}  // namespace

SentPage prepare_sent_page(std::span<const RemoteMessage> fetched) {
  SentPage page;
  for (const RemoteMessage& message : fetched) {
    lower_to(page.oldest, message.internal_date);
    const headers::ParsedHeaders parsed = headers::parse(message.headers);
    const Ts at = parsed.date.value_or(message.internal_date);
    for (const auto* list : {&parsed.to, &parsed.cc, &parsed.bcc}) {
      for (const headers::ParsedAddress& address : *list) {
        page.recipients.push_back(SentRecipient{address.email, address.name, at});
      }
    }
  }
  return page;
}

Result<std::uint64_t> apply_sent_page(SyncTx& tx, AccountId account, const SentPage& prepared,
                                      std::span<const MessageRef> listed, std::uint64_t item_count,
                                      std::optional<std::string_view> next_page_token) {
  std::optional<Ts> oldest = prepared.oldest;
  for (const MessageRef& entry : listed) {
    ORVEL_TRY(const auto row, tx.message_by_remote(account, entry.id));
    if (row) lower_to(oldest, row->internal_at);
  }
  for (const SentRecipient& recipient : prepared.recipients) {
    std::optional<std::string_view> name;
    if (recipient.name) name = *recipient.name;
    ORVEL_TRY(const auto participant, tx.participant(recipient.email, name));
    ORVEL_TRY_VOID(tx.bump_sent_recipient(account, participant, recipient.at));
    tx.touch_sender(participant);
  }

  ORVEL_TRY(auto cursor, tx.cursor(account));
  if (!cursor) return std::unexpected(SyncError::not_found());
  SentScanState& scan = cursor->sent_scan;
  scan.scanned = base::sat_add(scan.scanned, item_count);
  if (oldest && (!scan.frontier || *oldest < *scan.frontier)) scan.frontier = oldest;
  if (next_page_token) {
    cursor->sent_page_token = std::string(*next_page_token);
  } else {
    // The scan is over; a token left behind would point past its end.
    cursor->sent_page_token.reset();
    cursor->sent_scan_complete = true;
    tx.touch_account(account);
  }
  ORVEL_TRY_VOID(tx.put_cursor(*cursor));
  tx.changed(Topic::kContact, account);
  return scan.scanned;
}

}  // namespace orvel::sync::phases
