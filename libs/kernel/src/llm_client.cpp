/*
 * Gives each kind of untrusted content a readable name; a value outside the enum reads as "email".
 */
#include "orvel/kernel/llm_client.h"

namespace orvel::kernel {

std::string_view display_name(UntrustedKind kind) {
  switch (kind) {
    case UntrustedKind::kEmail:
      return "email";
    case UntrustedKind::kWebResult:
      return "web result";
    case UntrustedKind::kDocument:
      return "document";
  }
  return "email";
}

}  // namespace orvel::kernel
