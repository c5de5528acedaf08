// The stop of the fake servers run as programs: SIGINT and SIGTERM are blocked on every
// thread (construct this before any thread starts) and waited for on the main one.
//
//   orvel::testing::StopSignals stop;   // first thing in main
//   FakeGoogle google;                  // its threads inherit the blocked signals
//   stop.wait();                        // returns on SIGINT or SIGTERM
#pragma once

#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigset_t and pthread_sigmask are POSIX

namespace orvel::testing {

class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  // The signal that came.
  int wait() const {
    int number = 0;
    while (sigwait(&set_, &number) != 0) {
    }
    return number;
  }

 private:
  sigset_t set_{};
};

}  // namespace orvel::testing
