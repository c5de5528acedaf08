// A stand-in for libFuzzer's main under g++, shared by the targets of one area: runs the
// target named first on the command line, replaying every file of the seed corpus
// directories given after it, then feeding a bounded number of generated inputs (random
// bytes and mutations of the seeds). A crash or hang fails the test; a generated input that
// ends the run is printed (C-escaped) so that the failure can be replayed.
//
//   fuzz_<area> <target> [--runs=N] [corpus dir...]
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/testing/fuzz_target.h"

namespace {

using orvel::testing::fuzz::Entry;

std::map<std::string_view, Entry>& targets() {
  static std::map<std::string_view, Entry> table;
  return table;
}

std::vector<std::string> read_corpus(const std::vector<std::string>& dirs) {
  std::vector<std::string> seeds;
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return seeds;
}

std::string mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& seeds) {
  std::uniform_int_distribution<int> op(0, 5);
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < rounds; ++i) {
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (op(rng)) {
      case 0:
        s.insert(s.begin() + pos, static_cast<char>(rng()));
        break;
      case 1:
        if (!s.empty() && pos < s.size()) s.erase(pos, 1 + rng() % 4);
        break;
      case 2:
        if (pos < s.size()) s[pos] = static_cast<char>(rng());
        break;
      case 3:
        if (!seeds.empty()) {
          const auto& o = seeds[rng() % seeds.size()];
          s.insert(pos, o.substr(0, rng() % (o.size() + 1)));
        }
        break;
      case 4:
        if (!s.empty()) {
          size_t n = rng() % (s.size() + 1);
          s.insert(pos, s.substr(0, n));
        }
        break;
      default: {
        static constexpr char kSyntax[] = "()\":-\\ <>\x00\xc3\xa9";
        s.insert(pos, std::string(1 + rng() % 8, kSyntax[rng() % (sizeof(kSyntax) - 1)]));
        break;
      }
    }
    if (s.size() > 4096) s.resize(4096);
  }
  return s;
}

// The generated input in hand, for the report of a run it ends.
const std::string* current_input = nullptr;

// Writes the input in hand to stderr (only calls safe in a signal handler), then ends the
// process with the signal as before.
extern "C" void report_input(int signal) {
  if (const std::string* input = current_input) {
    static constexpr char kHead[] = "fuzz smoke: the generated input that ended the run: \"";
    (void)!::write(2, kHead, sizeof(kHead) - 1);
    char out[4];
    for (const char c : *input) {
      const auto b = static_cast<unsigned char>(c);
      std::size_t n = 0;
      if (b >= 0x20 && b < 0x7f && b != '\\' && b != '"') {
        out[n++] = static_cast<char>(b);
      } else {
        out[n++] = '\\';
        out[n++] = static_cast<char>('0' + (b >> 6));
        out[n++] = static_cast<char>('0' + ((b >> 3) & 7));
        out[n++] = static_cast<char>('0' + (b & 7));
      }
      (void)!::write(2, out, n);
    }
    (void)!::write(2, "\"\n", 2);
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

namespace orvel::testing::fuzz {

bool add(const char* name, Entry entry) {
  if (!targets().emplace(name, entry).second) {
    std::fprintf(stderr, "fuzz target %s is declared twice\n", name);
    std::abort();
  }
  return true;
}

}  // namespace orvel::testing::fuzz

int main(int argc, char** argv) {
  const auto found = argc > 1 ? targets().find(argv[1]) : targets().end();
  if (found == targets().end()) {
    std::fprintf(stderr, "usage: %s <target> [--runs=N] [corpus dir...]; targets:", argv[0]);
    for (const auto& [name, entry] : targets()) std::fprintf(stderr, " %s", name.data());
    std::fprintf(stderr, "\n");
    return 2;
  }
  const Entry run_one = found->second;
  long runs = 10000;
  std::vector<std::string> dirs;
  for (int i = 2; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0)
      runs = std::atol(argv[i] + 7);
    else
      dirs.emplace_back(argv[i]);
  }
  auto seeds = read_corpus(dirs);
  for (const auto& s : seeds) run_one(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  for (const int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
    std::signal(signal, report_input);
  std::mt19937_64 rng(0x0b5e55edULL);
  for (long i = 0; i < runs; ++i) {
    std::string input;
    if (!seeds.empty() && (i % 4) != 0) {
      input = mutate(seeds[rng() % seeds.size()], rng, seeds);
    } else {
      input.resize(rng() % 256);
      for (auto& c : input) c = static_cast<char>(rng());
      input = mutate(std::move(input), rng, seeds);
    }
    current_input = &input;
    run_one(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    current_input = nullptr;
  }
  std::printf("fuzz smoke: %zu seeds, %ld generated inputs\n", seeds.size(), runs);
  return 0;
}
