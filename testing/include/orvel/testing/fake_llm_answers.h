// Answers computed from a model request, as the fake provider program gives them: the mail
// sorting tool gets a verdict that follows the mail it is given (bulk mail from a list or a
// newsletter address is a promotion, "bullshit", to archive with a one-line summary; a bill or
// statement from a machine is "paper_trail", other machine mail "notifications", both with a
// line of their own; what a person wrote is "primary"), any other tool the smallest input its
// schema admits, and a request without tools a short text.
//
//   server.respond(orvel::testing::computed_answer);
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "orvel/testing/fake_llm.h"

namespace orvel::testing {

inline constexpr std::string_view kSortingTool = "classify_email";
// The summary of a promotion.
inline constexpr std::string_view kPromotionLine =
    "A mailing list message (sorted by orvel-fake-llm).";

// The summary of a notification or a bill.
inline constexpr std::string_view kNotificationLine =
    "An automated update (sorted by orvel-fake-llm).";

FakeAnswer computed_answer(const nlohmann::json& body);

// The category a sorting answer says yes to ("primary", "bullshit", ...); empty for another
// answer.
std::string sorted_category(const FakeAnswer& answer);

}  // namespace orvel::testing
