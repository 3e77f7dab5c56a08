/*
 * Runs an httplib server on its own thread and answers a GET with the page stored for its path, or
 * 404 when there is none. Tests store pages and read back what was asked while handler threads do
 * the same from the other side, so mutex_ guards the shared state. A page is copied out under the
 * lock, then sent in the way its framing asks. Held bodies sleep on changed_ until release, which
 * the destructor also calls.
 */
#include "fakes/fake_pages.h"

#include <httplib.h>

#include <strings.h>

namespace quarro::test {

FakePages::FakePages(std::string address) : server_(std::make_unique<httplib::Server>()), address_(std::move(address)) {
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    FakePage page;
    {
      std::lock_guard lock(mutex_);
      requested_.push_back(req.path);
      last_headers_.assign(req.headers.begin(), req.headers.end());
      auto found = pages_.find(req.path);
      if (found == pages_.end()) {
        res.status = 404;
        return;
      }
      // Copied, so the reply is built without the lock and a later set cannot change it midway.
      page = found->second;
    }
    res.status = page.status;
    std::string type = "";
    for (const auto& [name, value] : page.headers) {
      if (name == "Content-Type") type = value;
      else res.set_header(name, value);
    }
    // The content providers run after this handler has returned, so they share ownership of the
    // page.
    auto shared = std::make_shared<FakePage>(std::move(page));
    switch (shared->framing) {
      case FakePage::Framing::Whole:
        res.set_content(shared->body, type);
        if (type.empty()) res.headers.erase("Content-Type");
        break;
      case FakePage::Framing::Chunked:
        res.set_chunked_content_provider(type, [shared](std::size_t, httplib::DataSink& sink) {
          for (std::size_t i = 0; i < shared->repeat; ++i) {
            if (!sink.write(shared->body.data(), shared->body.size())) return false;
          }
          sink.done();
          return true;
        });
        break;
      case FakePage::Framing::Announced:
        res.set_content_provider(shared->announced, type, [shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // Called again at each new offset: with body "abc" and 10 announced, offset 0 sends 3
          // bytes, then offset 3 leaves nothing. The min keeps substr from throwing past the end.
          const std::string_view rest = std::string_view(shared->body).substr(std::min(offset, shared->body.size()));
          if (rest.empty()) return false;  // then drop the connection, short of the announced length
          return sink.write(rest.data(), rest.size());
        });
        break;
      case FakePage::Framing::Held:
        res.set_chunked_content_provider(type, [this, shared](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return released_; });
          sink.done();
          return true;
        });
        break;
    }
  });
  port_ = server_->bind_to_any_port(address_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakePages::~FakePages() {
  // Held handlers must wake first, or the server thread would wait for them and join would not
  // return.
  release();
  server_->stop();
  thread_.join();
}

std::string FakePages::url(const std::string& path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + path;
}

void FakePages::set(const std::string& path, FakePage page) {
  std::lock_guard lock(mutex_);
  pages_[path] = std::move(page);
}

std::vector<std::string> FakePages::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

std::optional<std::string> FakePages::last_header(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : last_headers_) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

void FakePages::release() {
  std::lock_guard lock(mutex_);
  // Stays set, so a held page asked for later ends at once.
  released_ = true;
  changed_.notify_all();
}

}  // namespace quarro::test
