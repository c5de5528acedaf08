// Body processors: a raw message turned into everything the store keeps about its body.
// Processing never fails; problems degrade to absent fields. The plain processor is a small
// self-contained MIME walker without HTML handling, and the fallback of the full one.
//
//   std::shared_ptr<const BodyProcessor> bodies = std::make_shared<PlainBodyProcessor>();
//   ProcessedBody body = bodies->process(raw);
//   row.body_hash = body.body_hash.value_or(body::body_hash(raw));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/kernel/ingest_hooks.h"
#include "orvel/sync/model.h"

namespace orvel::sync {

struct InlineImage {
  std::string token;
  std::string mime;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const InlineImage&, const InlineImage&) = default;
};

struct ProcessedBody {
  std::optional<double> quote_confidence;
  std::optional<std::string> text_plain;
  std::optional<std::string> reply_text;
  std::optional<std::string> quote_spans_json;
  std::optional<std::string> signature_span_json;
  std::optional<std::string> html_sanitized;
  std::optional<std::string> html_profile_json;
  std::optional<std::string> image_tokens_json;
  std::optional<std::string> links_json;
  std::uint32_t sanitizer_version = 0;
  std::uint32_t extractor_version = 0;
  bool hidden_text_flag = false;
  std::vector<AttachmentRow> attachments;
  std::string fts_body;
  std::string stems;
  std::vector<InlineImage> inline_images;
  std::optional<std::string> lang;
  std::optional<std::string> body_hash;
  std::optional<std::string> snippet;
  // The text/calendar parts in part order, for the ingest hooks; absent when this processor
  // does not read them.
  std::optional<std::vector<std::string>> calendar_parts;
  // What the ingest hooks prepared from this body ahead of its write, for the same hooks.
  kernel::PreparedContents hook_content;
  friend bool operator==(const ProcessedBody&, const ProcessedBody&) = default;
};

class BodyProcessor {
 public:
  virtual ~BodyProcessor() = default;
  virtual ProcessedBody process(std::string_view raw) const = 0;
  // `scope` names the image tokens minted for this message.
  virtual ProcessedBody process_scoped(std::string_view raw, std::string_view scope) const = 0;
  // (sanitizer version, extractor version) written into the records.
  virtual std::pair<std::uint32_t, std::uint32_t> versions() const = 0;
};

// Text parts only: no HTML, no images, versions 0.
class PlainBodyProcessor final : public BodyProcessor {
 public:
  ProcessedBody process(std::string_view raw) const override;
  ProcessedBody process_scoped(std::string_view raw, std::string_view scope) const override;
  std::pair<std::uint32_t, std::uint32_t> versions() const override { return {0, 0}; }
};

namespace body {

// Controls, path separators and the right-to-left override become "_"; leading dots go;
// at most 200 characters; "attachment" when nothing is left.
[[nodiscard]] std::string safe_filename(std::string_view name);
// White-space runs folded to one space, ends trimmed, full Unicode lower case.
[[nodiscard]] std::string normalise_text(std::string_view text);
// SHA-256 as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string body_hash(std::string_view bytes);

}  // namespace body
}  // namespace orvel::sync
