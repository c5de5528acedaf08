// The guard's entries live in a file mapped shared: what a thread writes there is in the
// kernel's page cache at once, so it survives the process however it ends. The kept inputs are
// a small text file beside it, written whole at each start.
#include "orvel/base/crash_guard.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

namespace orvel::base::crash_guard {
namespace {

constexpr std::uint32_t kFree = 0;
constexpr std::uint32_t kInHand = 1;
constexpr std::uint32_t kCause = 2;
constexpr std::uint32_t kFilling = 3;  // being written; read as free

constexpr std::size_t kLabelBytes = 48;

struct Slot {
  std::atomic<std::uint32_t> state;
  std::uint8_t step;
  std::uint8_t label_size;
  std::uint16_t unused;
  std::uint64_t key;
  char label[kLabelBytes];
};
static_assert(sizeof(Slot) == 64);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// The first slot's place holds the header: a mark of the file's form and whether the run
// that had it ended by returning from main or calling exit.
struct Header {
  std::uint64_t magic;
  std::atomic<std::uint32_t> ended_cleanly;
  std::uint32_t unused;
  char spare[48];
};
static_assert(sizeof(Header) == sizeof(Slot));

constexpr std::uint64_t kMagic = 0x3164726175676f72ULL;  // "orguard1"
constexpr std::size_t kSlots = 255;
constexpr std::size_t kFileBytes = sizeof(Header) + kSlots * sizeof(Slot);
constexpr std::string_view kSlotsFile = "crash-guard";
constexpr std::string_view kBarredFile = "crash-guard-barred";

struct Mapping {
  Header* header = nullptr;
  Slot* slots = nullptr;
};

// The open mapping. An old one is never unmapped: a scope on another thread may still hold
// one of its slots.
std::atomic<Slot*> active_slots{nullptr};
std::atomic<Header*> active_header{nullptr};
thread_local Slot* current = nullptr;

struct Bars {
  std::mutex lock;
  std::set<std::pair<Step, std::uint64_t>> keys;
  std::vector<Barred> list;
  std::atomic<bool> any{false};
};

Bars& bars() {
  static auto* shared = new Bars();  // never destroyed: scopes may run during exit
  return *shared;
}

std::array<struct sigaction, 32> previous{};
constexpr std::array<int, 5> kFatal = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// A fault of this thread, or an abort it raised itself, is caused by what it has in hand; a
// signal sent from elsewhere says nothing about it.
void on_fatal(int signal, siginfo_t* info, void*) {
  const bool own = info->si_code > 0 || (info->si_code == SI_TKILL && info->si_pid == ::getpid());
  if (own && current != nullptr) current->state.store(kCause, std::memory_order_relaxed);
  // The handler that was there before takes over, with the signal raised again for it: it is
  // delivered once this handler returns (a fault's instruction would fault again anyway).
  ::sigaction(signal, &previous[static_cast<std::size_t>(signal)], nullptr);
  ::raise(signal);
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const int signal : kFatal) {
      struct sigaction action {};
      action.sa_sigaction = &on_fatal;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      ::sigemptyset(&action.sa_mask);
      ::sigaction(signal, &action, &previous[static_cast<std::size_t>(signal)]);
    }
    std::atexit([] {
      if (Header* header = active_header.load()) header->ended_cleanly.store(1);
    });
  });
}

std::string label_of(const Slot& slot) {
  return {slot.label, std::min<std::size_t>(slot.label_size, kLabelBytes)};
}

std::expected<Mapping, std::string> map_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string("cannot open ") + path.string());
  if (::ftruncate(fd, static_cast<off_t>(kFileBytes)) != 0) {
    ::close(fd);
    return std::unexpected(std::string("cannot size ") + path.string());
  }
  void* memory = ::mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (memory == MAP_FAILED) return std::unexpected(std::string("cannot map ") + path.string());
  auto* header = static_cast<Header*>(memory);
  auto* slots = reinterpret_cast<Slot*>(static_cast<char*>(memory) + sizeof(Header));
  return Mapping{header, slots};
}

std::string hex(std::uint64_t key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, key >>= 4) out[static_cast<std::size_t>(i)] = kDigits[key & 15];
  return out;
}

// Lines "barred|suspect <step number> <key in hex> <label>".
struct Kept {
  std::vector<Barred> barred;
  std::vector<Barred> suspected;
};

Kept read_kept(const std::filesystem::path& path) {
  Kept out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    unsigned step = 0;
    std::string key;
    if (!(fields >> kind >> step >> key) || step < 1 || step > 3 || key.size() != 16) continue;
    std::string label;
    std::getline(fields, label);
    if (!label.empty() && label.front() == ' ') label.erase(0, 1);
    Barred entry{static_cast<Step>(step), std::stoull(key, nullptr, 16), label};
    (kind == "barred" ? out.barred : out.suspected).push_back(std::move(entry));
  }
  return out;
}

std::expected<void, std::string> write_kept(const std::filesystem::path& path, const Kept& kept) {
  std::ostringstream text;
  const auto put = [&](std::string_view kind, const Barred& entry) {
    std::string label = entry.label;
    std::replace(label.begin(), label.end(), '\n', ' ');
    text << kind << ' ' << static_cast<unsigned>(entry.step) << ' ' << hex(entry.key) << ' '
         << label << '\n';
  };
  for (const Barred& entry : kept.barred) put("barred", entry);
  for (const Barred& entry : kept.suspected) put("suspect", entry);
  const std::filesystem::path temporary = path.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text.str();
    out.flush();
    if (!out) return std::unexpected("cannot write " + temporary.string());
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) return std::unexpected("cannot replace " + path.string());
  return {};
}

bool same_input(const Barred& a, const Barred& b) { return a.step == b.step && a.key == b.key; }

}  // namespace

std::string_view to_text(Step step) {
  switch (step) {
    case Step::kPrepare:
      return "prepare";
    case Step::kRender:
      return "render";
    case Step::kIndex:
      return "index";
  }
  return "prepare";
}

std::uint64_t key_of(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

std::expected<Opened, std::string> open(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return std::unexpected("cannot create " + dir.string());
  auto mapped = map_file(dir / kSlotsFile);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  Header& header = *mapped->header;
  Slot* slots = mapped->slots;

  Kept kept = read_kept(dir / kBarredFile);
  Opened opened;
  std::vector<Barred> in_hand;
  std::vector<Barred> causes;
  const bool readable = header.magic == kMagic;
  if (readable && header.ended_cleanly.load() == 0) {
    for (std::size_t i = 0; i < kSlots; ++i) {
      const std::uint32_t state = slots[i].state.load();
      if (state != kInHand && state != kCause) continue;
      const std::uint8_t step = slots[i].step;
      if (step < 1 || step > 3) continue;
      Barred entry{static_cast<Step>(step), slots[i].key, label_of(slots[i])};
      (state == kCause ? causes : in_hand).push_back(std::move(entry));
    }
  }
  const auto known = [&](const Barred& entry) {
    return std::any_of(kept.barred.begin(), kept.barred.end(),
                       [&](const Barred& b) { return same_input(b, entry); });
  };
  std::vector<Barred> suspects;
  if (!causes.empty()) {
    // The run ended on a fault with these in hand: the others with it were innocent.
    for (Barred& entry : causes)
      if (!known(entry)) opened.newly_barred.push_back(std::move(entry));
  } else {
    for (Barred& entry : in_hand) {
      if (known(entry)) continue;
      const bool again = std::any_of(kept.suspected.begin(), kept.suspected.end(),
                                     [&](const Barred& s) { return same_input(s, entry); });
      (again ? opened.newly_barred : suspects).push_back(std::move(entry));
    }
  }
  opened.suspected = suspects;
  kept.barred.insert(kept.barred.end(), opened.newly_barred.begin(), opened.newly_barred.end());
  kept.suspected = std::move(suspects);
  if (auto written = write_kept(dir / kBarredFile, kept); !written)
    return std::unexpected(std::move(written.error()));

  for (std::size_t i = 0; i < kSlots; ++i) slots[i].state.store(kFree);
  header.magic = kMagic;
  header.ended_cleanly.store(0);
  {
    Bars& shared = bars();
    std::lock_guard guard(shared.lock);
    shared.keys.clear();
    for (const Barred& entry : kept.barred) shared.keys.emplace(entry.step, entry.key);
    shared.list = kept.barred;
    shared.any.store(!shared.keys.empty());
  }
  active_header.store(&header);
  active_slots.store(slots);
  install_handlers();
  return opened;
}

bool barred(Step step, std::uint64_t key) {
  Bars& shared = bars();
  if (!shared.any.load(std::memory_order_acquire)) return false;
  std::lock_guard guard(shared.lock);
  return shared.keys.contains({step, key});
}

std::vector<Barred> barred_list() {
  Bars& shared = bars();
  std::lock_guard guard(shared.lock);
  return shared.list;
}

Scope::Scope(Step step, std::uint64_t key, std::string_view label) {
  Slot* slots = active_slots.load(std::memory_order_acquire);
  if (slots == nullptr) return;
  // Threads start their search at different places, so that they rarely meet on one slot.
  thread_local const std::size_t start =
      std::hash<std::thread::id>{}(std::this_thread::get_id()) % kSlots;
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& slot = slots[(start + i) % kSlots];
    std::uint32_t free = kFree;
    if (!slot.state.compare_exchange_strong(free, kFilling, std::memory_order_acquire)) continue;
    slot.step = static_cast<std::uint8_t>(step);
    slot.key = key;
    const std::size_t size = std::min(label.size(), kLabelBytes);
    std::memcpy(slot.label, label.data(), size);
    slot.label_size = static_cast<std::uint8_t>(size);
    slot.state.store(kInHand, std::memory_order_release);
    slot_ = &slot;
    outer_ = current;
    current = &slot;
    return;
  }
}

Scope::~Scope() {
  if (slot_ == nullptr) return;
  current = static_cast<Slot*>(outer_);
  static_cast<Slot*>(slot_)->state.store(kFree, std::memory_order_release);
}

}  // namespace orvel::base::crash_guard
