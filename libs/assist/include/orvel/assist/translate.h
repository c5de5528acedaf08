// Translation of a received message and of a draft, paragraph by paragraph. A message's text
// is cut into paragraphs; navigation, link buttons, addresses and phone numbers stay out of
// the model call; the rest goes to the model as numbered untrusted paragraphs in batches, and
// each answer must line up with what was sent. A finished message translation is kept per
// message and target language. A draft's paragraphs and headings are translated in one call
// and written back into their own blocks; the signature is left alone.
//
//   auto paragraphs = translate::split_paragraphs(text);
//   for (const auto& batch : translate::batches(translate::targets(paragraphs), paragraphs)) ...
//   auto body = translate::rewrite(doc, {{{0}, "Hallo"}});
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/assist/db.h"
#include "orvel/assist/inputs.h"
#include "orvel/assist/records.h"
#include "orvel/contract/docv1.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/op_frame.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::assist {

class Assist;

// The output of "message.translate": one pair per paragraph of the message.
struct MessageTranslation {
  contract::ids::MessageId message_id;
  std::string lang;
  std::optional<std::string> source_lang;  // left out when unknown
  std::vector<TranslationPair> pairs;
  bool cached = false;
  friend bool operator==(const MessageTranslation&, const MessageTranslation&) = default;
};
ORVEL_CONTRACT_TYPE(MessageTranslation);

// The output of "draft.translate": the translated copy of the draft's body.
struct DraftTranslation {
  contract::ids::DraftId draft_id;
  std::string lang;
  contract::docv1::DocV1 body;
  friend bool operator==(const DraftTranslation&, const DraftTranslation&) = default;
};
ORVEL_CONTRACT_TYPE(DraftTranslation);

}  // namespace orvel::assist

namespace orvel::assist::translate {

inline constexpr std::size_t kMaxParagraphs = 200;
inline constexpr std::size_t kBatchParagraphs = 30;
inline constexpr std::size_t kBatchChars = 5'000;
inline constexpr std::size_t kMaxNumberedChars = 48'000;
// Rows whose model tag ends otherwise were made by other rules and are never served.
inline constexpr std::string_view kTagSuffix = "#content-v3";
inline constexpr std::string_view kNamedSourceSuffix = "#from#content-v3";

// ---- the text side (characters are Unicode scalar values) --------------------------------------

// The message's paragraphs in order, at most 200; link buttons written as "Label (https://...)"
// are dropped and bracketed links removed.
[[nodiscard]] std::vector<std::string> split_paragraphs(std::string_view text);
// A web, mail or phone link, an e-mail address, or a word of punctuation only.
[[nodiscard]] bool is_bare_link(std::string_view word);
// A line with a letter or digit whose every word is a bare link.
[[nodiscard]] bool only_links(std::string_view line);
// A line that carries no content: no letter or digit, a phone number, or links only.
[[nodiscard]] bool is_noise_line(std::string_view line);
// The caption of a link button ("View order") whose link stands beside it, on a line of its
// own, or in the next paragraph.
[[nodiscard]] bool is_button_caption(std::string_view paragraph,
                                     std::optional<std::string_view> next);
// The indexes of the paragraphs worth sending, ascending.
[[nodiscard]] std::vector<std::size_t> targets(const std::vector<std::string>& paragraphs);
// The targets cut into calls of at most 30 paragraphs and 5,000 characters (a longer single
// paragraph goes alone).
[[nodiscard]] std::vector<std::vector<std::size_t>> batches(
    const std::vector<std::size_t>& targets, const std::vector<std::string>& paragraphs);
// "de", "pt-BR", "zh-Hant", "es-419": a 2-3 letter language and 2-8 character subtags.
[[nodiscard]] bool valid_lang(std::string_view code);
// The English name of the code's language ("PT-br" gives "Portuguese"), else the code.
[[nodiscard]] std::string language_name(std::string_view code);
// The output-token limit of one call translating these paragraphs, 4,096 to 16,384.
[[nodiscard]] std::uint32_t output_budget(const std::vector<std::string>& paragraphs,
                                          std::string_view target);
// <p n="0">...</p> lines of one message call, cut to 48,000 characters.
[[nodiscard]] std::string numbered_paragraphs(const std::vector<std::string>& paragraphs);
// "[0] ..." units of one draft call, cut to 48,000 characters.
[[nodiscard]] std::string numbered_units(const std::vector<std::string>& units);

// ---- the answer side --------------------------------------------------------------------------

// An {"items": [{"i", "text"}]} answer (numbered from 0 or from 1) read into n translations,
// or a {"paragraphs": [...]} one aligned to n; none when it does not line up.
[[nodiscard]] std::optional<std::vector<std::string>> content_targets(const nlohmann::json& answer,
                                                                      std::size_t n);
// The list without its surplus blank tail, when exactly n remain.
[[nodiscard]] std::optional<std::vector<std::string>> align(std::vector<std::string> texts,
                                                            std::size_t n);
// The translations of one message call checked against their paragraphs (LLM_INVALID_OUTPUT
// "translation paragraph count" or "translation misaligned") and cleaned.
[[nodiscard]] Result<std::vector<std::string>> clean_content(
    const std::vector<std::string>& sources, const std::vector<std::string>& translations);
// The text without its link-only lines, trimmed.
[[nodiscard]] std::string strip_noise_lines(std::string_view text);
// A copy of the document with the paragraphs and headings at the map's paths holding their
// translation as one plain text run, inside the decision nodes they held.
using TranslationMap = std::map<std::vector<std::uint32_t>, std::string>;
[[nodiscard]] contract::docv1::DocV1 rewrite(const contract::docv1::DocV1& doc,
                                             const TranslationMap& map);

// ---- the message run ------------------------------------------------------------------------

// The message as translation reads it.
struct LoadedMessage {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::int64_t conversation_id = 0;
  std::string account_address;
  std::int64_t context_group_id = 0;
  std::string text;
  std::optional<std::string> lang;
  std::string remote_id;
  bool body_missing = false;
};

// NOT_FOUND "message not found" (also outside the caller's accounts), the account and the
// AI gates of the message.
[[nodiscard]] Result<LoadedMessage> load_message(const store::Connection& conn,
                                                 const kernel::Caller& caller,
                                                 std::int64_t message);
// The cached translation when it still matches the paragraphs (and the named source).
[[nodiscard]] Result<std::optional<MessageTranslation>> cached_from(
    const store::Connection& conn, std::int64_t message, const std::string& lang,
    const std::vector<std::string>& paragraphs, const std::optional<std::string>& named_source);
[[nodiscard]] kernel::LlmRequest content_request_from(const LoadedMessage& message,
                                                      const std::string& part,
                                                      const std::vector<std::string>& paragraphs,
                                                      const std::string& lang,
                                                      const std::optional<std::string>& source);
// Writes the cache row while the message is still there (NOT_FOUND "message not found"
// otherwise) and names the thread in the change event.
[[nodiscard]] Result<void> store_from(store::WriteTx& tx, const MessageTranslation& out,
                                      const std::string& model, bool named_source);

// ---- the operation bodies -------------------------------------------------------------------

asio::awaitable<Result<MessageTranslation>> message(kernel::frame::Call<Assist> call,
                                                    MessageTranslateInput input);
asio::awaitable<Result<DraftTranslation>> draft(kernel::frame::Call<Assist> call,
                                                DraftTranslateInput input);
// Their registrations under the specs of the assist operation table.
void add_message_op(kernel::Registry& registry, kernel::OpSpec spec);
void add_draft_op(kernel::Registry& registry, kernel::OpSpec spec);

}  // namespace orvel::assist::translate
