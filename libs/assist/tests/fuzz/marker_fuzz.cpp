// Fuzz target for the reply-marker filter over streamed text: the first byte picks how the
// rest is cut into pieces. Nothing more than an unfinished marker of 48 bytes or one "[" is
// ever held back; every span lies inside the released text; and when no marker is longer
// than what may be held, the released text and what the markers said do not depend on the
// cut (a longer one is read by a whole push but released as text once it cannot be held).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel/assist/marker.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_assist_marker {

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Whether some "[[" closes only beyond the bytes a streamed filter may hold.
bool has_long_marker(std::string_view text) {
  for (auto open = text.find("[["); open != std::string_view::npos;
       open = text.find("[[", open + 1)) {
    const auto close = text.find("]]", open + 2);
    if (close != std::string_view::npos &&
        close + 2 - open > orvel::assist::MarkerFilter::kMaxHeld) {
      return true;
    }
  }
  return false;
}

}  // namespace

ORVEL_FUZZ_TARGET(assist_marker)(const std::uint8_t* data, std::size_t size) {
  using orvel::assist::MarkerFilter;
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 13;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  MarkerFilter whole;
  whole.push(text);
  whole.finish();

  MarkerFilter cut;
  std::size_t piece = step;
  for (std::size_t at = 0; at < text.size(); at += piece, piece = piece % 7 + step) {
    cut.push(text.substr(at, piece));
    require(cut.pending().size() <= MarkerFilter::kMaxHeld);
  }
  cut.finish();
  require(cut.pending().empty());
  for (const auto& span : cut.spans())
    require(span.start < span.end && span.end <= cut.text().size());
  if (has_long_marker(text)) return 0;
  require(cut.text() == whole.text());
  require(cut.spans() == whole.spans());
  require(cut.no_reply() == whole.no_reply());
  require(cut.addressed_to_owner() == whole.addressed_to_owner());
  return 0;
}

}  // namespace fuzz_assist_marker
