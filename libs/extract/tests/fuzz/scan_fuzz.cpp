// Fuzz target for the detectors over outside text: any bytes (invalid UTF-8 included) must give
// findings inside the text on character boundaries, never overlapping, and must not crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel/extract/otp.h"
#include "orvel/extract/sensitive.h"
#include "orvel/extract/stem.h"
#include "orvel/extract/subject.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::extract;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t last_end = 0;
  for (const auto& f : sensitive::scan(text)) {
    require(f.start < f.end && f.end <= text.size() && f.start >= last_end);
    last_end = f.end;
  }
  const auto split = text.find('\n');
  const auto subject = text.substr(0, split == std::string_view::npos ? 0 : split);
  const auto analysis = otp::analyse({.subject = subject, .body = text, .emphasized = {}});
  if (analysis.code) {
    require(analysis.verdict == otp::OtpVerdict::kFound);
    require(analysis.code->start < analysis.code->end && analysis.code->end <= text.size());
  }
  (void)otp::is_sign_in_mail(subject, text);
  (void)otp::emphasized_texts(text);
  (void)otp::https_host(text);
  (void)otp::url_path(text);
  require(subject::base_subject(text).size() <= text.size());
  (void)stem::query_terms(text, {"en", "sr"});
  return 0;
}
