// The AI pass of contact enrichment: for one contact the model copies blank name, title and
// company out of its latest signature block and says which of up to five other contacts are
// the same person. The question is asked once per set of inputs (a fingerprint kept in the
// contact's provenance), and the answer is written only while those inputs still hold.
//
//   ORVEL_TRY(auto prepared, enrich_ai::prepare(conn, contact));   // none: nothing to ask
//   auto answer = co_await llm->run(enrich_ai::request(*prepared), nullptr, {});
//   auto usable = enrich_ai::interpret(*prepared, answer->tool.get());
//   ORVEL_TRY(auto outcome, enrich_ai::commit(tx, *prepared, *usable, version, hook));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/kernel/llm_client.h"
#include "orvel/people/enrich.h"

namespace orvel::people::enrich_ai {

struct Candidate {
  std::int64_t contact = 0;
  std::optional<std::string> name;
  std::vector<std::string> addresses;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct Prepared {
  std::int64_t contact = 0;
  std::int64_t account = 0;
  std::int64_t context_group = 0;
  std::optional<std::string> name;
  std::vector<std::string> addresses;
  std::optional<std::string> signature;
  std::vector<std::string> ask;  // of "name", "company", "title", in that order
  std::vector<Candidate> candidates;
  std::string fingerprint;
  friend bool operator==(const Prepared&, const Prepared&) = default;
};

struct Answer {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::pair<std::int64_t, double>> same;
};

struct Outcome {
  bool filled = false;
  bool proposed = false;
};

inline constexpr std::string_view kAiWhy = "AI: likely the same person on another address";

// "1:" and the FNV-1a hash of every input, 16 hexadecimal digits.
[[nodiscard]] std::string fingerprint(const Prepared& inputs);
// The inputs of a question; none when there is nothing to ask.
[[nodiscard]] Result<std::optional<Prepared>> context(const store::Connection& conn,
                                                      std::int64_t contact);
// As context, and none when the same question was asked already.
[[nodiscard]] Result<std::optional<Prepared>> prepare(const store::Connection& conn,
                                                      std::int64_t contact);
[[nodiscard]] const nlohmann::json& schema();
[[nodiscard]] kernel::LlmRequest request(const Prepared& inputs);
// None when the answer is unusable as a whole.
[[nodiscard]] std::optional<Answer> interpret(const Prepared& inputs, const nlohmann::json* answer);
[[nodiscard]] Result<Outcome> commit(store::WriteTx& tx, const Prepared& inputs,
                                     const Answer& answer, std::int64_t input_version,
                                     const enrich::ProposalHook& propose);

}  // namespace orvel::people::enrich_ai
