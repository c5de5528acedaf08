// Forwarded messages in plain text: the header block found by its marker line (or, for a
// subject that announces a forward, by a bare header block), its fields, and the note above.
#include "orvel/extract/forward.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

#include <algorithm>
#include <array>

#include "orvel/extract/quote_patterns.h"
#include "pattern.h"
#include "unicode.h"

namespace orvel::extract::forward {
namespace {

namespace patterns = quote::patterns;

constexpr std::size_t kMaxHeaderLine = 1000;
constexpr std::size_t kBlockLines = 16;
constexpr std::size_t kMaxAddress = 320;
constexpr std::size_t kMaxAttachmentName = 255;

struct KeyRow {
  std::string_view key;
  HeaderKey cls;
};
constexpr std::array<KeyRow, 78> kKeys = {{
    {"from", HeaderKey::kFrom},
    {"de", HeaderKey::kFrom},
    {"da", HeaderKey::kFrom},
    {"od", HeaderKey::kFrom},
    {"von", HeaderKey::kFrom},
    {"van", HeaderKey::kFrom},
    {"fra", HeaderKey::kFrom},
    {"från", HeaderKey::kFrom},
    {"от", HeaderKey::kFrom},
    {"від", HeaderKey::kFrom},
    {"šalje", HeaderKey::kFrom},
    {"шаље", HeaderKey::kFrom},
    {"absender", HeaderKey::kFrom},
    {"pošiljalac", HeaderKey::kFrom},
    {"отправитель", HeaderKey::kFrom},
    {"date", HeaderKey::kDate},
    {"sent", HeaderKey::kDate},
    {"data", HeaderKey::kDate},
    {"datum", HeaderKey::kDate},
    {"sendt", HeaderKey::kDate},
    {"fecha", HeaderKey::kDate},
    {"envoyé", HeaderKey::kDate},
    {"skickat", HeaderKey::kDate},
    {"enviado", HeaderKey::kDate},
    {"inviato", HeaderKey::kDate},
    {"poslato", HeaderKey::kDate},
    {"poslano", HeaderKey::kDate},
    {"gesendet", HeaderKey::kDate},
    {"дата", HeaderKey::kDate},
    {"послано", HeaderKey::kDate},
    {"послато", HeaderKey::kDate},
    {"отправлен", HeaderKey::kDate},
    {"отправлено", HeaderKey::kDate},
    {"subject", HeaderKey::kSubject},
    {"emne", HeaderKey::kSubject},
    {"objet", HeaderKey::kSubject},
    {"ämne", HeaderKey::kSubject},
    {"asunto", HeaderKey::kSubject},
    {"betreff", HeaderKey::kSubject},
    {"oggetto", HeaderKey::kSubject},
    {"assunto", HeaderKey::kSubject},
    {"predmet", HeaderKey::kSubject},
    {"тема", HeaderKey::kSubject},
    {"предмет", HeaderKey::kSubject},
    {"to", HeaderKey::kTo},
    {"a", HeaderKey::kTo},
    {"an", HeaderKey::kTo},
    {"à", HeaderKey::kTo},
    {"za", HeaderKey::kTo},
    {"til", HeaderKey::kTo},
    {"till", HeaderKey::kTo},
    {"para", HeaderKey::kTo},
    {"komu", HeaderKey::kTo},
    {"за", HeaderKey::kTo},
    {"prima", HeaderKey::kTo},
    {"кому", HeaderKey::kTo},
    {"прима", HeaderKey::kTo},
    {"cc", HeaderKey::kCc},
    {"kopie", HeaderKey::kCc},
    {"kopija", HeaderKey::kCc},
    {"копия", HeaderKey::kCc},
    {"копія", HeaderKey::kCc},
    {"копија", HeaderKey::kCc},
    {"attachment", HeaderKey::kAttachments},
    {"attachments", HeaderKey::kAttachments},
    {"anlagen", HeaderKey::kAttachments},
    {"anhänge", HeaderKey::kAttachments},
    {"adjuntos", HeaderKey::kAttachments},
    {"prilozi", HeaderKey::kAttachments},
    {"прилози", HeaderKey::kAttachments},
    {"pièces jointes", HeaderKey::kAttachments},
    {"вложения", HeaderKey::kAttachments},
    {"вложение", HeaderKey::kAttachments},
    {"bcc", HeaderKey::kOther},
    {"reply-to", HeaderKey::kOther},
    {"priority", HeaderKey::kOther},
    {"importance", HeaderKey::kOther},
    {"ответить", HeaderKey::kOther},
}};

const Regex& header_line_re() {
  static const Regex re(
      "^\\s*[*>]?\\s*\\*?\\s*([\\p{L}][\\p{L}\\- ]{0,22}?)\\s?\\*?\\s?:\\s*\\*?\\s*(.*?)\\s*$");
  return re;
}

std::string_view trim_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// White space and the given ASCII characters trimmed from both ends until nothing changes.
std::string_view trim_with(std::string_view s, std::string_view chars) {
  for (;;) {
    const auto t = trim_chars(base::trim_unicode_space(s), chars);
    if (t.size() == s.size()) return t;
    s = t;
  }
}

std::optional<std::string> mail_address(std::string_view v) {
  auto t = base::trim_unicode_space(v);
  // Only back-to-back prefixes go: "mailto: mailto:x@y" keeps its second one.
  while (t.starts_with("mailto:")) t.remove_prefix(7);
  t = base::trim_unicode_space(t);
  if (t.find('@') == std::string_view::npos || t.size() > kMaxAddress) return std::nullopt;
  for (std::size_t i = 0; i < t.size();) {
    const auto d = base::decode_utf8_lossy(t, i);
    if (base::is_unicode_space(d.cp)) return std::nullopt;
    i += d.length;
  }
  return std::string(t);
}

std::optional<std::string> clean_name(std::string_view name) {
  const auto t = base::trim_unicode_space(trim_with(base::trim_unicode_space(name), "\"'"));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void parse_from(std::string_view v, ForwardHeader& h) {
  if (const auto lt = v.rfind('<'); lt != std::string_view::npos) {
    if (const auto gt = v.find('>', lt); gt != std::string_view::npos) {
      if (auto a = mail_address(v.substr(lt + 1, gt - lt - 1))) {
        h.from_address = std::move(a);
        h.from_name = clean_name(v.substr(0, lt));
        return;
      }
    }
  }
  if (const auto m = v.find("[mailto:"); m != std::string_view::npos) {
    const auto close = v.find(']', m);
    const auto inner = v.substr(m + 1, close == std::string_view::npos ? close : close - m - 1);
    if (auto a = mail_address(inner)) {
      h.from_address = std::move(a);
      h.from_name = clean_name(v.substr(0, m));
      return;
    }
  }
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && base::is_unicode_space(base::decode_utf8_lossy(v, i).cp))
      i += base::decode_utf8_lossy(v, i).length;
    auto e = i;
    while (e < v.size() && !base::is_unicode_space(base::decode_utf8_lossy(v, e).cp))
      e += base::decode_utf8_lossy(v, e).length;
    const auto run = v.substr(i, e - i);
    if (run.find('@') != std::string_view::npos) {
      if (auto a = mail_address(trim_chars(run, "\"(),;<>[]"))) {
        h.from_address = std::move(a);
        // The run's text is taken out where it first stands, which may be inside an earlier run.
        std::string name(v);
        name.erase(v.find(run), run.size());
        h.from_name = clean_name(name);
        return;
      }
    }
    i = e;
  }
  h.from_name = clean_name(v);
}

void append_field(std::optional<std::string>& field, std::string_view v) {
  if (field) {
    *field += ' ';
    *field += v;
  } else {
    field = std::string(v);
  }
}

void apply_field(HeaderKey key, std::string_view value, ForwardHeader& h) {
  const auto v = base::trim_unicode_space(value);
  if (v.empty()) return;
  switch (key) {
    case HeaderKey::kFrom:
      if (!h.from_name && !h.from_address) parse_from(v, h);
      return;
    case HeaderKey::kDate:
      return append_field(h.date, v);
    case HeaderKey::kSubject:
      return append_field(h.subject, v);
    case HeaderKey::kTo:
      return append_field(h.to, v);
    case HeaderKey::kCc:
      return append_field(h.cc, v);
    case HeaderKey::kAttachments: {
      std::size_t from = 0;
      while (from <= v.size()) {
        const auto cut = std::min(v.find_first_of(";,", from), v.size());
        const auto name = base::trim_unicode_space(
            trim_chars(base::trim_unicode_space(v.substr(from, cut - from)), "\""));
        if (!name.empty() && name.size() <= kMaxAttachmentName) h.attachments.emplace_back(name);
        from = cut + 1;
      }
      return;
    }
    case HeaderKey::kOther:
      return;
  }
}

struct Block {
  ForwardHeader header;
  std::size_t header_lines = 0;
  std::size_t end = 0;
};

Block header_block(const std::vector<std::string_view>& lines, std::size_t start) {
  const auto blank = [&](std::size_t i) {
    return i < lines.size() && base::trim_unicode_space(lines[i]).empty();
  };
  auto s = start;
  if (blank(s)) {
    ++s;
    if (blank(s)) ++s;
  }
  Block b;
  std::optional<HeaderKey> current;
  auto i = s;
  for (; i < start + kBlockLines && i < lines.size(); ++i) {
    const auto t = base::trim_unicode_space(lines[i]);
    if (t.empty()) break;
    if (auto h = header_line(t)) {
      current = h->key;
      apply_field(h->key, h->value, b.header);
      ++b.header_lines;
      continue;
    }
    const bool list = current == HeaderKey::kTo || current == HeaderKey::kCc ||
                      current == HeaderKey::kAttachments;
    if (b.header_lines > 0 && list &&
        (t.find('@') != std::string_view::npos || t.ends_with(';') || t.ends_with(','))) {
      apply_field(*current, t, b.header);
      continue;
    }
    break;
  }
  b.end = b.header_lines == 0 ? s : i;
  return b;
}

bool has_from(const ForwardHeader& h) { return h.from_name || h.from_address; }

span::Span trimmed_span(std::string_view text, std::size_t from, std::size_t to) {
  const auto piece = text.substr(from, to - from);
  const auto t = base::trim_unicode_space(piece);
  if (t.empty()) return {to, to};
  const auto start = from + static_cast<std::size_t>(t.data() - piece.data());
  return {start, start + t.size()};
}

}  // namespace

std::optional<HeaderLine> header_line(std::string_view line) {
  if (line.size() > kMaxHeaderLine) return std::nullopt;
  const auto m = header_line_re().find(line);
  if (!m) return std::nullopt;
  const auto key = base::unicode_lower(base::trim_unicode_space(m->text(line, 1)),
                                       base::IllFormedUtf8::kReplace);
  const auto row =
      std::find_if(kKeys.begin(), kKeys.end(), [&](const KeyRow& r) { return r.key == key; });
  if (row == kKeys.end()) return std::nullopt;
  const auto value = m->groups[2].matched ? m->text(line, 2) : std::string_view();
  return HeaderLine{row->cls, std::string(trim_with(value, "*"))};
}

std::optional<FoundHeader> find_header(const std::vector<std::string_view>& lines,
                                       bool is_forward) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto t = base::trim_unicode_space(lines[i]);
    if (t.empty()) continue;
    if (t.starts_with('>')) return std::nullopt;
    if (patterns::is_forward_line(t) || (is_forward && patterns::is_original_message(t))) {
      auto b = header_block(lines, i + 1);
      return FoundHeader{std::move(b.header), i, b.end};
    }
    if (is_forward && patterns::is_separator_underscores(t)) {
      auto b = header_block(lines, i + 1);
      if (b.header_lines >= 2 && has_from(b.header))
        return FoundHeader{std::move(b.header), i, b.end};
    } else if (is_forward) {
      const auto h = header_line(t);
      if (h && h->key == HeaderKey::kFrom) {
        auto b = header_block(lines, i);
        if (b.header_lines >= 2 && has_from(b.header) && (b.header.date || b.header.subject))
          return FoundHeader{std::move(b.header), i, b.end};
      }
    }
    if (patterns::is_splitter_window(t)) return std::nullopt;
    if (i + 1 < lines.size()) {
      const auto next = base::trim_unicode_space(lines[i + 1]);
      if (!next.empty() && patterns::is_splitter_window(std::string(t) + " " + std::string(next)))
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<TextForward> split_text(std::string_view text, bool is_forward) {
  std::vector<std::string_view> lines;
  std::vector<std::size_t> starts;
  std::size_t from = 0;
  for (;;) {
    const auto nl = text.find('\n', from);
    starts.push_back(from);
    lines.push_back(text.substr(from, nl == std::string_view::npos ? nl : nl - from));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  auto found = find_header(lines, is_forward);
  if (!found) return std::nullopt;
  const auto body = found->end < lines.size() ? starts[found->end] : text.size();
  return TextForward{std::move(found->header), trimmed_span(text, 0, starts[found->marker]),
                     trimmed_span(text, body, text.size())};
}

bool note_is_signature(std::string_view note, const SplitContext& ctx) {
  const auto t = base::trim_unicode_space(note);
  if (t.empty()) return false;
  std::string text = "\x01\n";
  text += t;
  const auto hit = signature::detect(text, 0, text.size(), ctx);
  return hit &&
         base::trim_unicode_space(std::string_view(text).substr(0, hit->span.start)) == "\x01";
}

}  // namespace orvel::extract::forward
