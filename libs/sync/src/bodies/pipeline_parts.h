// The pieces of the pipeline's record that are made from one source each: the renderer's
// options, the marked display render, the inline images a body keeps, the attachment rows, and the
// compact JSON forms of the stored body columns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/extract/quote_text.h"
#include "orvel/html/render.h"
#include "orvel/mail/mime.h"
#include "orvel/sync/body_processor.h"
#include "orvel/sync/pipeline_settings.h"

namespace orvel::sync::pipeline {

// The limits of every MIME reading of a stored or fetched message.
inline constexpr mail::mime::MimeLimits kMimeLimits{
    .max_bytes = 67'108'864, .max_depth = 32, .max_parts = 2000, .max_decoded_messages = 3};

[[nodiscard]] html::RenderOptions render_options(const PipelineSettings& settings);

// The quote rules' view of a context; it borrows the context's strings.
[[nodiscard]] extract::SplitContext split_context(const QuoteContext& ctx);

// What one display render needs; owned, so that an overrunning render can outlive its caller.
struct RenderJob {
  std::string html;
  std::string scope;                // namespace of the image tokens
  std::optional<std::string> text;  // the plain-text alternative, for the fallback
  html::RenderOptions options;
  QuoteContext quotes;
};

// The display document of one job on the calling thread: rendered, its quoted parts and
// signature marked, the own media block kept in front.
[[nodiscard]] html::RenderedBody render_marked(const RenderJob& job);

// The images the display HTML refers to whose bytes the store keeps: cid images resolved to
// image parts of the message, and data images as the renderer decoded them.
[[nodiscard]] std::vector<InlineImage> inline_images(std::string_view raw,
                                                     const mail::mime::MessageBody& body,
                                                     const std::vector<html::ImageToken>& tokens,
                                                     const mail::mime::MimeLimits& limits);

// One row per attachment, then one per inline part, in message order.
[[nodiscard]] std::vector<AttachmentRow> attachment_rows(const mail::mime::MessageBody& body);
// Whether an attachment the MIME reader marks inline is shown in the body flow.
[[nodiscard]] bool shown_inline(const mail::mime::Attachment& attachment);

// Compact JSON, keys in the stored order; none when the value cannot be written.
[[nodiscard]] std::optional<std::string> profile_json(const html::RenderedBody& body);
[[nodiscard]] std::optional<std::string> image_tokens_json(
    const std::vector<html::ImageToken>& tokens);
[[nodiscard]] std::optional<std::string> links_json(
    const std::vector<html::links::LinkEntry>& links);
[[nodiscard]] std::optional<std::string> quote_spans_json(
    const std::vector<extract::quote::QuoteSpan>& spans);
[[nodiscard]] std::optional<std::string> span_json(const extract::span::Span& span);

}  // namespace orvel::sync::pipeline
