// The programs-and-scripts question, asked by the classification and the document inspection.
#include "orvel/mail/executable_ext.h"

#include <algorithm>
#include <string>

#include "attachment_tables.h"
#include "orvel/base/ascii.h"

namespace orvel::mail::attachment {

bool is_executable_ext(std::string_view ext) {
  const auto list = attachment_tables::executable_extensions();
  const std::string lower = base::ascii_lower(ext);
  return std::find(list.begin(), list.end(), lower) != list.end();
}

}  // namespace orvel::mail::attachment
