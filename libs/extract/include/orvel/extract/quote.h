// quote.h: the short texts made from a message: the reply part of a snippet, the line filter of
// previews, and whether a subject announces a forward.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/extract/signature.h"

namespace orvel::extract::quote {

// The reply part of a snippet whose line breaks may already be spaces: cut before the first
// attribution or signature delimiter; the whole snippet when that leaves nothing.
std::string_view snippet_reply(std::string_view text);
// The lines without quote-marker lines and attributions (one line, or two joined), trimmed.
std::string clean_lines(const std::vector<std::string_view>& lines);
bool is_forward_subject(std::string_view subject);
// The preview of a message in lists: the forwarder's note, or the forwarded message when the
// note is empty or only a signature, else the body's own preview; nothing when the text needs
// no change.
std::optional<std::string> list_preview(std::string_view text, const SplitContext& ctx);
struct TextSplit;  // quote_text.h
// The same preview when the caller has already split `text` with `ctx` (text::split_text): the
// split is then not made a second time.
std::optional<std::string> list_preview(std::string_view text, const SplitContext& ctx,
                                        const TextSplit& split_of_text);

}  // namespace orvel::extract::quote
