// Fuzz target for header parsing: input lines "name: value" become a header map; parsing
// must finish without crashing and keep its promises (addresses hold an at sign and are
// never empty, names are never empty, the stored evidence form is JSON).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ingest/headers.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_sync_headers {

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check(const orvel::sync::headers::ParsedAddress& a) {
  require(!a.email.empty() && a.email.find('@') != std::string::npos);
  require(!a.name || !a.name->empty());
}

}  // namespace

ORVEL_FUZZ_TARGET(sync_headers)(const std::uint8_t* data, std::size_t size) {
  namespace headers = orvel::sync::headers;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  headers::HeaderMap map;
  std::size_t pos = 0;
  while (pos <= input.size()) {
    std::size_t end = input.find('\n', pos);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(pos, end - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      map[std::string(line.substr(0, colon))].emplace_back(line.substr(colon + 1));
    }
    (void)headers::parse_date(line);
    (void)headers::norm_subject(line);
    pos = end + 1;
  }
  const headers::ParsedHeaders h = headers::parse(map);
  if (h.from) check(*h.from);
  for (const auto* list : {&h.to, &h.cc, &h.bcc, &h.reply_to}) {
    for (const auto& a : *list) check(a);
  }
  for (const auto& id : h.references) require(!id.empty());
  if (auto json = h.auth.to_json()) {
    require(headers::AuthEvidence::from_json(json, h.auth.dkim_domain) == h.auth);
  }
  return 0;
}

}  // namespace fuzz_sync_headers
