// The stdio transport: the server is a child process started with its argument vector (no
// shell), speaking newline-framed JSON-RPC over its standard input and output; what it writes
// to standard error goes to /dev/null. The child leads a process group of its own, so that a
// server started through a wrapper (a package runner, a shell script) is ended whole.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <mutex>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "mcp_client_session.h"
#include "orvel/mcp_wire/framing.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace orvel::flows::mcp_client {
namespace {

namespace mw = mcp_wire;
using asio::use_awaitable;
using namespace std::chrono_literals;

constexpr auto kExitGrace = 200ms;  // after end of input, before TERM
constexpr auto kTermGrace = 2s;     // after TERM, before KILL
constexpr auto kPoll = 10ms;
constexpr std::size_t kSendPart = std::size_t{1} << 20;

// A dead child's pipe must fail the write, not kill this process.
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

class StdioChannel final : public Channel {
 public:
  StdioChannel(const asio::any_io_executor& ex, pid_t pid, int to_child, int from_child)
      : pid_(pid), in_(ex, to_child), out_(ex, from_child) {}

  ~StdioChannel() override {
    if (reaped_) return;
    // Dropped without a close (a time-out): end the whole group at once.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  asio::awaitable<std::expected<mw::Response, Lost>> request(mw::RequestId id,
                                                             mw::StreamedJson text) override {
    if (!co_await send(std::move(text))) co_return std::unexpected(Lost{});
    while (true) {
      while (auto line = framer_.next()) {
        auto incoming = take_incoming(id, *line, batches());
        if (incoming.reply &&
            !co_await send(mw::StreamedJson::written(std::move(*incoming.reply)))) {
          co_return std::unexpected(Lost{});
        }
        if (incoming.answer) co_return std::move(*incoming.answer);
      }
      if (dead_) co_return std::unexpected(Lost{});
      asio::error_code error;
      const std::size_t n = co_await out_.async_read_some(
          asio::buffer(buffer_), asio::redirect_error(use_awaitable, error));
      // A wait given up on (a time-out) leaves the connection usable for the cancellation.
      if (error == asio::error::operation_aborted) co_return std::unexpected(Lost{});
      if (error || n == 0 || !framer_.feed(std::string_view(buffer_.data(), n))) {
        dead_ = true;
      }
    }
  }

  asio::awaitable<bool> notify(mw::Notification notification) override {
    co_return co_await send(mw::StreamedJson::written(mw::write_message(std::move(notification))));
  }

  asio::awaitable<void> close() override {
    if (reaped_) co_return;
    asio::error_code ignored;
    in_.close(ignored);  // end of input: a well-behaved server leaves by itself
    if (!co_await exited_within(kExitGrace)) {
      ::kill(-pid_, SIGTERM);
      if (!co_await exited_within(kTermGrace)) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
      }
    }
    // Whatever else the group started goes with it.
    ::kill(-pid_, SIGKILL);
    out_.close(ignored);
  }

 private:
  // One message and its line feed, a part at a time: a large request (a package handed to a
  // tool) is never held as one text.
  asio::awaitable<bool> send(mw::StreamedJson text) {
    if (dead_ || !in_.is_open()) co_return false;
    std::string part;
    bool more = true;
    while (more) {
      part.clear();
      more = text.write_some(part, kSendPart);
      if (!more) part += '\n';
      asio::error_code error;
      co_await asio::async_write(in_, asio::buffer(part),
                                 asio::redirect_error(use_awaitable, error));
      if (error) {
        dead_ = true;
        co_return false;
      }
    }
    co_return true;
  }

  asio::awaitable<bool> exited_within(std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno == ECHILD)) {
        reaped_ = true;
        co_return true;
      }
      if (std::chrono::steady_clock::now() >= end) co_return false;
      timer.expires_after(kPoll);
      asio::error_code error;
      co_await timer.async_wait(asio::redirect_error(use_awaitable, error));
      if (error) co_return false;
    }
  }

  pid_t pid_;
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  mw::LineFramer framer_;
  std::array<char, 64 * 1024> buffer_{};
  bool dead_ = false;
  bool reaped_ = false;
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<Channel>>> open_stdio(const McpStdio& stdio) {
  ignore_broken_pipes();
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) co_return std::unexpected(unavailable());
  Fd child_in(to_child[0]);
  Fd parent_out(to_child[1]);
  if (::pipe2(from_child, O_CLOEXEC) != 0) co_return std::unexpected(unavailable());
  Fd parent_in(from_child[0]);
  Fd child_out(from_child[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, child_in.fd, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, child_out.fd, STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // ignored here, a default for the child
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(stdio.args.size() + 2);
  argv.push_back(const_cast<char*>(stdio.command.c_str()));
  for (const auto& a : stdio.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, stdio.command.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) co_return std::unexpected(unavailable());

  const auto ex = co_await asio::this_coro::executor;
  co_return std::unique_ptr<Channel>(
      new StdioChannel(ex, pid, parent_out.release(), parent_in.release()));
}

}  // namespace orvel::flows::mcp_client
