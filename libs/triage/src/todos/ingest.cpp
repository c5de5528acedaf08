// Extraction when a message arrives: one-time codes, the first qualifying sign-in link and
// the first calendar invitation, written before any model sees the message.
#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <span>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/extract/otp.h"
#include "orvel/html/dom.h"
#include "orvel/html/linkify.h"
#include "orvel/mail/ics.h"
#include "orvel/mail/lookalike.h"
#include "orvel/mail/mime.h"
#include "orvel/store/blob.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/extraction.h"
#include "stmt.h"
#include "text_words.h"

namespace orvel::triage::extraction {

namespace {

namespace otp = extract::otp;
using contract::types::extraction::OtpVariant;

struct Siblings {
  std::string_view sender;
  std::array<std::string_view, 2> allowed;
};
// Providers whose sign-in mail links to another registrable domain of their own.
constexpr std::array<Siblings, 7> kSignInSiblings = {{
    {"anthropic.com", {"claude.ai", "claude.com"}},
    {"claude.com", {"claude.ai", "anthropic.com"}},
    {"openai.com", {"chatgpt.com", {}}},
    {"facebookmail.com", {"facebook.com", {}}},
    {"microsoft.com", {"live.com", "microsoftonline.com"}},
    {"x.com", {"twitter.com", {}}},
    {"twitter.com", {"x.com", {}}},
}};
// Required in the path of a link that leaves the sender's own domain. These are matched as plain
// substrings of a lower-cased path, so entries must be lower case, and "auth" also accepts
// /oauth2/.
constexpr std::array<std::string_view, 14> kSignInPathWords = {
    "magic",  "signin",  "sign-in", "sign_in",      "login",      "log-in",    "log_in",
    "verify", "confirm", "auth",    "passwordless", "email-link", "emaillink", "token"};
// Used when a link has no words of its own and the path is the only evidence. The list is
// narrower: a bare link to /verify passes, while one to /auth/start does not.
constexpr std::array<std::string_view, 8> kBareSignInPathWords = {
    "magic", "signin", "sign-in", "sign_in", "login", "log-in", "verify", "confirm"};
// Counted in code points kept, not in bytes.
constexpr std::size_t kAnchorChars = 200;

// Changes ASCII letters only, which is enough for host names and for the ASCII word lists above.
std::string ingest_lower_ascii(std::string_view text) { return base::ascii_lower(text); }

// The registrable domain of a host, trailing dots stripped and lower-cased.
std::optional<std::string> ingest_registrable(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // A host made only of dots is empty by now and has no domain.
  if (host.empty()) return std::nullopt;
  return mail::lookalike::registrable_domain(ingest_lower_ascii(host));
}

// Compares case-sensitively, so callers pass a path that is already lower-cased.
bool ingest_path_has(std::string_view path, std::span<const std::string_view> list) {
  return std::ranges::any_of(list, [&](std::string_view w) { return path.find(w) != path.npos; });
}

// Invisible characters that steer text direction: the left-to-right, right-to-left and Arabic
// letter marks, the embeddings and overrides, and the isolates. Left in place, they would split a
// phrase for any later text match.
bool is_bidi_control(char32_t cp) {
  return cp == 0x200E || cp == 0x200F || cp == 0x061C || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Space is collapsed before counting, so a long run of blanks uses up one of the 200 characters
// instead of many.
std::string normalise_anchor(std::string_view text) {
  const std::string collapsed = base::collapse_unicode_space(text);
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < collapsed.size() && count < kAnchorChars;) {
    const auto ch = base::decode_utf8_lossy(collapsed, i);
    // Dropped controls do not raise the count, so padding an anchor with them cannot push its real
    // words past the limit.
    if (!is_bidi_control(ch.cp)) {
      out.append(collapsed.substr(i, ch.length));
      ++count;
    }
    i += ch.length;
  }
  // Trimming comes last because the cut, or a dropped control at either end, can leave a space at
  // the edge.
  return std::string(base::trim_unicode_space(out));
}

// Collects the text inside numbered anchors during a walk over the HTML and changes nothing in it.
// Open anchors form a stack, and text is credited to the innermost one only. Anchors that share a
// number pool their text in one entry.
class Anchors final : public html::dom::Visitor {
 public:
  html::dom::OpenResult open(std::uint32_t index, std::string_view name, html::dom::Attrs& attrs,
                             const html::dom::Ctx&) override {
    if (name == "a") {
      std::optional<std::uint32_t> link;
      // The first href decides and later ones are ignored.
      for (const auto& [k, v] : attrs) {
        if (k != "href") continue;
        std::string_view rest = v;
        if (rest.starts_with("#nl-")) {
          rest.remove_prefix(4);
          // from_chars accepts no leading plus sign, so one is removed by hand: "#nl-+12" and
          // "#nl-12" both give 12.
          if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
          std::uint32_t n = 0;
          auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
          // The digits must fill the whole remainder. "#nl-", "#nl-12x" and a number too large for
          // 32 bits leave the anchor without a link.
          if (!rest.empty() && ec == std::errc() && end == rest.data() + rest.size()) link = n;
        }
        break;
      }
      // Anchors without a number are pushed too. Otherwise their text would be credited to an
      // enclosing numbered anchor.
      stack_.emplace_back(index, link);
    }
    return {};
  }
  html::dom::TextOut text_out(std::string_view text, const html::dom::Ctx&) override {
    if (!stack_.empty() && stack_.back().second) {
      std::string& entry = texts_[*stack_.back().second];
      // The space keeps words from neighbouring text nodes apart: "Sign" followed by a bold "in"
      // gives "Sign in". take() collapses any surplus.
      entry += ' ';
      entry += text;
    }
    return html::dom::KeepText{};
  }
  void close(std::uint32_t index, std::string_view name, const html::dom::Ctx&) override {
    // The index comparison ensures that a closing tag removes only the entry its own opening tag
    // pushed.
    if (name == "a" && !stack_.empty() && stack_.back().first == index) stack_.pop_back();
  }
  // Call once, after the walk: the map is moved out. Normalising here rather than per node lets
  // the 200-character limit cover the joined text.
  std::map<std::uint32_t, std::string> take() {
    for (auto& [k, v] : texts_) v = normalise_anchor(v);
    return std::move(texts_);
  }

 private:
  // Element index and link number of each open anchor, innermost last.
  std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>> stack_;
  std::map<std::uint32_t, std::string> texts_;
};

// The anchor's words without those that look like addresses.
std::string link_words(std::string_view anchor) {
  std::string out;
  for (const auto& word :
       words::runs(anchor, [](char32_t cp) { return !base::is_unicode_space(cp); })) {
    // The lower-cased copy serves the tests only; the result keeps the original case.
    const std::string low = ingest_lower_ascii(word);
    if (low.find("://") != std::string::npos || low.starts_with("www.") ||
        low.find('/') != std::string::npos) {
      continue;
    }
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Supplies the zone passed to invite_extraction when the caller's zone has no database entry. UTC
// is looked up on first need and kept for the life of the process.
const date::time_zone& fallback_zone(const core::time::TimeZone& zone) {
  if (zone.zone() != nullptr) return *zone.zone();
  static const date::time_zone* utc = date::locate_zone("UTC");
  return *utc;
}

// Field-by-field copy between two types of the same name. The event id is the one value that needs
// unwrapping.
InviteExtraction to_contract(const mail::ics::InviteExtraction& in) {
  InviteExtraction out;
  if (in.event_id) out.event_id = in.event_id->value();
  out.title = in.title;
  out.starts_at = in.starts_at;
  out.ends_at = in.ends_at;
  out.all_day = in.all_day;
  out.location = in.location;
  out.organizer = in.organizer;
  out.my_status = in.my_status;
  out.rsvp_possible = in.rsvp_possible;
  return out;
}

// The text/calendar parts of the stored raw message; none when it cannot be read or parsed.
std::vector<std::string> stored_calendar_parts(const store::Connection& conn, std::int64_t blob) {
  std::vector<std::string> out;
  auto raw = store::blob::read(conn, blob);
  if (!raw) return out;
  const std::string_view bytes(reinterpret_cast<const char*>(raw->data()), raw->size());
  auto parsed = mail::mime::parse(bytes, mail::mime::MimeLimits{67'108'864, 32, 2'000, 3});
  if (!parsed) return out;
  for (auto& part : parsed->body.calendars) out.push_back(std::move(part.text));
  return out;
}

// Writes at most one invitation: the first event of the first part that parses and holds an event.
// Unparseable or empty parts are passed over, and if none is left the call succeeds without
// writing. Database errors are returned to the caller.
Result<void> write_invite(store::WriteTx& tx, const MailFacts& f, const core::time::TimeZone& zone,
                          const std::vector<std::string>& parts) {
  // Filled only once a part with an event turns up, so other mail costs no address query.
  std::optional<std::vector<std::string>> mine;
  // A zone name the library does not know gives null rather than an error.
  const mail::ics::ZoneLookup lookup = [](std::string_view name) -> const date::time_zone* {
    auto found = core::time::TimeZone::named(name);
    return found ? found->zone() : nullptr;
  };
  for (const auto& part : parts) {
    auto cal = mail::ics::parse(part);
    if (!cal || cal->events.empty()) continue;
    if (!mine) {
      ORVEL_TRY(auto addresses, my_addresses(tx.conn(), f.account_id));
      mine = std::move(addresses);
    }
    const auto& event = cal->events.front();
    const auto invite =
        mail::ics::invite_extraction(*cal, event, *mine, lookup, fallback_zone(zone));
    // A calendar without a method stores JSON null under that key, so the key is present either
    // way.
    nlohmann::json extras = {{"uid", event.uid},
                             {"sequence", event.sequence},
                             {"method", cal->method ? nlohmann::json(*cal->method) : nullptr}};
    // The final nullopt means no expiry, unlike code and link rows, which expire after
    // kCodeLifetimeMs.
    ORVEL_TRY_VOID(upsert(tx, f.id, Kind::kInvite,
                          contract::types::extraction::InviteVariant{to_contract(invite)}, extras,
                          trusted(f), std::nullopt));
    return {};
  }
  return {};
}

// The message's link references in link order, with the index each has in the stored link
// list: from `links_json` with the anchors' words, else the links of the plain text.
std::vector<LinkRef> link_refs(const MailFacts& f, std::string_view text,
                               std::vector<std::uint32_t>& indexes) {
  // refs and indexes grow in step: indexes[i] belongs to refs[i]. The caller depends on this to
  // turn a place in the list back into a stored index.
  std::vector<LinkRef> refs;
  // Missing or malformed JSON becomes null and so leads to the plain-text branch, as does an empty
  // array.
  const auto stored = f.links_json ? contract::parse_json(*f.links_json).value_or(nlohmann::json())
                                   : nlohmann::json();
  if (stored.is_array() && !stored.empty()) {
    const auto anchors =
        f.html_sanitized ? anchor_texts(*f.html_sanitized) : std::map<std::uint32_t, std::string>{};
    for (const auto& entry : stored) {
      if (!entry.is_object()) continue;
      auto shown = entry.find("displayUrl");
      // Skipped entries make place and index differ: if the entry with idx 0 has no displayUrl,
      // the one with idx 1 becomes refs[0] while indexes[0] is 1.
      if (shown == entry.end() || !shown->is_string()) continue;
      const std::string display = shown->get<std::string>();
      std::string url =
          display.size() >= 4 && display.starts_with("http") ? display : "https://" + display;
      // A value past the signed 64-bit range is no index, as in every stored JSON integer.
      std::uint32_t idx = 0;
      // A missing or negative idx counts as 0.
      if (auto it = entry.find("idx"); it != entry.end()) {
        if (const auto n = contract::json_i64(*it); n && *n >= 0) {
          idx = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n));
        }
      }
      // No anchor text means empty words, not a skipped link.
      auto anchor = anchors.find(idx);
      refs.push_back(
          {anchor == anchors.end() ? std::string() : link_words(anchor->second), std::move(url)});
      indexes.push_back(idx);
    }
  } else {
    refs = text_links(text);
    for (std::size_t i = 0; i < refs.size(); ++i) indexes.push_back(static_cast<std::uint32_t>(i));
  }
  return refs;
}

}  // namespace

// Needs a DMARC pass, or a DKIM pass whose signer shares the registrable domain of the From
// address. A signature by mail.example.com vouches for news.example.com, since both reduce to
// example.com. Absent, malformed or empty results count as untrusted.
bool trusted(const MailFacts& f) {
  if (!f.auth_json) return false;
  const auto auth = contract::parse_json(*f.auth_json).value_or(nlohmann::json());
  if (!auth.is_object() || auth.empty()) return false;
  // Only the exact string "pass" counts; other spellings, other types and a missing key do not.
  const auto is_pass = [&](const char* key) {
    auto it = auth.find(key);
    return it != auth.end() && it->is_string() && it->get<std::string>() == "pass";
  };
  if (is_pass("dmarc")) return true;
  if (!is_pass("dkim") || !f.dkim_domain || f.from_domain.empty()) return false;
  const auto signer = mail::lookalike::registrable_domain(*f.dkim_domain);
  // signer is tested first because two empty optionals compare equal, which would accept two
  // domains that both failed to resolve.
  return signer && signer == mail::lookalike::registrable_domain(f.from_domain);
}

// Recognises list mail sent on behalf of someone, where the Reply-To domain matches the name
// before "via". With "Acme Corp via Lists" and replies to mail.acme.com, the label is "acme",
// which is among the words "acme" and "corp", so mail.acme.com is returned.
std::optional<std::string> relayed_origin(const MailFacts& f) {
  if (!f.list_id || base::trim_unicode_space(*f.list_id).empty()) return std::nullopt;
  const std::string name = words::lower(f.from_name.value_or(""));
  // Spaces on both sides are required, so "Olivia" does not match. The name is already
  // lower-cased, so "Via" does.
  const auto via = name.find(" via ");
  if (via == std::string::npos) return std::nullopt;
  if (!f.reply_to_domain || f.reply_to_domain->empty()) return std::nullopt;
  const auto domain = ingest_registrable(*f.reply_to_domain);
  if (!domain) return std::nullopt;
  const std::string label = domain->substr(0, domain->find('.'));
  // A one-character label would match any stray initial in the sender's name.
  if (label.size() < 2) return std::nullopt;
  const auto names = words::alnum_words(std::string_view(name).substr(0, via));
  std::string joined;
  for (const auto& w : names) joined += w;
  // The joined form covers names written apart: "Blue Sky" matches bluesky.com.
  if (joined == label || std::ranges::find(names, label) != names.end()) {
    return f.reply_to_domain;
  }
  return std::nullopt;
}

std::map<std::uint32_t, std::string> anchor_texts(std::string_view html) {
  // The rewritten HTML is discarded; the walk is made only for what the visitor gathers.
  Anchors visitor;
  (void)html::dom::rewrite(html, visitor);
  return visitor.take();
}

std::vector<LinkRef> text_links(std::string_view text) {
  std::vector<LinkRef> out;
  // Addresses count too: the index of a link is its place among everything the finder reports.
  for (const auto& hit : html::linkify::find(text)) {
    auto ref = otp::ref_of_link(text, hit.start, hit.end);
    out.push_back({std::move(ref.text), std::move(ref.url)});
  }
  return out;
}

std::vector<MagicLink> magic_links(const std::vector<LinkRef>& links, std::string_view from_domain,
                                   bool is_trusted,
                                   const std::optional<std::string>& relay_origin) {
  std::vector<MagicLink> out;
  // Untrusted mail yields nothing, whatever its links look like.
  if (!is_trusted || from_domain.empty()) return out;
  std::optional<std::string> relay;
  if (relay_origin) relay = ingest_registrable(*relay_origin);
  const auto sender = ingest_registrable(from_domain);
  if (!sender) return out;
  std::vector<std::string> allowed;
  for (const auto& row : kSignInSiblings) {
    if (ingest_lower_ascii(row.sender) != *sender) continue;
    for (auto d : row.allowed) {
      if (!d.empty()) allowed.emplace_back(d);
    }
  }
  // The relayed sender's domain is treated like a sibling, so its links need a sign-in word in the
  // path too.
  if (relay) allowed.push_back(*relay);
  for (std::size_t i = 0; i < links.size(); ++i) {
    const auto& link = links[i];
    const auto host = otp::https_host(link.url);
    if (!host) continue;
    const auto domain = mail::lookalike::registrable_domain(*host);
    if (!domain) continue;
    const std::string path = ingest_lower_ascii(otp::url_path(link.url));
    if (*domain != *sender) {
      const bool sibling = std::ranges::any_of(allowed, [&](const std::string& a) {
        return ingest_lower_ascii(a) == ingest_lower_ascii(*domain);
      });
      if (!sibling || !ingest_path_has(path, kSignInPathWords)) continue;
    }
    std::string text = link.text;
    // An empty url would be found at every position, and the loop would insert spaces without end.
    if (!link.url.empty()) {
      for (std::size_t pos = text.find(link.url); pos != std::string::npos;
           pos = text.find(link.url, pos + 1)) {
        // The address is taken out of the words so that a "login" inside it cannot pass for a
        // phrase. The space keeps the words on either side apart.
        text.replace(pos, link.url.size(), " ");
      }
    }
    // Lower-casing waits until after the removal, because link.url is searched for in its own
    // case.
    text = words::lower(text);
    if (base::trim_unicode_space(text).empty()) {
      // With no words left, the path alone has to show a sign-in link, against the narrower list.
      if (!ingest_path_has(path, kBareSignInPathWords)) continue;
    } else if (!otp::has_phrase(otp::link_ac(), text)) {
      continue;
    }
    out.push_back({link.url, *host, i});
  }
  return out;
}

Result<std::int64_t> write_otp(store::WriteTx& tx, std::int64_t message, std::string_view code,
                               bool is_trusted, std::int64_t base) {
  // A message time at the clock's end must not wrap to an expiry long past.
  const std::int64_t expires = base::sat_add(base, kCodeLifetimeMs);
  // A code row leaves host and link index empty; a magic-link row fills those two and leaves the
  // code empty.
  OtpExtraction record{std::string(code), std::nullopt, std::nullopt, is_trusted, expires};
  // Codes from untrusted senders are stored as well, with the flag telling them apart.
  return upsert(tx, message, Kind::kOtp, OtpVariant{std::move(record)},
                nlohmann::json{{"code", std::string(code)}}, is_trusted, expires);
}

Result<bool> extract_on_ingest(store::WriteTx& tx, std::int64_t message, std::int64_t now,
                               const core::time::TimeZone& zone) {
  // Null for the calendar parts means they are read from the stored raw message.
  return extract_on_ingest(tx, message, now, zone, nullptr);
}

Result<bool> extract_on_ingest(store::WriteTx& tx, std::int64_t message, std::int64_t now,
                               const core::time::TimeZone& zone,
                               const std::vector<std::string>* calendar_parts) {
  // Null for the scan means the body text is read from the database.
  return extract_on_ingest(tx, message, now, zone, calendar_parts, nullptr);
}

// Does the text and HTML work from the message content alone, with no transaction. Plain text is
// preferred over the reply text; with neither the result is null, and extract_on_ingest then reads
// the body from the database.
std::shared_ptr<const ContentScan> scan_content(const kernel::IngestHooks* hook,
                                                const kernel::MessageContent& body) {
  const auto& text = body.text_plain ? body.text_plain : body.reply_text;
  if (!text) return nullptr;
  auto scan = std::make_shared<ContentScan>(hook);
  // Copied, so the scan does not depend on the lifetime of `body`.
  scan->text = std::string(*text);
  // Both detectors look at the subject and the text apart: the text's half is decided here.
  scan->text_trigger = otp::has_trigger({}, scan->text);
  scan->text_conference = otp::is_conference_invite({}, scan->text);
  // Left unset without a trigger in the text. An empty list is different: it says the HTML was
  // considered, or absent, and nothing was emphasised.
  if (scan->text_trigger) {
    scan->emphasized = body.html_sanitized ? otp::emphasized_texts(*body.html_sanitized)
                                           : std::vector<std::string>{};
  }
  return scan;
}

Result<bool> extract_on_ingest(store::WriteTx& tx, std::int64_t message, std::int64_t now,
                               const core::time::TimeZone& zone,
                               const std::vector<std::string>* calendar_parts,
                               const ContentScan* scan) {
  // A scan made before the write holds the body's text: only the header facts are read.
  ORVEL_TRY(auto found,
            scan != nullptr ? header_facts(tx.conn(), message) : facts(tx.conn(), message, false));
  // No such message: nothing is written, and this is not an error.
  if (!found) return false;
  MailFacts& f = *found;
  const std::string_view text = scan != nullptr ? std::string_view(scan->text) : f.body_text;
  const bool sender_trusted = trusted(f);
  // Most mail holds neither a code nor a sign-in link: its HTML and link list, the large
  // values behind the text, are read only once a detector asks for them.
  bool markup = false;
  // Loads at most once, whichever detector asks first. f.html_sanitized and f.links_json must not
  // be relied on before this has run.
  const auto with_markup = [&]() -> Result<void> {
    if (markup) return {};
    markup = true;
    return load_markup(tx.conn(), f);
  };
  // A missing or non-positive message time falls back to the time of the call, so expiries are
  // counted from a usable moment.
  const std::int64_t base = f.internal_at > 0 ? f.internal_at : now;
  bool wrote = false;
  // Without a trigger the detector finds no code; the emphasis only weighs candidates, so
  // the parse of the HTML is paid for code mail alone.
  const bool trigger = scan != nullptr ? scan->text_trigger || otp::has_trigger(f.subject, {})
                                       : otp::has_trigger(f.subject, text);
  if (trigger) {
    otp::OtpInput input{f.subject, text, {}};
    // The scan can lack emphasis even here, when only the subject held the trigger. The HTML is
    // then loaded and parsed now.
    if (scan != nullptr && scan->emphasized) {
      input.emphasized = *scan->emphasized;
    } else {
      ORVEL_TRY_VOID(with_markup());
      if (f.html_sanitized) input.emphasized = otp::emphasized_texts(*f.html_sanitized);
    }
    if (auto analysis = otp::analyse(input); analysis.code) {
      ORVEL_TRY_VOID(write_otp(tx, f.id, analysis.code->code, sender_trusted, base));
      wrote = true;
    }
  }

  // The links are only looked at for sign-in mail that could yield a link row: the anchor
  // walk over a large HTML body is not paid for every newsletter.
  const auto conference = [&] {
    return scan != nullptr ? scan->text_conference || otp::is_conference_invite(f.subject, {})
                           : otp::is_conference_invite(f.subject, text);
  };
  // The two cheap tests come first; they are also the conditions under which magic_links returns
  // nothing.
  if (sender_trusted && !f.from_domain.empty() && !conference() &&
      otp::is_sign_in_mail(f.subject, text)) {
    ORVEL_TRY_VOID(with_markup());
    std::vector<std::uint32_t> indexes;
    // Must follow with_markup(), or the stored link list would look absent and the plain-text
    // links would be used instead.
    const auto refs = link_refs(f, text, indexes);
    const auto links = magic_links(refs, f.from_domain, sender_trusted, relayed_origin(f));
    if (!links.empty()) {
      const auto& first = links.front();
      const std::int64_t expires = base::sat_add(base, kCodeLifetimeMs);
      // Maps the link's place back to its stored index: if refs[1] is the first to qualify and its
      // idx is 4, the row records 4.
      OtpExtraction record{std::nullopt, first.host, indexes[first.index], sender_trusted, expires};
      ORVEL_TRY_VOID(upsert(tx, f.id, Kind::kMagicLink, OtpVariant{std::move(record)}, nullptr,
                            sender_trusted, expires));
      wrote = true;
    }
  }

  if (f.raw_blob_id) {
    // Null and empty differ: an empty list says there are no calendar parts and spares the read of
    // the raw message.
    if (calendar_parts != nullptr) {
      ORVEL_TRY_VOID(write_invite(tx, f, zone, *calendar_parts));
    } else {
      ORVEL_TRY_VOID(write_invite(tx, f, zone, stored_calendar_parts(tx.conn(), *f.raw_blob_id)));
    }
  }
  // True for a code or link row only; an invitation does not affect it.
  return wrote;
}

// Adds a code row from the given subject and body when the message has neither a code nor a link
// row, so an existing extraction is not overwritten. A missing message or a text without a code
// ends in success with nothing written.
Result<void> ensure_otp_row(store::WriteTx& tx, std::int64_t message, std::string_view subject,
                            std::string_view body, std::int64_t now) {
  ORVEL_TRY(auto exists, sqlx::one_int(tx.conn(),
                                       "SELECT EXISTS(SELECT 1 FROM extraction WHERE "
                                       "message_id=?1 AND kind IN ('otp','magic_link'))",
                                       message));
  if (exists.value_or(0) != 0) return {};
  ORVEL_TRY(auto found, facts(tx.conn(), message));
  if (!found) return {};
  // No emphasis is passed, so candidates are weighed on subject and body alone.
  const auto analysis = otp::analyse(otp::OtpInput{subject, body, {}});
  if (!analysis.code) return {};
  const std::int64_t base = found->internal_at > 0 ? found->internal_at : now;
  ORVEL_TRY_VOID(write_otp(tx, message, analysis.code->code, trusted(*found), base));
  return {};
}

// The account's own address comes first, then its identities, all lower-cased and without
// duplicates. Only a failure of the first query is returned as an error; if the identity query
// fails, the addresses gathered so far are the result.
Result<std::vector<std::string>> my_addresses(const store::Connection& conn, std::int64_t account) {
  std::vector<std::string> out;
  ORVEL_TRY(auto own, sqlx::one_text(conn, "SELECT address FROM v_account WHERE id=?1", account));
  if (own) out.push_back(ingest_lower_ascii(*own));
  auto st = conn.prepare_cached("SELECT address FROM v_identity WHERE account_id=?1");
  if (!st || !st->bind(1, account)) return out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    // An identity may have no address, and a null column is not an empty one.
    if (st->is_null(0)) continue;
    std::string address = ingest_lower_ascii(st->column_text(0));
    if (std::ranges::find(out, address) == out.end()) out.push_back(std::move(address));
  }
  return out;
}

}  // namespace orvel::triage::extraction
