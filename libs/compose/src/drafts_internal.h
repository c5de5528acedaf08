// The row writes with the body's JSON text made once: a save encodes a body of up to 2 MiB,
// and the limits, the revision and the row all need that one text.
#pragma once

#include <string>
#include <string_view>

#include "orvel/compose/drafts.h"

namespace orvel::compose::drafts::detail {

[[nodiscard]] ApiResult<std::string> doc_json(const DraftRow& row);
[[nodiscard]] ApiResult<void> write_revision_with(store::WriteTx& tx, const DraftRow& row,
                                                  std::string_view source, const std::string& doc);
[[nodiscard]] ApiResult<void> save_with(store::WriteTx& tx, const DraftRow& row, std::string doc);

}  // namespace orvel::compose::drafts::detail
