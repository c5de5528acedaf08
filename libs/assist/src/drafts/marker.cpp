/*
 * Takes double-bracket markers out of streamed model text and keeps what they say: commit spans, a
 * no-reply reason and whether the mail addresses the owner. Each push joins its piece to the text
 * still held, releases what can no longer belong to a marker and holds the rest; finish releases
 * the remainder when the stream ends. Span offsets count bytes of released text, so text_ has to
 * grow by exactly what the caller is given.
 */
#include "orvel/assist/marker.h"

#include <algorithm>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"

namespace orvel::assist {
namespace {

std::string_view drop_leading(std::string_view text, std::string_view chars) {
  const auto at = text.find_first_not_of(chars);
  return at == std::string_view::npos ? std::string_view{} : text.substr(at);
}

// Takes the word after the marker name: "no-reply: ack-only" gives "ack_only". A reason that is
// empty, longer than 32 bytes or has other characters than a to z and underscore becomes "other".
std::string reason_of(std::string content) {
  std::replace(content.begin(), content.end(), '-', '_');
  std::string_view rest = content;
  constexpr std::string_view kWord = "no_reply";
  while (rest.starts_with(kWord)) rest.remove_prefix(kWord.size());
  rest = base::trim_unicode_space(drop_leading(rest, " :="));
  if (rest.starts_with("reason=")) rest = base::trim_unicode_space(rest.substr(7));
  const bool word = !rest.empty() && rest.size() <= 32 &&
                    std::all_of(rest.begin(), rest.end(),
                                [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
  return word ? std::string(rest) : std::string("other");
}

}  // namespace

bool MarkerFilter::read_marker(std::string_view content, std::size_t at) {
  if (content.size() >= 7 && content.starts_with("commit:")) {
    // A commitment still open is dropped: the model opened another without closing it.
    open_ = Open{at, std::string(content.substr(7))};
    return true;
  }
  if (content == "/commit") {
    if (open_) {
      // A span with no text released since it opened has start equal to at and is dropped.
      if (open_->start < at) spans_.push_back({open_->start, at, std::move(open_->label)});
      open_.reset();
    }
    return true;
  }
  if (content.size() >= 8 && (content.starts_with("no_reply") || content.starts_with("no-reply"))) {
    no_reply_ = reason_of(std::string(content));
    return true;
  }
  if (content.size() > 17) {
    std::string plain(content);
    std::replace(plain.begin(), plain.end(), '-', '_');
    constexpr std::string_view kWord = "addressed_to_owner";
    if (std::string_view(plain).starts_with(kWord)) {
      auto rest = base::trim_unicode_space(
          drop_leading(std::string_view(plain).substr(kWord.size()), " :="));
      addressed_to_owner_ = rest == "true" || rest == "yes";
      return true;
    }
  }
  return false;
}

std::string MarkerFilter::push(std::string_view piece) {
  pending_.append(piece);
  std::string released;
  for (;;) {
    const auto open = pending_.find("[[");
    if (open == std::string::npos) {
      // A lone trailing "[" may become the start of a marker with the next piece.
      const std::size_t keep = pending_.ends_with('[') ? 1 : 0;
      released.append(pending_, 0, pending_.size() - keep);
      pending_.erase(0, pending_.size() - keep);
      break;
    }
    released.append(pending_, 0, open);
    pending_.erase(0, open);
    const auto close = pending_.find("]]", 2);
    if (close == std::string::npos) {
      // An unclosed marker waits for the next piece until more than kMaxHeld bytes are held; then
      // its brackets go out as plain text and the scan goes on behind them.
      if (pending_.size() <= kMaxHeld) break;
      released.append("[[");
      pending_.erase(0, 2);
      continue;
    }
    const auto whole = close + 2;
    const auto content = base::ascii_lower(
        base::trim_unicode_space(std::string_view(pending_).substr(2, close - 2)));
    // With 10 bytes in text_ and 5 in released, the marker stands at 15. One that read_marker does
    // not know stays in the text as it was written.
    if (!read_marker(content, text_.size() + released.size())) {
      released.append(pending_, 0, whole);
    }
    pending_.erase(0, whole);
  }
  text_.append(released);
  return released;
}

std::string MarkerFilter::finish() {
  std::string released = std::move(pending_);
  pending_.clear();
  text_.append(released);
  return released;
}

}  // namespace orvel::assist
