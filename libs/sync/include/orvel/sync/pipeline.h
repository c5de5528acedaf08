// The pipeline body processor: the full reading of a fetched message through the MIME reader,
// the HTML renderer (on a render thread of its own, waited for a bounded time) and text
// extraction, filling every field of the stored body. A message the MIME reader refuses is
// read by the plain processor instead. The engine builder installs one shared instance.
//
//   auto bodies = std::make_shared<PipelineBodyProcessor>();
//   ProcessedBody body = bodies->process_scoped(raw, std::to_string(message_id));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvel/sync/body_processor.h"
#include "orvel/sync/pipeline_settings.h"

namespace orvel::html::render {
class BoundedRenders;
}

namespace orvel::sync {

namespace pipeline {

inline constexpr std::uint32_t kSanitizerVersion = 14;
inline constexpr std::uint32_t kExtractorVersion = 11;
// Fallback reasons of the render thread, beside the renderer's own limits.
inline constexpr std::uint8_t kRenderPanicked = 4;
inline constexpr std::uint8_t kNoRenderThread = 5;
inline constexpr std::uint8_t kRenderTimedOut = 6;
// Language, stems and the full-text body look at no more characters than this.
inline constexpr std::size_t kAnalysisChars = 200'000;
inline constexpr std::size_t kSnippetChars = 200;

// The own-words text when it holds a letter, else the text without quotes and signature.
[[nodiscard]] std::string own_text(std::string_view text, const std::optional<std::string>& own,
                                   std::string_view split_body_text);
// The language of the own text (or, when it has no letter, of the fallback text); none for
// blank text or an undetected language.
[[nodiscard]] std::optional<std::string> body_language(const std::optional<std::string>& own,
                                                       std::string_view fallback);
// The list preview of the own words; none without own words, for a forward or when blank.
[[nodiscard]] std::optional<std::string> preview_snippet(const std::optional<std::string>& own,
                                                         const QuoteContext& ctx);
// The first kAnalysisChars characters.
[[nodiscard]] std::string_view clip_for_analysis(std::string_view text);
// Whether the text holds an alphabetic character (any script).
[[nodiscard]] bool has_letter(std::string_view text);

}  // namespace pipeline

class PipelineBodyProcessor final : public BodyProcessor {
 public:
  explicit PipelineBodyProcessor(PipelineSettings settings = {});
  // Waits for renders that overran their budget and are still finishing.
  ~PipelineBodyProcessor() override;

  ProcessedBody process(std::string_view raw) const override;
  ProcessedBody process_scoped(std::string_view raw, std::string_view scope) const override;
  std::pair<std::uint32_t, std::uint32_t> versions() const override {
    return {pipeline::kSanitizerVersion, pipeline::kExtractorVersion};
  }
  const PipelineSettings& settings() const { return settings_; }

 private:
  PipelineSettings settings_;
  std::unique_ptr<html::render::BoundedRenders> renders_;
};

}  // namespace orvel::sync
