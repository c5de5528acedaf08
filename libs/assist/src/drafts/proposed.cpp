/*
 * Judges from the newest incoming messages whether a thread is about meeting times, how many days
 * of calendar a reply needs and which proposed times collide with busy ones. The three thread
 * functions share newest_two, so they look at the same one or two messages. They take time ranges
 * from availability::claims, which gets each message's text and sending time.
 */
#include "orvel/assist/proposed.h"

#include <algorithm>
#include <array>

#include "orvel/assist/availability.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_case.h"
#include "orvel/extract/commitments.h"

namespace orvel::assist::ai_draft {
namespace {

constexpr std::array<std::string_view, 27> kStems = {
    "meet",    "call",      "slot",     "zoom",        "phone",   "available", "availability",
    "schedul", "reschedul", "calendar", "appointment", "treffen", "termin",    "telefon",
    "anruf",   "besprech",  "встреч",   "созвон",      "звонок",  "позвон",    "свобод",
    "удобн",   "календар",  "sastan",   "састан",      "poziv",   "pozov"};
constexpr std::array<std::string_view, 14> kPhrases = {
    "when are you", "when would you", "when could you", "when can you", "what time",
    "work for you", "works for you",  "catch up",       "во сколько",   "когда вам",
    "когда тебе",   "когда сможете",  "когда сможешь",  "zeit haben"};

// The newest messages a reply answers: not the owner's, not excluded.
std::vector<const context::ThreadMessage*> newest_two(
    const std::vector<context::ThreadMessage>& messages) {
  // Newest first, given that messages run from oldest to newest. The pointers point into the
  // caller's vector and hold only while it is unchanged.
  std::vector<const context::ThreadMessage*> out;
  for (auto it = messages.rbegin(); it != messages.rend() && out.size() < 2; ++it) {
    if (!it->from_me && !it->excluded) out.push_back(&*it);
  }
  return out;
}

}  // namespace

bool mentions_scheduling(std::string_view text) {
  const auto lower = base::unicode_lower(text, base::IllFormedUtf8::kKeep);
  for (const auto& word : availability::tokenize(lower)) {
    // The size is in bytes, and no stem is shorter than four, so a shorter word cannot match.
    if (word.text.size() < 4) continue;
    for (auto stem : kStems) {
      if (word.text.starts_with(stem)) return true;
    }
  }
  return std::any_of(kPhrases.begin(), kPhrases.end(), [&](std::string_view phrase) {
    return lower.find(phrase) != std::string::npos;
  });
}

bool asks_about_time(const std::vector<context::ThreadMessage>& messages) {
  for (const auto* m : newest_two(messages)) {
    const auto found = extract::commitments::detect(m->text);
    const auto has = [&](extract::commitments::Kind kind) {
      return std::any_of(found.begin(), found.end(),
                         [kind](const auto& c) { return c.kind == kind; });
    };
    if (has(extract::commitments::Kind::kMeeting)) return true;
    if (has(extract::commitments::Kind::kDate)) {
      if (mentions_scheduling(m->text)) return true;
      // The claims check below would need the same scheduling word that was just not found.
      continue;
    }
    if (!availability::claims(m->text, m->sent_at, 0).empty() && mentions_scheduling(m->text)) {
      return true;
    }
  }
  return false;
}

std::int64_t free_busy_days(const std::vector<context::ThreadMessage>& messages, std::int64_t now) {
  std::optional<std::int64_t> last;
  for (const auto* m : newest_two(messages)) {
    for (const auto& claim : availability::claims(m->text, m->sent_at, 0)) {
      if (!last || claim.to > *last) last = claim.to;
    }
  }
  if (!last) return 10;
  // Saturating: a claim and a clock far apart must not wrap into a short window.
  const auto diff = base::sat_sub(*last, now);
  // Division cuts toward zero, so a negative rest takes one day off: 1 ms in the past is day -1,
  // not 0. After the clamp the result is 10 to 60: a claim 12.5 days ahead gives 12 + 2 = 14.
  std::int64_t days = diff / 86'400'000 - ((diff % 86'400'000 < 0) ? 1 : 0);
  days = std::clamp<std::int64_t>(days, 8, 58);
  return days + 2;
}

std::vector<ProposedTime> proposed_times(const std::vector<context::ThreadMessage>& messages,
                                         const std::vector<availability::Busy>& busy,
                                         std::int64_t latest, std::int32_t offset) {
  std::vector<ProposedTime> out;
  for (const auto* m : newest_two(messages)) {
    for (const auto& claim : availability::claims(m->text, m->sent_at, offset)) {
      if (claim.to <= latest) continue;
      // Claims with the same start count as one, even when their ends differ; the one from the
      // newest message stays.
      if (std::any_of(out.begin(), out.end(),
                      [&](const auto& t) { return t.start == claim.from; })) {
        continue;
      }
      const bool taken = std::any_of(busy.begin(), busy.end(), [&](const availability::Busy& b) {
        // Ranges that only touch do not collide: busy until 10:00 leaves a claim from 10:00 free.
        return b.from < claim.to && claim.from < b.to;
      });
      out.push_back({claim.from, claim.to, taken});
      if (out.size() == 6) return out;
    }
  }
  return out;
}

}  // namespace orvel::assist::ai_draft
