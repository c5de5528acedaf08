// otp.h: one-time codes in mail, sign-in mail, and the pieces of the sign-in link choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::extract::otp {

enum class OtpSource : std::uint8_t { kSubject = 0, kBody = 1 };

struct OtpInput {
  std::string_view subject;
  std::string_view body;
  // Short emphasised texts of the mail's HTML (see emphasized_texts); may be empty.
  std::vector<std::string> emphasized;
};

struct OtpCode {
  std::string code;  // the ASCII letters and digits of the matched code text
  OtpSource source = OtpSource::kBody;
  std::size_t start = 0;  // byte span in the source text
  std::size_t end = 0;
  std::int32_t score = 0;
  friend bool operator==(const OtpCode&, const OtpCode&) = default;
};

enum class OtpVerdict : std::uint8_t {
  kFound = 0,
  kNoTrigger = 1,
  kConferenceInvite = 2,
  kNoCandidates = 3,
  kLowScore = 4,
  kAmbiguous = 5,
};

struct OtpAnalysis {
  std::size_t candidates = 0;  // distinct codes that survived filtering
  OtpVerdict verdict = OtpVerdict::kNoTrigger;
  bool triggered = false;
  bool near_order_words = false;  // the best candidate sits near an order or coupon word
  std::optional<OtpCode> code;    // present exactly for kFound
};

OtpAnalysis analyse(const OtpInput& input);
// Whether the subject or the start of the body mentions a one-time code.
bool has_trigger(std::string_view subject, std::string_view body);
bool is_conference_invite(std::string_view subject, std::string_view body);
// Short texts that the HTML shows emphasised or that have the shape of a code, sorted.
std::vector<std::string> emphasized_texts(std::string_view html);

// ---- sign-in mail and sign-in links ----

struct LinkRef {
  std::string text;  // the words describing the link
  std::string url;
};

struct MagicLink {
  std::string url;
  std::string host;  // lower case, from https_host
  std::size_t index = 0;
};

// A fixed phrase list searched over lower-cased text.
class PhraseList;
// The link keywords ("sign in", "verify", "войти", ...), built on first use.
const PhraseList& link_ac();

bool is_sign_in_mail(std::string_view subject, std::string_view body);
// Whether the list has a word-bounded match in `lowered` (already lower case).
bool has_phrase(const PhraseList& list, std::string_view lowered);
// The lower-cased host of an https URL without user information; nothing otherwise.
std::optional<std::string> https_host(std::string_view url);
// The path of an https URL, without query or fragment; empty when there is none.
std::string_view url_path(std::string_view url);
// A link written in plain text at [start, end), with its line and the line before as context.
LinkRef ref_of_link(std::string_view text, std::size_t start, std::size_t end);

}  // namespace orvel::extract::otp
