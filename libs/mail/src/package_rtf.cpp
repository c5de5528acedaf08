/*
 * Finds embedded objects and attached templates in RTF text by searching for their control words,
 * without parsing the document as a whole. scan_rtf drives both searches over the same bytes and
 * gathers the issues in one list. Object data is decoded from hexadecimal and handed to the
 * compound-file checks, under one byte budget for the document. Template arguments are read by a
 * small tokenizer that resolves escapes into a TemplateArgument, and the resulting path is tested
 * for being local. The list may hold repeats and is unsorted; inspect_legacy tidies it with
 * finish_report.
 */
#include "package_rtf.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/mail/package.h"
#include "package_internal.h"

namespace orvel::mail::package {
namespace {

// Counts decoded bytes, summed over all objects of the document, not hexadecimal digits.
constexpr std::uint64_t kObjectDataBudget = 16'777'216;
constexpr std::size_t kMaxTemplateBytes = 2048;
constexpr std::size_t kPackageMarkerOffsets = 64;
constexpr std::string_view kObjData = "\\objdata";
constexpr std::string_view kTemplate = "\\template";

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t find_objdata(std::string_view doc, std::size_t from) {
  for (std::size_t at = doc.find('\\', from); at != std::string_view::npos;
       at = doc.find('\\', at + 1)) {
    if (doc.size() - at >= kObjData.size() &&
        base::ascii_iequals(doc.substr(at, kObjData.size()), kObjData)) {
      return at;
    }
  }
  return std::string_view::npos;
}

// Hexadecimal object data from `pos`, white space skipped, up to `budget` bytes; `pos`
// ends where decoding stopped.
std::string decode_hex(std::string_view doc, std::size_t& pos, std::uint64_t budget) {
  std::string out;
  // Holds the first digit of a pair until the second arrives, also across white space: "4 D" gives
  // the byte 4D. A digit left without a partner is dropped.
  int high = -1;
  for (; pos < doc.size() && out.size() < budget; ++pos) {
    const char c = doc[pos];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    const int v = base::ascii_hex_value(c);
    if (v < 0) break;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  return out;
}

void scan_object(std::string_view data, std::vector<PackageIssue>& issues) {
  if (data.size() < 8) return;
  for (std::size_t k = 0; k + 8 <= data.size(); ++k) {
    if (has_cfb_signature(as_bytes(data.substr(k)))) {
      // The object is passed from its signature onward because cfb_find_entry counts slots from
      // the start of its input. Only the first signature is followed.
      scan_cfb_object(as_bytes(data.substr(k)), issues);
      return;
    }
  }
  // The explicit length keeps the closing null in the pattern; built from the literal alone, the
  // view would stop before it.
  static constexpr std::string_view kPackage{"Package\0", 8};
  const std::size_t marker = data.find(kPackage);
  // When the marker is absent, find gives npos, which is far above the limit, so this one
  // comparison covers that case too.
  if (marker < kPackageMarkerOffsets && package_names_danger(as_bytes(data))) {
    issues.push_back(PackageIssue::kExecutableContent);
  }
}

void scan_objects(std::string_view doc, std::vector<PackageIssue>& issues) {
  std::size_t at = find_objdata(doc, 0);
  if (at == std::string_view::npos) return;
  issues.push_back(PackageIssue::kEmbeddedObject);
  std::uint64_t budget = kObjectDataBudget;
  while (at != std::string_view::npos) {
    std::size_t pos = at + kObjData.size();
    const std::uint64_t before = budget;
    const std::string data = decode_hex(doc, pos, budget);
    scan_object(data, issues);
    budget -= std::min<std::uint64_t>(budget, data.size());
    // Fewer than 8 characters cannot hold another "\objdata". The second test stops once this
    // object has used up the budget; its data, possibly cut short, has been scanned by then.
    if (doc.size() - pos < 8 || data.size() >= before) return;
    at = find_objdata(doc, pos);
  }
}

// Collects one "\template" argument, RTF escapes resolved.
class TemplateArgument {
 public:
  void gather(std::string_view bytes) {
    if (drop_next_) {
      drop_next_ = false;
      return;
    }
    out_ += bytes;
  }
  // A "\u" character; the fallback character that follows it is dropped.
  void gather_unicode(char32_t c) {
    base::append_utf8(out_, c);
    drop_next_ = true;
  }
  // Checked between tokens, so the text can pass the limit by a few bytes: 2047 plus a three-byte
  // character makes 2050.
  [[nodiscard]] bool full() const { return out_.size() >= kMaxTemplateBytes; }
  [[nodiscard]] std::string text() const { return base::lossy_utf8(out_); }

 private:
  std::string out_;
  bool drop_next_ = false;
};

// A control word at `p` (just after its backslash); returns where reading goes on.
std::size_t control_word(std::string_view doc, std::size_t p, TemplateArgument& arg) {
  std::size_t q = p;
  while (q < doc.size() && is_letter(doc[q])) ++q;
  const std::string_view word = doc.substr(p, q - p);
  const std::size_t param_start = q;
  // A minus sign belongs to the parameter only when a digit follows it.
  if (q < doc.size() && doc[q] == '-' && q + 1 < doc.size() && is_digit(doc[q + 1])) ++q;
  const std::size_t digits = q;
  while (q < doc.size() && is_digit(doc[q])) ++q;
  const bool has_param = q > digits;
  const std::string_view param = doc.substr(param_start, q - param_start);
  // One space after a control word is its delimiter and not part of the text.
  if (q < doc.size() && doc[q] == ' ') ++q;
  if (word == "u" && has_param) {
    int value = 0;
    const auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), value);
    if (ec == std::errc{} && end == param.data() + param.size() && value >= -32768 &&
        value <= 32767) {
      // RTF writes the parameter as a signed 16-bit number, so units above 32767 appear negative:
      // -3913 becomes 61623, or F0B7. Surrogate halves are not joined; each one gives "?".
      const auto unit = static_cast<std::uint16_t>(value);
      arg.gather_unicode(unit >= 0xD800 && unit <= 0xDFFF ? U'?' : char32_t{unit});
    }
  }
  return q;
}

// Reads one argument from `p`; returns where the search for the next one goes on.
std::size_t read_argument(std::string_view doc, std::size_t p, TemplateArgument& arg) {
  int depth = 0;
  while (p < doc.size() && !arg.full()) {
    const char c = doc[p];
    if (c == '{') {
      ++depth;
      ++p;
    } else if (c == '}') {
      // At depth 0 this brace closes the group around the control word, which ends the argument.
      // It is left unread. Text inside nested groups is collected as well.
      if (depth == 0) break;
      --depth;
      ++p;
    } else if (c == '\r' || c == '\n') {
      // Bare line breaks are only layout in RTF source, so a path split over lines is joined
      // again.
      ++p;
    } else if (c != '\\') {
      arg.gather(doc.substr(p, 1));
      ++p;
    } else if (p + 1 >= doc.size()) {
      p = doc.size();  // a lone backslash ends the document
    } else if (const char next = doc[p + 1]; next == '\\' || next == '{' || next == '}') {
      arg.gather(doc.substr(p + 1, 1));
      p += 2;
    } else if (next == '\'') {
      // "\'41" gives "A". A missing or invalid digit yields -1 and adds nothing, yet the four
      // characters are still skipped, limited to the end of the document.
      const int hi = p + 2 < doc.size() ? base::ascii_hex_value(doc[p + 2]) : -1;
      const int lo = p + 3 < doc.size() ? base::ascii_hex_value(doc[p + 3]) : -1;
      if (hi >= 0 && lo >= 0) arg.gather(std::string(1, static_cast<char>(hi * 16 + lo)));
      p = std::min(p + 4, doc.size());
    } else if (is_letter(next)) {
      p = control_word(doc, p + 1, arg);
    } else {
      // Other control symbols, such as "\*", are skipped with their one character.
      p += 2;
    }
  }
  return p;
}

}  // namespace

std::vector<std::string> rtf_template_targets(std::span<const std::uint8_t> bytes) {
  const std::string_view doc = as_text(bytes);
  std::vector<std::string> targets;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = doc.find(kTemplate, from);
    if (at == std::string_view::npos) break;
    std::size_t p = at + kTemplate.size();
    // A letter here means a longer control word that merely starts with "\template", so the search
    // goes on behind it.
    if (p < doc.size() && is_letter(doc[p])) {
      from = p;
      continue;
    }
    if (p < doc.size() && doc[p] == ' ') ++p;
    TemplateArgument arg;
    from = read_argument(doc, p, arg);
    targets.push_back(arg.text());
  }
  return targets;
}

std::vector<PackageIssue> scan_rtf(std::span<const std::uint8_t> bytes) {
  std::vector<PackageIssue> issues;
  scan_objects(as_text(bytes), issues);
  for (const std::string& target : rtf_template_targets(bytes)) {
    // Blank arguments are passed over, and the first external target settles the issue.
    if (!base::trim_unicode_space(target).empty() && !is_local_template_path(target)) {
      issues.push_back(PackageIssue::kExternalTemplate);
      break;
    }
  }
  return issues;
}

}  // namespace orvel::mail::package
