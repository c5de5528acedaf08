// FairPick: takes one of the sources ready at once at random, so a loop that serves several
// (shutdown, events, timers) gives none of them priority and none starves the others.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace orvel::kernel {

class FairPick {
 public:
  FairPick() : random_(std::random_device{}()) {}

  // `ready` is not empty.
  template <class T>
  T operator()(const std::vector<T>& ready) {
    return ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(random_)];
  }

 private:
  std::mt19937 random_;
};

}  // namespace orvel::kernel
