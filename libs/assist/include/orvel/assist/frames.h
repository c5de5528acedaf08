// The frames of one assist stream call: each record is encoded and numbered from 1 in the
// order it enters the stream. A frame that does not encode is dropped and uses no number; one
// that meets a closed stream is dropped. Neither is an error: the work goes on.
//
//   FrameEmitter emitter(std::move(frames));
//   emitter.emit(ProofFrame(proof_frame::CheckDone{ProofCheck::kGrammar, 0}));
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/codec.h"
#include "orvel/kernel/stream.h"

namespace orvel::assist {

class FrameEmitter {
 public:
  explicit FrameEmitter(kernel::FrameSender frames);

  // Needs <nlohmann/json.hpp> where it is used.
  // The frame's number; 0 when it did not encode and was dropped.
  template <class Record>
  std::uint64_t emit(const Record& record) {
    auto value = contract::to_value(record);
    return value ? push(std::move(*value)) : 0;
  }
  // The number of the last frame sent; 0 before the first.
  [[nodiscard]] std::uint64_t last_seq() const { return frames_.last_seq(); }

 private:
  std::uint64_t push(nlohmann::json value);

  kernel::NumberedFrames frames_;
};

}  // namespace orvel::assist
