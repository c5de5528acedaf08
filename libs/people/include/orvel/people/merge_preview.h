// The merge preview: what a planned contact merge would join, address by address, within
// the caller's accounts, and whether all of it looks like one organisation's service
// addresses rather than a person (contact.mergePreview).
//
//   ORVEL_TRY(auto planned, merge_preview::preview(conn, accounts, input));
//   ORVEL_TRY(bool service, merge_preview::is_service_participant(conn, participant));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/people/db.h"
#include "orvel/store/account_filter.h"

namespace orvel::contract::types::people {
struct ContactMergePreviewInput;
}

namespace orvel::people::merge_preview {

struct MergeAddress {
  std::int64_t contact_id = 0;
  std::int64_t participant_id = 0;
  std::string address;
  std::vector<std::string> names;
  std::vector<std::int64_t> account_ids;
  std::uint32_t received_count = 0;
  std::uint32_t sent_count = 0;
  std::optional<std::int64_t> first_seen;
  std::optional<std::int64_t> last_seen;
  std::vector<store::ThreadRow> examples;
  bool role = false;
};

struct Preview {
  std::int64_t into = 0;
  std::vector<MergeAddress> addresses;
  bool organisation = false;
  std::uint64_t missing = 0;
};

[[nodiscard]] Result<Preview> preview(const store::Connection& conn,
                                      const store::AccountFilter& accounts,
                                      const contract::types::people::ContactMergePreviewInput& in);
[[nodiscard]] Result<bool> is_service_participant(const store::Connection& conn,
                                                  std::int64_t participant);
[[nodiscard]] Result<nlohmann::json> to_json(const Preview& preview);

}  // namespace orvel::people::merge_preview
