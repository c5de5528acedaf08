// Meeting links. The provider table is ordered: the first row whose host and path prefix
// match names the service, so a provider's specific hosts and paths come before broader
// rows of the same domain.
#include "orvel/core/conference.h"
#include "orvel/base/utf8.h"

#include <algorithm>
#include <array>

#include "address_text.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/text.h"
#include "text_scan.h"

namespace orvel::core::conference {
namespace {

// The host also stands for its subdomains, by domain_within: the row "zoom.us" matches
// "us02web.zoom.us".
struct Provider {
  std::string_view host;
  std::string_view name;
  std::string_view path_prefix;  // empty: any path
};

// provider_of compares prefixes with a path that starts with "/", so a prefix of "/" accepts as
// much as an empty one. Longer ones such as "/channels/" narrow a row to part of the site.
constexpr std::array<Provider, 42> kProviders = {{
    {"meet.google.com", "Google Meet", "/"},
    {"zoom.us", "Zoom", ""},
    {"zoom.com", "Zoom", ""},
    {"zoomgov.com", "Zoom", ""},
    {"teams.microsoft.com", "Microsoft Teams", "/"},
    {"teams.live.com", "Microsoft Teams", "/"},
    {"webex.com", "Webex", ""},
    {"telemost.yandex.ru", "Yandex Telemost", "/"},
    {"telemost.360.yandex.ru", "Yandex Telemost", "/"},
    {"telemost.yandex.com", "Yandex Telemost", "/"},
    {"telemost.360.yandex.com", "Yandex Telemost", "/"},
    {"meet.jit.si", "Jitsi Meet", "/"},
    {"8x8.vc", "Jitsi Meet", "/"},
    {"whereby.com", "Whereby", "/"},
    {"gotomeeting.com", "GoTo Meeting", ""},
    {"meet.goto.com", "GoTo Meeting", "/"},
    {"bluejeans.com", "BlueJeans", ""},
    {"chime.aws", "Amazon Chime", "/"},
    {"skype.com", "Skype", "/"},
    {"join.skype.com", "Skype", "/"},
    {"facetime.apple.com", "FaceTime", "/"},
    {"discord.gg", "Discord", "/"},
    {"discord.com", "Discord", "/channels/"},
    {"app.slack.com", "Slack huddle", "/huddle/"},
    {"around.co", "Around", "/"},
    {"meet.around.co", "Around", "/"},
    {"vk.com", "VK Calls", "/call/"},
    {"salutejazz.ru", "SaluteJazz", "/"},
    {"ktalk.ru", "Kontur.Talk", ""},
    {"talk.kontur.ru", "Kontur.Talk", "/"},
    {"dion.vc", "DION", "/"},
    {"mts-link.ru", "MTS Link", "/"},
    {"my.mts-link.ru", "MTS Link", "/"},
    {"pruffme.com", "Pruffme", "/"},
    {"livestorm.co", "Livestorm", "/"},
    {"riverside.fm", "Riverside", "/"},
    {"streamyard.com", "StreamYard", "/"},
    {"lifesize.com", "Lifesize", ""},
    {"ringcentral.com", "RingCentral", "/"},
    {"meetings.ringcentral.com", "RingCentral", "/"},
    {"vowel.com", "Vowel", "/"},
    {"tuple.app", "Tuple", "/"},
}};

constexpr std::string_view kScheme = "https://";
// Counted in bytes.
constexpr std::size_t kMaxLink = 2048;

// The lower-cased host of an https link, without user information and port; empty when the
// link has none.
std::string host_of(std::string_view link) {
  // Only https yields a host, whatever the case of the scheme. As is_openable and provider_of both
  // start here, an http link is refused by both.
  if (!base::ascii_istarts_with(link, kScheme)) return {};
  std::string_view authority = link.substr(kScheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return contract::text::lower(address_text::cut_at(authority, ':'));
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Characters that end a link candidate in running text.
bool ends_candidate(char32_t c) {
  return base::is_unicode_space(c) || c == U'"' || c == U'\'' || c == U')' || c == U'<' ||
         c == U'>' || c == U']' || c == U'`' || c == U'|' || c == U'}';
}

}  // namespace

// Needs an https host, at most kMaxLink bytes, and none of the characters below. The backslash is
// among them because browsers read it as a slash in such links and could open another host than
// the one host_of found.
bool is_openable(std::string_view link) {
  if (host_of(link).empty() || link.size() > kMaxLink) return false;
  for (std::size_t pos = 0; pos < link.size();) {
    const auto d = base::decode_utf8_lossy(link, pos);
    if (base::is_unicode_space(d.cp) || is_control(d.cp) || d.cp == U'"' || d.cp == U'<' ||
        d.cp == U'>' || d.cp == U'\\' || d.cp == U'`') {
      return false;
    }
    pos += d.length;
  }
  return true;
}

std::optional<std::string> provider_of(std::string_view link) {
  const std::string host = host_of(link);
  if (host.empty()) return std::nullopt;
  // The search starts behind the scheme, whose own slashes would match otherwise. A link without a
  // path, or with "/" alone, is a provider's home page and names no meeting.
  const std::size_t slash = link.find('/', kScheme.size());
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view path = link.substr(slash);
  if (path == "/") return std::nullopt;
  for (const Provider& row : kProviders) {
    if (address_text::domain_within(host, row.host) && path.starts_with(row.path_prefix)) {
      return std::string(row.name);
    }
  }
  return std::nullopt;
}

// Returns the first link that is openable and belongs to a known provider, with the provider's
// name. Other links before it are passed over.
std::optional<std::pair<std::string, std::string>> find(std::string_view text) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = base::ascii_ifind(text, kScheme, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t end = at;
    while (end < text.size()) {
      const auto d = base::decode_utf8_lossy(text, end);
      if (ends_candidate(d.cp)) break;
      end += d.length;
    }
    std::string_view candidate = text.substr(at, end - at);
    while (!candidate.empty() &&
           std::string_view(",.!:;?").find(candidate.back()) != std::string_view::npos) {
      candidate.remove_suffix(1);
    }
    if (is_openable(candidate)) {
      if (auto provider = provider_of(candidate)) {
        return std::pair{std::string(candidate), std::move(*provider)};
      }
    }
    // Goes on behind the rejected candidate and at least past its scheme, so each round moves
    // forward and the loop ends.
    from = std::max(at + candidate.size(), at + kScheme.size());
  }
}

}  // namespace orvel::core::conference
