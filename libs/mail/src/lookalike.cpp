// The lookalike checks: scripts and confusable skeletons (UTS 39, through ICU), near-miss
// spellings by Damerau-Levenshtein distance, and display-name tricks.
#include <unicode/uscript.h>
#include <unicode/uspoof.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <map>
#include <unordered_map>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/text.h"
#include "orvel/mail/lookalike.h"

namespace orvel::mail::lookalike {
namespace {

using ScriptSet = std::bitset<USCRIPT_CODE_LIMIT>;

// The augmented script set of one character (UTS 39): Han also counts as Japanese, Korean
// and Han with Bopomofo; kana as Japanese; Hangul as Korean. Common and Inherited: none.
ScriptSet scripts_of(char32_t c) {
  ScriptSet set;
  UScriptCode codes[32];
  UErrorCode status = U_ZERO_ERROR;
  const int n = uscript_getScriptExtensions(static_cast<UChar32>(c), codes, 32, &status);
  // A failure, including more scripts than the buffer holds, gives an empty set, which
  // single_script treats like a common character.
  if (U_FAILURE(status)) return set;
  for (int i = 0; i < n; ++i) {
    const UScriptCode code = codes[i];
    if (code == USCRIPT_COMMON || code == USCRIPT_INHERITED) continue;
    set.set(code);
    if (code == USCRIPT_HAN) {
      // These additions let scripts written together share a member: Han and Katakana have only
      // Japanese in common, so a label mixing the two still counts as one script.
      set.set(USCRIPT_JAPANESE), set.set(USCRIPT_KOREAN), set.set(USCRIPT_HAN_WITH_BOPOMOFO);
    } else if (code == USCRIPT_HIRAGANA || code == USCRIPT_KATAKANA) {
      set.set(USCRIPT_JAPANESE);
    } else if (code == USCRIPT_HANGUL) {
      set.set(USCRIPT_KOREAN);
    } else if (code == USCRIPT_BOPOMOFO) {
      set.set(USCRIPT_HAN_WITH_BOPOMOFO);
    }
  }
  return set;
}

// UTS 39 single-script: the resolved script set is not empty.
bool single_script(std::string_view label) {
  ScriptSet resolved;
  // Starting from all scripts and intersecting leaves those that every character allows. Latin
  // with Cyrillic leaves none; a label of digits alone keeps the full set and passes.
  resolved.set();
  std::size_t pos = 0;
  while (pos < label.size()) {
    const base::Utf8Char decoded = base::decode_utf8_lossy(label, pos);
    pos += decoded.length;
    const ScriptSet set = scripts_of(decoded.cp);
    // Digits and hyphens belong to no particular script; intersecting with their empty set would
    // fail every label that has one.
    if (set.none()) continue;
    resolved &= set;
  }
  return resolved.any();
}

// Opened on first use and kept for the life of the process. If opening fails, skeletons are absent
// and only the spelling distance is left to find resemblances.
const USpoofChecker* spoof_checker() {
  static const USpoofChecker* checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* created = uspoof_open(&status);
    return U_FAILURE(status) ? nullptr : created;
  }();
  return checker;
}

// Two texts that look alike get the same skeleton: "m" maps to "rn", so "rnail" and "mail" agree.
// A skeleton serves for comparison, not for display.
std::optional<std::string> skeleton(std::string_view text) {
  const USpoofChecker* checker = spoof_checker();
  if (checker == nullptr) return std::nullopt;
  std::string out(text.size() * 4 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        uspoof_getSkeletonUTF8(checker, 0, text.data(), static_cast<int32_t>(text.size()),
                               out.data(), static_cast<int32_t>(out.size()), &status);
    // ICU reports the length it needs, so the second attempt has room for it and a terminator.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// Damerau-Levenshtein distance with unrestricted transpositions, in characters.
std::size_t edit_distance(std::string_view a_text, std::string_view b_text) {
  // Counting code points makes replacing an accented letter one edit, however many bytes it takes.
  const std::u32string a = base::lossy_code_points(a_text);
  const std::u32string b = base::lossy_code_points(b_text);
  const std::size_t n = a.size(), m = b.size();
  const std::size_t max = n + m;
  std::vector<std::vector<std::size_t>> d(n + 2, std::vector<std::size_t>(m + 2, 0));
  // Cell d[i+1][j+1] holds the distance between the first i and first j characters. Row and column
  // 0 hold n + m, more than any true distance needs, so a swap without an earlier matching pair
  // never wins.
  d[0][0] = max;
  for (std::size_t i = 0; i <= n; ++i) d[i + 1][0] = max, d[i + 1][1] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j + 1] = max, d[1][j + 1] = j;
  std::map<char32_t, std::size_t> last_row;
  for (std::size_t i = 1; i <= n; ++i) {
    std::size_t last_match_col = 0;
    for (std::size_t j = 1; j <= m; ++j) {
      const auto found = last_row.find(b[j - 1]);
      const std::size_t k = found == last_row.end() ? 0 : found->second;
      // Read before this column can update it, so l stays below j and the unsigned subtraction
      // below cannot wrap.
      const std::size_t l = last_match_col;
      std::size_t cost = 1;
      if (a[i - 1] == b[j - 1]) {
        cost = 0;
        last_match_col = j;
      }
      // Substitution or match, insertion, deletion, and a swap reaching back to the last matching
      // pair. For "ab" and "ba" the last cell has k = 1 and l = 1, so the swap costs 0 + 0 + 1 + 0
      // = 1.
      d[i + 1][j + 1] = std::min({d[i][j] + cost, d[i + 1][j] + 1, d[i][j + 1] + 1,
                                  d[k][l] + (i - k - 1) + 1 + (j - l - 1)});
    }
    // Recorded only after the row is finished, which keeps k below i.
    last_row[a[i - 1]] = i;
  }
  return d[n + 1][m + 1];
}

// Whether two ASCII texts may be within `limit` edits: every edit changes the counts of the
// characters by at most two, so texts whose counts differ by more are farther apart. Texts
// with other bytes always may.
bool may_be_near(std::string_view a, std::string_view b, std::size_t limit) {
  std::array<int, 128> counts{};
  for (char c : a) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 128) return true;
    ++counts[u];
  }
  for (char c : b) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 128) return true;
    --counts[u];
  }
  std::size_t apart = 0;
  for (int n : counts) apart += static_cast<std::size_t>(n < 0 ? -n : n);
  // "abcdef" and "abcxyz" differ by 6 counts, above 4 for two edits, and are ruled out. Passing
  // proves nothing: "listen" and "silent" differ by 0, so the distance must still be computed.
  return apart <= 2 * limit;
}

// An empty host, or a dot at either end, yields an empty label; callers have to allow for it.
std::vector<std::string_view> labels(std::string_view host) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= host.size()) {
    const std::size_t dot = std::min(host.find('.', pos), host.size());
    out.push_back(host.substr(pos, dot - pos));
    pos = dot + 1;
  }
  return out;
}

// What a known domain contributes to every check: its registrable domain and, for that, the
// confusable skeleton. The same few hundred domains are checked against every new sender, so
// each thread keeps them; the store is emptied when it grows past its bound.
struct KnownForm {
  std::optional<std::string> registrable;
  // Taken from the Unicode form, because resemblance lies in the letters a reader sees and not in
  // the xn-- spelling.
  std::optional<std::string> skeleton;
};

// The reference lasts only until a later call on the same thread empties the store, so callers
// must copy what they need before calling again. Domains without a registrable form are stored
// too, which saves repeating the failed work.
const KnownForm& known_form(const std::string& domain) {
  constexpr std::size_t kBound = 4096;
  thread_local std::unordered_map<std::string, KnownForm> forms;
  if (auto it = forms.find(domain); it != forms.end()) return it->second;
  if (forms.size() >= kBound) forms.clear();
  KnownForm form;
  form.registrable = registrable_domain(domain);
  if (form.registrable) form.skeleton = skeleton(to_unicode(*form.registrable));
  return forms.emplace(domain, std::move(form)).first->second;
}

// Expects a domain that is not itself known, since it would otherwise be reported as confusable
// with itself; host_signals checks that first. An equal skeleton outranks any near miss.
std::optional<LookalikeSignal> resemblance(const std::string& domain, const KnownDomains& known) {
  const auto& names = known.registrable();
  if (const auto own = skeleton(to_unicode(domain))) {
    const auto& skeletons = known.skeletons();
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Both lists share their indexes. A known name without a skeleton cannot match, as `own`
      // holds a value here.
      if (skeletons[i] == own) return Confusable{names[i]};
    }
  }
  // Within two edits, very short names come close to a great many unrelated ones.
  if (domain.size() <= 5) return std::nullopt;
  std::optional<NearMiss> best;
  for (const std::string& candidate : names) {
    const std::size_t gap = candidate.size() > domain.size() ? candidate.size() - domain.size()
                                                             : domain.size() - candidate.size();
    // Cheap tests come before the distance table: each edit changes the length by at most one, so
    // a gap above 2 already rules out two edits.
    if (candidate.size() <= 5 || gap > 2 || !may_be_near(domain, candidate, 2)) continue;
    const std::size_t distance = edit_distance(domain, candidate);
    if (distance < 1 || distance > 2) continue;
    // On equal distances the earlier name in sorted order stays, so the answer does not depend on
    // the order the domains were given in.
    if (!best || distance < best->distance) {
      best = NearMiss{candidate, static_cast<std::uint8_t>(distance)};
    }
  }
  if (best) return *best;
  return std::nullopt;
}

bool is_name_separator(char32_t c) {
  return base::is_unicode_space(c) || c == '"' || c == '\'' || c == '(' || c == ')' || c == ',' ||
         c == ';' || c == '<' || c == '>' || c == '[' || c == ']';
}

std::vector<std::string> name_tokens(std::string_view name) {
  // The last element is the token being filled. A run of separators starts only one new token, and
  // an unused last one is removed at the end.
  std::vector<std::string> out(1);
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t start = pos;
    const base::Utf8Char decoded = base::decode_utf8_lossy(name, pos);
    pos += decoded.length;
    if (is_name_separator(decoded.cp)) {
      if (!out.back().empty()) out.emplace_back();
    } else {
      out.back() += name.substr(start, pos - start);
    }
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

// `sender` must already be in lower case, as check passes it. Only another address counts: a name
// that repeats the sender's own address gives no signal.
bool holds_other_address(std::string_view name, const std::string& sender) {
  for (const std::string& token : name_tokens(name)) {
    const std::size_t at = token.find('@');
    if (at == std::string::npos || at == 0) continue;
    // Requires a dot somewhere after the '@' and not at the very end, so words such as "me@work"
    // are not taken for addresses.
    if (token.find('.', at) == std::string::npos || token.back() == '.') continue;
    std::string_view core(token);
    while (!core.empty() && (core.front() == '.' || core.front() == ':')) core.remove_prefix(1);
    while (!core.empty() && (core.back() == '.' || core.back() == ':')) core.remove_suffix(1);
    if (contract::text::lower(core) != sender) return true;
  }
  return false;
}

std::string normalized_name(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  bool space = false;
  while (pos < name.size()) {
    const std::size_t start = pos;
    const base::Utf8Char decoded = base::decode_utf8_lossy(name, pos);
    pos += decoded.length;
    if (base::is_unicode_space(decoded.cp)) {
      // A space is only remembered here and written before the next character, so outer spaces
      // vanish and inner runs shrink to one: "  Ann   LEE " becomes "ann lee".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += name.substr(start, pos - start);
  }
  return contract::text::lower(out);
}

}  // namespace

KnownDomains::KnownDomains(const std::vector<std::string>& domains) {
  for (const std::string& domain : domains) {
    if (const auto& form = known_form(domain); form.registrable) {
      registrable_.push_back(*form.registrable);
    }
  }
  // host_signals searches this list by bisection, so it must be sorted. Skeletons are added only
  // afterwards, so that each index means the same name in both lists.
  std::sort(registrable_.begin(), registrable_.end());
  registrable_.erase(std::unique(registrable_.begin(), registrable_.end()), registrable_.end());
  skeletons_.reserve(registrable_.size());
  for (const std::string& name : registrable_) skeletons_.push_back(known_form(name).skeleton);
}

// Prepares the known domains for this one call; to test many hosts, build KnownDomains once and
// use the other overload.
HostSignals host_signals(std::string_view host, const std::vector<std::string>& known_domains) {
  return host_signals(host, KnownDomains(known_domains));
}

HostSignals host_signals(std::string_view host, const KnownDomains& known) {
  HostSignals out;
  const auto ascii = to_ascii(host);
  if (!ascii) return out;
  // Looking at the ASCII form catches a host written in Unicode as well as one already spelled
  // with xn--. Each kind of signal is given at most once.
  for (std::string_view label : labels(*ascii)) {
    if (label.size() >= 4 && label.starts_with("xn--")) {
      out.signals.emplace_back(Punycode{});
      break;
    }
  }
  const std::string unicode = to_unicode(*ascii);
  for (std::string_view label : labels(unicode)) {
    // Labels are judged one by one, so a wholly Cyrillic label before a Latin ending is not mixed.
    if (!label.empty() && !single_script(label)) {
      out.signals.emplace_back(MixedScript{});
      break;
    }
  }
  out.registrable_domain = registrable_domain(host);
  if (!out.registrable_domain) return out;
  const auto& names = known.registrable();
  // A known domain cannot imitate another, but signals found above stay with it.
  if (std::binary_search(names.begin(), names.end(), *out.registrable_domain)) return out;
  if (auto signal = resemblance(*out.registrable_domain, known)) out.signals.emplace_back(*signal);
  return out;
}

LookalikeFinding check(const LookalikeInput& input) {
  return check(input, KnownDomains(input.known_domains));
}

LookalikeFinding check(const LookalikeInput& input, const KnownDomains& known) {
  const std::string address = contract::text::lower(base::trim_unicode_space(input.address));
  // A quoted local part may itself hold an '@', so the last one marks the domain. Without any, the
  // domain is empty and the host adds no signals.
  const std::size_t at = address.rfind('@');
  const std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
  HostSignals host = host_signals(domain, known);
  LookalikeFinding finding{std::move(host.signals), std::move(host.registrable_domain)};
  if (!input.display_name) return finding;
  if (holds_other_address(*input.display_name, address))
    finding.signals.emplace_back(AddressInName{});
  for (const std::string& protected_address : input.protected_addresses) {
    // The protected person's own address may carry the protected name; signals already found are
    // kept.
    if (base::ascii_iequals(protected_address, address)) return finding;
  }
  const std::string name = normalized_name(*input.display_name);
  // An empty name would otherwise match a protected name that is blank.
  if (name.empty()) return finding;
  for (const std::string& protected_name : input.protected_names) {
    if (normalized_name(protected_name) == name) {
      finding.signals.emplace_back(NameMatch{});
      break;
    }
  }
  return finding;
}

}  // namespace orvel::mail::lookalike
