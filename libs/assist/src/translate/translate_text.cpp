// The pure text functions of translation: paragraphs and their noise rules, batches, language
// codes and output budgets on the way in; answer reading, alignment, cleaning and the draft
// rewrite on the way out.
#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/assist/proof.h"
#include "orvel/assist/translate.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::assist::translate {
namespace {

namespace docv1 = contract::docv1;
namespace node = contract::docv1::node;
using nlohmann::json;

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = base::decode_utf8_lossy(text, i);
    if (base::is_unicode_space(c.cp)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += c.length;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool has_alnum(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = base::decode_utf8_lossy(text, i);
    if (c.well_formed && base::is_unicode_alphanumeric(c.cp)) return true;
    i += c.length;
  }
  return false;
}

bool has_ascii_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return base::ascii_is_digit(c); });
}

// The last character of the text (trailing white space ignored), or none.
std::optional<char32_t> last_char(std::string_view text) {
  const auto t = base::trim_unicode_space_end(text);
  if (t.empty()) return std::nullopt;
  return base::decode_utf8_before(t, t.size()).cp;
}

bool ends_sentence(std::string_view text, std::u32string_view marks) {
  const auto last = last_char(text);
  return last && marks.find(*last) != std::u32string_view::npos;
}

// A caption a button or link may carry: short, no digit, not ending like a sentence.
bool short_caption(std::string_view caption) {
  return words_of(caption).size() <= 7 && base::utf8_char_count(caption) <= 60 &&
         !has_ascii_digit(caption);
}

bool caption_shape(std::string_view caption, std::u32string_view marks) {
  return short_caption(caption) && !ends_sentence(caption, marks);
}

// One pass into a new text: replacing in place would move the rest of a long message once
// per line break.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (; at != std::string::npos; at = text.find(from, done)) {
    out.append(text, done, at - done);
    out.append(to);
    done = at + from.size();
  }
  out.append(text, done, std::string::npos);
  text = std::move(out);
}

// The line with every "(http...)" group removed; whether one was.
std::pair<std::string, bool> without_bracketed_links(std::string_view line) {
  std::string out;
  bool removed = false;
  std::size_t i = 0;
  // Where the group after a "(" stops: white space or ")". Every "(" before that stop
  // shares it, so a run of "(" is scanned once.
  std::size_t stop = 0;
  while (i < line.size()) {
    const auto open = line.find('(', i);
    if (open == std::string_view::npos) break;
    out.append(line.substr(i, open - i));
    if (stop <= open) {
      stop = open + 1;
      while (stop < line.size() && line[stop] != ')') {
        const auto c = base::decode_utf8_lossy(line, stop);
        if (base::is_unicode_space(c.cp)) break;
        stop += c.length;
      }
    }
    const std::size_t j = stop;
    const auto inside = line.substr(open + 1, j - open - 1);
    if (j < line.size() && line[j] == ')' &&
        (base::ascii_istarts_with(inside, "http://") ||
         base::ascii_istarts_with(inside, "https://"))) {
      removed = true;
      i = j + 1;
    } else {
      out.push_back('(');
      i = open + 1;
    }
  }
  out.append(line.substr(std::min(i, line.size())));
  return {std::move(out), removed};
}

std::string_view strip_caption_tail(std::string_view text) {
  for (;;) {
    if (text.empty()) return text;
    const auto c = base::decode_utf8_before(text, text.size());
    if (c.cp != U' ' && c.cp != U'>' && c.cp != U'\u203A' && c.cp != U'\u00BB') return text;
    text.remove_suffix(c.length);
  }
}

bool has_lowered_prefix(std::string_view lowered, std::initializer_list<std::string_view> heads) {
  return std::any_of(heads.begin(), heads.end(),
                     [&](std::string_view head) { return lowered.starts_with(head); });
}

constexpr std::u32string_view kCaptionStops = U".,:;!?\u2026";

std::size_t limit_of(std::string_view source) { return 4 * base::utf8_char_count(source) + 200; }

ApiError refused(std::string text) { return error(ErrorCode::kLlmInvalidOutput, std::move(text)); }

// ---- rewrite ----

void decision_ids(const docv1::DocContent& nodes, std::vector<contract::ids::CommitmentId>& out) {
  for (const auto& n : nodes) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, node::Decision>) {
            out.push_back(v.attrs.commitment_id);
            decision_ids(v.content, out);
          } else if constexpr (requires { v.content; }) {
            decision_ids(v.content, out);
          }
        },
        static_cast<const docv1::DocNodeVariant&>(n));
  }
}

docv1::DocContent translated_content(const docv1::DocContent& old, const std::string& text) {
  std::vector<contract::ids::CommitmentId> ids;
  decision_ids(old, ids);
  docv1::DocContent content{docv1::DocNode(node::Text{text, {}})};
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    node::Decision d;
    d.attrs.commitment_id = *it;
    d.content = std::move(content);
    content = docv1::DocContent{docv1::DocNode(std::move(d))};
  }
  return content;
}

// A decision node at block level is one translation unit: the whole of its text comes back as
// one text, so its content becomes one block (the first paragraph or heading kept as the form)
// holding that text; otherwise the translation would be dropped and the block left as it was.
template <class Block>
docv1::DocContent one_block(Block form, const docv1::DocContent& old, const std::string& text) {
  form.content = translated_content(old, text);
  return {docv1::DocNode(std::move(form))};
}

docv1::DocContent translated_blocks(const docv1::DocContent& old, const std::string& text) {
  for (const auto& n : old) {
    if (const auto* p = std::get_if<node::Paragraph>(&n)) return one_block(*p, old, text);
    if (const auto* h = std::get_if<node::Heading>(&n)) return one_block(*h, old, text);
  }
  return translated_content(old, text);
}

void rewrite_nodes(docv1::DocContent& nodes, std::vector<std::uint32_t>& path,
                   const TranslationMap& map) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    path.push_back(static_cast<std::uint32_t>(i));
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, node::Paragraph> || std::is_same_v<T, node::Heading>) {
            if (const auto found = map.find(path); found != map.end()) {
              v.content = translated_content(v.content, found->second);
            }
          } else if constexpr (std::is_same_v<T, node::BulletList> ||
                               std::is_same_v<T, node::OrderedList> ||
                               std::is_same_v<T, node::ListItem> ||
                               std::is_same_v<T, node::Blockquote>) {
            rewrite_nodes(v.content, path, map);
          } else if constexpr (std::is_same_v<T, node::Decision>) {
            if (const auto found = map.find(path); found != map.end()) {
              v.content = translated_blocks(v.content, found->second);
            } else {
              rewrite_nodes(v.content, path, map);
            }
          }
        },
        static_cast<docv1::DocNodeVariant&>(nodes[i]));
    path.pop_back();
  }
}

std::string cut_numbered(std::string text) {
  text.resize(base::utf8_prefix_length(text, kMaxNumberedChars));
  return text;
}

}  // namespace

std::vector<std::string> split_paragraphs(std::string_view text) {
  std::string normal(text);
  replace_all(normal, "\r\n", "\n");
  replace_all(normal, "&nbsp;", " ");
  replace_all(normal, "&#160;", " ");
  replace_all(normal, "\u00A0", " ");

  std::vector<std::string> out;
  std::vector<std::string> pending;
  const auto close = [&] {
    if (pending.empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += pending[i];
    }
    pending.clear();
    out.emplace_back(base::trim_unicode_space(joined));
  };
  for (const auto line : lines_of(normal)) {
    if (out.size() >= kMaxParagraphs) break;
    if (base::trim_unicode_space(line).empty()) {
      close();
      continue;
    }
    auto [cleaned, removed] = without_bracketed_links(line);
    if (removed && base::trim_unicode_space_end(line).ends_with(')')) {
      // Only spaces and arrows come off its end, so other white space left there is the
      // caption's last character.
      const auto caption = strip_caption_tail(base::trim_unicode_space(cleaned));
      if (!caption.empty() && short_caption(caption) &&
          kCaptionStops.find(base::decode_utf8_before(caption, caption.size()).cp) ==
              std::u32string_view::npos) {
        continue;
      }
    }
    const auto kept = base::trim_unicode_space_end(cleaned);
    if (!base::trim_unicode_space(kept).empty()) pending.emplace_back(kept);
  }
  close();
  if (out.size() > kMaxParagraphs) out.resize(kMaxParagraphs);
  return out;
}

bool is_bare_link(std::string_view word) {
  constexpr std::string_view kStrip = "\"'(),.;<>[]";
  while (!word.empty() && kStrip.find(word.front()) != std::string_view::npos)
    word.remove_prefix(1);
  while (!word.empty() && kStrip.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  if (word.empty()) return true;
  const std::string lowered = base::ascii_lower(word);
  if (has_lowered_prefix(lowered, {"http://", "https://", "www.", "mailto:", "tel:"})) return true;
  const auto at = lowered.rfind('@');
  return at != std::string::npos && lowered.find('.', at) != std::string::npos &&
         lowered.find(' ') == std::string::npos;
}

bool only_links(std::string_view line) {
  const auto t = base::trim_unicode_space(line);
  if (!has_alnum(t)) return false;
  const auto words = words_of(t);
  return std::all_of(words.begin(), words.end(), [](auto w) { return is_bare_link(w); });
}

bool is_noise_line(std::string_view line) {
  const auto t = base::trim_unicode_space(line);
  if (!has_alnum(t)) return true;
  const auto digits =
      std::count_if(t.begin(), t.end(), [](char c) { return base::ascii_is_digit(c); });
  constexpr std::string_view kPhone = "0123456789 +-()./";
  if (digits >= 6 && digits <= 15 && std::all_of(t.begin(), t.end(), [&](char c) {
        return kPhone.find(c) != std::string_view::npos;
      })) {
    return true;
  }
  const auto words = words_of(t);
  return std::all_of(words.begin(), words.end(), [](auto w) { return is_bare_link(w); });
}

bool is_button_caption(std::string_view paragraph, std::optional<std::string_view> next) {
  std::size_t link_lines = 0;
  std::vector<std::string_view> text_lines;
  for (const auto line : lines_of(paragraph)) {
    if (only_links(line)) {
      ++link_lines;
    } else {
      text_lines.push_back(line);
    }
  }
  if (text_lines.size() != 1) return false;
  const auto words = words_of(text_lines[0]);
  std::string caption(text_lines[0]);
  bool own_link = false;
  if (words.size() >= 2 && is_bare_link(words.back()) &&
      std::none_of(words.begin(), words.end() - 1, [](auto w) { return is_bare_link(w); })) {
    caption.clear();
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (i > 0) caption += ' ';
      caption.append(words[i]);
    }
    own_link = true;
  }
  const bool qualifies = caption_shape(caption, U".:!?\u2026;,");
  if (own_link || link_lines > 0) return qualifies;
  if (!next || base::trim_unicode_space(*next).empty()) return false;
  bool any_link = false;
  for (const auto line : lines_of(*next)) {
    if (!is_noise_line(line)) return false;
    any_link = any_link || only_links(line);
  }
  return any_link && qualifies;
}

std::vector<std::size_t> targets(const std::vector<std::string>& paragraphs) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    const auto lines = lines_of(paragraphs[i]);
    const bool noise =
        std::all_of(lines.begin(), lines.end(), [](auto l) { return is_noise_line(l); });
    std::optional<std::string_view> next;
    if (i + 1 < paragraphs.size()) next = paragraphs[i + 1];
    if (noise || is_button_caption(paragraphs[i], next)) continue;
    out.push_back(i);
  }
  return out;
}

std::vector<std::vector<std::size_t>> batches(const std::vector<std::size_t>& targets,
                                              const std::vector<std::string>& paragraphs) {
  std::vector<std::vector<std::size_t>> out;
  std::vector<std::size_t> running;
  std::size_t sum = 0;
  for (const auto index : targets) {
    const std::size_t chars = base::utf8_char_count(paragraphs[index]);
    if (!running.empty() && (running.size() >= kBatchParagraphs || sum + chars > kBatchChars)) {
      out.push_back(std::move(running));
      running.clear();
      sum = 0;
    }
    running.push_back(index);
    sum += chars;
  }
  if (!running.empty()) out.push_back(std::move(running));
  return out;
}

bool valid_lang(std::string_view code) {
  bool first = true;
  for (;;) {
    const auto dash = code.find('-');
    const auto part = code.substr(0, dash);
    if (first) {
      if (part.size() < 2 || part.size() > 3 ||
          !std::all_of(part.begin(), part.end(), [](char c) { return base::ascii_is_alpha(c); })) {
        return false;
      }
    } else if (part.size() < 2 || part.size() > 8 ||
               !std::all_of(part.begin(), part.end(),
                            [](char c) { return base::ascii_is_alnum(c); })) {
      return false;
    }
    if (dash == std::string_view::npos) return true;
    code.remove_prefix(dash + 1);
    first = false;
  }
}

std::string language_name(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kNames = {{
      {"en", "English"},
      {"ru", "Russian"},
      {"es", "Spanish"},
      {"de", "German"},
      {"fr", "French"},
      {"it", "Italian"},
      {"pt", "Portuguese"},
      {"sr", "Serbian"},
      {"uk", "Ukrainian"},
      {"pl", "Polish"},
      {"nl", "Dutch"},
      {"ca", "Catalan"},
      {"tr", "Turkish"},
      {"zh", "Chinese"},
      {"ja", "Japanese"},
      {"ko", "Korean"},
      {"ar", "Arabic"},
      {"he", "Hebrew"},
  }};
  const std::string primary = base::ascii_lower(code.substr(0, code.find('-')));
  for (const auto& [key, name] : kNames) {
    if (key == primary) return std::string(name);
  }
  return std::string(code);
}

std::uint32_t output_budget(const std::vector<std::string>& paragraphs, std::string_view target) {
  std::uint64_t s = 0;
  for (const auto& p : paragraphs) s += base::utf8_char_count(p) + 8;
  static constexpr std::array<std::string_view, 15> kDense = {
      "ru", "uk", "be", "bg", "sr", "mk", "el", "ar", "he", "fa", "zh", "ja", "ko", "th", "hi"};
  const std::string primary = base::ascii_lower(target.substr(0, target.find('-')));
  const bool dense = std::find(kDense.begin(), kDense.end(), primary) != kDense.end();
  const std::uint64_t base = dense ? s + s / 4 : (2 * s) / 3;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(base + 512, 4'096, 16'384));
}

std::string numbered_paragraphs(const std::vector<std::string>& paragraphs) {
  std::string out;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i > 0) out += '\n';
    out += "<p n=\"" + std::to_string(i) + "\">" + paragraphs[i] + "</p>";
  }
  return cut_numbered(std::move(out));
}

std::string numbered_units(const std::vector<std::string>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += "[" + std::to_string(i) + "] " + units[i];
  }
  return cut_numbered(std::move(out));
}

std::optional<std::vector<std::string>> content_targets(const json& answer, std::size_t n) {
  const json* items = nullptr;
  if (answer.is_object()) {
    if (const auto found = answer.find("items"); found != answer.end() && found->is_array()) {
      items = &*found;
    }
  }
  if (items == nullptr) {
    const json* paragraphs = nullptr;
    if (answer.is_object()) {
      if (const auto found = answer.find("paragraphs"); found != answer.end()) {
        paragraphs = &*found;
      }
    } else if (answer.is_array() && answer.size() == 1) {
      paragraphs = &answer[0];
    }
    if (paragraphs == nullptr || !paragraphs->is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& p : *paragraphs) {
      if (!p.is_string()) return std::nullopt;
      texts.push_back(p.get<std::string>());
    }
    return align(std::move(texts), n);
  }
  std::vector<std::pair<std::uint64_t, std::string>> entries;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const auto i = item.find("i");
    const auto text = item.find("text");
    if (i == item.end() || text == item.end() || !text->is_string()) continue;
    if (!i->is_number_unsigned() && !(i->is_number_integer() && i->get<std::int64_t>() >= 0)) {
      continue;
    }
    entries.emplace_back(i->get<std::uint64_t>(), text->get<std::string>());
  }
  const bool from_one =
      n > 0 && !entries.empty() &&
      std::all_of(entries.begin(), entries.end(),
                  [&](const auto& e) { return e.first >= 1 && e.first <= n; }) &&
      std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == n; });
  std::vector<std::optional<std::string>> slots(n);
  for (auto& [i, text] : entries) {
    const std::uint64_t at = from_one ? i - 1 : i;
    if (at >= n) return std::nullopt;
    auto& slot = slots[at];
    if (!slot) {
      slot = std::move(text);
    } else if (!base::trim_unicode_space(text).empty()) {
      if (!base::trim_unicode_space(*slot).empty()) *slot += '\n';
      *slot += text;
    }
  }
  if (n == 0) return std::vector<std::string>{};
  const auto filled = static_cast<std::size_t>(
      std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); }));
  if (2 * filled < n) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(n);
  for (auto& slot : slots) out.push_back(slot ? std::move(*slot) : std::string());
  return out;
}

std::optional<std::vector<std::string>> align(std::vector<std::string> texts, std::size_t n) {
  while (texts.size() > n && base::trim_unicode_space(texts.back()).empty()) texts.pop_back();
  if (texts.size() != n) return std::nullopt;
  return texts;
}

Result<std::vector<std::string>> clean_content(const std::vector<std::string>& sources,
                                               const std::vector<std::string>& translations) {
  if (sources.size() != translations.size()) {
    return std::unexpected(refused("translation paragraph count"));
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (base::utf8_char_count(translations[i]) > limit_of(sources[i])) {
      return std::unexpected(refused("translation misaligned"));
    }
  }
  std::vector<std::string> out;
  out.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    out.push_back(strip_noise_lines(proof::sanitize_note(translations[i], limit_of(sources[i]))));
  }
  return out;
}

std::string strip_noise_lines(std::string_view text) {
  std::string out;
  bool first = true;
  for (auto line : lines_of(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (only_links(line)) continue;
    if (!first) out += '\n';
    out.append(line);
    first = false;
  }
  return std::string(base::trim_unicode_space(out));
}

docv1::DocV1 rewrite(const docv1::DocV1& doc, const TranslationMap& map) {
  docv1::DocV1 out = doc;
  if (map.empty()) return out;
  std::vector<std::uint32_t> path;
  rewrite_nodes(out.content, path, map);
  return out;
}

}  // namespace orvel::assist::translate
