// Automated senders. The role words catch shop and billing robots whose local parts carry
// no "noreply": a local part made only of role words, at least one of them automated.
#include "orvel/core/gate.h"

#include <algorithm>
#include <array>
#include <vector>

#include "address_text.h"
#include "gate_headers.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/text.h"
#include "orvel/core/relay.h"
#include "text_scan.h"

namespace orvel::core::gate {
namespace {

constexpr std::array<std::string_view, 4> kBulkTabs = {"social", "forums", "promotions", "updates"};

// Pieces that mark a mailbox as automated; one of them is enough, provided no unlisted piece
// stands beside it. Entries stay in lower case because is_noreply_address lower-cases the local
// part first.
constexpr std::array<std::string_view, 31> kAutomatedRoleWords = {
    "notification", "notifications", "notify",       "alert",     "alerts",           "auto",
    "autoconfirm",  "confirm",       "confirmation", "confirmar", "tracking",         "shipment",
    "shipments",    "shipping",      "envio",        "update",    "updates",          "actualizada",
    "receipt",      "receipts",      "invoice",      "invoices",  "billing",          "payment",
    "payments",     "statement",     "statements",   "versand",   "benachrichtigung", "rechnung",
    "obavestenja",
};

// Words that neither prove nor rule out automation. The pieces "order" and "confirmation" together
// count as automated through the second, while "orders" alone does not.
constexpr std::array<std::string_view, 9> kNeutralRoleWords = {
    "mail", "order", "email", "cuenta", "orders", "pedido", "system", "account", "pedidos",
};

// Compared with the local part after its "-", "." and "_" are gone, so "mailer-daemon" has to be
// listed as "mailerdaemon".
constexpr std::array<std::string_view, 4> kMachineMailboxes = {"bounce", "bounces", "postmaster",
                                                               "mailerdaemon"};

// A single piece found in neither list settles the answer as false: "billing" with "anna" fails,
// although "billing" alone passes.
bool only_role_words(std::string_view local) {
  const auto pieces = address_text::local_pieces(local);
  if (pieces.empty()) return false;
  bool automated = false;
  for (std::string_view piece : pieces) {
    if (address_text::listed(kAutomatedRoleWords, piece)) {
      automated = true;
    } else if (!address_text::listed(kNeutralRoleWords, piece)) {
      return false;
    }
  }
  return automated;
}

}  // namespace

bool is_set(const std::optional<std::string>& value) {
  return value && !base::trim_unicode_space(*value).empty();
}

// Parameters after ";" are cut off first, so "auto-replied; x=1" is judged as "auto-replied" and
// gives true, while "No" gives false.
bool is_auto_submitted(std::string_view value) {
  const std::string_view head = base::trim_unicode_space(address_text::cut_at(value, ';'));
  return !head.empty() && !base::ascii_iequals(head, "no");
}

bool is_bulk_precedence(std::string_view value) {
  const std::string p = base::ascii_lower(base::trim_unicode_space(value));
  return p == "bulk" || p == "list" || p == "junk";
}

bool is_bulk_tab(std::string_view name) {
  return address_text::listed(kBulkTabs, base::ascii_lower(base::trim_unicode_space(name)));
}

bool is_noreply_address(std::string_view address) {
  std::string_view text = base::trim_unicode_space(address);
  while (!text.empty() && text.front() == '<') text.remove_prefix(1);
  // Without an "@" the result is npos, and substr then keeps the whole text as the local part.
  const std::size_t at = text.rfind('@');
  const std::string local = base::ascii_lower(address_text::cut_at(text.substr(0, at), '+'));
  std::string bare;
  for (char c : local) {
    if (c != '-' && c != '.' && c != '_') bare.push_back(c);
  }
  // The first two tests match prefixes: "no-reply-orders" becomes "noreplyorders" and passes. The
  // mailbox names must match as a whole.
  if (bare.starts_with("noreply") || bare.starts_with("donotreply") ||
      address_text::listed(kMachineMailboxes, bare)) {
    return true;
  }
  // From here on the tests take the local part with its separators, since the role words are
  // judged piece by piece.
  if (relay::has_automated_token(local)) return true;
  return only_role_words(local);
}

// One signal suffices. The list headers count by being present and not blank; the other three have
// their values examined.
bool is_automated(const AutomationHeaders& headers) {
  return is_set(headers.list_id) || is_set(headers.list_unsubscribe) ||
         (headers.auto_submitted && is_auto_submitted(*headers.auto_submitted)) ||
         (headers.precedence && is_bulk_precedence(*headers.precedence)) ||
         (headers.from && is_noreply_address(*headers.from));
}

}  // namespace orvel::core::gate
