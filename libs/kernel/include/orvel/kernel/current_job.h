// CurrentJob: the AI job some work is done for (its subject key and kind). The job host
// names it in the context of the worker it runs (Ctx::with_job); a model call made for a
// job carries it in its request, so that the LLM service can count repeats per job.
#pragma once

#include <cstdint>
#include <string>

namespace orvel::kernel {

enum class JobKind : std::uint8_t;  // kstore.h

struct CurrentJob {
  std::string subject_key;
  JobKind kind{};  // kClassify
  bool operator==(const CurrentJob&) const = default;
};

}  // namespace orvel::kernel
