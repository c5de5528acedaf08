// What the step kinds share beyond the small helpers: the contract and its earlier version
// among a sender's mail, the cleaning of proposed search queries, attachments hashed from
// their content, the label of a document in an approval preview, the expected digests of a
// file save and the cost estimate of one step's model request.
//
//   ORVEL_TRY(auto pair, runner::contract_pair(conn, msg));   // none: nothing to compare
//   auto queries = runner::sanitize_queries(&answer["queries"], 3);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/flows/context.h"
#include "orvel/flows/records.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/llm_client.h"

namespace orvel::store {
class Connection;
}

namespace orvel::flows::runner {

// The contract attachment of a message and its earlier version from the same sender.
struct ContractPair {
  context::AttachmentRef current;
  std::optional<context::AttachmentRef> previous;
  friend bool operator==(const ContractPair&, const ContractPair&) = default;
};

// How many earlier messages of the sender are searched for the previous version.
inline constexpr int kPairCandidates = 200;

// None when the message has no attachment that is not inline; a current attachment that is
// no document has no previous version.
[[nodiscard]] Result<std::optional<ContractPair>> contract_pair(
    const ::orvel::store::Connection& conn, const context::MsgCtx& msg);
// The name without its extension, lower-cased, without numbers, version marks and words
// such as "final" or "signed", its remaining words joined by single blanks.
[[nodiscard]] std::string filename_family(std::string_view name);

// The texts of the array, white space runs made single blanks, 1 to 200 characters, no
// repeats, at most `max` (absent or not an array: none).
[[nodiscard]] std::vector<std::string> sanitize_queries(const nlohmann::json* value,
                                                        std::uint32_t max);

// The texts of an array that holds only texts; none for anything else (absent, another type,
// an element that is no text).
[[nodiscard]] std::optional<std::vector<std::string>> queries_from_json(
    const std::optional<nlohmann::json>& value);

// The attachment's JSON form with "sha256" taken from the content, fetched now for `caller`.
[[nodiscard]] asio::awaitable<Result<nlohmann::json>> hashed_attachment(
    const context::AttachmentRef& attachment, kernel::Ctx ctx, kernel::Caller caller);

// "<filename> (sha256 <digest>)" of an attachment object.
[[nodiscard]] std::string document_label(const nlohmann::json& attachment);
// The "sha256" texts of the inputs' "files", in order (empty where absent).
[[nodiscard]] std::vector<std::string> file_hashes(const nlohmann::json& inputs);

// The cost of the model request the step would send for the message; none for steps that
// make none.
[[nodiscard]] std::optional<std::uint64_t> step_estimate(kernel::LlmClient& llm,
                                                         const FlowTemplate& tpl, std::size_t index,
                                                         const FlowStepDef& step,
                                                         const context::MsgCtx& msg);

}  // namespace orvel::flows::runner
