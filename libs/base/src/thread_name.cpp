#include "orvel/base/thread_name.h"

#include <pthread.h>

namespace orvel::base {

std::string system_thread_name(std::string_view full_name) {
  if (full_name.starts_with("orvel-")) full_name.remove_prefix(6);
  return std::string(full_name.substr(0, 15));
}

void name_this_thread(std::string_view full_name) {
  pthread_setname_np(pthread_self(), system_thread_name(full_name).c_str());
}

}  // namespace orvel::base
