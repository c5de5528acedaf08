/*
 * Parses Authentication-Results, DKIM-Signature and ARC-Seal values and turns the results into
 * SPF, DKIM and DMARC statuses. trusted_results chooses one header value by its server id and
 * passes it to parse_authentication_results, which sorts the results by method. From there
 * summarize reduces each method to one status, while dmarc_verdict may also let ARC evidence
 * outweigh a DMARC failure. The functions keep no state between calls, and the parsers report
 * unusable input as nullopt.
 */
#include "orvel/mail/auth.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "auth_text.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::mail::auth {
namespace {

using Properties = std::vector<std::pair<std::string, std::string>>;

// Indexes double as AuthStatus values: the lookups cast an index to the enum and to_text does the
// reverse, so this order must match the enumerators. "unknown" has to stay last, because status_of
// leaves out the final entry.
constexpr std::array<std::string_view, 6> kStatusTexts = {"pass",    "fail", "softfail",
                                                          "neutral", "none", "unknown"};

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("+-./_").find(c) != std::string_view::npos;
}

// True for an empty string, which is why read_result tests the method for emptiness separately.
bool all_id_chars(std::string_view s) { return std::all_of(s.begin(), s.end(), is_id_char); }

// Expects lower-case input. "hardfail" counts as a fail, and any word outside the table, such as
// "temperror", becomes kUnknown.
AuthStatus status_of(std::string_view result) {
  if (result == "hardfail") return AuthStatus::kFail;
  for (std::size_t i = 0; i + 1 < kStatusTexts.size(); ++i) {
    if (kStatusTexts[i] == result) return static_cast<AuthStatus>(i);
  }
  return AuthStatus::kUnknown;
}

// With duplicate keys the first one wins. The comparison is exact, so keys must be stored in lower
// case, and the pointer is good only while the list is unchanged.
const std::string* first_property(const Properties& properties, std::string_view key) {
  for (const auto& [k, v] : properties) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Removes blanks right before and after each '=' outside quotes.
std::string tighten_equals(std::string_view s) {
  std::string out;
  bool quoted = false;
  bool escaped = false;
  bool skip_blanks = false;
  for (char c : s) {
    const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (skip_blanks && blank) continue;
    skip_blanks = false;
    if (escaped) {
      escaped = false;
    } else if (quoted && c == '\\') {
      escaped = true;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == '=' && !quoted) {
      // Blanks before the "=" have already been copied, so they are taken back here; those after
      // it are skipped on the next turns. "dkim = pass" becomes "dkim=pass", which the later split
      // on blanks keeps as one token.
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\r' ||
                              out.back() == '\n')) {
        out.pop_back();
      }
      skip_blanks = true;
    }
    out += c;
  }
  return out;
}

// The first key=value pair is the method and its result, the rest are properties. "dkim=pass
// header.d=Example.com" gives method "dkim", result "pass" and one property, whose value keeps its
// case.
std::optional<MethodResult> read_result(std::string_view segment) {
  MethodResult result;
  // Taken from the untouched segment, since the next step strips comments and arc_forgiveness
  // needs this text later.
  result.comment = detail::comment_text(segment);
  const std::string tight = tighten_equals(detail::strip_comments(segment));
  const std::string_view body = base::trim_unicode_space(tight);
  if (body.empty() || base::ascii_iequals(body, "none")) return std::nullopt;
  Properties properties;
  for (const std::string& piece : detail::split_unquoted(body, ' ')) {
    for (const std::string& raw_token : detail::split_unquoted(piece, '\t')) {
      const std::string_view token = base::trim_unicode_space(raw_token);
      if (token.empty()) continue;
      const std::size_t eq = token.find('=');
      if (eq == std::string_view::npos) {
        if (properties.empty()) return std::nullopt;  // a stray word before any result
        continue;
      }
      properties.emplace_back(base::ascii_lower(base::trim_unicode_space(token.substr(0, eq))),
                              detail::unquote(token.substr(eq + 1)));
    }
  }
  if (properties.empty()) return std::nullopt;
  const std::string& key = properties.front().first;
  // Drops a version after the method name: "dkim/1" becomes "dkim".
  result.method = key.substr(0, key.find('/'));
  if (result.method.empty() || !all_id_chars(result.method)) return std::nullopt;
  result.result = base::ascii_lower(properties.front().second);
  result.status = status_of(result.result);
  result.properties.assign(properties.begin() + 1, properties.end());
  return result;
}

// The first status of the fixed precedence order that occurs among the results.
AuthStatus reduce(const std::vector<MethodResult>& results) {
  if (results.empty()) return AuthStatus::kUnknown;
  AuthStatus best = AuthStatus::kUnknown;
  // Works because a lower enum value ranks higher: a pass next to a fail reduces to pass, whatever
  // their order.
  for (const MethodResult& r : results) best = std::min(best, r.status);
  return best;
}

Properties comment_properties(std::string_view comment) {
  Properties out;
  for (const std::string& token : detail::split_white_space(comment)) {
    const std::size_t eq = token.find('=');
    if (eq == std::string::npos) continue;
    std::string value = token.substr(eq + 1);
    // Removes punctuation stuck to the last word, so "fromdomain=example.com)" compares as
    // "example.com".
    while (!value.empty() && (value.back() == ')' || value.back() == ',' || value.back() == ';')) {
      value.pop_back();
    }
    out.emplace_back(base::ascii_lower(token.substr(0, eq)), base::ascii_lower(value));
  }
  return out;
}

// A failed DMARC result is covered when the ARC result's comment records a DMARC pass for
// the same From domain.
bool covered(const MethodResult& dmarc, const Properties& arc) {
  const std::string* from = first_property(dmarc.properties, "header.from");
  if (from == nullptr || arc.empty()) return false;
  const std::string* arc_dmarc = first_property(arc, "dmarc");
  const std::string* from_domain = first_property(arc, "fromdomain");
  return arc_dmarc != nullptr && *arc_dmarc == "pass" && from_domain != nullptr &&
         *from_domain == base::ascii_lower(*from);
}

// Reached only when DMARC has a fail and no pass. The failure stands unless there is exactly one
// ARC result, it passed, and its comment covers every DMARC result. After that the seals decide:
// none gives kUnknown, all from kProviderSealDomain gives kPass, and a foreign or unreadable one
// gives kFail.
AuthStatus arc_forgiveness(const AuthResults& results, const std::vector<std::string>& arc_seals) {
  const MethodResult* arc = nullptr;
  int arc_count = 0;
  for (const MethodResult& r : results.other) {
    if (r.method == "arc") {
      arc = &r;
      ++arc_count;
    }
  }
  // The count is tested first, which keeps arc from being dereferenced while null.
  if (arc_count != 1 || arc->status != AuthStatus::kPass) return AuthStatus::kFail;
  const Properties arc_properties = comment_properties(arc->comment);
  for (const MethodResult& dmarc : results.dmarc) {
    if (!covered(dmarc, arc_properties)) return AuthStatus::kFail;
  }
  if (arc_seals.empty()) return AuthStatus::kUnknown;
  bool all_provider = true;
  for (const std::string& value : arc_seals) {
    const auto seal = parse_arc_seal(value);
    if (!seal) return AuthStatus::kFail;
    all_provider = all_provider && seal->domain == kProviderSealDomain;
  }
  return all_provider ? AuthStatus::kPass : AuthStatus::kFail;
}

// Tag lists of DKIM-Signature and ARC-Seal: key lower case, value without white space.
Properties tag_list(std::string_view value) {
  Properties out;
  std::size_t pos = 0;
  // "<=" admits one last empty piece after a trailing ";", which is skipped for lack of "=".
  // Cutting at the first "=" keeps base64 padding: "b=abc==" yields "abc==".
  while (pos <= value.size()) {
    std::size_t semi = value.find(';', pos);
    if (semi == std::string_view::npos) semi = value.size();
    const std::string_view piece = value.substr(pos, semi - pos);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      out.emplace_back(base::ascii_lower(base::trim_unicode_space(piece.substr(0, eq))),
                       detail::remove_white_space(piece.substr(eq + 1)));
    }
    pos = semi + 1;
  }
  return out;
}

// from_chars accepts no leading plus, so one is removed first. "+1" reads as 1; "1x", "-1" and
// 4294967296, which overflows 32 bits, all give nullopt.
std::optional<std::uint32_t> read_instance(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint32_t out = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return out;
}

}  // namespace

std::string_view to_text(AuthStatus status) {
  return kStatusTexts[static_cast<std::size_t>(status)];
}

// Exact inverse of to_text, stricter than status_of: "unknown" is recognised, but "hardfail" and
// other words give nullopt.
std::optional<AuthStatus> auth_status_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
    if (kStatusTexts[i] == text) return static_cast<AuthStatus>(i);
  }
  return std::nullopt;
}

std::optional<std::string> MethodResult::dkim_domain() const {
  if (const std::string* d = first_property(properties, "header.d")) return base::ascii_lower(*d);
  if (const std::string* i = first_property(properties, "header.i")) {
    const std::size_t at = i->rfind('@');
    if (at == std::string::npos) return std::nullopt;
    return base::ascii_lower(std::string_view(*i).substr(at + 1));
  }
  return std::nullopt;
}

std::optional<AuthResults> parse_authentication_results(std::string_view value) {
  const std::vector<std::string> segments = detail::split_segments(value);
  const auto head = detail::split_white_space(detail::strip_comments(segments.front()));
  if (head.empty()) return std::nullopt;
  AuthResults out;
  out.authserv_id = base::ascii_lower(detail::unquote(head[0]));
  // A first word such as "spf=pass" means the server id is missing, and the whole value is
  // rejected.
  if (out.authserv_id.find('=') != std::string::npos || !all_id_chars(out.authserv_id)) {
    return std::nullopt;
  }
  // A second word, if present, is the version and must be all digits.
  if (head.size() > 1 &&
      !std::all_of(head[1].begin(), head[1].end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < segments.size(); ++i) {
    auto result = read_result(segments[i]);
    // An unreadable segment is dropped without losing the others.
    if (!result) continue;
    auto& list = result->method == "spf"     ? out.spf
                 : result->method == "dkim"  ? out.dkim
                 : result->method == "dmarc" ? out.dmarc
                                             : out.other;
    list.push_back(std::move(*result));
  }
  return out;
}

std::optional<AuthResults> trusted_results(const std::vector<std::string>& values,
                                           std::string_view trusted_id) {
  for (const std::string& value : values) {
    const auto pieces = detail::split_unquoted(detail::strip_comments(value), ';');
    const auto words = detail::split_white_space(pieces.front());
    if (words.empty()) continue;
    if (base::ascii_iequals(base::ascii_lower(detail::unquote(words[0])), trusted_id)) {
      // The first value with a matching id settles the outcome: if it fails to parse, nullopt is
      // returned and later values are not tried. The order of the values therefore matters.
      return parse_authentication_results(value);
    }
  }
  return std::nullopt;
}

AuthSummary summarize(const std::optional<AuthResults>& results) {
  AuthSummary out;
  if (!results) return out;
  out.spf = reduce(results->spf);
  out.dkim = reduce(results->dkim);
  out.dmarc = reduce(results->dmarc);
  // Only fail and softfail clear ok; neutral, none and unknown leave its default.
  for (AuthStatus s : {out.spf, out.dkim, out.dmarc}) {
    if (s == AuthStatus::kFail || s == AuthStatus::kSoftfail) out.ok = false;
  }
  return out;
}

// Any pass wins. Without a fail, the first of softfail, neutral and none that occurs is returned;
// with one, arc_forgiveness has the last word.
AuthStatus dmarc_verdict(const AuthResults& results, const std::vector<std::string>& arc_seals) {
  const auto& dmarc = results.dmarc;
  if (dmarc.empty()) return AuthStatus::kUnknown;
  const auto has = [&](AuthStatus s) {
    return std::any_of(dmarc.begin(), dmarc.end(),
                       [&](const MethodResult& r) { return r.status == s; });
  };
  if (has(AuthStatus::kPass)) return AuthStatus::kPass;
  if (!has(AuthStatus::kFail)) {
    for (AuthStatus s : {AuthStatus::kSoftfail, AuthStatus::kNeutral, AuthStatus::kNone}) {
      if (has(s)) return s;
    }
    return AuthStatus::kUnknown;
  }
  return arc_forgiveness(results, arc_seals);
}

std::optional<DkimSignature> parse_dkim_signature(std::string_view value) {
  DkimSignature out;
  bool has_d = false, has_s = false, has_h = false, has_b = false;
  for (auto& [key, tag] : tag_list(value)) {
    if (key == "b") {
      out.b = tag, has_b = true;
    } else if (key == "d") {
      out.d = base::ascii_lower(tag), has_d = true;
    } else if (key == "s") {
      out.s = tag, has_s = true;
    } else if (key == "i") {
      out.i = tag;
    } else if (key == "h") {
      has_h = true;
      // A repeated "h" tag replaces the earlier list, just as the other tags are overwritten by
      // their last occurrence. Empty names are skipped, so "from::to" gives "from" and "to".
      out.h.clear();
      std::size_t pos = 0;
      while (pos <= tag.size()) {
        const std::size_t colon = std::min(tag.find(':', pos), tag.size());
        std::string name = base::ascii_lower(
            base::trim_unicode_space(std::string_view(tag).substr(pos, colon - pos)));
        if (!name.empty()) out.h.push_back(std::move(name));
        pos = colon + 1;
      }
    }
  }
  // "i" is optional, and "h" may be empty but must be present.
  if (!has_d || !has_s || !has_h || !has_b || out.b.empty()) return std::nullopt;
  return out;
}

std::optional<ArcSeal> parse_arc_seal(std::string_view value) {
  std::optional<std::string> domain;
  std::optional<std::uint32_t> instance;
  for (auto& [key, tag] : tag_list(value)) {
    if (key == "d") {
      // An empty "d" clears a domain read earlier, and an unreadable "i" likewise clears the
      // instance, so the last occurrence of each tag decides.
      domain = tag.empty() ? std::nullopt : std::optional<std::string>(base::ascii_lower(tag));
    } else if (key == "i") {
      instance = read_instance(tag);
    }
  }
  if (!domain || !instance) return std::nullopt;
  return ArcSeal{*domain, *instance};
}

// Domains are compared in lower case on both sides. The selector is checked only if the result
// names one, but a matching "header.b" is required.
bool matches_signature(const MethodResult& result, const DkimSignature& signature) {
  const auto domain = result.dkim_domain();
  if (!domain || *domain != signature.d) return false;
  if (const std::string* s = first_property(result.properties, "header.s")) {
    if (*s != signature.s) return false;
  }
  // Any of the result's "header.b" prefixes may name the signature, not only the first.
  return std::any_of(result.properties.begin(), result.properties.end(), [&](const auto& p) {
    // At least six characters are needed: "AbC12" is refused, while "AbC123" matches if the
    // signature's b value begins with it, case included.
    return p.first == "header.b" && base::utf8_char_count(p.second) > 5 &&
           signature.b.starts_with(p.second);
  });
}

}  // namespace orvel::mail::auth
