// Answers computed from a model request, as the fake provider program gives them: the mail
// sorting tool gets a verdict (a newsletter, or mail that offers to unsubscribe, is a
// promotion to archive with a one-line summary; the rest is for the owner), any other tool
// the smallest input its schema admits, and a request without tools a short text.
//
//   server.respond(orvel::testing::computed_answer);
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "orvel/testing/fake_llm.h"

namespace orvel::testing {

inline constexpr std::string_view kSortingTool = "classify_email";
// The summary of a promotion.
inline constexpr std::string_view kPromotionLine =
    "A mailing list message (sorted by orvel-fake-llm).";

FakeAnswer computed_answer(const nlohmann::json& body);

}  // namespace orvel::testing
