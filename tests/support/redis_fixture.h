// Redis test fixtures: real redis-server processes on free loopback ports.
//
// RedisServer starts one `redis-server` (optionally with requirepass) in a
// private temporary directory, on a port found free on 127.0.0.1; it can be
// stopped and restarted on the same port. RedisCluster starts three
// cluster-enabled servers, joins them with `redis-cli --cluster create`
// (no replicas) and waits until every node reports cluster_state:ok.
// Processes are killed by PID (and their directories removed) in the
// destructor; a server also dies with the thread that started it, so a crashed
// test leaves nothing running. Create fixtures from the test's main thread.
//
// Command() talks to a node directly (hiredis, no redirection) so tests can
// inspect or rearrange the server behind the client under test.
//
// Not thread-safe: drive a fixture from one thread (the clients under test may
// of course use the servers from many).
//
//   quillon::testsupport::RedisServer redis("secret");  // or RedisServer(Options)
//   ASSERT_FALSE(redis.Start()) << redis.last_error().message();
//   cfg.Addrs = {redis.addr()};
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/common/error.h"

namespace quillon::testsupport {

// Reply of a direct command: `text` for a status, string or integer (in
// decimal); `is_nil` for a nil reply; `elements` for an array. An error reply
// becomes the Error of Command().
struct RedisReply {
  std::string text;
  bool is_nil = false;
  std::vector<RedisReply> elements;
};

class RedisServer {
 public:
  struct Options {
    std::string password;                 // empty: no requirepass
    bool cluster = false;                 // --cluster-enabled yes
    std::vector<std::string> extra_args;  // further "--name value" arguments
  };

  RedisServer();
  explicit RedisServer(Options options);
  // A plain server with requirepass `password` (empty: none).
  explicit RedisServer(std::string password);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server on a fresh free port and waits until it answers.
  Error Start();
  // Stops the process (SIGTERM, then SIGKILL) and waits for it to exit.
  void Stop();
  // Starts the server again on the same port and directory.
  Error Restart();
  bool running() const { return pid_ > 0; }

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string addr() const;
  const std::string& password() const { return options_.password; }
  pid_t pid() const { return pid_; }
  // The server's private directory (redis.log, nodes.conf).
  const std::string& dir() const { return dir_; }
  // Error of the last Start/Restart, with the tail of the server log.
  const Error& last_error() const { return last_error_; }

  // Sends one command on a fresh authenticated connection to this server.
  Result<RedisReply> Command(const std::vector<std::string>& args) const;

 private:
  Error Launch();
  Error WaitReady();
  std::string LogTail() const;

  Options options_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  int bus_port_ = 0;
  pid_t pid_ = -1;
  std::string dir_;
  Error last_error_;
};

class RedisCluster {
 public:
  explicit RedisCluster(int masters = 3, std::string password = {});
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  // Starts the nodes, creates the cluster and waits for cluster_state:ok.
  Error Start();
  // Kills every node.
  void Stop();

  size_t size() const { return nodes_.size(); }
  RedisServer& node(size_t i) { return *nodes_[i]; }
  // "127.0.0.1:<port>" of every node.
  std::vector<std::string> Addrs() const;
  const std::string& password() const { return password_; }

  // The hash slot of a key (CRC16 with hash tags), computed by a node.
  Result<int> KeySlot(const std::string& key) const;
  // Index of the node that serves a slot, or -1.
  int NodeForSlot(int slot) const;
  // Node ID (CLUSTER MYID) of node i.
  Result<std::string> NodeId(size_t i) const;
  // Moves a slot and its keys from its current owner to node `to`, and tells
  // every node; afterwards clients with an old slot map get MOVED.
  Error MoveSlot(int slot, size_t to);
  // Waits until every node reports cluster_state:ok and agrees on the owner of
  // every slot.
  Error WaitStable() const;

 private:
  std::string password_;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace quillon::testsupport
