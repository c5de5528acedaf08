// Link analysis: unwrapping, claimed and actual domains, and the mismatch verdict.
#include "orvel/html/links.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

#include <algorithm>
#include "orvel/base/ascii.h"
#include "orvel/base/url.h"

#include "links/link_tables.h"
#include "orvel/html/snippet.h"
#include "orvel/html/text_clean.h"
#include "style/style_memo.h"
#include "unicode.h"

namespace orvel::html::links {
namespace {

// Bounds each loop that follows redirectors or wrappers, so a link that keeps leading to another
// one still ends after three steps.
constexpr int kMaxUnwrap = 3;
constexpr std::size_t kCheckChars = 2000;
// Taken from the text already cut to kCheckChars, so a domain named after the first 200 characters
// still counts in the check though the stored text no longer shows it.
constexpr std::size_t kStoredChars = 200;
constexpr std::size_t kDisplayChars = 200;

// Equal to the domain or a subdomain of it.
bool host_matches(std::string_view host, std::string_view domain) {
  // The dot test keeps "notexample.com" from matching "example.com", while "a.example.com" passes:
  // 13 - 11 - 1 = 1 is the index of its dot. The size test comes first so that this subtraction
  // can't wrap.
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

// The list of names has no priority: the first pair in the query with any of the names wins, so
// {"q", "url"} on "url=A&q=B" gives A. A parameter without text gives an empty string, not
// nullopt.
std::optional<std::string> query_param(const base::url::Url& parsed,
                                       std::initializer_list<std::string_view> names) {
  if (!parsed.query) return std::nullopt;
  for (auto& [name, value] : base::url::parse_query(*parsed.query)) {
    if (std::find(names.begin(), names.end(), name) != names.end()) return base::lossy_utf8(value);
  }
  return std::nullopt;
}

bool is_ipv4_text(std::string_view text) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // At most three digits reach std::stoi below, so it can neither throw nor overflow.
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    if ((part.size() > 1 && part[0] == '0') || std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool is_ip_text(std::string_view text) {
  // A colon is required before the costlier host parse; the brackets are the form in which a URL
  // writes an IPv6 host.
  return is_ipv4_text(text) || (text.find(':') != std::string_view::npos &&
                                base::url::parse_host("[" + std::string(text) + "]").has_value());
}

// Splits at Unicode white space and the given separator characters; empty tokens skipped.
std::vector<std::string_view> tokens_of(std::string_view text, std::string_view separators) {
  // The tokens are views into the text and must not outlive it.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one round past the last byte, so that the end of the text closes the final token the way
  // a separator does.
  for (std::size_t pos = 0; pos <= text.size();) {
    const bool at_end = pos == text.size();
    base::Utf8Char d{0, 1};
    if (!at_end) d = base::decode_utf8_lossy(text, pos);
    // The range test must precede the cast: U+0122 cut to one byte would be 0x22, a quotation
    // mark, and would split a word.
    const bool split =
        at_end || base::is_unicode_space(d.cp) ||
        (d.cp < 0x80 && separators.find(static_cast<char>(d.cp)) != std::string_view::npos);
    if (split) {
      if (pos > start) out.push_back(text.substr(start, pos - start));
      start = pos + d.length;
    }
    if (at_end) break;
    pos += d.length;
  }
  return out;
}

// Letters and digits of any script pass, as does a hyphen. An empty label fails, which is how
// bare_domain refuses "a..com".
bool label_ok(std::string_view label) {
  if (label.empty()) return false;
  for (std::size_t p = 0; p < label.size();) {
    const auto d = base::decode_utf8_lossy(label, p);
    if (!base::is_unicode_alphanumeric(d.cp) && d.cp != '-') return false;
    p += d.length;
  }
  return true;
}

// Digits and hyphens fail here, so "1.25" is not taken for a domain. The limits of 2 and 24 count
// bytes, not characters.
bool last_label_ok(std::string_view label) {
  if (label.size() < 2 || label.size() > 24) return false;
  for (std::size_t p = 0; p < label.size();) {
    const auto d = base::decode_utf8_lossy(label, p);
    if (!base::is_unicode_alphabetic(d.cp)) return false;
    p += d.length;
  }
  return true;
}

// Step 4 of domain_in_text: a bare token such as "example.com/path".
std::optional<std::string> bare_domain(std::string_view token, const DomainRules& rules) {
  // Cuts path, query and fragment first, since their dots would otherwise be read as label
  // separators.
  token = token.substr(0, token.find_first_of("/?#"));
  // A single label is never a domain: most words of a link text end here.
  if (token.find('.') == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = token.find('.', start);
    labels.push_back(token.substr(start, dot == std::string_view::npos ? token.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() < 2) return std::nullopt;
  if (!std::all_of(labels.begin(), labels.end(), label_ok)) return std::nullopt;
  // The shape is tested before is_domain_like, which asks the suffix rules; that lookup is left to
  // tokens that already look like a host name.
  if (!last_label_ok(labels.back()) || !is_domain_like(token, rules)) return std::nullopt;
  return base::unicode_lower(token, base::IllFormedUtf8::kReplace);
}

// Both names must stand in the same table, letter for letter. Subdomains don't match, so callers
// pass names already reduced by registrable_domain.
template <class Table>
bool in_family(const Table& family, std::string_view a, std::string_view b) {
  const auto has = [&](std::string_view d) {
    return std::find(family.begin(), family.end(), d) != family.end();
  };
  return has(a) && has(b);
}

// The text of a link between "/v3/__" and the next "__;" (or the end). The destination is
// cut from the link as written: when only the parser's reading of the path begins with the
// marker ("/v3/./__", a backslash for a slash), the written text holds none and there is no
// destination.
std::optional<std::string> proofpoint_v3(std::string_view link) {
  const std::size_t begin = link.find("/v3/__");
  if (begin == std::string_view::npos) return std::nullopt;
  const std::string_view rest = link.substr(begin + 6);
  return std::string(rest.substr(0, rest.find("__;")));
}

std::string proofpoint_v2(std::string value) {
  std::replace(value.begin(), value.end(), '-', '%');
  std::replace(value.begin(), value.end(), '_', '/');
  return base::lossy_utf8(base::url::percent_decode(value));
}

// The link and the parse must be of the same address: hosts and parameters are read from the
// parse, but the "/v3/" form is cut from the written link. The result is unchecked;
// decode_security_wrapper drops what is not a web address.
std::optional<std::string> wrapper_destination(std::string_view link, const base::url::Url& parsed,
                                               const std::string& host) {
  using namespace tables;
  // Must stand before the next test, which accepts the same host but looks for a "u" parameter.
  if (host_matches(host, kProofpointShort) && parsed.path.starts_with("/v3/__")) {
    return proofpoint_v3(link);
  }
  if (host_matches(host, kProofpointLong) || host_matches(host, kProofpointShort)) {
    auto value = query_param(parsed, {"u"});
    if (value && parsed.path.starts_with("/v2/")) return proofpoint_v2(std::move(*value));
    return value;
  }
  if (host_matches(host, kBarracuda)) return query_param(parsed, {"a"});
  if (host_matches(host, kSymantec)) return query_param(parsed, {"u"});
  if (host_matches(host, kTrendMicroCom) || host_matches(host, kTrendMicroEu)) {
    return query_param(parsed, {"url"});
  }
  return std::nullopt;
}

bool is_web_destination(std::string_view text) {
  const std::string head = base::ascii_lower(text.substr(0, 8));
  return head.starts_with("http://") || head == "https://";
}

// Printable ASCII, space included: never hidden, never a control.
bool printable(char ch) {
  const auto b = static_cast<unsigned char>(ch);
  return b >= 0x20 && b < 0x7F;
}

std::string escape_invisible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    // Printable ASCII is never hidden: copied a run at a time.
    if (printable(text[pos])) {
      std::size_t end = pos + 1;
      while (end < text.size() && printable(text[end])) ++end;
      out.append(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    const auto d = base::decode_utf8_lossy(text, pos);
    const char32_t c = d.cp;
    const bool hide = c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x61C ||
                      (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
                      (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
    if (hide) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
      out += buffer;
    } else {
      // Copies the bytes as they stand in the input instead of encoding the decoded character
      // again.
      out.append(text.substr(pos, d.length));
    }
    pos += d.length;
  }
  return out;
}

// Appends the path with its percent-escapes of non-ASCII bytes decoded for display (when they
// form valid UTF-8), so that a path shows the characters it carries; ASCII escapes stay as
// written.
void append_shown_path(std::string& out, std::string_view path) {
  // Without escapes the path shows as it is.
  if (path.find('%') == std::string_view::npos) {
    out += path;
    return;
  }
  std::string bytes;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path; an escape cut off at the end gives -1 and its percent
    // sign is copied as an ordinary character.
    const int high = i + 2 < path.size() ? base::ascii_hex_value(path[i + 1]) : -1;
    const int low = i + 2 < path.size() ? base::ascii_hex_value(path[i + 2]) : -1;
    if (path[i] == '%' && high >= 0 && low >= 0) {
      const int value = high * 16 + low;
      // Decoding ASCII escapes would change how the path reads: "%2F" would look like a real
      // separator and "%3F" like the start of a query.
      if (value >= 0x80) {
        bytes += static_cast<char>(value);
        i += 2;
        continue;
      }
    }
    bytes += path[i];
  }
  // The lossy conversion alters ill-formed input, so equality proves the bytes valid. The choice
  // covers the whole path: "/%C3%A9" shows as "/é", but "/%C3%A9/%FF" stays entirely as written.
  const std::string valid = base::lossy_utf8(bytes);
  out += valid == bytes ? std::string_view(bytes) : path;
}

std::string clean_text(std::string_view text) {
  // Printable ASCII with single spaces between words is clean already: the usual link text.
  bool plain = text.empty() || (text.front() != ' ' && text.back() != ' ');
  // Reading text[i + 1] after a space stays in range because the line above has ruled out a space
  // at the end.
  for (std::size_t i = 0; plain && i < text.size(); ++i)
    plain = text[i] == ' ' ? text[i + 1] != ' ' : printable(text[i]);
  if (plain) return std::string(text);
  // Fillers as well as controls: a blank filler is a letter to the domain tokenizer and would
  // glue onto a domain the text names, and bidi overrides and controls are no visible text.
  return base::collapse_unicode_space(text::strip_invisible(strip_controls(text)));
}

}  // namespace

// Reduces a host to the name that same_site compares. When the rules know no registrable domain it
// falls back to the ASCII form, then to the lower-case host, so there is a result for any input.
std::string registrable_domain(std::string_view host, const DomainRules& rules) {
  std::string_view trimmed = base::trim_unicode_space(host);
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  std::string lower = base::unicode_lower(trimmed, base::IllFormedUtf8::kReplace);
  // An IP address has no registrable part and must be compared whole; the rules could otherwise
  // take its last numbers for a domain.
  if (is_ip_text(lower) || lower.starts_with('[')) return lower;
  if (auto domain = rules.registrable_domain(lower)) return *domain;
  if (auto ascii = rules.to_ascii(lower)) return *ascii;
  return lower;
}

// Judges by the last label, or by the whole token if it has no dot. The file extensions are tested
// first and so win over a known suffix, which keeps file names in a link text from counting as
// claimed domains.
bool is_domain_like(std::string_view token, const DomainRules& rules) {
  const std::size_t dot = token.rfind('.');
  const std::string ext =
      base::ascii_lower(dot == std::string_view::npos ? token : token.substr(dot + 1));
  if (std::find(tables::kFileExtensions.begin(), tables::kFileExtensions.end(), ext) !=
      tables::kFileExtensions.end()) {
    return false;
  }
  // These two endings are reserved for tests and documentation, so they are accepted without
  // asking the suffix rules.
  if (ext == "test" || ext == "example") return true;
  return rules.has_known_suffix(token);
}

// Returns the first token that names a domain, from left to right. A token that fails doesn't end
// the search, and one with "://" is judged by its parsed host alone and never tried as a bare
// domain.
std::optional<std::string> domain_in_text(std::string_view text, const DomainRules& rules) {
  for (std::string_view token : tokens_of(text, "\"'(),<>")) {
    token = trim_url_punctuation(token);
    if (token.empty()) continue;
    const bool has_scheme = token.find("://") != std::string_view::npos;
    if (!has_scheme && token.find('@') != std::string_view::npos) {
      token = token.substr(token.rfind('@') + 1);
      if (token.empty()) continue;
    }
    if (has_scheme) {
      const auto parsed = base::url::parse(token);
      const base::url::Host* host = parsed ? parsed->present_host() : nullptr;
      if (host == nullptr) continue;
      if (host->kind == base::url::HostKind::kIpv4 || host->kind == base::url::HostKind::kIpv6) {
        return host->text;
      }
      if (is_domain_like(host->text, rules)) return host->text;
      continue;
    }
    if (auto domain = bare_domain(token, rules)) return domain;
  }
  return std::nullopt;
}

std::optional<std::string> host_of(std::string_view address) {
  // The shared pointer must live as long as the parse and host taken from it below.
  const auto shared = style::memo::url(address);
  const auto& parsed = *shared;
  const base::url::Host* host = parsed ? parsed->present_host() : nullptr;
  if (host == nullptr) return std::nullopt;
  return base::ascii_lower(host->text);
}

bool is_wrapper_host(std::string_view domain) {
  return std::any_of(tables::kWrapperHosts.begin(), tables::kWrapperHosts.end(),
                     [&](std::string_view d) { return host_matches(domain, d); });
}

// Expects both names as registrable_domain returns them. Beyond equality, two different names
// match only through the subdomain case or a common family table.
bool same_site(std::string_view a, std::string_view b, const DomainRules& rules) {
  if (a == b) return true;
  const auto subdomain_of = [](std::string_view x, std::string_view y) {
    return x.size() > y.size() && x.ends_with(y) && x[x.size() - y.size() - 1] == '.';
  };
  // The subdomain case applies only if the shorter name has no registrable domain of its own, so
  // registrable_domain could not have reduced the longer one to it.
  if (!rules.registrable_domain(a) && subdomain_of(b, a)) return true;
  if (!rules.registrable_domain(b) && subdomain_of(a, b)) return true;
  return in_family(tables::kGoogleFamily, a, b) || in_family(tables::kMicrosoftFamily, a, b) ||
         in_family(tables::kAmazonFamily, a, b) || in_family(tables::kAppleFamily, a, b);
}

namespace {

// The parse belongs to the address and both must change together. The exception is an unwrap
// without parse_last that used up its steps, where the parse is null.
struct Unwrapped {
  std::string address;
  SharedUrl parsed;  // of `address` when the caller asked for it; shared with the render's memo
  bool stepped = false;
};

// Follows the redirectors' own parameters from an address and its parse.
Unwrapped unwrap(std::string address, SharedUrl parsed, bool parse_last) {
  Unwrapped out{std::move(address), std::move(parsed)};
  for (int step = 0; step < kMaxUnwrap && out.parsed && *out.parsed; ++step) {
    // This reference, and the host found through it, point into the parse held by out.parsed and
    // must not be used once that is replaced below.
    const base::url::Url& url = **out.parsed;
    const base::url::Host* found = url.present_host();
    if (found == nullptr) break;
    // Hosts of web addresses are lower case already and are not copied.
    std::string lowered;
    const std::string_view host = base::ascii_lower_view(found->text, lowered);
    std::optional<std::string> value;
    if (host_matches(host, tables::kGoogle) && url.path == "/url") {
      value = query_param(url, {"q", "url"});
    } else if (host.ends_with(tables::kSafeLinks)) {
      value = query_param(url, {"url"});
    } else {
      break;
    }
    // A missing value or one that is no web address ends the walk and keeps the address reached so
    // far.
    if (!value || !(value->starts_with("http://") || value->starts_with("https://"))) break;
    out.address = std::move(*value);
    out.stepped = true;
    // After the last permitted step no further round will read the parse, so it is made only for a
    // caller that wants it.
    if (!parse_last && step + 1 == kMaxUnwrap) {
      out.parsed.reset();
      break;
    }
    out.parsed = style::memo::url(out.address);
  }
  return out;
}

}  // namespace

std::optional<std::string> unwrap_redirect(std::string_view address) {
  auto out = unwrap(std::string(address), style::memo::url(address), false);
  if (!out.stepped) return std::nullopt;
  return std::move(out.address);
}

// Removes one layer per call; is_mismatch_url repeats it for nested wrappers. Destinations other
// than http and https count as none.
std::optional<std::string> decode_security_wrapper(std::string_view address) {
  const auto shared = style::memo::url(address);
  const auto& parsed = *shared;
  if (!parsed) return std::nullopt;
  const base::url::Host* found = parsed->present_host();
  if (found == nullptr) return std::nullopt;
  const std::string host = base::ascii_lower(found->text);
  auto destination = wrapper_destination(address, *parsed, host);
  if (!destination || !is_web_destination(*destination)) return std::nullopt;
  return destination;
}

// Handles links that carry only the destination's domain, not its address, in a "domain"
// parameter.
std::optional<std::string> declared_domain(std::string_view address) {
  const auto parsed = base::url::parse(address);
  if (!parsed) return std::nullopt;
  const base::url::Host* found = parsed->present_host();
  if (found == nullptr) return std::nullopt;
  const std::string host = base::ascii_lower(found->text);
  // Under the general domain, only a true subdomain with a path below "/s/" qualifies, so the
  // domain's own pages are not read as wrapped links.
  const bool mimecast = host_matches(host, tables::kMimecastProtect) ||
                        (host.size() > tables::kMimecast.size() &&
                         host_matches(host, tables::kMimecast) && parsed->path.starts_with("/s/"));
  if (!mimecast) return std::nullopt;
  auto value = query_param(*parsed, {"domain"});
  if (!value) return std::nullopt;
  std::string_view domain = base::trim_unicode_space(*value);
  while (domain.ends_with('.')) domain.remove_suffix(1);
  std::string lower = base::ascii_lower(domain);
  // A single label can't be compared as a domain, so the caller goes on as if nothing had been
  // declared.
  if (lower.find('.') == std::string::npos) return std::nullopt;
  return lower;
}

namespace {

// The checks below for an address the caller has parsed already.
bool suspicious(const std::optional<base::url::Url>& parsed) {
  if (!parsed) return true;
  if (!parsed->username.empty() || !parsed->password.value_or("").empty() || parsed->port)
    return true;
  const base::url::Host* found = parsed->present_host();
  // An address without a host, such as a tel: link, counts as suspicious too.
  if (found == nullptr || found->kind == base::url::HostKind::kIpv4 ||
      found->kind == base::url::HostKind::kIpv6) {
    return true;
  }
  std::size_t start = 0;
  const std::string& host = found->text;
  // With no dot left, the label runs to the end and start becomes size + 1, which ends the loop.
  // Each label is checked, since an encoded international name can sit in any of them.
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string::npos) dot = host.size();
    const std::string_view label = std::string_view(host).substr(start, dot - start);
    if (label.size() > 3 && base::ascii_istarts_with(label, "xn--")) return true;
    start = dot + 1;
  }
  return false;
}

std::string display(std::string_view address, const std::optional<base::url::Url>& parsed) {
  std::string out;
  bool ellipsis = false;
  if (!parsed) {
    out = address.substr(0, address.find_first_of("?#"));
  } else if (parsed->scheme == "mailto") {
    out.reserve(7 + parsed->path.size());
    out += "mailto:";
    out += parsed->path;
  } else {
    out.reserve(parsed->scheme.size() + (parsed->host ? parsed->host->text.size() : 0) +
                parsed->path.size() + 16);
    out += parsed->scheme;
    out += "://";
    // tel:, javascript: and other URLs without a host show an empty one.
    if (parsed->host) out += parsed->host->text;
    if (parsed->port) {
      out += ':';
      out += std::to_string(*parsed->port);
    }
    append_shown_path(out, parsed->path);
    ellipsis = parsed->query || parsed->fragment;
  }
  // Printable ASCII and the ellipsis are never hidden, and a text of at most so many bytes has
  // at most so many characters: the usual address needs neither pass.
  const bool all_printable = std::all_of(out.begin(), out.end(), printable);
  if (ellipsis) out += "?\u2026";
  if (!all_printable) out = escape_invisible(out);
  // Cut only after escaping, which lengthens the text: one U+202E becomes eight characters.
  // Keeping 199 characters leaves room for the ellipsis within the 200.
  if (out.size() > kDisplayChars && base::utf8_char_count(out) > kDisplayChars) {
    out.resize(base::utf8_prefix_length(out, kDisplayChars - 1));
    out += "\u2026";
  }
  return out;
}

}  // namespace

bool is_suspicious_url(std::string_view address) { return suspicious(base::url::parse(address)); }

// True only if the text names a domain and none of the domains it claims is the same site as the
// link's actual one. The host must be that of link_url, because it is used instead of a new parse
// when no wrapper was removed.
bool is_mismatch_url(std::string_view text, std::string_view link_url, std::string_view link_host,
                     const DomainRules& rules) {
  const auto claimed = domain_in_text(text, rules);
  if (!claimed) return false;
  std::vector<std::string> claimed_list{registrable_domain(*claimed, rules)};
  // Unlike in domain_in_text, a comma doesn't split here, so a URL with commas in its query stays
  // whole and can be unwrapped.
  const auto url_tokens = tokens_of(text, "\"'()<>");
  const auto first = std::find_if(url_tokens.begin(), url_tokens.end(), [](std::string_view t) {
    return t.find("://") != std::string_view::npos;
  });
  // The text may itself show a wrapped URL. The host behind each layer joins the claims, so a text
  // showing the wrapper and a link to the final page still agree.
  if (first != url_tokens.end()) {
    std::string current(*first);
    for (int step = 0; step < kMaxUnwrap; ++step) {
      auto next = decode_security_wrapper(current);
      if (!next) next = unwrap_redirect(current);
      if (!next) break;
      if (auto host = host_of(*next)) claimed_list.push_back(registrable_domain(*host, rules));
      current = std::move(*next);
    }
  }

  std::optional<std::string> actual;
  // A declared domain settles the actual side before any unwrapping, as the link's own host would
  // only be the wrapper's.
  if (auto declared = declared_domain(link_url)) {
    actual = registrable_domain(*declared, rules);
  } else {
    std::string current(link_url);
    // Only security wrappers are removed on this side; analyse_parsed has already followed the
    // redirectors before it calls.
    for (int step = 0; step < kMaxUnwrap && !actual; ++step) {
      auto next = decode_security_wrapper(current);
      if (!next) break;
      if (auto declared_next = declared_domain(*next))
        actual = registrable_domain(*declared_next, rules);
      current = std::move(*next);
    }
    if (!actual) {
      const bool unchanged = current == link_url;
      const auto final_host = unchanged ? std::optional<std::string>(link_host) : host_of(current);
      // Without a host there is nothing to compare, so no mismatch is reported.
      if (!final_host) return false;
      const std::string r = registrable_domain(*final_host, rules);
      const bool tracking =
          std::any_of(tables::kClickTracking.begin(), tables::kClickTracking.end(),
                      [&](std::string_view d) { return same_site(d, r, rules); });
      // A click tracker, or a wrapper that could not be decoded, says nothing about the real
      // destination; reporting it would flag ordinary newsletter links.
      if (tracking || (unchanged && is_wrapper_host(*final_host))) return false;
      actual = r;
    }
  }
  return std::none_of(claimed_list.begin(), claimed_list.end(),
                      [&](const std::string& c) { return same_site(c, *actual, rules); });
}

bool is_mismatch(std::string_view text, std::string_view host, const DomainRules& rules) {
  // Builds a web address around a bare host, such as a mail domain, so that the same comparison
  // serves mailto: links.
  const std::string link = "https://" + std::string(host) + "/";
  return is_mismatch_url(text, link, host, rules);
}

std::string display_url(std::string_view address) {
  return display(address, base::url::parse(address));
}

namespace {

LinkEntry analyse_parsed(std::uint32_t idx, std::string_view href, std::string_view text,
                         const DomainRules& rules, SharedUrl parsed_href) {
  const std::string cleaned = clean_text(text);
  // The view points into the cleaned text, and the cut falls on a character boundary.
  const std::string_view check =
      std::string_view(cleaned).substr(0, base::utf8_prefix_length(cleaned, kCheckChars));
  LinkEntry entry;
  entry.idx = idx;
  entry.href = href;
  entry.text = check.substr(0, base::utf8_prefix_length(check, kStoredChars));
  if (base::ascii_istarts_with(href, "mailto:")) {
    std::string_view address = href.substr(7);
    address = address.substr(0, address.find('?'));
    entry.kind = LinkKind::kMailto;
    entry.target = href;
    if (const std::size_t at = address.rfind('@'); at != std::string_view::npos) {
      entry.host = base::ascii_lower(address.substr(at + 1));
      entry.mismatch = !entry.host.empty() && is_mismatch(check, entry.host, rules);
    }
    entry.display_url = display_url(href);
    // The general URL checks are not applied to mail addresses, which have no URL host and would
    // all fail them.
    entry.suspicious = entry.mismatch;
    return entry;
  }
  if (!parsed_href) parsed_href = style::memo::url(href);
  // The last parse is requested because the host, the checks and the display text below are all
  // taken from it.
  auto unwrapped = unwrap(std::string(href), std::move(parsed_href), true);
  entry.unwrapped = unwrapped.stepped;
  entry.target = std::move(unwrapped.address);
  const auto& parsed = *unwrapped.parsed;
  if (const base::url::Host* host = parsed ? parsed->present_host() : nullptr)
    entry.host = base::ascii_lower(host->text);
  // Compares with the unwrapped target, so a redirector's link is judged by where it leads and not
  // by the redirector's host.
  entry.mismatch = is_mismatch_url(check, entry.target, entry.host, rules);
  entry.suspicious = entry.mismatch || suspicious(parsed);
  entry.display_url = display(entry.target, parsed);
  return entry;
}

}  // namespace

std::vector<LinkEntry> analyse_all(const std::vector<FoundLink>& found, std::uint64_t first,
                                   const std::vector<SharedUrl>& parsed, const DomainRules& rules) {
  std::vector<LinkEntry> out;
  out.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    // The number sticks at UINT32_MAX instead of wrapping: from 4294967294, three links get
    // 4294967294, 4294967295 and 4294967295. Testing first beforehand also keeps the 64-bit sum
    // from overflowing.
    const std::uint64_t n =
        first >= UINT32_MAX ? UINT32_MAX : std::min<std::uint64_t>(first + i, UINT32_MAX);
    // Parses are matched to links by index; a list shorter than the links is allowed, and the rest
    // are parsed on demand.
    out.push_back(analyse_parsed(static_cast<std::uint32_t>(n), found[i].href, found[i].text, rules,
                                 i < parsed.size() ? parsed[i] : nullptr));
  }
  return out;
}

std::vector<LinkEntry> analyse_all(const std::vector<FoundLink>& found, std::uint64_t first,
                                   const DomainRules& rules) {
  return analyse_all(found, first, {}, rules);
}

LinkEntry analyse(std::uint32_t idx, std::string_view href, std::string_view text,
                  const DomainRules& rules) {
  return analyse_parsed(idx, href, text, rules, nullptr);
}

}  // namespace orvel::html::links
