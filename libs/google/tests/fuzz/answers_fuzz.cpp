// Feeds arbitrary bytes to every reader of Google answers: the strict record readers, the
// error body, the batch answer splitter, the raw header block and the token endpoint's answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvel/google/batch.h"
#include "orvel/google/calendar.h"
#include "orvel/google/errors.h"
#include "orvel/google/headers.h"
#include "orvel/google/people.h"
#include "orvel/google/wire.h"
#include "orvel/net/oauth.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_google_answers {

ORVEL_FUZZ_TARGET(google_answers)(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::google;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto m = client::parse_json<wire::Message>(bytes)) (void)wire::into_remote(std::move(*m));
  if (auto h = client::parse_json<wire::HistoryList>(bytes)) (void)wire::into_page(std::move(*h));
  if (auto f = client::parse_json<wire::ListFilters>(bytes)) {
    for (const auto& filter : f->filter) (void)filter.is_block_filter_for("a@b.c");
  }
  if (auto e = client::parse_json<calendar::EventsPage>(bytes)) {
    for (auto& event : e->items) (void)calendar::into_remote(std::move(event), "c");
  }
  (void)client::parse_json<people::ConnectionsPage>(bytes);
  (void)client::parse_json<wire::Sent>(bytes);
  (void)orvel::net::oauth::token_set(bytes);
  (void)GoogleReasons::parse(bytes);
  (void)batch::decode("multipart/mixed; boundary=z", bytes, 4);
  (void)headers::parse_header_block(bytes);
  (void)wire::b64url_decode(bytes);
  return 0;
}

}  // namespace fuzz_google_answers
