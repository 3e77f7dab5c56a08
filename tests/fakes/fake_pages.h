// A loopback web server of set pages: any status, headers and body, sent whole, chunked without a
// length, announced longer than sent, or held until released; it records the paths asked for.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace quarro::test {

struct FakePage {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};  // Content-Type and Location among them
  std::string body;
  enum class Framing { Whole, Chunked, Announced, Held } framing = Framing::Whole;
  std::size_t announced = 0;  // Announced: the Content-Length sent before the body
  std::size_t repeat = 1;     // Chunked: the body is sent this many times
};

class FakePages {
 public:
  // Listens on the given IPv4 address of this machine.
  explicit FakePages(std::string address = "127.0.0.1");
  ~FakePages();
  FakePages(const FakePages&) = delete;
  FakePages& operator=(const FakePages&) = delete;

  int port() const { return port_; }
  // "http://{address}:{port}{path}"
  std::string url(const std::string& path) const;
  void set(const std::string& path, FakePage page);
  std::vector<std::string> requested() const;
  // The value of a header (name case-insensitive) in the last request, or nullopt.
  std::optional<std::string> last_header(const std::string& name) const;
  // Releases held pages.
  void release();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string address_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, FakePage> pages_;
  std::vector<std::string> requested_;
  std::vector<std::pair<std::string, std::string>> last_headers_;
  bool released_ = false;
};

}  // namespace quarro::test
