// The visible text of a Word document as located blocks: body paragraphs and top-level
// table cells, deleted text left out.
#include <algorithm>
#include <cstdint>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/mail/package.h"
#include "package_zip.h"

namespace orvel::mail::package {
namespace {

constexpr std::uint64_t kDocumentBytes = 16'777'216;
constexpr std::size_t kMaxBlocks = 100'000;
constexpr std::size_t kMaxChars = 2'000'000;

bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '.' || c == '-' || (static_cast<unsigned char>(c) >= 0x80);
}

// The number of "#123" or "#x7B"; none when it is not a number at all.
std::optional<std::uint32_t> reference_number(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    const int d = hex ? base::ascii_hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) return std::nullopt;
    value =
        std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), 0x110000);
  }
  return value;
}

// The target of the instruction that stands in for a character reference the parser refuses.
constexpr std::string_view kCharTarget = "orvel-char";

// What replaces the reference `&name;`. The parser refuses references it cannot resolve
// (undeclared names, numbers that are not XML characters), where the text should lose the
// undeclared ones and still get every Unicode scalar value: in character data such a number
// becomes an instruction the walk reads back; in an attribute, which is never read as text,
// it is dropped.
void put_reference(std::string& out, std::string_view name, bool in_content) {
  static constexpr std::string_view kPredefined[] = {"lt", "gt", "amp", "quot", "apos"};
  const auto number = reference_number(name);
  if (!number) {
    if (std::find(std::begin(kPredefined), std::end(kPredefined), name) != std::end(kPredefined))
      out.append("&").append(name).append(";");
    return;
  }
  if (is_xml_char(*number)) {
    // The parser reads hexadecimal references only with a lower-case "x".
    if (name[1] == 'X') {
      out.append("&#x").append(name.substr(2)).append(";");
    } else {
      out.append("&").append(name).append(";");
    }
    return;
  }
  if (in_content && *number <= 0x10FFFF && (*number < 0xD800 || *number > 0xDFFF))
    out.append("<?").append(kCharTarget).append(" ").append(name).append("?>");
}

// The reference starting at `amp` put to `out`; gives the position after it. A '&' that
// starts no reference is kept for the parser to refuse.
std::size_t take_reference(std::string_view xml, std::size_t amp, std::string& out,
                           bool in_content) {
  std::size_t end = amp + 1;
  if (end < xml.size() && xml[end] == '#') ++end;
  while (end < xml.size() && is_name_char(xml[end])) ++end;
  if (end >= xml.size() || xml[end] != ';' || end == amp + 1) {
    out += '&';
    return amp + 1;
  }
  put_reference(out, xml.substr(amp + 1, end - amp - 1), in_content);
  return end + 1;
}

// The part with its references made readable for the parser. Comments, character-data
// sections and instructions are copied as they stand (the walk reads none of them), except
// an instruction that names the stand-in target, which is left out so that only references
// produce one.
std::string prepare_references(std::string_view xml) {
  std::string out;
  out.reserve(xml.size());
  std::size_t pos = 0;
  // Elements open at `pos`.
  std::size_t depth = 0;
  // Gives whether `close` came.
  const auto copy_through = [&](std::size_t from, std::string_view close) {
    const std::size_t at = xml.find(close, from);
    const std::size_t stop = at == std::string_view::npos ? xml.size() : at + close.size();
    out.append(xml.substr(pos, stop - pos));
    pos = stop;
    return at != std::string_view::npos;
  };
  while (pos < xml.size()) {
    const std::size_t mark = xml.find_first_of("&<", pos);
    if (mark == std::string_view::npos) {
      out.append(xml.substr(pos));
      break;
    }
    out.append(xml.substr(pos, mark - pos));
    pos = mark;
    if (xml[pos] == '&') {
      // Outside the root element a reference is malformed whatever it names: it stays for
      // the parser to refuse rather than being dropped or turned into an instruction.
      if (depth == 0) {
        out += '&';
        ++pos;
        continue;
      }
      pos = take_reference(xml, pos, out, true);
      continue;
    }
    const std::string_view rest = xml.substr(pos);
    if (rest.starts_with("<!--")) {
      copy_through(pos + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      copy_through(pos + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      std::size_t name_end = 2;
      while (name_end < rest.size() && is_name_char(rest[name_end])) ++name_end;
      const bool stand_in = rest.substr(2, name_end - 2) == kCharTarget;
      const std::size_t before = out.size();
      // An unclosed one stays for the parser to refuse.
      if (copy_through(pos + 2, "?>") && stand_in) out.resize(before);
    } else {
      // A tag: references stand only inside its quoted attribute values.
      char quote = 0;
      const std::size_t tag = out.size();
      out += '<';
      ++pos;
      while (pos < xml.size()) {
        const char c = xml[pos];
        if (quote != 0 && c == '&') {
          pos = take_reference(xml, pos, out, false);
          continue;
        }
        out += c;
        ++pos;
        if (quote != 0 && c == quote) {
          quote = 0;
        } else if (quote == 0 && (c == '"' || c == '\'')) {
          quote = c;
        } else if (quote == 0 && c == '>') {
          break;
        }
      }
      const std::string_view written = std::string_view(out).substr(tag);
      if (written.starts_with("</")) {
        if (depth > 0) --depth;
      } else if (!written.starts_with("<!") && !written.ends_with("/>")) {
        ++depth;
      }
    }
  }
  return out;
}

struct OpenTable {
  std::uint32_t number = 0;
  std::uint32_t row = 0;
  std::uint32_t cell = 0;
};

class DocumentWalk {
 public:
  void start(std::string_view name) {
    if (name == "p") {
      paragraph_.clear();
      in_paragraph_ = true;
    } else if (name == "t") {
      in_text_ = true;
    } else if (name == "tbl") {
      tables_.push_back(OpenTable{++table_count_, 0, 0});
    } else if (name == "tr" && !tables_.empty()) {
      ++tables_.back().row;
      tables_.back().cell = 0;
    } else if (name == "tc" && !tables_.empty()) {
      ++tables_.back().cell;
      if (tables_.size() == 1) cell_ = std::string();
    } else if (name == "del" || name == "delText") {
      deleted_ = true;
    }
  }

  void end(std::string_view name) {
    if (name == "p") {
      flush_paragraph();
      in_paragraph_ = false;
    } else if (name == "t") {
      in_text_ = false;
    } else if (name == "tc" && tables_.size() == 1) {
      take_cell();
    } else if (name == "tbl" && !tables_.empty()) {
      tables_.pop_back();
    } else if (name == "del" || name == "delText") {
      deleted_ = false;
    }
  }

  void empty(std::string_view name) {
    if (name == "p" && tables_.empty()) ++paragraph_count_;
    if ((name == "br" || name == "cr") && in_paragraph_) paragraph_ += '\n';
    if (name == "tab" && in_paragraph_) paragraph_ += '\t';
  }

  void text(std::string_view text) {
    if (in_text_ && !deleted_) append(text);
  }

  void reference(std::string_view name) {
    if (!in_text_ || deleted_) return;
    static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
        {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"quot", "\""}, {"apos", "'"}};
    for (const auto& [entity, value] : kNamed) {
      if (name == entity) return append(value);
    }
    const auto number = reference_number(name);
    if (!number || *number > 0x10FFFF || (*number >= 0xD800 && *number <= 0xDFFF)) return;
    std::string encoded;
    base::append_utf8(encoded, *number);
    append(encoded);
  }

  [[nodiscard]] bool finished() const {
    return finished_ || blocks_.size() >= kMaxBlocks || chars_ >= kMaxChars;
  }
  DocxText result() && { return DocxText{std::move(blocks_)}; }

 private:
  void append(std::string_view text) {
    const std::size_t n = base::utf8_char_count(text);
    if (chars_ + n < kMaxChars) {
      paragraph_ += text;
      chars_ += n;
      return;
    }
    paragraph_ += text.substr(0, base::utf8_prefix_length(text, kMaxChars - chars_));
    chars_ = kMaxChars;
    flush_paragraph();
    if (cell_) take_cell();
    finished_ = true;
  }

  void flush_paragraph() {
    std::string text = std::move(paragraph_);
    paragraph_.clear();
    if (cell_) {
      if (text.empty()) return;
      if (!cell_->empty()) *cell_ += '\n';
      *cell_ += text;
    } else if (tables_.empty()) {
      ++paragraph_count_;
      if (!base::trim_unicode_space(text).empty())
        add("p" + std::to_string(paragraph_count_), std::move(text));
    }
  }

  void take_cell() {
    std::optional<std::string> cell = std::move(cell_);
    cell_.reset();
    if (!cell || base::trim_unicode_space(*cell).empty() || tables_.empty()) return;
    const OpenTable& t = tables_.front();
    add("t" + std::to_string(t.number) + ".r" + std::to_string(t.row) + ".c" +
            std::to_string(t.cell),
        std::move(*cell));
  }

  void add(std::string location, std::string text) {
    blocks_.push_back(TextBlock{std::move(location), std::move(text)});
  }

  std::vector<TextBlock> blocks_;
  std::string paragraph_;
  bool in_paragraph_ = false;
  bool in_text_ = false;
  bool deleted_ = false;
  bool finished_ = false;
  std::uint32_t paragraph_count_ = 0;
  std::uint32_t table_count_ = 0;
  std::vector<OpenTable> tables_;
  std::optional<std::string> cell_;
  std::size_t chars_ = 0;
};

std::expected<DocxText, TextError> walk(std::string_view xml) {
  // A well-formed part is read to its limits even where a run of text passes the parser's
  // ten million bytes or the body nests deeper than 256 levels. Lifting the parser's caps
  // also lifts its guard on entity expansion, so that is done only for a part in which no
  // document type (and hence no entity) can be declared.
  const bool declares_nothing = xml.find("<!DOCTYPE") == std::string_view::npos;
  XmlReader reader(xml,
                   declares_nothing ? XmlReader::Limits::kWholeText : XmlReader::Limits::kOrdinary);
  DocumentWalk walk;
  while (!walk.finished()) {
    switch (reader.next()) {
      case XmlReader::Event::kError:
        return std::unexpected(TextError::kNoText);
      case XmlReader::Event::kDone:
        return std::move(walk).result();
      case XmlReader::Event::kStart:
        walk.start(reader.local_name());
        break;
      case XmlReader::Event::kEnd:
        walk.end(reader.local_name());
        break;
      case XmlReader::Event::kEmpty:
        walk.empty(reader.local_name());
        break;
      case XmlReader::Event::kText:
        walk.text(reader.text());
        break;
      case XmlReader::Event::kReference:
        walk.reference(reader.local_name());
        break;
      case XmlReader::Event::kInstruction:
        if (reader.local_name() == kCharTarget) walk.reference(reader.text());
        break;
      case XmlReader::Event::kOther:
        break;
    }
  }
  return std::move(walk).result();
}

}  // namespace

std::string DocxText::to_located_text() const {
  std::string out;
  for (const TextBlock& block : blocks) out += "[" + block.location + "] " + block.text + "\n";
  return out;
}

std::expected<DocxText, TextError> docx_text(std::span<const std::uint8_t> bytes) {
  const PackageReport report = inspect(bytes);
  if (report.kind != PackageKind::kOoxml || !report.issues.empty()) {
    return std::unexpected(TextError::kNoText);
  }
  const auto archive = ZipArchive::open(bytes);
  if (!archive) return std::unexpected(TextError::kNoText);
  std::uint64_t budget = kDocumentBytes;
  const EntryRead document = archive->read_entry("word/document.xml", budget);
  if (!document) return std::unexpected(TextError::kNoText);
  const std::optional<std::string>& xml = *document;
  if (!xml) return std::unexpected(TextError::kNoText);
  return walk(prepare_references(base::lossy_utf8(*xml)));
}

}  // namespace orvel::mail::package
