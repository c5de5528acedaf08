#include "orvel/mcp/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "orvel/base/log.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/race.h"
#include "orvel/mcp/clients.h"
#include "orvel/mcp/protocol.h"
#include "orvel/mcp/request_send.h"
#include "orvel/mcp/service.h"
#include "orvel/store/connection.h"

namespace orvel::mcp {

namespace fs = std::filesystem;
using asio::local::stream_protocol;

namespace {

constexpr std::string_view kTarget = "orvel_mcp::server";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The owner of the socket's folder, following links; "/" when the path has none.
std::optional<uid_t> folder_owner(const fs::path& socket_path) {
  fs::path dir = socket_path.parent_path();
  if (dir.empty()) dir = "/";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

// Whether a server answers on the socket file: a socket that refuses is a crashed run's.
bool answers(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // A full listen queue is a server that is there.
  const bool there = rc == 0 || errno == EAGAIN;
  ::close(fd);
  return there;
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<uid_t> peer_uid(stream_protocol::socket& socket) {
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    return std::nullopt;
  }
  return cred.uid;
}

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(kTuple);
}

// The hello outcome: the client found, or why it is refused.
asio::awaitable<std::variant<ClientRecord, HelloRefusal>> check_hello(
    Connection& connection, const std::shared_ptr<McpService>& service,
    std::chrono::milliseconds timeout, const kernel::CancelToken& shutdown) {
  using namespace asio::experimental::awaitable_operators;  // NOLINT
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  auto reading = connection.read_line(kMaxHelloLine);
  auto late = deadline.async_wait(asio::use_awaitable);
  auto stopping = shutdown.wait();
  auto raced =
      co_await kernel::on_strand(std::move(reading) || std::move(late) || std::move(stopping));
  std::optional<std::string> line;
  if (raced.index() == 0) line = std::move(std::get<0>(raced));
  if (!line) co_return HelloRefusal::kMalformed;
  const auto hello = read_hello(*line);
  if (!hello || hello->version != 1) co_return HelloRefusal::kMalformed;
  // Named first: g++ 12 can destroy a temporary argument of a co_await expression twice.
  auto checking = kernel::frame::read<bool>(
      service->db(),
      [](const store::Connection& conn) -> Result<bool> { return clients::mcp_enabled(conn); });
  auto enabled = co_await std::move(checking);
  if (!enabled || !*enabled) co_return HelloRefusal::kDisabled;
  auto client = service->authenticate(hello->token);
  if (!client) co_return HelloRefusal::kUnauthorized;
  co_return std::move(*client);
}

asio::awaitable<void> serve_and_log(stream_protocol::socket socket,
                                    std::shared_ptr<McpService> service, kernel::Ctx ctx,
                                    kernel::CancelToken shutdown, std::chrono::milliseconds timeout,
                                    std::function<void()> after_answer) {
  Connection connection(std::move(socket));
  // Named first: g++ 12 can destroy a temporary argument of a co_await expression twice.
  auto serving = server::serve_connection(connection, std::move(service), std::move(ctx),
                                          std::move(shutdown), timeout, std::move(after_answer));
  auto refusal = co_await std::move(serving);
  if (refusal) {
    log::warn(kTarget, "mcp hello refused", {{"reason", std::string(refusal_text(*refusal))}});
  }
  asio::error_code ignored;
  connection.socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
  connection.socket.close(ignored);
}

// Settles send requests whose approval ended without a decision reaching the handler.
asio::awaitable<void> sweep_loop(std::weak_ptr<McpService> weak, kernel::Ctx ctx,
                                 kernel::CancelToken shutdown) {
  using namespace asio::experimental::awaitable_operators;  // NOLINT
  for (;;) {
    asio::steady_timer timer(co_await asio::this_coro::executor, McpService::kSweepEvery);
    auto waiting = timer.async_wait(kTuple);
    auto stopping = shutdown.wait();
    auto raced = co_await kernel::on_strand(std::move(waiting) || std::move(stopping));
    if (raced.index() == 1) co_return;
    auto service = weak.lock();
    if (!service) co_return;
    auto sweeping = request_send::sweep_pass(service, ctx);
    co_await std::move(sweeping);
  }
}

}  // namespace

Result<std::vector<kernel::TaskHandle>> McpService::start(const asio::any_io_executor& executor,
                                                          kernel::Ctx ctx,
                                                          kernel::CancelToken shutdown) {
  auto listener = server::bind(executor, config_.socket_path);
  {
    // Not logged here: the start logs the code alone. The answer is the fixed text; the
    // reason waits beside it for the start line.
    std::lock_guard lock(bind_mutex_);
    bind_failure_ = listener ? std::string() : listener.error();
  }
  if (!listener)
    return std::unexpected(ApiError(ErrorCode::kInternal, "cannot bind the MCP socket"));
  std::vector<kernel::TaskHandle> tasks;
  tasks.push_back(kernel::spawn_task(executor, "mcp-accept",
                                     server::accept_loop(std::move(*listener), shared_from_this(),
                                                         ctx, shutdown, config_.socket_path)));
  tasks.push_back(
      kernel::spawn_task(executor, "mcp-send-sweep",
                         sweep_loop(weak_from_this(), std::move(ctx), std::move(shutdown))));
  return tasks;
}

std::string McpService::bind_failure() const {
  std::lock_guard lock(bind_mutex_);
  return bind_failure_;
}

namespace server {

std::expected<stream_protocol::acceptor, std::string> bind(const asio::any_io_executor& executor,
                                                           const fs::path& path) {
  const fs::path dir = path.parent_path();
  if (dir.empty()) return std::unexpected("socket path has no parent");
  // Each missing folder is made private as it is made, not with the process's default mode.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(errno_text("create socket folder"));
    }
  }
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text("chmod socket folder"));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
      return std::unexpected("socket path is occupied by a non-socket");
    }
    // Another run's live socket is never taken over: its clients would lose it.
    if (answers(path)) return std::unexpected("socket path is in use by a running server");
    if (::unlink(path.c_str()) != 0) return std::unexpected(errno_text("remove stale socket"));
  } else if (errno != ENOENT) {
    return std::unexpected(errno_text("inspect socket path"));
  }
  // sun_path holds 108 bytes with its terminating zero.
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected("socket path is too long");
  }
  stream_protocol::acceptor acceptor(executor);
  asio::error_code aec;
  const stream_protocol::endpoint endpoint(path.native());
  if (acceptor.open(endpoint.protocol(), aec); aec)
    return std::unexpected("open: " + aec.message());
  if (acceptor.bind(endpoint, aec); aec) return std::unexpected("bind: " + aec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, aec); aec) {
    return std::unexpected("listen: " + aec.message());
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    std::string why = errno_text("chmod socket");
    acceptor.close(aec);
    return std::unexpected(std::move(why));
  }
  return acceptor;
}

asio::awaitable<void> accept_loop(stream_protocol::acceptor listener,
                                  std::shared_ptr<McpService> service, kernel::Ctx ctx,
                                  kernel::CancelToken shutdown, fs::path socket_path,
                                  Options options) {
  const auto expected = options.expected_uid ? options.expected_uid : folder_owner(socket_path);
  using namespace asio::experimental::awaitable_operators;  // NOLINT
  const auto executor = co_await asio::this_coro::executor;
  // The file bound just before; at the end only that one is removed, not one put there since.
  const auto made = file_id(socket_path);
  for (;;) {
    auto accepting = listener.async_accept(kTuple);
    auto stopping = shutdown.wait();
    auto raced = co_await kernel::on_strand(std::move(accepting) || std::move(stopping));
    if (raced.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(raced));
    if (ec) {
      log::warn(kTarget, "mcp accept failed", {{"error", ec.message()}});
      co_await pause(std::chrono::milliseconds(100));
      continue;
    }
    const auto peer = peer_uid(socket);
    asio::error_code ignored;
    if (!expected || !peer || *peer != *expected) {
      log::warn(kTarget, "mcp connection from another user refused");
      socket.close(ignored);
      continue;
    }
    // No cap on connections: one that never says hello ends at its hello deadline, and
    // meanwhile costs only its socket.
    asio::co_spawn(executor,
                   serve_and_log(std::move(socket), service, ctx, shutdown, options.hello_timeout,
                                 options.after_answer),
                   [](const std::exception_ptr&) {});
  }
  asio::error_code ignored;
  listener.close(ignored);
  if (made && file_id(socket_path) == made) ::unlink(socket_path.c_str());
}

asio::awaitable<std::optional<HelloRefusal>> serve_connection(
    Connection& connection, std::shared_ptr<McpService> service, kernel::Ctx ctx,
    kernel::CancelToken shutdown, std::chrono::milliseconds hello_timeout,
    std::function<void()> after_answer) {
  using namespace asio::experimental::awaitable_operators;  // NOLINT
  auto outcome = co_await check_hello(connection, service, hello_timeout, shutdown);
  const auto* refused = std::get_if<HelloRefusal>(&outcome);
  const std::string answer = hello_answer(refused ? std::optional(*refused) : std::nullopt);
  auto writing = connection.write_all(answer);
  const bool written = co_await std::move(writing);
  if (!written) co_return HelloRefusal::kMalformed;
  if (refused) co_return *refused;
  const auto& client = std::get<ClientRecord>(outcome);
  if (after_answer) after_answer();

  kernel::CancelToken signal = service->register_session(client.id, shutdown);
  auto session = std::make_shared<Session>(service, client.id, client.token_hash, ctx);
  if (!session->record()) {
    signal.cancel();
    co_return HelloRefusal::kUnauthorized;
  }
  const std::vector<log::Field> fields = {{"client", client.id.value()}};
  log::info(kTarget, "mcp session opened", fields);
  auto ending = signal.wait();
  if (auto runner = service->session_runner()) {
    auto running = runner(connection, session, signal);
    co_await kernel::on_strand(std::move(running) || std::move(ending));
  } else {
    // The exchange counts as done once an initialize request is answered; a session that
    // ends before (the client left, or the signal fired) is logged.
    auto initialized = std::make_shared<std::atomic<bool>>(false);
    auto serving =
        protocol::run(connection, session, signal, [initialized] { initialized->store(true); });
    co_await kernel::on_strand(std::move(serving) || std::move(ending));
    if (!initialized->load()) log::warn(kTarget, "mcp initialize failed", fields);
  }
  signal.cancel();
  log::info(kTarget, "mcp session closed", fields);
  co_return std::nullopt;
}

}  // namespace server
}  // namespace orvel::mcp
