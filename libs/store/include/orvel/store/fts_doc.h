// One message's row of the full-text index, as the sync store fills it (orvel/store/fts.h).
#pragma once

#include <optional>
#include <string>

namespace orvel::store {

struct FtsDoc {
  std::string subject{};
  std::string people{};
  std::string body{};
  std::string attachments{};
  // Index terms separated by single spaces; none means computed from subject and body
  // with the store's index-terms function (empty when none is installed).
  std::optional<std::string> stems{};
};

}  // namespace orvel::store
