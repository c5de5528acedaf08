/*
 * Passes JSON values on to the frame sender it owns, returning the number each send yields.
 */
#include "orvel/assist/frames.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace orvel::assist {

FrameEmitter::FrameEmitter(kernel::FrameSender frames) : frames_(std::move(frames)) {}

std::uint64_t FrameEmitter::push(nlohmann::json value) { return frames_.send(std::move(value)); }

}  // namespace orvel::assist
