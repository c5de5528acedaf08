#include "orvel/extract/sensitive.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

#include <algorithm>
#include <string>

#include "orvel/base/ascii.h"
#include "pattern.h"
#include "unicode.h"

namespace orvel::extract::sensitive {
namespace {

struct IbanCountry {
  std::string_view code;
  std::size_t length;
};

constexpr IbanCountry kIbanLengths[] = {
    {"AD", 24}, {"AE", 23}, {"AL", 28}, {"AT", 20}, {"AZ", 28}, {"BA", 20}, {"BE", 16}, {"BG", 22},
    {"BH", 22}, {"BI", 27}, {"BR", 29}, {"BY", 28}, {"CH", 21}, {"CR", 22}, {"CY", 28}, {"CZ", 24},
    {"DE", 22}, {"DJ", 27}, {"DK", 18}, {"DO", 28}, {"EE", 20}, {"EG", 29}, {"ES", 24}, {"FI", 18},
    {"FK", 18}, {"FO", 18}, {"FR", 27}, {"GB", 22}, {"GE", 22}, {"GI", 23}, {"GL", 18}, {"GR", 27},
    {"GT", 28}, {"HN", 28}, {"HR", 21}, {"HU", 28}, {"IE", 22}, {"IL", 23}, {"IQ", 23}, {"IS", 26},
    {"IT", 27}, {"JO", 30}, {"KW", 30}, {"KZ", 20}, {"LB", 28}, {"LC", 32}, {"LI", 21}, {"LT", 20},
    {"LU", 20}, {"LV", 21}, {"LY", 25}, {"MC", 27}, {"MD", 24}, {"ME", 22}, {"MK", 19}, {"MN", 20},
    {"MR", 27}, {"MT", 31}, {"MU", 30}, {"NI", 28}, {"NL", 18}, {"NO", 15}, {"OM", 23}, {"PK", 24},
    {"PL", 28}, {"PS", 29}, {"PT", 25}, {"QA", 29}, {"RO", 24}, {"RS", 22}, {"RU", 33}, {"SA", 24},
    {"SC", 31}, {"SD", 18}, {"SE", 24}, {"SI", 19}, {"SK", 24}, {"SM", 27}, {"SO", 23}, {"ST", 25},
    {"SV", 28}, {"TL", 23}, {"TN", 24}, {"TR", 26}, {"UA", 29}, {"VA", 22}, {"VG", 24}, {"XK", 20},
    {"YE", 30}};

const Regex& iban_re() {
  static const Regex re(R"(\b[A-Z]{2}\d{2}(?:[ ]?[A-Z0-9]{4}){2,7}(?:[ ]?[A-Z0-9]{1,4})?\b)");
  return re;
}
const Regex& card_re() {
  static const Regex re(R"(\b\d(?:[ \-]?\d){12,18}\b)");
  return re;
}
const Regex& jmbg_re() {
  static const Regex re(R"(\b\d{13}\b)");
  return re;
}
// Each white-space run is followed by a letter or "№", which it can never match.
const Regex& passport_context_re() {
  static const Regex re(possessive(
      R"((?i)passport|паспорт|pasoš|pasos|пасош|reisepass|passeport|pass\.?\s*(?:no|nr|№)|серия|број\s+пасоша|broj\s+pasoša)"));
  return re;
}
const Regex& passport_number_re() {
  static const Regex re(R"(\b(?:\d{2}\s?\d{2}\s?\d{6}|[A-Z]{1,2}\d{6,8}|\d{9}|[A-Z0-9]{9})\b)");
  return re;
}
const Regex& private_key_re() {
  static const Regex re("-----BEGIN [A-Z ]*PRIVATE KEY-----");
  return re;
}
// Key and token shapes as their vendors document them, in a fixed order of alternatives.
const Regex& api_key_re() {
  static const Regex re(R"(\b(?:sk-ant-[A-Za-z0-9_\-]{20,})"
                        R"(|sk-(?:proj-|svcacct-)?[A-Za-z0-9_\-]{32,})"
                        R"(|AKIA[A-Z0-9]{16})"
                        R"(|gh[pousr]_[A-Za-z0-9]{36,})"
                        R"(|github_pat_[A-Za-z0-9_]{40,})"
                        R"(|xox[baprs]-[A-Za-z0-9\-]{10,})"
                        R"(|AIza[A-Za-z0-9_\-]{35})"
                        R"(|ya29\.[A-Za-z0-9_\-]{20,})"
                        R"(|GOCSPX-[A-Za-z0-9_\-]{20,})"
                        R"(|(?:sk|rk|pk)_live_[A-Za-z0-9]{20,})"
                        R"(|glpat-[A-Za-z0-9_\-]{20,})"
                        R"(|eyJ[A-Za-z0-9_\-]{10,}\.eyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}))");
  return re;
}

std::string digits_of(std::string_view s) {
  std::string out;
  for (char c : s)
    if (base::ascii_is_digit(c)) out += c;
  return out;
}

std::vector<ByteSpan> spans(const Regex& re, std::string_view text) {
  std::vector<ByteSpan> out;
  for (const auto& m : re.find_all(text)) out.emplace_back(m.start(), m.end());
  return out;
}

bool luhn_ok(std::string_view digits) {
  int sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (twice) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

}  // namespace

bool iban_valid(std::string_view compact) {
  if (compact.size() <= 4) return false;
  const std::string moved = std::string(compact.substr(4)) + std::string(compact.substr(0, 4));
  int rem = 0;
  for (char c : moved) {
    if (base::ascii_is_digit(c)) {
      rem = (rem * 10 + (c - '0')) % 97;
    } else if (c >= 'A' && c <= 'Z') {
      rem = (rem * 100 + (c - 'A' + 10)) % 97;
    } else {
      return false;  // also every non-ASCII byte
    }
  }
  return rem == 1;
}

bool jmbg_valid(std::string_view text) {
  const auto d = digits_of(text);
  if (d.size() != 13) return false;
  auto at = [&](int i) { return d[static_cast<std::size_t>(i - 1)] - '0'; };
  const int day = 10 * at(1) + at(2);
  const int month = 10 * at(3) + at(4);
  const int y = 100 * at(5) + 10 * at(6) + at(7);
  const int year = y >= 800 ? 1000 + y : 2000 + y;
  if (month < 1 || month > 12) return false;
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > month_days) return false;
  int s = 0;
  for (int i = 1; i <= 6; ++i) s += (8 - i) * (at(i) + at(i + 6));
  const int r = s % 11;
  const int control = r <= 1 ? 0 : 11 - r;
  return at(13) == control;
}

std::vector<ByteSpan> private_keys(std::string_view text) { return spans(private_key_re(), text); }
std::vector<ByteSpan> api_keys(std::string_view text) { return spans(api_key_re(), text); }

std::vector<ByteSpan> iban(std::string_view text) {
  std::vector<ByteSpan> out;
  for (const auto& m : iban_re().find_all(text)) {
    const auto found = m.text(text);
    std::size_t want = 0;
    for (const auto& c : kIbanLengths) {
      if (found.starts_with(c.code)) {
        want = c.length;
        break;
      }
    }
    std::string compact;
    std::size_t e = m.start();
    for (std::size_t i = m.start(); i < m.end();) {
      const auto d = base::decode_utf8_lossy(text, i);
      if (!base::is_unicode_space(d.cp)) {
        compact.append(text.substr(i, d.length));
        e = i + d.length;
        if (want != 0 && compact.size() == want) break;
      }
      i += d.length;
    }
    const bool length_ok =
        want != 0 ? compact.size() == want : compact.size() >= 15 && compact.size() <= 34;
    if (!length_ok || (e < text.size() && base::ascii_is_alnum(text[e]))) continue;
    if (iban_valid(compact)) out.emplace_back(m.start(), e);
  }
  return out;
}

std::vector<ByteSpan> jmbg(std::string_view text) {
  std::vector<ByteSpan> out;
  for (const auto& m : jmbg_re().find_all(text))
    if (jmbg_valid(m.text(text))) out.emplace_back(m.start(), m.end());
  return out;
}

std::vector<ByteSpan> luhn(std::string_view text) {
  std::vector<ByteSpan> out;
  for (const auto& m : card_re().find_all(text)) {
    const auto d = digits_of(m.text(text));
    if (d.size() < 13 || d.size() > 19) continue;
    if (d.find_first_not_of(d[0]) == std::string::npos) continue;
    if (luhn_ok(d)) out.emplace_back(m.start(), m.end());
  }
  return out;
}

std::vector<ByteSpan> passport(std::string_view text) {
  constexpr std::size_t kWindowChars = 40;
  std::vector<ByteSpan> out;
  for (const auto& ctx : passport_context_re().find_all(text)) {
    const std::size_t c = ctx.end();
    const auto window = text.substr(c, base::utf8_prefix_length(text.substr(c), kWindowChars));
    const auto m = passport_number_re().find(window);
    if (m && digits_of(m->text(window)).size() >= 6) out.emplace_back(c + m->start(), c + m->end());
  }
  return out;
}

std::vector<SensitiveFinding> scan(std::string_view text) {
  using Detector = std::vector<ByteSpan> (*)(std::string_view);
  constexpr std::pair<Detector, SensitiveKind> kDetectors[] = {
      {private_keys, SensitiveKind::kPrivateKey},
      {api_keys, SensitiveKind::kApiKey},
      {iban, SensitiveKind::kIban},
      {jmbg, SensitiveKind::kJmbg},
      {luhn, SensitiveKind::kCard},
      {passport, SensitiveKind::kPassport}};
  std::vector<SensitiveFinding> out;
  for (const auto& [detect, kind] : kDetectors) {
    for (const auto& [a, b] : detect(text)) {
      const bool overlaps = std::any_of(out.begin(), out.end(), [&](const SensitiveFinding& f) {
        return f.start < b && a < f.end;
      });
      if (!overlaps) out.push_back({a, b, kind});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& x, const auto& y) { return x.start < y.start; });
  return out;
}

}  // namespace orvel::extract::sensitive
