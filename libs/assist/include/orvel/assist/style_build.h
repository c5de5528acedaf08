// The style profile build: the owner's sent mail of a date range sampled from the store
// (topped up from the provider's Sent listing when the store holds fewer than 80), each sample
// headed by who it was written to, cut into batches, noted on by the model batch by batch and
// turned into one writing guide, stored as the scope's profile.
//
//   ORVEL_TRY(auto samples, style::samples(conn, scope, from, to));
//   for (const auto& batch : style::batches(samples)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "orvel/assist/db.h"
#include "orvel/assist/inputs.h"
#include "orvel/assist/records.h"
#include "orvel/kernel/op_frame.h"

namespace orvel::store {
class Connection;
}

namespace orvel::assist {
class Assist;
}

namespace orvel::assist::style {

inline constexpr std::size_t kMaxSamples = 80;
inline constexpr std::size_t kBatchChars = 30'000;
inline constexpr std::size_t kSubjectChars = 120;
inline constexpr std::size_t kBodyChars = 1'500;
inline constexpr std::size_t kGuideChars = 12'000;

struct Sample {
  std::string text;  // "[to: ...]" header, a line break, the body excerpt
  std::int64_t message_id = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
};

enum class Audience : std::uint8_t { kColleague, kOtherOrganisation, kPersonal, kSelf };

// The scope's sent messages in [from, to), newest first, at most 80.
[[nodiscard]] Result<std::vector<Sample>> samples(const store::Connection& conn,
                                                  const StyleScope& scope, std::int64_t from,
                                                  std::int64_t to);
[[nodiscard]] Audience audience(const std::vector<std::string>& recipients,
                                const std::vector<std::string>& own);
[[nodiscard]] std::string sample_text(Audience audience, std::size_t recipients,
                                      std::string_view subject, std::string_view body);
// Consecutive groups of sample indexes, each at most 30,000 characters (a longer sample
// alone).
[[nodiscard]] std::vector<std::vector<std::size_t>> batches(const std::vector<Sample>& samples);
// The text without an unfinished last line and trailing white space.
[[nodiscard]] std::string complete_lines(std::string_view text);

// The body of "style.build" and its registration.
asio::awaitable<Result<StyleProfile>> build(kernel::frame::Call<Assist> call,
                                            StyleBuildInput input);
void add_build_op(kernel::Registry& registry, kernel::OpSpec spec);

}  // namespace orvel::assist::style
