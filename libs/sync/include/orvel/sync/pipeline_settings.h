// What the pipeline body processor reads a message with: the renderer's settings and its
// render wait, and who wrote the message as the quote rules see it.
//
//   PipelineSettings settings;
//   settings.render_budget = std::chrono::milliseconds(500);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvel::sync {

namespace pipeline {

// How long a sync write waits for one message's render before showing its plain text.
inline constexpr std::chrono::milliseconds kRenderBudget{10'000};

// Who wrote the message and whether its subject marks a forward; the quote, preview and
// signature rules read it.
struct QuoteContext {
  std::optional<std::string> sender_name;
  std::optional<std::string> sender_address;
  bool forward_subject = false;
};

}  // namespace pipeline

// The renderer's settings and the render wait of one processor.
struct PipelineSettings {
  std::string image_base = "orvel-img://localhost/";
  std::uint64_t inline_byte_limit = 2'097'152;
  std::uint64_t inline_depth_limit = 1000;
  std::uint64_t depth_limit = 5000;
  std::uint64_t byte_limit = 8'388'608;
  std::uint64_t element_limit = 60'000;
  std::uint64_t data_image_limit = 2'097'152;
  bool upgrade_protocol_relative = true;
  bool own_markup = false;
  std::chrono::milliseconds render_budget = pipeline::kRenderBudget;
};

}  // namespace orvel::sync
