// The entry of a fuzz target, named after it:
//
//   namespace fuzz_css {
//   ORVEL_FUZZ_TARGET(css)(const std::uint8_t* data, std::size_t size) { ...; return 0; }
//   }  // namespace fuzz_css
//
// With libFuzzer (ORVEL_FUZZ=ON) it is the program's LLVMFuzzerTestOneInput, one program per
// target. Under g++ the targets of an area share one replay program, fuzz_<area>, which
// registers each entry by name and replays one per run (`fuzz_html css --runs=N corpus/`).
// The targets of an area share its unity batch too, so each file keeps its own names in a
// namespace named after its target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace orvel::testing::fuzz {

// A property of the target that every input must keep: a broken one names its line and ends
// the run like a crash, so that the fuzzer keeps the input.
inline void require(bool condition, std::source_location at = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed at %s:%u\n", at.file_name(),
               static_cast<unsigned>(at.line()));
  std::abort();
}

}  // namespace orvel::testing::fuzz

#if defined(ORVEL_LIBFUZZER)

#define ORVEL_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput

#else

namespace orvel::testing::fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);
// Adds a target to the replay program's table (two of one name stop the program); true,
// for a static initialiser.
bool add(const char* name, Entry entry);

}  // namespace orvel::testing::fuzz

#define ORVEL_FUZZ_TARGET(name)                                            \
  int orvel_fuzz_entry_##name(const std::uint8_t* data, std::size_t size); \
  [[maybe_unused]] static const bool orvel_fuzz_added_##name =             \
      ::orvel::testing::fuzz::add(#name, &orvel_fuzz_entry_##name);        \
  int orvel_fuzz_entry_##name

#endif
