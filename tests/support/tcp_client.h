// A raw TCP client on loopback, for tests of a listener's bounds: it sends
// exactly the bytes it is given (a request head in pieces, one never
// finished, nothing at all) and reads what comes back.
//
//   TcpClient c;
//   ASSERT_TRUE(c.Connect(port));
//   c.Send("GET /healthz HTTP/1.1\r\n\r\n");
//   std::string answer = c.ReadAnswer(seconds(1));
//
// Not thread-safe: one thread per client.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillon::testsupport {

class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient() { Close(); }
  TcpClient(TcpClient&& o) noexcept;
  TcpClient& operator=(TcpClient&& o) noexcept;
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Connects to 127.0.0.1:port within timeout.
  bool Connect(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Sends all of data; false once the peer has closed or reset the connection.
  bool Send(std::string_view data);
  // Reads one answer: the head and a body of its Content-Length. Empty when
  // nothing whole came within timeout or the connection closed first.
  std::string ReadAnswer(std::chrono::milliseconds timeout);
  // Reads until the peer closes (true) or timeout passes (false); what was
  // read is appended to *text when given.
  bool WaitClosed(std::chrono::milliseconds timeout, std::string* text = nullptr);
  void Close();
  bool connected() const { return fd_ >= 0; }

 private:
  // Waits for bytes or the end; false after timeout.
  bool ReadSome(std::chrono::steady_clock::time_point until, bool* ended);

  int fd_ = -1;
  std::string buffered_;  // read and not yet handed out
};

}  // namespace quillon::testsupport
