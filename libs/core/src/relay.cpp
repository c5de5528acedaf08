// Relay services and automated senders. The tables are ordered: the first matching row
// names the service, so specific rows (a Google host or local-part prefix) precede the
// general rows of the same domain.
#include "orvel/core/relay.h"
#include "orvel/base/unicode_class.h"

#include <algorithm>
#include <array>
#include <vector>

#include "address_text.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/text.h"
#include "text_scan.h"

namespace orvel::core::relay {
namespace {

// A row matches when the address is within the domain and its local part starts with the prefix;
// an empty prefix matches every local part, which makes such a row the catch-all for its domain.
struct RelayService {
  std::string_view domain;
  std::string_view local_prefix;
  std::string_view name;
};

// The google.com rows all carry a prefix, so an automated Google address that fits none of them
// gets no row here and is named by fallback_name instead. The size is written out: raise it with
// each added row, as a count too high would leave blank rows at the end.
constexpr std::array<RelayService, 32> kRelayServices = {{
    {"docs.google.com", "", "Google Docs"},
    {"google.com", "drive-shares", "Google Drive"},
    {"google.com", "calendar-notification", "Google Calendar"},
    {"google.com", "comments-noreply", "Google Docs"},
    {"google.com", "forms-receipts", "Google Forms"},
    {"groups.google.com", "", "Google Groups"},
    {"googlegroups.com", "", "Google Groups"},
    {"github.com", "", "GitHub"},
    {"gitlab.com", "", "GitLab"},
    {"bitbucket.org", "", "Bitbucket"},
    {"slack.com", "", "Slack"},
    {"atlassian.net", "jira", "Jira"},
    {"atlassian.net", "confluence", "Confluence"},
    {"atlassian.net", "", "Atlassian"},
    {"atlassian.com", "", "Atlassian"},
    {"notion.so", "", "Notion"},
    {"makenotion.com", "", "Notion"},
    {"figma.com", "", "Figma"},
    {"linear.app", "", "Linear"},
    {"trello.com", "", "Trello"},
    {"asana.com", "", "Asana"},
    {"clickup.com", "", "ClickUp"},
    {"miro.com", "", "Miro"},
    {"dropbox.com", "", "Dropbox"},
    {"box.com", "", "Box"},
    {"zoom.us", "", "Zoom"},
    {"calendly.com", "", "Calendly"},
    {"facebookmail.com", "", "Facebook"},
    {"linkedin.com", "", "LinkedIn"},
    {"discord.com", "", "Discord"},
    {"airtable.com", "", "Airtable"},
    {"loom.com", "", "Loom"},
}};

// Senders within this domain count as relays whatever their local part, which need not contain any
// automated word.
constexpr std::string_view kGithubNoreplyDomain = "noreply.github.com";
// Here only the local parts "jira" and "confluence" make a relay by themselves, so a colleague's
// address on the same site stays a person's.
constexpr std::string_view kAtlassianSiteDomain = "atlassian.net";

// Words that may stand in parentheses after a person's name.
constexpr std::array<std::string_view, 26> kServiceWords = {
    "google calendar",
    "google docs",
    "google drive",
    "google sheets",
    "google slides",
    "google forms",
    "google chat",
    "google meet",
    "google groups",
    "jira",
    "confluence",
    "slack",
    "notion",
    "figma",
    "linear",
    "github",
    "gitlab",
    "trello",
    "asana",
    "clickup",
    "miro",
    "dropbox",
    "zoom",
    "calendly",
    "airtable",
    "loom",
};

// Compared with single pieces of a lower-cased local part, so entries must be lower-case and free
// of separators. The split spellings "no" + "reply" and "do" + "not" + "reply" are tested in
// has_automated_token.
constexpr std::array<std::string_view, 29> kAutomatedTokens = {
    "noreply",
    "donotreply",
    "noresponder",
    "nepasrepondre",
    "notification",
    "notifications",
    "notify",
    "notifier",
    "notificacion",
    "notificaciones",
    "notificacao",
    "notificacoes",
    "notifica",
    "notifiche",
    "notificari",
    "benachrichtigung",
    "benachrichtigungen",
    "alert",
    "alerts",
    "alerta",
    "alertas",
    "alerte",
    "alertes",
    "avisos",
    "obavestenja",
    "obavestenje",
    "uvedomlenie",
    "uvedomleniya",
    "opoveshchenie",
};

// Works byte by byte, so the characters to drop must be ASCII; a longer UTF-8 sequence in the drop
// list would tear other characters apart.
std::string without_chars(std::string_view text, std::string_view drop) {
  std::string out;
  for (char c : text) {
    if (drop.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

// Straight and curly quotes, single and double. U+2019 doubles as an apostrophe, which is harmless
// inside a name because clean_name only looks at the ends.
bool is_quote_char(char32_t c) {
  return c == U'"' || c == U'\'' || c == 0x2018 || c == 0x2019 || c == 0x201C || c == 0x201D;
}

// Trim, strip quote characters from both ends, trim again.
std::string clean_name(std::string_view name) {
  // Decoded to code points so that a curly quote is one element to step over. A name made only of
  // quotes ends with begin equal to end and gives an empty string, which the callers treat as no
  // name.
  const std::u32string chars = base::lossy_code_points(base::trim_unicode_space(name));
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && is_quote_char(chars[begin])) ++begin;
  while (end > begin && is_quote_char(chars[end - 1])) --end;
  return std::string(base::trim_unicode_space(
      base::encode_utf8(std::u32string_view(chars).substr(begin, end - begin))));
}

// Letters and digits only, lower-cased: the form in which names are compared. Lower-cased
// first, so that what lower-casing adds (the dot above of a capital dotted I) is dropped too.
std::string normal_form(std::string_view text) {
  const std::string lowered = contract::text::lower(text);
  std::string kept;
  for (std::size_t pos = 0; pos < lowered.size();) {
    const auto d = base::decode_utf8_lossy(lowered, pos);
    pos += d.length;
    // Skipping the replacement character keeps undecodable bytes out of the comparison.
    // "Google-Docs" and "google docs" both become "googledocs".
    if (d.cp != text_scan::kReplacement && text_scan::is_alphanumeric(d.cp)) {
      base::append_utf8(kept, d.cp);
    }
  }
  return kept;
}

// A needle without letters or digits normalises to an empty string, and that is found in every
// haystack.
bool contains_normal(std::string_view haystack, std::string_view needle) {
  return normal_form(haystack).find(normal_form(needle)) != std::string::npos;
}

// The result points into the constant table, so it stays valid for the whole run; null means no
// row fits.
const RelayService* service_row(const address_text::AddressParts& parts) {
  for (const RelayService& row : kRelayServices) {
    if (address_text::domain_within(parts.domain, row.domain) &&
        parts.local.starts_with(row.local_prefix)) {
      return &row;
    }
  }
  return nullptr;
}

// "acme" gives "Acme"; a label with anything but lower-case ASCII, digits and "-" stays.
std::string capitalised(std::string_view label) {
  std::string out(label);
  const bool plain = std::all_of(out.begin(), out.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  // A label that starts with a digit or hyphen is returned as it is: "3m" stays "3m".
  if (plain && !out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = base::ascii_upper(out[0]);
  return out;
}

// Names a relay that has no table row, from the first label of its domain and the trimmed display
// name. Without a display name the label is all there is, and an empty label then gives none.
std::optional<std::string> fallback_name(std::string_view label,
                                         std::optional<std::string_view> display) {
  if (!display) {
    if (label.empty()) return std::nullopt;
    return capitalised(label);
  }
  // This test must come before the person test: "Acme Billing" is two plain words and would pass
  // for a person, yet with the label "acme" it is already the service's own name. Labels of one or
  // two characters are left out because they turn up inside unrelated words.
  if (base::utf8_char_count(label) > 2 && contains_normal(*display, label)) {
    return std::string(*display);
  }
  // A person's name says nothing about the service, so "Ana Lopez" with the label "acme" gives
  // "Acme".
  if (looks_like_person(*display)) {
    return label.empty() ? std::string(*display) : capitalised(label);
  }
  return std::string(*display);
}

// Accepts "O'Brien", "Anne-Marie" and "J."; a digit or other punctuation anywhere rejects the
// word, and so does a leading mark.
bool is_person_word(std::string_view word) {
  const std::u32string chars = base::lossy_code_points(word);
  const auto letter = [](char32_t c) {
    return text_scan::is_ascii_letter(c) || (c >= 0xAA && base::is_unicode_alphabetic(c));
  };
  if (chars.empty() || !letter(chars[0])) return false;
  return std::all_of(chars.begin(), chars.end(), [&](char32_t c) {
    return letter(c) || c == U'\'' || c == 0x2019 || c == U'-' || c == U'.';
  });
}

}  // namespace

bool has_automated_token(std::string_view local_part) {
  // The pieces below are views, so the lower-cased copy is held in a variable that outlives them.
  // The tag after "+" is chosen by the user and must not decide the result.
  const std::string local = base::ascii_lower(address_text::cut_at(local_part, '+'));
  const std::vector<std::string_view> pieces = address_text::local_pieces(local);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (address_text::listed(kAutomatedTokens, pieces[i])) return true;
    if (i + 1 < pieces.size() && pieces[i] == "no" && pieces[i + 1] == "reply") return true;
    if (i + 2 < pieces.size() && pieces[i] == "do" && pieces[i + 1] == "not" &&
        pieces[i + 2] == "reply") {
      return true;
    }
  }
  return false;
}

// Goes from domain rules to wording: an address without a domain is never a relay, then two
// domains are special, and last the local part is searched for automated words.
bool is_relay_address(std::string_view address) {
  const auto parts = address_text::split(address);
  if (parts.domain.empty()) return false;
  if (address_text::domain_within(parts.domain, kGithubNoreplyDomain)) return true;
  if (address_text::domain_within(parts.domain, kAtlassianSiteDomain) &&
      (parts.local == "jira" || parts.local == "confluence")) {
    return true;
  }
  const std::string_view local = address_text::cut_at(parts.local, '+');
  // Joining the local part catches prefixes with text glued on, which whole-piece matching misses:
  // "no-reply2" becomes "noreply2" and still starts with "noreply".
  const std::string bare = without_chars(local, "-._");
  if (bare.starts_with("noreply") || bare.starts_with("donotreply")) return true;
  return has_automated_token(local);
}

// Two to four words, each passing is_person_word. It judges shape only, so a service name such as
// "Acme Billing" passes as well.
bool looks_like_person(std::string_view display_name) {
  std::vector<std::string> words;
  std::string word;
  // The loop runs one step past the end, where a made-up space flushes the last word; without it
  // "Ana Li" would count as one word.
  for (std::size_t pos = 0; pos <= display_name.size();) {
    const auto d = pos < display_name.size() ? base::decode_utf8_lossy(display_name, pos)
                                             : base::Utf8Char{U' ', 1};
    if (base::is_unicode_space(d.cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(display_name.substr(pos, d.length));
    }
    pos += d.length;
  }
  if (words.size() < 2 || words.size() > 4) return false;
  return std::all_of(words.begin(), words.end(), is_person_word);
}

// Both returned views point into display_name, so the caller must keep that text alive. The person
// may be empty, but only for the form "(via Slack)".
std::optional<std::pair<std::string_view, std::string_view>> split_via(
    std::string_view display_name) {
  const std::string_view name = base::trim_unicode_space(display_name);
  const std::size_t open = name.rfind('(');
  if (name.ends_with(')') && open != std::string_view::npos) {
    const std::string_view person = base::trim_unicode_space(name.substr(0, open));
    // Takes off both parentheses: "Ana (via Slack)" has 15 bytes with "(" at 4, so 9 bytes from
    // position 5 give "via Slack".
    const std::string_view inner =
        base::trim_unicode_space(name.substr(open + 1, name.size() - open - 2));
    if (base::ascii_istarts_with(inner, "via ")) {
      const std::string_view rest = base::trim_unicode_space(inner.substr(4));
      if (!rest.empty()) return std::pair{person, rest};
    }
    // Without "via" only a known service word is believed, so "Ana (Sales)" is not split.
    if (!person.empty() && address_text::listed(kServiceWords, contract::text::lower(inner))) {
      return std::pair{person, inner};
    }
  }
  const std::size_t via = base::ascii_ifind(name, " via ");
  if (via == std::string_view::npos) return std::nullopt;
  const std::string_view person = base::trim_unicode_space(name.substr(0, via));
  // The 5 is the length of " via ". "Ana via Slack (EU)" also ends up here, since "EU" is no
  // service word, and gives the service "Slack (EU)".
  const std::string_view service = base::trim_unicode_space(name.substr(via + 5));
  if (person.empty() || service.empty()) return std::nullopt;
  return std::pair{person, service};
}

// A service named in the display name wins even when the address itself is no relay. Otherwise the
// address must be a relay before the table is asked, so a person writing from github.com is not
// shown as GitHub.
std::optional<std::string> relay_name(std::string_view address,
                                      std::optional<std::string_view> registrable_domain,
                                      std::optional<std::string_view> display_name) {
  std::optional<std::string_view> display;
  if (display_name) {
    const std::string_view trimmed = base::trim_unicode_space(*display_name);
    if (!trimmed.empty()) display = trimmed;
  }
  if (display) {
    if (auto pair = split_via(*display)) return std::string(pair->second);
  }
  if (!is_relay_address(address)) return std::nullopt;
  const auto parts = address_text::split(address);
  if (const RelayService* row = service_row(parts)) return std::string(row->name);
  // May be a view into parts.domain, so parts has to live until the name is built.
  const std::string_view source = registrable_domain && !registrable_domain->empty()
                                      ? *registrable_domain
                                      : std::string_view(parts.domain);
  return fallback_name(address_text::cut_at(source, '.'), display);
}

// Gives none when no relay is found, and sender_display then falls back to the plain names.
std::optional<std::string> relay_display(std::optional<std::string_view> display_name,
                                         std::string_view address,
                                         std::optional<std::string_view> registrable_domain) {
  auto relay = relay_name(address, registrable_domain, display_name);
  if (!relay) return std::nullopt;
  std::string cleaned = display_name ? clean_name(*display_name) : std::string();
  if (cleaned.empty()) return relay;
  // Brings the accepted spellings to one form: "Ana (via Slack)" and "Ana (Slack)" both become
  // "Ana via Slack". The pair points into cleaned, which must not change meanwhile.
  if (auto pair = split_via(cleaned)) {
    const std::string person = clean_name(pair->first);
    if (person.empty()) return std::string(pair->second);
    return person + " via " + std::string(pair->second);
  }
  // Tested in both directions to avoid doubled names: "Jira Cloud" already contains "Jira", and
  // "Google" is part of "Google Docs".
  if (contains_normal(cleaned, *relay) || contains_normal(*relay, cleaned)) return cleaned;
  return cleaned + " via " + *relay;
}

// The relay form comes first, then the cleaned display name, then the trimmed fallback; a name
// that is blank after cleaning passes the turn to the next. None means there is nothing to show.
std::optional<std::string> sender_display(std::optional<std::string_view> display_name,
                                          std::optional<std::string_view> fallback_name,
                                          std::string_view address,
                                          std::optional<std::string_view> registrable_domain) {
  if (auto shown = relay_display(display_name, address, registrable_domain)) return shown;
  if (display_name) {
    std::string cleaned = clean_name(*display_name);
    if (!cleaned.empty()) return cleaned;
  }
  if (fallback_name) {
    const std::string_view trimmed = base::trim_unicode_space(*fallback_name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace orvel::core::relay
