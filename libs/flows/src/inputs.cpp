/*
 * Gathers the exact inputs of a workflow step and turns those that an approval covers into
 * canonical text with a SHA-256 digest. step_inputs chooses by step type, and approval_payload
 * calls it for each step in the group behind an approval. Files to be saved or compared are hashed
 * from bytes read at that moment, so changed content, parameters or earlier results change the
 * digest. For contract comparisons, contract_pair looks for an earlier attachment from the same
 * sender in the same filename family. The remaining functions clean query lists, label documents
 * and estimate model costs.
 */
#include <array>

#include <nlohmann/json.hpp>

#include "orvel/base/expected.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/flows/ai.h"
#include "orvel/flows/files.h"
#include "orvel/flows/helpers.h"
#include "orvel/flows/service.h"
#include "orvel/flows/steps.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/mail/attachment.h"
#include "orvel/mail/notarize.h"
#include "orvel/store/connection.h"
#include "sqlx.h"
#include "stored_json.h"

namespace orvel::flows {
namespace {

using nlohmann::json;
namespace tf = contract::types::flows;

// Compared with whole words of an already lowered filename, so entries must be lower case.
constexpr std::array<std::string_view, 9> kFillerWords = {
    "new", "copy", "final", "draft", "clean", "signed", "updated", "redline", "version"};

// True for an empty word as well; version_mark relies on that to accept a bare "v" or "rev".
bool ascii_digits(std::string_view word) {
  return std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; });
}

// "v", "v2", "rev", "rev4", "vv3", "revrev2": a version mark; "vendor", "review" are words.
bool version_mark(std::string_view word) {
  // Without this test a plain number would pass as a version mark. After it the "rev" prefixes go
  // first and the "v" prefixes second: "revv2" leaves "2" and counts, while "vrev2" leaves "rev2"
  // and does not.
  if (!word.starts_with('v') && !word.starts_with("rev")) return false;
  while (word.starts_with("rev")) word.remove_prefix(3);
  while (word.starts_with('v')) word.remove_prefix(1);
  return ascii_digits(word);
}

bool comparable(const context::AttachmentRef& a) { return runner::is_pdf(a) || runner::is_docx(a); }

// The first member named `name` among the stored results, in step order.
std::optional<json> first_result_member(const RunEnv& env, std::string_view name) {
  for (const auto& [index, text] : env.results) {
    auto value = parse_or_discarded(text);
    // Text that did not parse is no object either, so it is passed over like an array or a plain
    // value.
    if (!value.is_object()) continue;
    const auto it = value.find(name);
    // A member that is present but null counts as found and ends the search.
    if (it != value.end()) return *it;
  }
  return std::nullopt;
}

ApiError target_missing() {
  return ApiError(ErrorCode::kValidationFailed, "workflow target not configured");
}

// Gives null for a parameter that is missing or cannot be encoded, so the argument still shows up
// in the payload.
json param_json(const FlowParams& params, std::string_view name) {
  const auto it = params.find(std::string(name));
  if (it == params.end()) return nullptr;
  auto value = contract::to_value(it->second);
  return value ? std::move(*value) : json(nullptr);
}

Result<json> mcp_inputs(const RunEnv& env, const step::McpCall& call) {
  auto target = runner::mcp_target(env.flow.params, call.server_param);
  // The target may be stored under either parameter name; the server's name wins if both hold one.
  if (!target) target = runner::mcp_target(env.flow.params, call.tool_param);
  if (!target) return std::unexpected(target_missing());
  json args = json::object();
  for (const auto& mapping : call.args_map) {
    // The prefix is six characters long, so "param:project" reads the parameter "project". Any
    // other source is taken from the message, or is null when the run has none.
    if (mapping.source.starts_with("param:")) {
      args[mapping.arg] = param_json(env.flow.params, std::string_view(mapping.source).substr(6));
    } else {
      args[mapping.arg] =
          env.message ? context::source_value(*env.message, mapping.source) : json(nullptr);
    }
  }
  return json{{"args", std::move(args)},
              {"kind", "mcpCall"},
              {"serverId", target->first},
              {"tool", target->second}};
}

// A coroutine that holds references: env and save must live until it has finished, which holds as
// long as the caller awaits it directly.
asio::awaitable<Result<json>> save_inputs(const RunEnv& env, const step::SaveFiles& save,
                                          kernel::Ctx ctx) {
  json files = json::array();
  json names = json::array();
  if (env.message) {
    for (const auto& att : env.message->attachments) {
      // Parts shown inside the mail body are not saved. For the rest, files and names grow
      // together, so equal positions belong to the same attachment.
      if (att.inline_part) continue;
      auto hashed_job = runner::hashed_attachment(att, ctx, env.caller);
      auto hashed = co_await std::move(hashed_job);
      if (!hashed) co_return std::unexpected(std::move(hashed.error()));
      files.push_back(std::move(*hashed));
      names.push_back(mail::attachment::sanitize_filename(att.filename, att.mime));
    }
  }
  const auto it = env.flow.params.find(save.target_param);
  if (it != env.flow.params.end()) {
    // A folder needs the cleaned file names, while an MCP target gets title and tags from earlier
    // step results, each null if no step produced one. Any other parameter kind counts as no
    // target.
    if (const auto* folder = std::get_if<tf::FlowParamFolder>(&it->second)) {
      co_return json{{"files", std::move(files)},
                     {"folder", folder->path},
                     {"kind", "saveFiles"},
                     {"names", std::move(names)}};
    }
    if (const auto* mcp = std::get_if<tf::FlowParamMcpTarget>(&it->second)) {
      co_return json{{"files", std::move(files)},
                     {"kind", "saveFiles"},
                     {"serverId", mcp->server_id.value()},
                     {"tags", first_result_member(env, "tags").value_or(nullptr)},
                     {"title", first_result_member(env, "title").value_or(nullptr)},
                     {"tool", mcp->tool}};
    }
  }
  co_return std::unexpected(target_missing());
}

asio::awaitable<Result<json>> contract_inputs(const Flows& flows, const RunEnv& env,
                                              kernel::Ctx ctx) {
  if (!env.message) {
    co_return std::unexpected(ApiError(ErrorCode::kValidationFailed, "workflow needs a message"));
  }
  // The message is copied into the callback, so the database read does not depend on the lifetime
  // of env.
  auto reading = kernel::frame::read<std::optional<runner::ContractPair>>(
      flows.db(), [msg = *env.message](const ::orvel::store::Connection& conn) {
        return runner::contract_pair(conn, msg);
      });
  auto pair = co_await std::move(reading);
  if (!pair) co_return std::unexpected(std::move(pair.error()));
  // No usable attachment is a valid outcome and not an error: both sides are null.
  if (!*pair) co_return json{{"kind", "contractDiff"}, {"new", nullptr}, {"previous", nullptr}};
  const auto& found = **pair;
  // Bytes are read only when there are two documents to compare. Otherwise the attachment is
  // described from its stored data, with a digest that may be null.
  if (found.previous && comparable(found.current)) {
    auto current_job = runner::hashed_attachment(found.current, ctx, env.caller);
    auto current = co_await std::move(current_job);
    if (!current) co_return std::unexpected(std::move(current.error()));
    auto previous_job = runner::hashed_attachment(*found.previous, ctx, env.caller);
    auto previous = co_await std::move(previous_job);
    if (!previous) co_return std::unexpected(std::move(previous.error()));
    co_return json{
        {"kind", "contractDiff"}, {"new", std::move(*current)}, {"previous", std::move(*previous)}};
  }
  co_return json{{"kind", "contractDiff"},
                 {"new", runner::att_json(found.current)},
                 {"previous", found.previous ? runner::att_json(*found.previous) : json(nullptr)}};
}

}  // namespace

// ---- contract pairing -------------------------------------------------------------------------

namespace runner {

// Reduces a filename to the words that stay the same between versions.
// "Supplier_Agreement_v2_signed.docx" loses its extension, splits at the underscores, drops "v2"
// and "signed" and gives "supplier agreement"; "Lease (3).pdf" gives "lease". A name made only of
// dropped words, such as "final_v2.pdf", gives an empty family, and such names all match one
// another.
std::string filename_family(std::string_view name) {
  if (const auto stop = name.rfind('.'); stop != std::string_view::npos)
    name = name.substr(0, stop);
  const auto lower = base::unicode_lower(name, base::IllFormedUtf8::kKeep);
  std::string out;
  std::string word;
  auto flush = [&] {
    const bool dropped = word.empty() || ascii_digits(word) || version_mark(word) ||
                         std::ranges::find(kFillerWords, word) != kFillerWords.end();
    if (!dropped) {
      if (!out.empty()) out += ' ';
      out += word;
    }
    word.clear();
  };
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const auto ch = base::decode_utf8_lossy(lower, pos);
    // Ill-formed bytes survive the lowering and act as separators here, like punctuation.
    if (ch.well_formed && base::is_unicode_alphanumeric(ch.cp)) {
      word.append(lower, pos, ch.length);
    } else {
      flush();
    }
    pos += ch.length;
  }
  // The last word has no separator behind it and would be lost without this call.
  flush();
  return out;
}

// Takes the first PDF or DOCX that is not inline as the current document and looks for its
// predecessor. An empty optional means the message has no attachment apart from inline ones; an
// empty previous means nothing earlier was found.
Result<std::optional<ContractPair>> contract_pair(const ::orvel::store::Connection& conn,
                                                  const context::MsgCtx& msg) {
  const context::AttachmentRef* current = nullptr;
  for (const auto& a : msg.attachments) {
    if (!a.inline_part && comparable(a)) {
      current = &a;
      break;
    }
  }
  // With no PDF or DOCX the first ordinary attachment is reported alone, without a search.
  if (current == nullptr) {
    for (const auto& a : msg.attachments) {
      if (!a.inline_part) return std::optional{ContractPair{a, std::nullopt}};
    }
    return std::optional<ContractPair>{};
  }
  ContractPair pair{*current, std::nullopt};
  // Without a known sender there is no one whose earlier mail could be searched.
  if (!msg.from_participant) return std::optional{std::move(pair)};
  const auto family = filename_family(current->filename);
  // Considers strictly earlier mail of the same account and sender, newest first, up to
  // kPairCandidates messages. The id breaks ties between equal times, which keeps the choice, and
  // so the approval digest, the same on each call.
  ORVEL_TRY(
      auto st,
      sqlx::query(conn,
                  "SELECT m.id FROM v_message m LEFT JOIN v_participant p ON p.id = "
                  "m.from_participant WHERE m.account_id = ?1 AND m.from_participant = ?2 "
                  "AND m.sent_at < ?3 AND m.id <> ?4 AND m.deleted_at IS NULL AND "
                  "m.has_attachments = 1 AND " +
                      context::context_mail_ok_sql() + " ORDER BY m.sent_at DESC, m.id DESC " +
                      "LIMIT " + std::to_string(kPairCandidates),
                  msg.account_id, *msg.from_participant, msg.sent_at, msg.message_id));
  std::vector<std::int64_t> candidates;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    candidates.push_back(st.column_int64(0));
  }
  // Runs from newest to oldest, so the first attachment of the same family is the latest earlier
  // version.
  for (const auto id : candidates) {
    ORVEL_TRY(auto listed, context::attachments(conn, id));
    for (auto& a : listed) {
      if (a.inline_part || !comparable(a) || filename_family(a.filename) != family) continue;
      pair.previous = std::move(a);
      return std::optional{std::move(pair)};
    }
  }
  return std::optional{std::move(pair)};
}

// ---- queries, labels, digests -------------------------------------------------------------------

std::vector<std::string> sanitize_queries(const json* value, std::uint32_t max) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& element : *value) {
    // The limit counts accepted queries, not elements: with max 2, "a", "a", 5, "b", "c" gives "a"
    // and "b".
    if (out.size() >= max) break;
    if (!element.is_string()) continue;
    // White space is collapsed before the checks, so queries that differ only in runs of spaces
    // count as duplicates. One over 200 characters is dropped and not shortened.
    auto query = base::collapse_unicode_space(element.get_ref<const std::string&>());
    if (query.empty() || base::utf8_char_count(query) > 200) continue;
    if (std::ranges::find(out, query) != out.end()) continue;
    out.push_back(std::move(query));
  }
  return out;
}

// Stricter than sanitize_queries: one element that is not a string rejects the whole list, and an
// empty array gives an empty list, not nullopt.
std::optional<std::vector<std::string>> queries_from_json(const std::optional<json>& value) {
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& element : *value) {
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

asio::awaitable<Result<json>> hashed_attachment(const context::AttachmentRef& attachment,
                                                kernel::Ctx ctx, kernel::Caller caller) {
  // The digest is of the bytes read now, so content that no longer reads is never approved.
  auto fetching = files::attachment_bytes(std::move(ctx), std::move(caller),
                                          contract::ids::AttachmentId(attachment.id));
  auto bytes = co_await std::move(fetching);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto out = att_json(attachment);
  // Replaces the stored digest that att_json put there, which may be null or belong to other
  // content.
  out["sha256"] = mail::notarize::hex(db::sha256(*bytes));
  co_return out;
}

// Gives text such as "lease.pdf (sha256 ab12)". A member that is missing, null or no string leaves
// its place empty, as with a digest not yet known.
std::string document_label(const json& attachment) {
  auto text = [&](const char* key) -> std::string {
    if (!attachment.is_object()) return "";
    const auto it = attachment.find(key);
    return it != attachment.end() && it->is_string() ? it->get<std::string>() : "";
  };
  return text("filename") + " (sha256 " + text("sha256") + ")";
}

// Returns one entry per file, with an empty string for a file without a digest, so position i
// still belongs to files[i].
std::vector<std::string> file_hashes(const json& inputs) {
  std::vector<std::string> out;
  if (!inputs.is_object()) return out;
  const auto files = inputs.find("files");
  if (files == inputs.end() || !files->is_array()) return out;
  for (const auto& f : *files) {
    const auto it = f.is_object() ? f.find("sha256") : f.end();
    out.push_back(f.is_object() && it != f.end() && it->is_string() ? it->get<std::string>() : "");
  }
  return out;
}

// Builds a request like the one the step would send and asks only for its estimated cost. Steps
// that call no model give nullopt, which differs from a cost of zero.
std::optional<std::uint64_t> step_estimate(kernel::LlmClient& llm, const FlowTemplate& tpl,
                                           std::size_t /*index*/, const FlowStepDef& step,
                                           const context::MsgCtx& msg) {
  std::optional<kernel::LlmRequest> request;
  if (std::holds_alternative<step::Knowledge>(step)) {
    // A fixed date is enough, as this request serves the estimate alone.
    request = ai::knowledge(msg, "2026-01-01 (Thursday)");
  } else if (const auto* task = std::get_if<step::AiTask>(&step)) {
    if (task->task == "research") {
      request = ai::queries(msg, 3);
    } else if (task->task == "contract_diff") {
      // The documents are not loaded for an estimate; the text of the mail takes their place as
      // the only source.
      request = ai::contract_diff(
          msg, {},
          {kernel::Untrusted{"m" + std::to_string(msg.message_id), context::email_text(msg),
                             kernel::UntrustedKind::kDocument}},
          "a0", "a1");
    } else if (tpl.id == "important_documents") {
      request = ai::tags(msg, {});
    } else {
      request = ai::brief(msg, "agent");
    }
  }
  if (!request) return std::nullopt;
  return llm.estimate(*request).cost_micro_usd;
}

}  // namespace runner

// ---- step inputs and the approval payload -----------------------------------------------------

asio::awaitable<Result<json>> Flows::step_inputs(const RunEnv& env, std::size_t index,
                                                 kernel::Ctx ctx) const {
  // An index past the last step gives the same "none" as a step without inputs, not an error.
  if (index >= env.tpl.steps.size()) co_return json{{"kind", "none"}};
  const auto& def = env.tpl.steps[index];
  if (const auto* call = std::get_if<step::McpCall>(&def)) co_return mcp_inputs(env, *call);
  if (const auto* save = std::get_if<step::SaveFiles>(&def)) {
    auto running = save_inputs(env, *save, std::move(ctx));
    co_return co_await std::move(running);
  }
  if (const auto* task = std::get_if<step::AiTask>(&def)) {
    if (task->task == "research") {
      // If no earlier step produced queries the payload holds an empty list, so the member is
      // present either way.
      co_return json{{"kind", "research"},
                     {"queries", first_result_member(env, "queries").value_or(json::array())}};
    }
    if (task->task == "contract_diff") co_return co_await contract_inputs(*this, env, ctx);
  }
  co_return json{{"kind", "none"}};
}

// Builds what the user approves. The text names the run and the index of each step, so equal
// inputs in another run or at another step give a different digest.
asio::awaitable<Result<ApprovalPayload>> Flows::approval_payload(std::size_t index,
                                                                 const RunEnv& env,
                                                                 kernel::Ctx ctx) const {
  json steps = json::array();
  for (const auto i : runner::group(env.tpl.steps, index, env.flow.params)) {
    auto inputs_job = step_inputs(env, i, ctx);
    auto inputs = co_await std::move(inputs_job);
    // One step whose inputs cannot be gathered fails the whole payload, so no approval is built
    // that covers just part of the group.
    if (!inputs) co_return std::unexpected(std::move(inputs.error()));
    steps.push_back(json{{"index", i}, {"payload", std::move(*inputs)}});
  }
  ApprovalPayload out;
  out.text = db::canonical_json(json{{"flowRunId", env.run.id.value()}, {"steps", steps}});
  // The digest is taken over the very bytes of out.text, so text and digest have to be stored and
  // compared as a pair; formatting the JSON anew in another way would break the match.
  const auto* data = reinterpret_cast<const std::uint8_t*>(out.text.data());
  out.digest = db::sha256(std::span(data, out.text.size()));
  co_return out;
}

}  // namespace orvel::flows
