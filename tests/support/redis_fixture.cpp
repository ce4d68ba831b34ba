/*
 * Starts and drives real redis-server processes for tests. RedisServer::Start picks free ports and
 * calls Launch, which builds the command line, spawns the server and polls it with PING in
 * WaitReady; Command opens a fresh hiredis connection for each call and authenticates first when a
 * password is set. RedisCluster owns one cluster-enabled RedisServer per master, joins them with
 * redis-cli --cluster create, and after creation and after MoveSlot calls WaitStable, which
 * compares every node's CLUSTER NODES view as parsed by ParseClusterNodes. Servers are stopped
 * with SIGTERM, then SIGKILL, and reaped by pid.
 */
#include "tests/support/redis_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

namespace quillon::testsupport {
namespace {

using Clock = std::chrono::steady_clock;
// Each probe in WaitReady and WaitStable opens new connections, so probes are spaced by this
// interval.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// These deleters let unique_ptr free hiredis objects on every early return.
struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// A port that was free on 127.0.0.1 a moment ago. Another process may take it
// before the server binds it; Start() retries with new ports when that happens.
Result<int> FreePort() {
  // Binding port 0 lets the kernel choose a port, which getsockname reads back; the socket is then
  // closed so the server can bind that port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  socklen_t len = sizeof(sa);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int e = errno;
    ::close(fd);
    return Error(std::string("bind: ") + std::strerror(e));
  }
  ::close(fd);
  return static_cast<int>(ntohs(sa.sin_port));
}

Result<std::string> FindExecutable(const std::string& name) {
  const char* path = ::getenv("PATH");
  // This fallback list is used only when PATH is unset; empty PATH entries are skipped below
  // rather than taken as the current directory.
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    // The first executable candidate in PATH order wins.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Error(name + ": executable not found in PATH");
}

// Starts `exe args...` with stdout and stderr going to `log_path`. The child is
// killed when the thread that started it ends, so nothing outlives a crashed
// test.
Result<pid_t> Spawn(const std::string& exe, const std::vector<std::string>& args, const std::string& log_path) {
  std::vector<std::string> all;
  all.push_back(exe);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The parent's pid is taken before fork so the child can compare it after setting
  // PR_SET_PDEATHSIG.
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return Error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come; the parent pid
    // then differs and the child exits instead.
    if (::getppid() != parent) ::_exit(127);
    int null_fd = ::open("/dev/null", O_RDONLY);
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    if (log_fd >= 0) {
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
    }
    ::setpgid(0, 0);  // keep terminal signals meant for the test runner away
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  // The parent returns at once; readiness is left to the caller.
  return pid;
}

// Waits up to `timeout` for the child to exit; true when it did (reaped).
bool WaitExit(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    // ECHILD (the pid is not, or is no longer, a child to wait for) also counts as exited; status
    // is then not written.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Arrays are converted recursively; integers become decimal text (42 becomes "42"), and any type
// not listed yields an empty RedisReply.
RedisReply Convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.text = std::to_string(r->integer);
      break;
    case REDIS_REPLY_NIL:
      out.is_nil = true;
      break;
    case REDIS_REPLY_ARRAY:
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

Result<RedisReply> RunCommand(const std::string& host, int port, const std::string& password,
                              const std::vector<std::string>& args) {
  // Connecting may take 2 s; once connected, each command may take up to 30 s.
  timeval connect_timeout{2, 0};
  ContextPtr ctx(redisConnectWithTimeout(host.c_str(), port, connect_timeout));
  if (!ctx) return Error("redis: cannot allocate context");
  if (ctx->err) return Error(std::string("connect ") + host + ":" + std::to_string(port) + ": " + ctx->errstr);
  timeval io_timeout{30, 0};
  redisSetTimeout(ctx.get(), io_timeout);

  // Arguments go with explicit lengths, so they may hold spaces or any bytes; a null reply means a
  // connection error described in ctx->errstr.
  auto send = [&](const std::vector<std::string>& cmd) -> Result<RedisReply> {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : cmd) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    ReplyPtr reply(
        static_cast<redisReply*>(redisCommandArgv(ctx.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
    if (!reply) return Error(std::string("redis: ") + ctx->errstr);
    if (reply->type == REDIS_REPLY_ERROR) return Error(std::string(reply->str, reply->len));
    return Convert(reply.get());
  };
  // AUTH goes on the same connection first; if it fails, the command itself is never sent.
  if (!password.empty()) {
    auto auth = send({"AUTH", password});
    if (!auth.ok()) return auth.error();
  }
  return send(args);
}

std::string ReadFileTail(const std::string& path, size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With max_bytes 2000, a 5000-byte file yields its bytes 3000 through 4999; a missing file
  // yields "".
  if (data.size() > max_bytes) data = data.substr(data.size() - max_bytes);
  return data;
}

Result<std::string> MakeTempDir() {
  const char* base = ::getenv("TMPDIR");
  // An empty TMPDIR falls back to /tmp as well; mkdtemp fills in the XXXXXX in place, so tmpl ends
  // up holding the created path.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quillon-redis-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Error(std::string("mkdtemp: ") + std::strerror(errno));
  return tmpl;
}

// Slot owners by node port, parsed from CLUSTER NODES: one entry per slot
// (port of the master serving it, 0 when unassigned).
struct ClusterView {
  // Redis Cluster has 16384 hash slots.
  std::vector<int> owner = std::vector<int>(16384, 0);
  std::map<std::string, int> port_by_id;
};

ClusterView ParseClusterNodes(const std::string& text) {
  ClusterView view;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::stringstream fields(line);
    std::vector<std::string> f;
    std::string tok;
    while (fields >> tok) f.push_back(tok);
    // A node line carries eight fixed fields before any slot ranges; shorter lines are skipped.
    if (f.size() < 8) continue;
    // "ip:port@bus[,hostname]"
    const std::string& addr = f[1];
    auto colon = addr.rfind(':', addr.find('@'));
    int port = std::atoi(addr.c_str() + colon + 1);
    view.port_by_id[f[0]] = port;
    // Replicas are recorded in port_by_id but own no slots.
    if (f[2].find("master") == std::string::npos) continue;
    for (size_t i = 8; i < f.size(); ++i) {
      if (f[i].empty() || f[i][0] == '[') continue;  // migration markers
      auto dash = f[i].find('-');
      // "0-5460" gives lo 0 and hi 5460, and "100" gives lo and hi 100; the loop caps hi at the
      // last slot.
      int lo = std::atoi(f[i].c_str());
      int hi = dash == std::string::npos ? lo : std::atoi(f[i].c_str() + dash + 1);
      for (int s = lo; s <= hi && s < 16384; ++s) view.owner[s] = port;
    }
  }
  return view;
}

}  // namespace

// ---- RedisServer ----

RedisServer::RedisServer() = default;
RedisServer::RedisServer(Options options) : options_(std::move(options)) {}
RedisServer::RedisServer(std::string password) { options_.password = std::move(password); }

RedisServer::~RedisServer() {
  // The process is stopped before its directory is removed.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string RedisServer::addr() const { return host_ + ":" + std::to_string(port_); }

Error RedisServer::Start() {
  // Start always stops a running server first and picks a new port; the directory is reused.
  Stop();
  if (dir_.empty()) {
    auto dir = MakeTempDir();
    if (!dir.ok()) return last_error_ = dir.error();
    dir_ = *dir;
  }
  Error err;
  // A port found free can be taken by someone else before the server binds it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = FreePort();
    if (!port.ok()) return last_error_ = port.error();
    port_ = *port;
    if (options_.cluster) {
      auto bus = FreePort();
      if (!bus.ok()) return last_error_ = bus.error();
      bus_port_ = *bus;
      // A bus port equal to the client port would collide, so this attempt is not launched.
      if (bus_port_ == port_) continue;
    }
    err = Launch();
    // Success clears last_error_.
    if (!err) return last_error_ = Error();
  }
  return last_error_ = err;
}

Error RedisServer::Restart() {
  Stop();
  // A port of 0 means the server never started. Otherwise the same port and directory are reused,
  // so a cluster node reads its nodes.conf again.
  if (port_ == 0) return Start();
  return last_error_ = Launch();
}

Error RedisServer::Launch() {
  auto exe = FindExecutable("redis-server");
  if (!exe.ok()) return exe.error();
  // redis.log lies in dir_, where LogTail reads it; --save "" and --appendonly no turn persistence
  // off.
  std::vector<std::string> args = {
      "--port",
      std::to_string(port_),
      "--bind",
      host_,
      "--dir",
      dir_,
      "--logfile",
      "redis.log",
      "--save",
      "",
      "--appendonly",
      "no",
      "--daemonize",
      "no",
      "--enable-debug-command",
      "local",
  };
  if (!options_.password.empty()) {
    // masterauth lets the node authenticate to a master that has the same password.
    args.insert(args.end(), {"--requirepass", options_.password, "--masterauth", options_.password});
  }
  if (options_.cluster) {
    // The bus port is given explicitly because it was checked as free, unlike the default of
    // client port plus 10000.
    args.insert(args.end(), {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf", "--cluster-port",
                             std::to_string(bus_port_), "--cluster-node-timeout", "5000"});
  }
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  // stdout.log catches output written before the server opens redis.log, such as configuration
  // errors.
  auto pid = Spawn(*exe, args, dir_ + "/stdout.log");
  if (!pid.ok()) return pid.error();
  pid_ = *pid;
  Error err = WaitReady();
  // A server that fails to become ready is stopped, so no half-started process remains.
  if (err) Stop();
  return err;
}

Error RedisServer::WaitReady() {
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  std::string last;
  for (;;) {
    int status = 0;
    // Reaping here and clearing pid_ keeps Stop from signalling a pid that may since have been
    // reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Error("redis-server on port " + std::to_string(port_) + " exited during start-up:\n" + LogTail());
    }
    // PING goes through Command, so a password mismatch also keeps failing here; the last error is
    // kept for the timeout message.
    auto reply = Command({"PING"});
    if (reply.ok()) return Error();
    last = reply.error().message();
    if (Clock::now() >= deadline) {
      return Error("redis-server on port " + std::to_string(port_) + " did not answer PING (" + last + "):\n" +
                   LogTail());
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

void RedisServer::Stop() {
  // Without a running process Stop does nothing, so repeated calls have no effect.
  if (pid_ <= 0) return;
  int status = 0;
  ::kill(pid_, SIGTERM);
  // The server gets 5 s to exit after SIGTERM before it is killed.
  if (!WaitExit(pid_, std::chrono::seconds(5), &status)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

std::string RedisServer::LogTail() const {
  // The log tail is up to 2000 bytes of redis.log followed by up to 1000 bytes of stdout.log.
  return ReadFileTail(dir_ + "/redis.log", 2000) + ReadFileTail(dir_ + "/stdout.log", 1000);
}

Result<RedisReply> RedisServer::Command(const std::vector<std::string>& args) const {
  return RunCommand(host_, port_, options_.password, args);
}

// ---- RedisCluster ----

RedisCluster::RedisCluster(int masters, std::string password) : password_(std::move(password)) {
  // Every node is cluster-enabled with the shared password; ports are chosen only at Start.
  for (int i = 0; i < masters; ++i) {
    RedisServer::Options opts;
    opts.password = password_;
    opts.cluster = true;
    nodes_.push_back(std::make_unique<RedisServer>(std::move(opts)));
  }
}

RedisCluster::~RedisCluster() { Stop(); }

void RedisCluster::Stop() {
  for (auto& n : nodes_) n->Stop();
}

std::vector<std::string> RedisCluster::Addrs() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n->addr());
  return out;
}

Error RedisCluster::Start() {
  for (auto& n : nodes_) {
    // Start stops at the first node that fails; nodes already started keep running until Stop or
    // the destructor.
    if (Error err = n->Start()) return err;
  }
  auto exe = FindExecutable("redis-cli");
  if (!exe.ok()) return exe.error();
  std::vector<std::string> args = {"--cluster", "create"};
  for (const auto& a : Addrs()) args.push_back(a);
  // --cluster-replicas 0 makes every node a master; --cluster-yes answers the confirmation prompt.
  args.insert(args.end(), {"--cluster-replicas", "0", "--cluster-yes"});
  if (!password_.empty()) args.insert(args.end(), {"-a", password_, "--no-auth-warning"});
  // The redis-cli log goes into node 0's directory and is removed with it.
  const std::string log = nodes_[0]->dir() + "/cluster-create.log";
  auto pid = Spawn(*exe, args, log);
  if (!pid.ok()) return pid.error();
  int status = 0;
  if (!WaitExit(*pid, std::chrono::seconds(60), &status)) {
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, &status, 0);
    return Error("redis-cli --cluster create timed out:\n" + ReadFileTail(log, 2000));
  }
  // A nonzero exit status or death by a signal counts as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error("redis-cli --cluster create failed:\n" + ReadFileTail(log, 2000));
  }
  return WaitStable();
}

Error RedisCluster::WaitStable() const {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::string why;
  for (;;) {
    why.clear();
    std::vector<int> first;
    // Each round stops at the first problem found; the reason is kept so a timeout can report it.
    for (size_t i = 0; i < nodes_.size() && why.empty(); ++i) {
      auto info = nodes_[i]->Command({"CLUSTER", "INFO"});
      if (!info.ok()) {
        why = info.error().message();
        break;
      }
      if (info->text.find("cluster_state:ok") == std::string::npos ||
          info->text.find("cluster_known_nodes:" + std::to_string(nodes_.size()) + "\r") == std::string::npos) {
        why = nodes_[i]->addr() + " not ready: " + info->text;
        break;
      }
      auto nodes = nodes_[i]->Command({"CLUSTER", "NODES"});
      if (!nodes.ok()) {
        why = nodes.error().message();
        break;
      }
      auto view = ParseClusterNodes(nodes->text);
      if (i == 0) {
        // Node 0's slot map is the reference that every other node's map must match.
        first = view.owner;
      } else if (view.owner != first) {
        why = nodes_[i]->addr() + " disagrees on slot owners";
      }
    }
    if (why.empty()) return Error();
    // Checks are repeated every kPollInterval for up to 30 s.
    if (Clock::now() >= deadline) return Error("cluster did not become stable: " + why);
    std::this_thread::sleep_for(kPollInterval);
  }
}

Result<int> RedisCluster::KeySlot(const std::string& key) const {
  // Node 0 computes the slot, so it matches the server's own hashing.
  auto reply = nodes_[0]->Command({"CLUSTER", "KEYSLOT", key});
  if (!reply.ok()) return reply.error();
  return std::atoi(reply->text.c_str());
}

int RedisCluster::NodeForSlot(int slot) const {
  if (slot < 0 || slot >= 16384) return -1;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    auto nodes = nodes_[i]->Command({"CLUSTER", "NODES"});
    // The first node that answers decides; an owner port of 0, or one matching no node, gives -1,
    // and no other node is asked.
    if (!nodes.ok()) continue;
    int port = ParseClusterNodes(nodes->text).owner[slot];
    for (size_t j = 0; j < nodes_.size(); ++j) {
      if (nodes_[j]->port() == port) return static_cast<int>(j);
    }
    return -1;
  }
  return -1;
}

Result<std::string> RedisCluster::NodeId(size_t i) const {
  auto reply = nodes_[i]->Command({"CLUSTER", "MYID"});
  if (!reply.ok()) return reply.error();
  return reply->text;
}

Error RedisCluster::MoveSlot(int slot, size_t to) {
  int from_index = NodeForSlot(slot);
  if (from_index < 0) return Error("slot " + std::to_string(slot) + " has no owner");
  const auto from = static_cast<size_t>(from_index);
  // Moving a slot to its current owner succeeds without doing anything.
  if (from == to) return Error();
  auto from_id = NodeId(from);
  if (!from_id.ok()) return from_id.error();
  auto to_id = NodeId(to);
  if (!to_id.ok()) return to_id.error();
  RedisServer& src = *nodes_[from];
  RedisServer& dst = *nodes_[to];
  const std::string s = std::to_string(slot);

  // The target is set IMPORTING before the source is set MIGRATING, the usual resharding order.
  if (auto r = dst.Command({"CLUSTER", "SETSLOT", s, "IMPORTING", *from_id}); !r.ok()) return r.error();
  if (auto r = src.Command({"CLUSTER", "SETSLOT", s, "MIGRATING", *to_id}); !r.ok()) return r.error();
  for (;;) {
    // Keys move in batches of up to 100 until the source has none left in the slot; MIGRATE with
    // an empty key, database 0 and a 5000 ms timeout moves the batch given after KEYS.
    auto keys = src.Command({"CLUSTER", "GETKEYSINSLOT", s, "100"});
    if (!keys.ok()) return keys.error();
    if (keys->elements.empty()) break;
    std::vector<std::string> migrate = {"MIGRATE", dst.host(), std::to_string(dst.port()), "", "0", "5000"};
    if (!password_.empty()) migrate.insert(migrate.end(), {"AUTH", password_});
    migrate.push_back("KEYS");
    for (const auto& k : keys->elements) migrate.push_back(k.text);
    if (auto r = src.Command(migrate); !r.ok()) return r.error();
  }
  // The new owner first, so that it never refuses its own slot.
  if (auto r = dst.Command({"CLUSTER", "SETSLOT", s, "NODE", *to_id}); !r.ok()) return r.error();
  // The source is told next and every other node after it, so all nodes agree before WaitStable
  // checks them.
  if (auto r = src.Command({"CLUSTER", "SETSLOT", s, "NODE", *to_id}); !r.ok()) return r.error();
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (i == from || i == to) continue;
    if (auto r = nodes_[i]->Command({"CLUSTER", "SETSLOT", s, "NODE", *to_id}); !r.ok()) return r.error();
  }
  return WaitStable();
}

}  // namespace quillon::testsupport
