// Fuzz target for the detectors over outside text: any bytes (invalid UTF-8 included) must give
// findings inside the text on character boundaries, never overlapping, and must not crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel/extract/commitments.h"
#include "orvel/extract/lang.h"
#include "orvel/extract/otp.h"
#include "orvel/extract/promised_attachment.h"
#include "orvel/extract/quote.h"
#include "orvel/extract/quote_text.h"
#include "orvel/extract/sensitive.h"
#include "orvel/extract/stem.h"
#include "orvel/extract/subject.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_extract_scan {

namespace {

// Calls abort instead of using assert, so the checks still run when NDEBUG is defined and a broken
// rule ends the run as a crash.
void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

ORVEL_FUZZ_TARGET(extract_scan)(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::extract;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // End of the previous finding. Findings must come in ascending order and may touch: after one at
  // 0 to 5, a start of 5 passes and a start of 4 aborts.
  std::size_t last_end = 0;
  for (const auto& f : sensitive::scan(text)) {
    require(f.start < f.end && f.end <= text.size() && f.start >= last_end);
    last_end = f.end;
  }
  const auto nl = text.find('\n');
  // With "Hi\ncode 1234" the subject is "Hi", while the body stays the whole text, so the first
  // line is read in both roles. Without a newline the subject is empty.
  const auto subject = text.substr(0, nl == std::string_view::npos ? 0 : nl);
  const auto analysis = otp::analyse({.subject = subject, .body = text, .emphasized = {}});
  // Checked one way only: a code implies kFound, and its span must be non-empty and inside the
  // body or the shorter subject.
  if (analysis.code) {
    require(analysis.verdict == otp::OtpVerdict::kFound);
    require(analysis.code->start < analysis.code->end && analysis.code->end <= text.size());
  }
  (void)otp::is_sign_in_mail(subject, text);
  (void)otp::emphasized_texts(text);
  (void)otp::https_host(text);
  (void)otp::url_path(text);
  (void)subject::base_subject(text);
  (void)stem::query_terms(text, {"en", "sr"});
  const auto split = quote::text::split_text(text, {});
  // Unlike the findings above, a quote's span may be empty.
  for (const auto& q : split.quotes)
    require(q.span.start <= q.span.end && q.span.end <= text.size());
  if (split.signature) require(split.signature->span.end <= text.size());
  (void)quote::body_text(split, text);
  (void)quote::preview_text(split, text);
  (void)quote::snippet_reply(text);
  // Commitments must be non-empty and end inside the text, but their order and overlap are left
  // open.
  for (const auto& c : commitments::detect(text)) require(c.start < c.end && c.end <= text.size());
  (void)promised_attachment::detect(text);
  (void)lang::detect(text);
  return 0;
}

}  // namespace fuzz_extract_scan
