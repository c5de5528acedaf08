// A stored draft as the outgoing RFC 5322 message: From and Reply-To of its identity, the
// recipients, the threading headers of a reply, the HTML and plain-text bodies with the
// quoted message, the attachments and one private header. Send mode (a send id given)
// needs every quote and attachment; draft mode (the copy pushed to Gmail) leaves out what is
// missing. Reads only, inside the caller's transaction.
//
//   auto mime = mime::render_in(conn, row, unique, send_id, now, build::system_offset_secs(now));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/compose/db.h"
#include "orvel/compose/draft_row.h"

namespace orvel::store {
class Connection;
}  // namespace orvel::store

namespace orvel::compose::mime {

inline constexpr std::uint64_t kMaxAttachmentBytes = 26'214'400;
inline constexpr std::uint64_t kMaxMessageBytes = 34'952'533;
inline constexpr std::size_t kMaxReferences = 20;

struct MimeBody {
  std::string html;
  std::string text;
};

struct ThreadingHeaders {
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
  friend bool operator==(const ThreadingHeaders&, const ThreadingHeaders&) = default;
};

struct RenderedMime {
  std::string raw;
  std::string message_id;
  std::string html;
  std::string text;
};

// The messages the draft's quote nodes name, depth first in document order.
[[nodiscard]] std::vector<std::int64_t> quote_ids(const DocV1& doc);
// The quotable HTML of a stored message of the account; none without a stored body.
[[nodiscard]] ApiResult<std::optional<std::string>> quote_html(const store::Connection& conn,
                                                               std::int64_t account,
                                                               std::int64_t message);
// The message whose body a quote node of the draft is rendered from.
[[nodiscard]] ApiResult<std::int64_t> quote_source(const store::Connection& conn,
                                                   const DraftRow& row, std::int64_t quoted);
// The mailbox of the draft's reply or quote message, else the draft's own.
[[nodiscard]] ApiResult<std::int64_t> source_account(const store::Connection& conn,
                                                     const DraftRow& row, std::int64_t message,
                                                     bool live_only);
[[nodiscard]] ApiResult<MimeBody> body(const store::Connection& conn, const DraftRow& row,
                                       bool strict);
[[nodiscard]] ApiResult<ThreadingHeaders> threading(const store::Connection& conn,
                                                    const DraftRow& row);
[[nodiscard]] ApiResult<RenderedMime> render_in(const store::Connection& conn, const DraftRow& row,
                                                std::string_view unique,
                                                const std::optional<std::string>& send_id,
                                                std::int64_t date_ms, std::int32_t utc_offset_secs);

}  // namespace orvel::compose::mime
