// How an attachment may be opened: the stored danger word refined by the file's name and
// type (plain data and media files open; office documents saved by default get inspected).
#pragma once

#include <optional>
#include <string_view>

#include "orvel/query/threads.h"

namespace orvel::query::attachments {

struct Verdict {
  AttachmentDanger danger = AttachmentDanger::kSaveOnly;
  std::optional<bool> needs_inspection;
};

[[nodiscard]] Verdict judge(std::string_view stored_danger, std::string_view filename,
                            std::string_view mime);

}  // namespace orvel::query::attachments
