// Proof findings: anchoring in a text block (UTF-8 bytes in, UTF-16 units out for the
// editor), the stable id, the failure finding of a model pass and the cleaning of notes.
#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "orvel/assist/proof.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::assist::proof {
namespace {

// Turns byte positions in a text block into findings the editor can show, and gives each finding
// its id. A check makes an F through F::at when it has a place in the text or F::make when it has
// none, and may add actions with F::with. F::build then derives the id and moves the fields into a
// ProofFinding. llm_failed wraps a model error as an F of the same kind, and sanitize_note cleans
// model text before it is put into one.
constexpr std::string_view kFindingLog = "orvel_assist::proof";

bool continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

std::size_t char_start(std::string_view text, std::size_t offset) {
  // An offset inside a character moves back to its lead byte; an offset at or past the end comes
  // back unchanged.
  while (offset > 0 && offset < text.size() &&
         continuation(static_cast<unsigned char>(text[offset]))) {
    --offset;
  }
  return offset;
}

bool boundary(std::string_view text, std::size_t offset) {
  return offset >= text.size() || !continuation(static_cast<unsigned char>(text[offset]));
}

// Each number takes exactly four bytes, so joined path steps stay distinct: {1, 2} gives eight
// bytes and {12} gives four.
std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

bool dropped_char(char32_t c) {
  // Line feeds stay, while tabs and carriage returns go with the other control characters. The
  // ranges above 0x2000 are invisible marks that steer text direction.
  return (c < 0x20 && c != U'\n') || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::uint32_t utf16_offset(std::string_view text, std::size_t byte) {
  const auto end = std::min(byte, text.size());
  std::uint64_t units = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Only lead bytes count, and a four-byte character takes two units: for "aé" followed by an
    // emoji, byte 7 gives 1 + 1 + 2 = 4. An offset inside a character counts that character whole,
    // which is why F::at goes through char_start first.
    if (continuation(c)) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(units);
}

FindingAction dismiss_action() {
  return {FindingActionKind::kDismiss, std::nullopt, "proof.action.dismiss"};
}

F F::at(ProofCheck check, const TextBlock& block, std::size_t start, std::size_t end,
        std::optional<std::string_view> key, FindingSeverity severity) {
  F f;
  f.block_path = block.path;
  const std::string_view text = block.text;
  // Clamping end before start turns a range past the text, or one with start after end, into a
  // valid and possibly empty range.
  end = std::min(end, text.size());
  start = std::min(start, end);
  f.text_start = utf16_offset(text, char_start(text, start));
  f.text_end = utf16_offset(text, char_start(text, end));
  // The anchor is widened or moved to character starts, but the text is copied only if both given
  // offsets already lay on boundaries.
  if (boundary(text, start) && boundary(text, end)) {
    f.expected_text = std::string(text.substr(start, end - start));
  }
  f.message_key = key;
  f.severity = severity;
  f.check = check;
  f.actions = {dismiss_action()};
  return f;
}

F F::make(ProofCheck check, std::string_view key, FindingSeverity severity) {
  F f;
  f.message_key = key;
  f.severity = severity;
  f.check = check;
  f.actions = {dismiss_action()};
  return f;
}

F& F::with(FindingActionKind kind, std::string_view label, std::optional<std::string> value) {
  // New actions go in front of the dismiss action, so they keep the order of the calls and dismiss
  // stays last; without one they go to the end.
  const auto last = std::find_if(actions.begin(), actions.end(), [](const FindingAction& a) {
    return a.kind == FindingActionKind::kDismiss;
  });
  actions.insert(last, FindingAction{kind, std::move(value), std::string(label)});
  return *this;
}

Result<ProofFinding> F::build(F f, const contract::ids::DraftId& draft, std::uint32_t rev) {
  std::string path;
  for (auto p : f.block_path) path += le32(p);
  const auto draft_text = draft.to_string();
  const auto rev_bytes = le32(rev);
  const auto start = le32(f.text_start);
  const auto end = le32(f.text_end);
  const std::string key(f.message_key.value_or(""));
  // Must run before the moves below empty f. Replacement, severity and actions are not part of the
  // id, so findings that differ only in those share it.
  ORVEL_TRY(auto id, mint_id({"finding", draft_text, rev_bytes, check_name(f.check), path, start,
                              end, key, f.text.value_or("")}));
  ProofFinding out;
  out.id = contract::ids::FindingId(id);
  out.check = f.check;
  out.block_path = std::move(f.block_path);
  out.text_start = f.text_start;
  out.text_end = f.text_end;
  out.expected_text = std::move(f.expected_text);
  out.replacement = std::move(f.replacement);
  if (f.message_key) out.message_key = std::string(*f.message_key);
  out.text = std::move(f.text);
  out.severity = f.severity;
  out.blocking = f.blocking;
  out.actions = std::move(f.actions);
  return out;
}

F llm_failed(ProofCheck check, const kernel::LlmError& error) {
  // Keys set here keep the "proof.llm." prefix, because RunSink::send recognises a failed model
  // pass by it.
  std::string_view key = "proof.llm.failed";
  if (std::holds_alternative<kernel::LlmError::NotConfigured>(error.value)) {
    return F::make(check, "proof.llm.unavailable", FindingSeverity::kInfo);
  }
  if (std::holds_alternative<kernel::LlmError::BudgetExceeded>(error.value)) {
    key = "proof.llm.budget";
  } else if (const auto* invalid = std::get_if<kernel::LlmError::InvalidOutput>(&error.value)) {
    // The same text cut_off tests for; other invalid output, such as a schema mismatch, keeps the
    // general key.
    if (invalid->text == "output truncated") key = "proof.llm.tooLong";
  } else if (std::holds_alternative<kernel::LlmError::Offline>(error.value)) {
    key = "proof.llm.offline";
  }
  log::info(kFindingLog, "proof: ai check failed", {{"check", check_name(check)}, {"key", key}});
  auto f = F::make(check, key, FindingSeverity::kInfo);
  f.with(FindingActionKind::kRetry, "proof.action.retry");
  return f;
}

std::string sanitize_note(std::string_view text, std::size_t max) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = base::decode_utf8_lossy(text, i);
    if (!dropped_char(c.cp)) kept.append(text.substr(i, c.length));
    i += c.length;
  }
  // Trimming follows the dropping, since a removed mark may have shielded spaces at either end.
  // The limit is applied last and counts characters, not bytes.
  const auto trimmed = base::trim_unicode_space(kept);
  return std::string(trimmed.substr(0, base::utf8_prefix_length(trimmed, max)));
}

}  // namespace orvel::assist::proof
