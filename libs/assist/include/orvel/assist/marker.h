// The reply markers a drafting model embeds in its text, taken out while the text streams:
// commitment spans ("[[commit:date]]" ... "[[/commit]]"), a decision not to reply
// ("[[no_reply:<reason>]]") and whether the mail was addressed to the owner
// ("[[addressed_to_owner:yes]]"). Known markers never reach the released text; any other
// "[[...]]" passes through as written. Text is held back only while a marker may still be
// completing: a "[[" without "]]" within 48 bytes, or one trailing "[".
//
//   MarkerFilter filter;
//   std::string shown = filter.push(piece);   // released now, markers removed
//   shown += filter.finish();                  // the held tail, unread
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::assist {

// A span of the released text the model marked; byte offsets, start < end.
struct MarkedSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string label;
  friend bool operator==(const MarkedSpan&, const MarkedSpan&) = default;
};

class MarkerFilter {
 public:
  // Longest unfinished marker held back before its "[[" is released as text.
  static constexpr std::size_t kMaxHeld = 48;

  // The text this piece releases (also appended to text()).
  std::string push(std::string_view piece);
  // Releases the held-back text unchanged, markers in it unread.
  std::string finish();

  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] const std::string& pending() const { return pending_; }
  [[nodiscard]] const std::vector<MarkedSpan>& spans() const { return spans_; }
  [[nodiscard]] const std::optional<std::string>& no_reply() const { return no_reply_; }
  [[nodiscard]] const std::optional<bool>& addressed_to_owner() const {
    return addressed_to_owner_;
  }
  // The commitment opened last and not closed: its start and label.
  struct Open {
    std::size_t start = 0;
    std::string label;
  };
  [[nodiscard]] const std::optional<Open>& open_commit() const { return open_; }

 private:
  // Reads one complete marker found at `at` of the text; false when it is no marker of ours.
  bool read_marker(std::string_view content, std::size_t at);

  std::string pending_;
  std::string text_;
  std::vector<MarkedSpan> spans_;
  std::optional<std::string> no_reply_;
  std::optional<Open> open_;
  std::optional<bool> addressed_to_owner_;
};

}  // namespace orvel::assist
