// What the step kinds share: their errors and results, the members they read from stored
// results, their store jobs and the model call.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/flows/runner.h"
#include "orvel/flows/runs.h"
#include "orvel/flows/service.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/op_frame.h"
#include "stored_json.h"

namespace orvel::flows::step_kit {

namespace frame = kernel::frame;
using nlohmann::json;
using Outcome = Result<StepOutcome>;

inline constexpr std::string_view kStepLog = "orvel_flows::runner";
inline constexpr kernel::TimeMs kApprovalLifetime = 604'800'000;  // seven days

inline ApiError approval_error(std::string_view text) {
  return ApiError(ErrorCode::kApprovalRequired, std::string(text));
}
inline ApiError changed() {
  return ApiError(ErrorCode::kConflict, "payload changed since approval");
}
inline ApiError unsupported_document() {
  return ApiError(ErrorCode::kUnsupported, "document format not supported for comparison");
}
inline ApiError document_changed() {
  return ApiError(ErrorCode::kConflict, "document changed since approval");
}

// A result can carry mail text of any bytes (a subject handed to a tool): written replaced,
// so that a step that already ran is never lost to the writer.
inline std::string result_text(const json& result) {
  return result.dump(-1, ' ', false, json::error_handler_t::replace);
}
inline StepOutcome done(const json& result, std::optional<contract::ids::ActionId> action = {}) {
  return outcome::Done{result_text(result), action};
}
inline StepOutcome finish(const json& result) { return outcome::Finish{result_text(result)}; }

inline std::string prefix_chars(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, base::utf8_prefix_length(text, n)));
}

// The first stored result, in step order, with a "queries" array.
inline std::optional<json> stored_queries(const RunEnv& env) {
  for (const auto& [index, text] : env.results) {
    auto value = parse_or_discarded(text);
    if (!value.is_object()) continue;
    const auto it = value.find("queries");
    if (it != value.end()) return *it;
  }
  return std::nullopt;
}

inline std::int64_t int_member(const json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  return contract::json_i64(*it).value_or(0);
}

inline std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

template <class T>
asio::awaitable<Result<T>> read_job(const ::orvel::store::Db& db,
                                    frame::ReadFn<T> f) {  // named first: see Flows::load_run
  auto reading = frame::read<T>(db, std::move(f));
  co_return co_await std::move(reading);
}

template <class T>
asio::awaitable<Result<T>> write_job(const ::orvel::store::Db& db, frame::WriteFn<T> f) {
  auto writing = frame::write<T>(db, std::move(f));
  co_return co_await std::move(writing);
}

// The model call every AI step makes: nothing streamed, nothing cancels it once started.
asio::awaitable<Result<kernel::LlmResponse>> ask_model(kernel::LlmClient& llm,
                                                       kernel::LlmRequest request,
                                                       const kernel::Ctx& ctx);

}  // namespace orvel::flows::step_kit
