// The role tests of the address book: whether a mailbox, a display name or a whole contact
// stands for a role, team or organisation rather than a person.
#include <algorithm>
#include <array>
#include <string>

#include "internal.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/core/gate.h"
#include "orvel/people/enrich.h"

namespace orvel::people::enrich {
namespace {

// Local parts that mark a shared mailbox when they match in full. is_role_local lowercases its
// input first, so entries must be lowercase to match. Keep the array size equal to the number of
// entries: a larger size would add empty views at the end, and an empty local part, such as one
// left after cutting a leading "+", would then match.
constexpr std::array<std::string_view, 58> kRoleLocals = {
    "info",       "support",     "help",      "hello",      "hi",          "team",      "news",
    "newsletter", "newsletters", "mailer",    "postmaster", "alerts",      "alert",     "admin",
    "billing",    "sales",       "marketing", "contact",    "contacts",    "service",   "feedback",
    "updates",    "digest",      "reply",     "replies",    "invitations", "invites",   "calendar",
    "comments",   "notice",      "notices",   "security",   "accounts",    "account",   "office",
    "hr",         "careers",     "jobs",      "press",      "events",      "community", "members",
    "membership", "orders",      "order",     "receipts",   "invoice",     "invoices",  "payments",
    "auto",       "automated",   "robot",     "bot",        "system",      "daemon",    "mail",
    "email",      "notify"};

// Words that mark a display name as an organisation or service. One hit anywhere in the name is
// enough, so every addition also reclassifies people who carry that word as a name. Joining words
// such as "of", "the" and "for" are here because they turn up in titles and phrases. Entries are
// compared for equality with single words of the norm_name key, so they must contain no space and
// be spelled the way that key spells them.
constexpr std::array<std::string_view, 139> kRoleWords = {"team",
                                                          "support",
                                                          "service",
                                                          "services",
                                                          "customer",
                                                          "customers",
                                                          "care",
                                                          "help",
                                                          "helpdesk",
                                                          "info",
                                                          "news",
                                                          "newsletter",
                                                          "noreply",
                                                          "no-reply",
                                                          "donotreply",
                                                          "notification",
                                                          "notifications",
                                                          "notify",
                                                          "alert",
                                                          "alerts",
                                                          "update",
                                                          "updates",
                                                          "digest",
                                                          "admin",
                                                          "administrator",
                                                          "billing",
                                                          "account",
                                                          "accounts",
                                                          "sales",
                                                          "marketing",
                                                          "security",
                                                          "hr",
                                                          "office",
                                                          "community",
                                                          "member",
                                                          "members",
                                                          "membership",
                                                          "group",
                                                          "mailer",
                                                          "daemon",
                                                          "bot",
                                                          "robot",
                                                          "assistant",
                                                          "system",
                                                          "calendar",
                                                          "reminder",
                                                          "reminders",
                                                          "via",
                                                          "the",
                                                          "and",
                                                          "&",
                                                          "of",
                                                          "for",
                                                          "at",
                                                          "from",
                                                          "inc",
                                                          "llc",
                                                          "ltd",
                                                          "gmbh",
                                                          "corp",
                                                          "company",
                                                          "bank",
                                                          "shop",
                                                          "store",
                                                          "app",
                                                          "apps",
                                                          "official",
                                                          "hq",
                                                          "dept",
                                                          "department",
                                                          "desk",
                                                          "center",
                                                          "centre",
                                                          "partners",
                                                          "careers",
                                                          "jobs",
                                                          "recruiting",
                                                          "events",
                                                          "press",
                                                          "media",
                                                          "editorial",
                                                          "editors",
                                                          "foundation",
                                                          "university",
                                                          "school",
                                                          "club",
                                                          "platform",
                                                          "cloud",
                                                          "online",
                                                          "mail",
                                                          "email",
                                                          "google",
                                                          "gmail",
                                                          "linkedin",
                                                          "facebook",
                                                          "meta",
                                                          "instagram",
                                                          "twitter",
                                                          "github",
                                                          "gitlab",
                                                          "apple",
                                                          "microsoft",
                                                          "amazon",
                                                          "aws",
                                                          "slack",
                                                          "zoom",
                                                          "notion",
                                                          "figma",
                                                          "atlassian",
                                                          "jira",
                                                          "confluence",
                                                          "stripe",
                                                          "paypal",
                                                          "airbnb",
                                                          "booking",
                                                          "uber",
                                                          "docs",
                                                          "drive",
                                                          "workspace",
                                                          "youtube",
                                                          "telegram",
                                                          "whatsapp",
                                                          "команда",
                                                          "поддержка",
                                                          "служба",
                                                          "сервис",
                                                          "уведомления",
                                                          "новости",
                                                          "рассылка",
                                                          "магазин",
                                                          "банк",
                                                          "отдел",
                                                          "клиентов",
                                                          "информация",
                                                          "администрация",
                                                          "ооо",
                                                          "ао",
                                                          "зао",
                                                          "ип"};

}  // namespace

// Judges the part of an address before the "@" with tests that each suffice alone: the no-reply
// check, the exact list, then patterns for generated mailboxes. It expects the domain to be cut
// off already, as role_contact does; with a domain attached, "info" would no longer equal its list
// entry and the domain would count towards the digit and length tests.
bool is_role_local(std::string_view local_part) {
  const std::string lower = base::unicode_lower(local_part, base::IllFormedUtf8::kKeep);
  // Drops a plus tag so that the mailbox itself is judged: "support+eu" becomes "support" and
  // matches the list, while "anna+news" becomes "anna" and does not. Without a plus sign find
  // returns npos, and substr then keeps the whole string.
  const std::string b = lower.substr(0, lower.find('+'));
  // Gets the lowercased text with its plus tag still attached, unlike the tests below, which work
  // on the shortened form.
  if (core::gate::is_noreply_address(lower)) return true;
  if (std::find(kRoleLocals.begin(), kRoleLocals.end(), b) != kRoleLocals.end()) return true;
  // A substring test, so compounds such as "push-notifications-eu" are caught without a list entry
  // for each. The shorter "notify" is matched by the list instead, and there it must be the entire
  // local part.
  if (b.find("notification") != std::string::npos) return true;
  // The separator after "reply" is required, so "reply-4f2a" matches but a longer word that merely
  // starts with those letters does not. "bounce" needs no separator, which covers "bounces" and
  // "bounce-17" alike. Plain "reply" has already been caught by the list.
  if (b.starts_with("reply-") || b.starts_with("reply_") || b.starts_with("bounce")) return true;
  // Digits are counted wherever they stand and need not be adjacent. "anna1985" has four and
  // passes as a person; "a12b34c56" has six and is taken for a role. The threshold leaves room for
  // a birth year in a personal address.
  if (std::count_if(b.begin(), b.end(), [](char c) { return c >= '0' && c <= '9'; }) >= 6) {
    return true;
  }
  // Measured in characters, not bytes: 30 Cyrillic letters take 60 bytes yet stay under the limit.
  // Exactly 40 characters still passes, and a plus tag does not count because it was cut above.
  return base::utf8_char_count(b) > 40;
}

// Decides from the display name alone. Cheap character tests on the raw name come first, then the
// test for a bare domain, then the word list on the normalised key. The first hit returns true, so
// the order affects cost and not the answer.
bool is_role_name(std::string_view name) {
  const std::string lower = base::unicode_lower(name, base::IllFormedUtf8::kReplace);
  // A name holding an address or a web link is not a person's name. The search for "http" runs on
  // the lowercased copy, so "HTTP" is found as well.
  if (lower.find('@') != std::string::npos || lower.find("http") != std::string::npos) return true;
  // Any single digit or listed sign decides, so "Studio 54" and "Smith & Co" are roles. Hyphen,
  // apostrophe, comma and full stop are left out because personal names use them, as in
  // "Anna-Maria", "O'Neil" or "Lee, J.". Going byte by byte works on UTF-8, since no byte of a
  // multi-byte character equals an ASCII one.
  for (char c : name) {
    if ((c >= '0' && c <= '9') ||
        std::string_view("!#&*+/:=?|").find(c) != std::string_view::npos) {
      return true;
    }
  }
  // Outer spaces and then surrounding quotes are removed for the domain test that follows. A
  // trailing space left in place would count as a space inside the name and hide a domain. The
  // view points into the caller's name, so nothing is copied.
  std::string_view bare = base::trim_unicode_space(name);
  while (!bare.empty() && (bare.front() == '"' || bare.front() == '\'')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '"' || bare.back() == '\'')) bare.remove_suffix(1);
  // A full stop with no space anywhere looks like a domain: "acme.io" is a role, with or without
  // quotes around it. "J. Smith" contains a space and goes on to the word test.
  if (bare.find('.') != std::string_view::npos && !base::has_unicode_space(bare)) return true;
  const std::string key = norm_name(name);
  // A view into key, which must therefore outlive the loop. The loop splits on single spaces; two
  // in a row would yield an empty word, which equals no list entry.
  std::string_view rest = key;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    // Whole words are compared, so "Theo" is not caught by "the", nor "Banks" by "bank". For a key
    // of "acme support" the first pass tests "acme", drops five characters and then finds
    // "support".
    if (std::find(kRoleWords.begin(), kRoleWords.end(), word) != kRoleWords.end()) return true;
    // Needed to end the loop after the last word. npos + 1 wraps round to 0, so without this break
    // remove_prefix would remove nothing and the same word would be tested endlessly.
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

}  // namespace orvel::people::enrich

namespace orvel::people::enrich_ai {

// Combines both tests for a whole contact. A role name settles it at once, whatever the addresses
// are. An ordinary or missing name does not settle it: a contact named "Anna Lee" whose one
// mailbox is "info" still counts as a role.
bool role_contact(const std::optional<std::string>& name,
                  const std::vector<std::string>& addresses) {
  if (name && enrich::is_role_name(*name)) return true;
  // std::all_of returns true for an empty range, so without this check a contact with no addresses
  // would be classed as a role on no evidence.
  if (addresses.empty()) return false;
  // Every address has to look like a role. A contact with the mailboxes "support" and "anna" stays
  // a person, because one personal mailbox is enough to tip it.
  return std::all_of(addresses.begin(), addresses.end(), [](const std::string& address) {
    // Searches from the end because a quoted local part may itself contain "@", and the last one
    // separates the domain. An entry with no "@" at all is judged as a local part in full.
    const auto at = address.rfind('@');
    const std::string_view local = at == std::string::npos
                                       ? std::string_view(address)
                                       : std::string_view(address).substr(0, at);
    // The no-reply check is run here on the complete address, domain included, in addition to the
    // run inside is_role_local, which sees just the lowercased local part.
    return enrich::is_role_local(local) || core::gate::is_noreply_address(address);
  });
}

}  // namespace orvel::people::enrich_ai
