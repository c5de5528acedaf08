// Lookups over raw iCalendar components.
#include "orvel/mail/ics_raw.h"

namespace orvel::mail::ics {

// Matches exactly and the first hit wins. The lexer stores names in upper case, so wanted must be
// upper case too.
const std::string* RawProperty::parameter(std::string_view wanted) const {
  for (const RawParameter& p : parameters) {
    if (p.name == wanted) return &p.value;
  }
  return nullptr;
}

// The pointer returned lasts as long as this component's properties stay unchanged.
const RawProperty* RawComponent::property(std::string_view wanted) const {
  for (const RawProperty& p : properties) {
    if (p.name == wanted) return &p;
  }
  return nullptr;
}

}  // namespace orvel::mail::ics
