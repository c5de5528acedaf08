// The row writes with the body's JSON text made once: a save encodes a body of up to 2 MiB,
// and the limits, the revision and the row all need that one text.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "orvel/compose/db.h"
#include "orvel/compose/draft_row.h"
#include "orvel/compose/records.h"
#include "orvel/store/sql_value.h"
#include "recipient_columns.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::compose::drafts::detail {

[[nodiscard]] ApiResult<std::string> doc_json(const DraftRow& row);
[[nodiscard]] ApiResult<void> write_revision_with(store::WriteTx& tx, const DraftRow& row,
                                                  std::string_view source, std::string_view doc);
[[nodiscard]] ApiResult<void> save_with(store::WriteTx& tx, const DraftRow& row,
                                        std::string_view doc);
// The texts of the columns an AI text write stores, encoded once.
struct AiTexts {
  std::string doc;
  std::string ai_meta;
  std::string commitments;
};
[[nodiscard]] ApiResult<AiTexts> ai_texts(const DraftRow& row);
// The save of an AI text write: only the columns it changes (the body, the AI text, the
// commitments, remote_state, local_rev, facts_changed_at, updated_at) and the change. An
// UPDATE that names an indexed column rewrites that index's entry even when its value stays.
[[nodiscard]] ApiResult<void> save_ai_text_with(store::WriteTx& tx, const DraftRow& row,
                                                const AiTexts& texts);

// The values of the column list as the row writer writes the row, and whether the stored row
// still holds exactly those: a row read and then unchanged reads back as the same row.
[[nodiscard]] ApiResult<std::vector<store::SqlValue>> written_values(const DraftRow& row);
[[nodiscard]] ApiResult<bool> still_stored(const store::Connection& conn,
                                           const std::vector<store::SqlValue>& values);
// The blank tests of the row with `doc` as its body (a patch's new body, not copied in).
[[nodiscard]] bool is_blank_new(const DraftRow& row, const DocV1& doc);
[[nodiscard]] bool is_blank_reply(const DraftRow& row, const DocV1& doc);

// The recipients one listing has looked up already, by account, address and given name: a
// list of many drafts names the same few people again and again.
// Looked up by views, so that a hit copies no text.
using AddressMemo = std::map<std::tuple<std::int64_t, std::string, std::optional<std::string>>,
                             AddressRef, std::less<>>;
[[nodiscard]] DraftListItem summary_with(const store::Connection& conn, const DraftRow& row,
                                         AddressMemo& memo);

}  // namespace orvel::compose::drafts::detail
