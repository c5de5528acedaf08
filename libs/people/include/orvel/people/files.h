// The file browser: the attachments of one conversation, of one contact or of one account,
// newest first, by kind, one keyset page at a time (attachment.list).
//
//   ORVEL_TRY(auto page, files::list(conn, accounts, input));
//   nlohmann::json out = files::to_json(page);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/people/db.h"
#include "orvel/store/account_filter.h"

namespace orvel::contract::types::people {
struct AttachmentListInput;
}

namespace orvel::people::files {

struct Attachment {
  std::int64_t attachment_id = 0;
  std::int64_t message_id = 0;
  std::string filename;
  std::string mime;
  std::int64_t size = 0;
  std::string danger;  // "openable", "in_app", "save_only"
  bool cached = false;
  bool inline_ = false;           // NOLINT(readability-identifier-naming): "inline" is a keyword
  bool needs_inspection = false;  // written only when true
};

struct Item {
  Attachment attachment;
  std::int64_t thread_id = 0;
  std::string subject;
  store::AddressRef from;
  std::int64_t date = 0;
  std::int64_t account_id = 0;
};

struct Page {
  std::vector<Item> items;
  std::optional<std::string> next_cursor;
  std::int64_t rev = 0;
};

[[nodiscard]] Result<Page> list(const store::Connection& conn, const store::AccountFilter& accounts,
                                const contract::types::people::AttachmentListInput& in);
[[nodiscard]] nlohmann::json to_json(const Page& page);

}  // namespace orvel::people::files
