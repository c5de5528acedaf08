#include "orvel/extract/signature.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

#include <algorithm>

#include "pattern.h"
#include "unicode.h"

namespace orvel::extract::signature {
namespace {

constexpr std::size_t kTailLines = 15;
constexpr std::size_t kLongLine = 80;       // characters of a signature line
constexpr std::size_t kNameLine = 60;       // characters of a line holding a name
constexpr std::size_t kMaxClosingTail = 7;  // lines after a closing phrase (exclusive)
constexpr std::size_t kMaxContactBlock = 8;

const Regex& contact_or_link_re() {
  static const Regex re(
      "(?i)\\S+@\\S+\\.\\w+|https?://|www\\.|\\b(?:skype|telegram|linkedin|twitter|tel|phone|mob|"
      "fax|email|e-mail)\\b|^\\s*\\+?\\d[\\d\\s().\\-]{7,}\\d\\s*$");
  return re;
}
const Regex& contact_re() {
  static const Regex re(
      "(?i)\\S+@\\S+\\.\\w+|\\b(?:skype|telegram|linkedin|twitter|tel|phone|mob|fax|email|e-mail)"
      "\\b|^\\s*\\+?\\d[\\d\\s().\\-]{7,}\\d\\s*$");
  return re;
}
const Regex& phone_re() {
  static const Regex re(
      "(?i)(?:^|\\s)(?:tel|phone|mob|mobile|cell|fax|ph|t|m|f|тел|моб|факс)\\.?\\s*:?\\s*\\+?\\(?"
      "\\d[\\d\\s().\\-]{6,}\\d|^\\s*\\+?\\(?\\d{1,4}\\)?[\\s.\\-]?\\(?\\d{2,4}\\)?[\\s.\\-]?\\d{2,"
      "4}[\\s.\\-]?\\d{2,4}(?:[\\s.\\-]?\\d{2,4})?\\s*$");
  return re;
}
const Regex& url_remnant_re() {
  static const Regex re("(?i)\\[cid:[^\\]\\s]{1,200}\\]|<(?:https?|mailto):[^>\\s]{1,2000}>");
  return re;
}
const Regex& bracket_line_re() {
  static const Regex re("^(?:\\s*\\[[^\\]\\n]{1,80}\\]\\s*)*$");
  return re;
}
const Regex& separator_re() {
  static const Regex re("^(?:-- ?|-{2,}\\s*|_{2,4}|={2,4}|\\+{2,4})$");
  return re;
}
const Regex& sent_from_re() {
  static const Regex re(
      "(?i)^(?:sent\\s+(?:from|with|via)\\s+[^,;!]{2,40}|sent\\s+from\\s+my\\s+[^,;!]{2,40}|get\\s+"
      "outlook\\s+for\\s+[^,;!]{2,30}|envoyé\\s+(?:de|depuis)\\s+(?:mon\\s+)?[^,;!]{2,40}|von\\s+"
      "meinem\\s+[^,;!]{2,40}\\s+gesendet|gesendet\\s+(?:von|mit)\\s+[^,;!]{2,40}|enviado\\s+"
      "desde\\s+[^,;!]{2,40}|inviato\\s+da\\s+[^,;!]{2,40}|verzonden\\s+(?:vanaf|met)\\s+[^,;!]{2,"
      "40}|verstuurd\\s+vanaf\\s+[^,;!]{2,40}|sendt\\s+fra\\s+[^,;!]{2,40}|отправлено\\s+(?:с|из|"
      "со)\\s+[^,;!]{2,40}|послано\\s+с\\s+[^,;!]{2,40}|poslato\\s+(?:sa|s|iz)\\s+[^,;!]{2,40}|"
      "poslano\\s+(?:sa|s|iz)\\s+[^,;!]{2,40}|послато\\s+(?:са|с|из)\\s+[^,;!]{2,40}|via\\s+"
      "mobile)$");
  return re;
}
const Regex& closing_re() {
  static const Regex re(
      "(?i)^(?:(?:best|kind|warm|many)?\\s*regards|best(?:\\s+wishes)?|cheers|thanks|thank\\s+you|"
      "many\\s+thanks|thx|br|yours(?:\\s+truly|\\s+sincerely)?|sincerely|с\\s+уважением|с\\s+"
      "наилучшими\\s+пожеланиями|всего\\s+(?:доброго|хорошего)|спасибо|заранее\\s+спасибо|"
      "благодарю|удачи|пока|srdačan\\s+pozdrav|srdacan\\s+pozdrav|pozdrav|pozdravi|lep\\s+pozdrav|"
      "lp|s\\s+poštovanjem|hvala|срдачан\\s+поздрав|поздрав|с\\s+поштовањем|хвала|mit\\s+"
      "freundlichen\\s+grüßen|mfg|viele\\s+grüße|beste\\s+grüße|liebe\\s+grüße|lg|vg|danke|"
      "cordialement|bien\\s+à\\s+vous|saludos|un\\s+saludo)\\s*[,.!]*\\s*$");
  return re;
}

std::size_t chars(std::string_view s) { return base::utf8_char_count(s); }

std::string normalize(std::string_view line) { return base::collapse_unicode_space(line); }

std::vector<std::string> split_normalized(std::string_view text, bool dequote) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= text.size()) {
    const auto nl = text.find('\n', from);
    auto piece =
        text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    if (dequote) {
      for (;;) {
        piece = base::trim_unicode_space_start(piece);
        if (!piece.starts_with('>')) break;
        piece.remove_prefix(1);
      }
    }
    auto n = normalize(piece);
    if (!n.empty()) out.push_back(std::move(n));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return out;
}

std::vector<std::string> name_tokens(const SplitContext& ctx) {
  std::vector<std::string> out;
  if (ctx.sender_name) {
    const auto name = base::unicode_lower(base::trim_unicode_space(*ctx.sender_name),
                                          base::IllFormedUtf8::kReplace);
    if (chars(name) > 2) {
      out.push_back(name);
      const auto words = base::split_unicode_space(name);
      if (words.size() > 1 && chars(words.front()) > 2) out.emplace_back(words.front());
    }
  }
  if (ctx.sender_address) {
    const auto local =
        base::unicode_lower(ctx.sender_address->substr(0, ctx.sender_address->find('@')),
                            base::IllFormedUtf8::kReplace);
    if (chars(local) > 2) out.push_back(local);
  }
  return out;
}

bool line_has_name(std::string_view line, const std::vector<std::string>& tokens) {
  const auto t = base::trim_unicode_space(line);
  if (tokens.empty() || chars(t) > kNameLine) return false;
  const auto low = base::unicode_lower(t, base::IllFormedUtf8::kReplace);
  return std::any_of(tokens.begin(), tokens.end(),
                     [&](const std::string& tok) { return low.find(tok) != std::string::npos; });
}

std::size_t word_count(std::string_view line) {
  const auto n = normalize(line);
  return n.empty() ? 0 : static_cast<std::size_t>(std::count(n.begin(), n.end(), ' ')) + 1;
}

bool is_sent_from_line(std::string_view line) {
  return word_count(line) <= 8 && sent_from_re().search(line);
}

bool at_word_bounds(std::string_view s, std::size_t pos, std::size_t len) {
  if (pos > 0 && base::is_unicode_alphanumeric(base::decode_utf8_before(s, pos).cp)) return false;
  return pos + len >= s.size() ||
         !base::is_unicode_alphanumeric(base::decode_utf8_lossy(s, pos + len).cp);
}

// The remnants are removed in one pass: text that their removal brings together is kept.
bool short_after_closing(std::string_view line) {
  const auto t = base::trim_unicode_space(line);
  std::string rest;
  std::size_t at = 0;
  for (const auto& m : url_remnant_re().find_all(t)) {
    rest.append(t.substr(at, m.start() - at));
    at = m.end();
  }
  rest.append(t.substr(at));
  return bracket_line_re().search(rest) || chars(base::trim_unicode_space(rest)) <= kLongLine;
}

bool is_contact_line(std::string_view t) {
  return contact_or_link_re().search(t) || phone_re().search(t);
}

// A digit here is a number of any script, as at the word bounds: a name line with a fullwidth
// or Arabic-Indic digit is no more a name than one with an ASCII digit.
bool has_number_or_colon(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = base::decode_utf8_lossy(s, i);
    if (c.cp == U':' || base::is_unicode_number(c.cp)) return true;
    i += c.length;
  }
  return false;
}

bool boundary(std::string_view s, std::size_t i) {
  return i == s.size() || (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80);
}

std::vector<std::string> dequoted_lines(std::string_view text) {
  return split_normalized(text, true);
}

// Whether one quoted span holds the tail's lines one after another.
bool quotes_contain(std::string_view text, const std::vector<span::Span>& quoted,
                    const std::vector<std::string>& tail) {
  for (const auto& q : quoted) {
    if (q.end > text.size() || q.start > q.end) continue;
    const auto lines = dequoted_lines(text.substr(q.start, q.end - q.start));
    if (std::search(lines.begin(), lines.end(), tail.begin(), tail.end()) != lines.end())
      return true;
  }
  return false;
}

struct RegionLine {
  std::size_t start;  // absolute
  std::size_t end;
  std::string_view text;
};

std::vector<RegionLine> non_blank_lines(std::string_view text, std::size_t start, std::size_t end) {
  std::vector<RegionLine> out;
  const auto region = text.substr(start, end - start);
  for (const auto& l : span::lines(region)) {
    const auto t = region.substr(l.text.start, l.text.end - l.text.start);
    if (!base::trim_unicode_space(t).empty())
      out.push_back({start + l.text.start, start + l.text.end, t});
  }
  return out;
}

}  // namespace

std::vector<std::string> normalized_lines(std::string_view text) {
  return split_normalized(text, false);
}
bool is_closing_line(std::string_view line) {
  return closing_re().search(base::trim_unicode_space(line));
}
bool is_dash_line(std::string_view line) { return base::trim_unicode_space(line) == "--"; }
bool has_link(std::string_view line) {
  const auto low = base::unicode_lower(line, base::IllFormedUtf8::kReplace);
  return low.find("http://") != std::string::npos || low.find("https://") != std::string::npos ||
         low.find("www.") != std::string::npos;
}

bool is_block_start_line(std::string_view line, const SplitContext& ctx) {
  const auto s = base::trim_unicode_space(line);
  if (closing_re().search(s) || is_sent_from_line(s) || contact_re().search(s) ||
      phone_re().search(s))
    return true;
  const auto words = word_count(s);
  if (words == 0 || words > 4 || chars(s) > kNameLine || has_number_or_colon(s)) return false;
  const auto low = base::unicode_lower(s, base::IllFormedUtf8::kReplace);
  if (ctx.sender_name) {
    const auto name = base::unicode_lower(base::trim_unicode_space(*ctx.sender_name),
                                          base::IllFormedUtf8::kReplace);
    if (base::has_unicode_space(name)) {
      for (auto p = low.find(name); p != std::string::npos; p = low.find(name, p + 1))
        if (at_word_bounds(low, p, name.size())) return true;
    }
  }
  std::size_t i = 0;
  while (i < low.size() && !base::is_unicode_alphanumeric(base::decode_utf8_lossy(low, i).cp))
    i += base::decode_utf8_lossy(low, i).length;
  const auto rest = std::string_view(low).substr(i);
  for (const auto& tok : name_tokens(ctx))
    if (rest.starts_with(tok) && at_word_bounds(low, i, tok.size())) return true;
  return false;
}

std::optional<SignatureHit> repeated_in_quotes(std::string_view text, std::size_t start,
                                               std::size_t end,
                                               const std::vector<span::Span>& quoted) {
  if (quoted.empty() || start > end || end > text.size() || !boundary(text, start) ||
      !boundary(text, end))
    return std::nullopt;
  const auto kept = non_blank_lines(text, start, end);
  if (kept.size() < 3) return std::nullopt;
  std::size_t closing = 0;
  for (std::size_t i = kept.size() - 2; i >= 1 && closing == 0; --i)
    if (is_closing_line(kept[i].text)) closing = i;
  if (closing == 0) return std::nullopt;
  std::vector<std::string> tail;
  std::size_t total = 0;
  for (std::size_t i = closing + 1; i < kept.size(); ++i) {
    auto n = normalize(kept[i].text);
    if (chars(n) > 400 || n.starts_with('>')) return std::nullopt;
    total += chars(n);
    tail.push_back(std::move(n));
  }
  if (tail.size() > kTailLines || total < 10) return std::nullopt;
  if (!quotes_contain(text, quoted, tail)) return std::nullopt;
  return SignatureHit{{kept[closing].start, kept.back().end}, 0.9F, SignatureRule::kKnown};
}

std::optional<SignatureHit> detect(std::string_view text, std::size_t start, std::size_t end,
                                   const SplitContext& ctx) {
  if (start > end || end > text.size() || !boundary(text, start) || !boundary(text, end))
    return std::nullopt;
  const auto all = non_blank_lines(text, start, end);
  if (all.empty()) return std::nullopt;
  std::size_t from = 0;
  for (std::size_t i = all.size(); i-- > 0;) {
    if (base::trim_unicode_space_start(all[i].text).starts_with('>')) {
      if (i + 1 == all.size()) return std::nullopt;
      from = i + 1;
      break;
    }
  }
  const std::vector<RegionLine> cand(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  const std::size_t first_start = cand.front().start;
  const std::size_t stop = cand.back().end;
  const std::size_t t0 = cand.size() > kTailLines ? cand.size() - kTailLines : 0;
  const std::vector<RegionLine> tail(cand.begin() + static_cast<std::ptrdiff_t>(t0), cand.end());
  auto not_first = [&](const RegionLine& l) { return l.start != first_start; };
  auto hit = [&](const RegionLine& l, float conf, SignatureRule rule) {
    return SignatureHit{{l.start, stop}, conf, rule};
  };

  // Known signature texts: the earliest match of any hint, each hint at its latest place.
  std::optional<SignatureHit> known;
  std::vector<std::string> normalized;
  normalized.reserve(cand.size());
  for (const auto& l : cand) normalized.push_back(normalize(l.text));
  for (auto hint : ctx.hints) {
    const auto want = split_normalized(hint, false);
    if (want.empty() || want.size() > cand.size()) continue;
    for (std::size_t w = cand.size() - want.size() + 1; w-- > 0;) {
      if (std::equal(want.begin(), want.end(),
                     normalized.begin() + static_cast<std::ptrdiff_t>(w))) {
        const SignatureHit h{
            {cand[w].start, cand[w + want.size() - 1].end}, 0.99F, SignatureRule::kKnown};
        if (!known || h.span.start < known->span.start) known = h;
        break;
      }
    }
  }
  if (known) return known;

  for (std::size_t i = tail.size(); i-- > 0;) {
    const auto& l = tail[i];
    if (!not_first(l) || l.end == stop) continue;
    auto raw = l.text;
    while (raw.ends_with('\r')) raw.remove_suffix(1);
    if (separator_re().search(raw)) return hit(l, 0.95F, SignatureRule::kSeparator);
  }

  const auto tokens = name_tokens(ctx);
  for (std::size_t i = tail.size() > 3 ? tail.size() - 3 : 0; i < tail.size(); ++i) {
    const auto& l = tail[i];
    if (!not_first(l) || !is_sent_from_line(base::trim_unicode_space(l.text))) continue;
    if (i > 0 && not_first(tail[i - 1]) && line_has_name(tail[i - 1].text, tokens))
      return hit(tail[i - 1], 0.95F, SignatureRule::kSentFrom);
    return hit(l, 0.95F, SignatureRule::kSentFrom);
  }

  for (std::size_t i = tail.size(); i-- > 0;) {
    const auto& l = tail[i];
    if (!not_first(l) || !is_closing_line(l.text)) continue;
    const std::size_t after = tail.size() - i - 1;
    if (after < kMaxClosingTail &&
        std::all_of(tail.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail.end(),
                    [](const RegionLine& r) { return short_after_closing(r.text); }))
      return hit(l, 0.8F, SignatureRule::kClosing);
  }

  for (std::size_t i = 0; i < tail.size(); ++i) {
    const auto& l = tail[i];
    if (!not_first(l)) continue;
    const std::size_t n = tail.size() - i;
    const auto rest_begin = tail.begin() + static_cast<std::ptrdiff_t>(i);
    if (n > kMaxContactBlock || std::any_of(rest_begin, tail.end(), [](const RegionLine& r) {
          return chars(base::trim_unicode_space(r.text)) > kLongLine;
        }))
      continue;
    const bool name = line_has_name(l.text, tokens);
    const auto contacts =
        static_cast<std::size_t>(std::count_if(rest_begin, tail.end(), [](const RegionLine& r) {
          return is_contact_line(base::trim_unicode_space(r.text));
        }));
    if (name) {
      if (contacts == 0 && n > 3) continue;
      return hit(l, 0.65F, SignatureRule::kContact);
    }
    if (contacts < 2 || 2 * contacts < n) continue;
    if (i == 0 && !is_contact_line(base::trim_unicode_space(l.text))) continue;
    if (i > 0 && not_first(tail[i - 1]) && chars(base::trim_unicode_space(tail[i - 1].text)) <= 40)
      return hit(tail[i - 1], 0.6F, SignatureRule::kContact);
    return hit(l, 0.6F, SignatureRule::kContact);
  }
  return std::nullopt;
}

}  // namespace orvel::extract::signature
