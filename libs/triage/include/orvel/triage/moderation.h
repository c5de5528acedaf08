// Group moderation notices: a Google Groups group the owner moderates holds one message for
// approval or reports messages held as likely spam. detect() recognises such a notice from a
// group of the owner (or from the groups service's approval address) and reads the held
// messages out of its plain text, so the model judges what was held, not the boilerplate.
// Pure text work: no state, no failure path.
//
//   if (auto notice = moderation::detect(from, name, dkim, unsubscribe, text, own_domains))
//     block = notice->model_text();
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::triage::moderation {

// The Google services' public domains the checks rely on.
inline constexpr std::string_view kGroupsMailDomain = "googlegroups.com";
inline constexpr std::string_view kGroupsWebHost = "groups.google.com";
inline constexpr std::string_view kWorkspaceSignerSuffix = ".gappssmtp.com";
inline constexpr std::string_view kGoogleDomain = "google.com";

struct Held {
  std::string from;     // the sender line's value as the notice wrote it
  std::string address;  // lowercase
  std::string subject;
  std::string date;
  std::string excerpt;
  bool known = false;  // filled by preparation
  friend bool operator==(const Held&, const Held&) = default;
};

struct ModerationNotice {
  std::string group_name;
  std::string group_address;  // lowercase
  std::vector<Held> held;
  std::uint64_t held_count = 0;   // never less than held.size()
  bool pending_approval = false;  // false: messages held as likely spam

  // The notice as the model reads it in place of the mail text.
  [[nodiscard]] std::string model_text() const;
  // The text of the single to-do such a notice gives.
  [[nodiscard]] std::string review_task() const;
  friend bool operator==(const ModerationNotice&, const ModerationNotice&) = default;
};

[[nodiscard]] std::optional<ModerationNotice> detect(std::string_view sender_address,
                                                     std::optional<std::string_view> sender_name,
                                                     std::optional<std::string_view> dkim_domain,
                                                     std::optional<std::string_view> unsubscribe,
                                                     std::string_view plain_text,
                                                     std::span<const std::string> own_domains);
[[nodiscard]] bool trusted_group(std::string_view local_part, std::string_view domain,
                                 std::optional<std::string_view> dkim_domain,
                                 std::span<const std::string> own_domains);
[[nodiscard]] bool trusted_signer(std::string_view domain,
                                  std::optional<std::string_view> dkim_domain);

// The pieces detect() is built from.
struct Marker {
  std::size_t line = 0;
  std::uint64_t number = 0;
  std::uint64_t total = 0;
  friend bool operator==(const Marker&, const Marker&) = default;
};
using HeaderPair = std::pair<std::string, std::string>;  // label, value

[[nodiscard]] std::optional<std::string> address_in(std::string_view text);
[[nodiscard]] std::optional<std::string> host_of_link(std::string_view token);
[[nodiscard]] std::optional<HeaderPair> header_line(std::string_view line);
[[nodiscard]] std::pair<std::vector<HeaderPair>, std::size_t> header_run(
    std::span<const std::string> lines, std::size_t start);
[[nodiscard]] std::optional<Marker> marker_line(std::size_t index, std::string_view line);
[[nodiscard]] std::optional<Held> held_from(std::span<const HeaderPair> pairs,
                                            std::span<const std::string> excerpt_lines);
[[nodiscard]] std::vector<std::string> excerpt_lines(std::span<const std::string> lines);
void fit_excerpts(std::vector<Held>& held);

}  // namespace orvel::triage::moderation
