#include "changes/tree_objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "base/sha256.h"

namespace quarro::changes {

namespace fs = std::filesystem;

namespace {

struct TreeItem {
  std::string_view name;
  std::uint32_t mode;
  std::string_view oid;
};

// git orders a tree's items by name, a folder's name read as if it ended in "/".
bool in_tree_order(const TreeItem& a, const TreeItem& b) {
  const std::size_t common = std::min(a.name.size(), b.name.size());
  if (const int order = a.name.substr(0, common).compare(b.name.substr(0, common)); order != 0) return order < 0;
  const auto next = [&](const TreeItem& item) -> unsigned char {
    if (item.name.size() > common) return static_cast<unsigned char>(item.name[common]);
    return (item.mode & kTypeBits) == kFolderTree ? '/' : '\0';
  };
  return next(a) < next(b);
}

// The id bytes of an object of this type and body; nullopt when the digest fails.
std::optional<std::string> object_id(std::string_view type, std::string_view body, std::size_t oid_bytes,
                                     std::string& object) {
  object = std::string(type) + " " + std::to_string(body.size());
  object.push_back('\0');
  object.append(body);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_Digest(object.data(), object.size(), digest, &digest_length, oid_bytes == 32 ? EVP_sha256() : EVP_sha1(),
                 nullptr) != 1 ||
      digest_length != oid_bytes)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(digest), digest_length);
}

// The tree of the entries from `at` on whose paths start with `base` ("" or "a/b/"), each tree's
// body handed to `store`, which gives its id; `at` ends past them. nullopt when `store` fails.
template <typename Store>
std::optional<std::string> build_tree(Store& store, const TreeEntries& entries, std::size_t& at, std::string_view base) {
  std::vector<TreeItem> items;
  std::deque<std::string> folder_ids;  // the items' views point into these, so they must stay put
  while (at < entries.size() && std::string_view(entries[at].path).starts_with(base)) {
    const std::string_view rest = std::string_view(entries[at].path).substr(base.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      items.push_back(TreeItem{rest, entries[at].mode, entries[at].oid});
      ++at;
      continue;
    }
    const std::string_view folder = rest.substr(0, slash);
    auto id = build_tree(store, entries, at, std::string(base) + std::string(folder) + "/");
    if (!id) return std::nullopt;
    items.push_back(TreeItem{folder, kFolderTree, folder_ids.emplace_back(std::move(*id))});
  }
  std::sort(items.begin(), items.end(), in_tree_order);
  std::string body;
  for (const auto& item : items) {
    char mode[16];
    // Octal, no leading zero: "100644", "100755", "120000", "160000", "40000".
    const int length = std::snprintf(mode, sizeof mode, "%o ", item.mode);
    body.append(mode, static_cast<std::size_t>(length));
    body.append(item.name);
    body.push_back('\0');
    body.append(item.oid);
  }
  return store(std::string_view(body));
}

}  // namespace

std::optional<std::string> raw_blob_id(const std::string& path, std::size_t oid_bytes) {
  if (oid_bytes != 20 && oid_bytes != 32) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool hashed = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && context &&
                EVP_DigestInit_ex(context.get(), oid_bytes == 32 ? EVP_sha256() : EVP_sha1(), nullptr) == 1;
  if (hashed) {
    std::string header = "blob " + std::to_string(info.st_size);
    header.push_back('\0');
    hashed = EVP_DigestUpdate(context.get(), header.data(), header.size()) == 1;
  }
  char buffer[65536];
  std::uint64_t total = 0;
  while (hashed) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      hashed = got == 0;
      break;
    }
    total += static_cast<std::uint64_t>(got);
    hashed = EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(got)) == 1;
  }
  ::close(fd);
  // A file that changed size while it was read does not match its header.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!hashed || total != static_cast<std::uint64_t>(info.st_size) ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length != oid_bytes)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(digest), length);
}

struct ObjectWriter::Stream {
  z_stream z{};
  bool ready = false;
};

ObjectWriter::ObjectWriter(fs::path objects, std::size_t oid_bytes, bool private_objects)
    : objects_(std::move(objects)),
      oid_bytes_(oid_bytes),
      private_objects_(private_objects),
      stream_(std::make_unique<Stream>()) {
  // One stream for every object: setting one up costs about as much as compressing a tree.
  stream_->ready = (oid_bytes == 20 || oid_bytes == 32) && deflateInit(&stream_->z, Z_BEST_SPEED) == Z_OK;
}

ObjectWriter::~ObjectWriter() {
  if (stream_->ready) deflateEnd(&stream_->z);
}

std::optional<std::string> ObjectWriter::store(std::string_view type, std::string_view body) {
  if (!stream_->ready) return std::nullopt;
  std::string object;
  auto digest = object_id(type, body, oid_bytes_, object);
  if (!digest) return std::nullopt;
  std::string id = std::move(*digest);
  const std::string hex = lower_hex(id);
  const fs::path folder = objects_ / hex.substr(0, 2);
  const fs::path path = folder / hex.substr(2);
  if (::access(path.c_str(), F_OK) == 0) return id;
  if (!compress(object)) return std::nullopt;
  if (::mkdir(folder.c_str(), private_objects_ ? 0700 : 0777) != 0 && errno != EEXIST) return std::nullopt;
  // Written whole under a temporary name, then renamed: a reader never sees part of an object.
  std::string temporary = (folder / "tmp_obj_XXXXXX").string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return std::nullopt;
  bool written = true;
  for (std::size_t done = 0; written && done < compressed_.size();) {
    const ssize_t put = ::write(fd, compressed_.data() + done, compressed_.size() - done);
    if (put < 0 && errno == EINTR) continue;
    written = put > 0;
    if (written) done += static_cast<std::size_t>(put);
  }
  written = ::fchmod(fd, private_objects_ ? 0400 : 0444) == 0 && written;
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return std::nullopt;
  }
  return id;
}

bool ObjectWriter::compress(std::string_view object) {
  z_stream& z = stream_->z;
  if (deflateReset(&z) != Z_OK) return false;
  compressed_.resize(deflateBound(&z, object.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(object.data()));
  z.avail_in = static_cast<uInt>(object.size());
  z.next_out = reinterpret_cast<Bytef*>(compressed_.data());
  z.avail_out = static_cast<uInt>(compressed_.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) return false;
  compressed_.resize(z.total_out);
  return true;
}

std::optional<std::string> write_tree_objects(ObjectWriter& objects, const TreeEntries& entries) {
  std::size_t at = 0;
  auto store = [&](std::string_view body) { return objects.store("tree", body); };
  auto id = build_tree(store, entries, at, "");
  if (!id || at != entries.size()) return std::nullopt;
  return lower_hex(*id);
}

std::optional<std::string> tree_id(const TreeEntries& entries, std::size_t oid_bytes) {
  if (oid_bytes != 20 && oid_bytes != 32) return std::nullopt;
  std::size_t at = 0;
  std::string object;
  auto hash = [&](std::string_view body) { return object_id("tree", body, oid_bytes, object); };
  auto id = build_tree(hash, entries, at, "");
  if (!id || at != entries.size()) return std::nullopt;
  return lower_hex(*id);
}

}  // namespace quarro::changes
