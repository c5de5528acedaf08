// Lookalike senders: an address imitating someone the owner trusts (a domain spelled like
// one the owner writes to, mixed scripts, a display name carrying another address or a VIP's
// name). The mark is local derived data in sender_policy, recomputed at first sight, on
// enrichment runs and after every trust decision; trusted senders are never marked.
//
//   ORVEL_TRY(bool changed, lookalike::refresh(tx, participant));
//   ORVEL_TRY(auto finding, lookalike::report(conn, accounts, participant, address, name));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/mail/lookalike.h"
#include "orvel/people/db.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/write_tx.h"

namespace orvel::people::lookalike {

struct Mark {
  bool lookalike = false;
  std::optional<std::string> of;
  friend bool operator==(const Mark&, const Mark&) = default;
};

// The check against the domains the caller's accounts write to and the VIPs it may see.
[[nodiscard]] Result<mail::lookalike::LookalikeFinding> report(
    const store::Connection& conn, const store::AccountFilter& accounts, std::int64_t participant,
    std::string_view address, std::optional<std::string_view> display_name);

// What a finding means: any signal but a punycode label is an imitation; `of` is the known
// domain of the first confusable or near-miss signal.
[[nodiscard]] Mark read_finding(const mail::lookalike::LookalikeFinding& finding);

// None when the sender has no policy row.
[[nodiscard]] Result<std::optional<Mark>> stored(const store::Connection& conn,
                                                 std::int64_t participant);

// Recomputes and stores the sender's mark; true when it changed (the sender is then touched).
[[nodiscard]] Result<bool> refresh(store::WriteTx& tx, std::int64_t participant);

}  // namespace orvel::people::lookalike
