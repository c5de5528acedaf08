/*
 * Puts a failed start into words for logs or users: display() names the kind and cause, told()
 * adds the path's subject if there is one, and database_lost() goes by the message's prefix.
 */
#include "orvel/runtime/start_error.h"

namespace orvel::runtime {

std::string StartError::display() const {
  if (const auto* p = path()) return "paths: " + std::string(to_text(p->error));
  if (const auto* d = database()) return "database: " + d->display();
  // startup() is dereferenced unchecked: an error with neither path nor database must hold this
  // one.
  return "startup: " + startup()->message;
}

std::string StartError::detail() const {
  const auto* p = path();
  return p != nullptr ? p->subject : std::string();
}

std::string StartError::told() const {
  const std::string about = detail();
  return about.empty() ? display() : display() + " (" + about + ")";
}

bool StartError::database_lost() const {
  const auto* error = startup();
  return error != nullptr && std::string_view(error->message).starts_with(kDatabaseLost);
}

}  // namespace orvel::runtime
