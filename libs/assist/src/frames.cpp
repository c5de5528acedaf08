#include "orvel/assist/frames.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace orvel::assist {

FrameEmitter::FrameEmitter(kernel::FrameSender frames) : frames_(std::move(frames)) {}

std::uint64_t FrameEmitter::last_seq() const {
  std::lock_guard lock(counter_->mutex);
  return counter_->seq;
}

std::uint64_t FrameEmitter::push(nlohmann::json value) {
  auto shared = kernel::share_json(std::move(value));
  // Numbered and pushed under one lock, so the numbers follow the order frames enter.
  std::lock_guard lock(counter_->mutex);
  // A closed stream drops the frame; its number stays used.
  (void)frames_.send(kernel::FrameMsg{std::move(shared), ++counter_->seq});
  return counter_->seq;
}

}  // namespace orvel::assist
