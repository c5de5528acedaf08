// The role tests of the address book: whether a mailbox or a display name stands for a
// role, team or organisation rather than a person.
#include <algorithm>
#include <array>
#include <string>

#include "internal.h"
#include "orvel/base/unicode_case.h"
#include "orvel/core/gate.h"

namespace orvel::people::enrich {
namespace {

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

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

}  // namespace

bool is_role_local(std::string_view local_part) {
  const std::string lower = ascii_lower(local_part);
  const std::string base = lower.substr(0, lower.find('+'));
  if (core::gate::is_noreply_address(lower)) return true;
  if (std::find(kRoleLocals.begin(), kRoleLocals.end(), base) != kRoleLocals.end()) return true;
  if (base.find("notification") != std::string::npos) return true;
  if (base.size() > 5 &&
      (base.starts_with("reply-") || base.starts_with("reply_") || base.starts_with("bounce"))) {
    return true;
  }
  if (std::count_if(base.begin(), base.end(), [](char c) { return c >= '0' && c <= '9'; }) > 5) {
    return true;
  }
  std::size_t chars = 0;
  for (unsigned char c : base) chars += (c & 0xC0) != 0x80 ? 1 : 0;
  return chars > 40;
}

bool is_role_name(std::string_view name) {
  const std::string lower = base::unicode_lower(name, base::IllFormedUtf8::kReplace);
  if (lower.find('@') != std::string::npos || lower.find("http") != std::string::npos) return true;
  for (char c : name) {
    if ((c >= '0' && c <= '9') ||
        std::string_view("!#&*+/:=?|").find(c) != std::string_view::npos) {
      return true;
    }
  }
  std::string_view bare = trim(name);
  while (!bare.empty() && (bare.front() == '"' || bare.front() == '\'')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '"' || bare.back() == '\'')) bare.remove_suffix(1);
  if (bare.find('.') != std::string_view::npos &&
      bare.find_first_of(" \t\r\n\f\v") == std::string_view::npos) {
    return true;
  }
  std::string_view rest = trim(lower);
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    if (std::find(kRoleWords.begin(), kRoleWords.end(), word) != kRoleWords.end()) return true;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

}  // namespace orvel::people::enrich
