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

#include "base/file_io.h"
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
std::optional<std::string> build_tree(Store& store, const TreeEntries& entries, std::size_t& at, std::string_view base,
                                      FolderIds* folders = nullptr) {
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
    std::string path = std::string(base) + std::string(folder) + "/";
    auto id = build_tree(store, entries, at, path, folders);
    if (!id) return std::nullopt;
    if (folders) folders->insert_or_assign(std::move(path), *id);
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
  auto id = raw_blob_id_of(fd, oid_bytes);
  ::close(fd);
  return id;
}

std::optional<std::string> raw_blob_id_of(int fd, std::size_t oid_bytes) {
  if (oid_bytes != 20 && oid_bytes != 32) return std::nullopt;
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
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(total));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      hashed = got == 0;
      break;
    }
    total += static_cast<std::uint64_t>(got);
    hashed = EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(got)) == 1;
  }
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
  const fs::path path = loose_object_path(objects_, lower_hex(id));
  const fs::path folder = path.parent_path();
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

std::optional<std::string> write_tree_objects(ObjectWriter& objects, const TreeEntries& entries, FolderIds* folders) {
  std::size_t at = 0;
  auto store = [&](std::string_view body) { return objects.store("tree", body); };
  auto id = build_tree(store, entries, at, "", folders);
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

fs::path loose_object_path(const fs::path& objects, std::string_view hex) {
  return objects / hex.substr(0, 2) / hex.substr(2);
}

std::optional<std::string> bytes_of_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = digit(hex[2 * i]), low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<char>(high << 4 | low);
  }
  return bytes;
}

namespace {

// Bounds on what is read of a repository's trees here; past them git is asked.
constexpr std::size_t kLargestTreeObject = 64u << 20;
constexpr int kDeepestFolder = 256;
constexpr std::size_t kMostItemsRead = 4u << 20;

// The body of a loose object of this type, inflated; nullopt when there is no such loose object
// or it is damaged.
std::optional<std::string> read_loose_object(const fs::path& objects, std::string_view id, std::string_view type) {
  auto file = read_regular_file(loose_object_path(objects, lower_hex(id)), Links::RefuseFinal, kLargestTreeObject);
  if (!file) return std::nullopt;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  z.next_in = reinterpret_cast<Bytef*>(file->data());
  z.avail_in = static_cast<uInt>(file->size());
  // "<type> <size>" and a NUL come first; the body is then inflated straight into its place.
  char head[64];
  z.next_out = reinterpret_cast<Bytef*>(head);
  z.avail_out = sizeof head;
  int status = inflate(&z, Z_NO_FLUSH);
  if (status != Z_OK && status != Z_STREAM_END) return std::nullopt;
  const std::string_view got(head, sizeof head - z.avail_out);
  const auto nul = got.find('\0');
  const std::string_view header = got.substr(0, nul);
  if (nul == std::string_view::npos || !header.starts_with(type) || header.size() <= type.size() + 1 ||
      header[type.size()] != ' ')
    return std::nullopt;
  std::size_t size = 0;
  for (const char c : header.substr(type.size() + 1)) {
    if (c < '0' || c > '9' || size > kLargestTreeObject) return std::nullopt;
    size = size * 10 + static_cast<std::size_t>(c - '0');
  }
  const std::string_view first = got.substr(nul + 1);
  if (size > kLargestTreeObject || first.size() > size) return std::nullopt;
  // One byte more than the header says, so that a longer body shows.
  std::string body(size + 1, '\0');
  std::copy(first.begin(), first.end(), body.begin());
  std::size_t filled = first.size();
  while (status != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(body.data() + filled);
    z.avail_out = static_cast<uInt>(body.size() - filled);
    status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) return std::nullopt;
    const std::size_t now = body.size() - z.avail_out;
    if (status != Z_STREAM_END && now == filled) return std::nullopt;
    filled = now;
  }
  if (filled != size) return std::nullopt;
  body.resize(size);
  return body;
}

// A mode as git reads it from a tree: the type, and for a file only whether it is executable.
std::uint32_t canonical_mode(std::uint32_t mode) {
  switch (mode & kTypeBits) {
    case kRegularFile:
      return kRegularFile | ((mode & 0100) ? 0755 : 0644);
    case kSymbolicLink:
    case kFolderTree:
      return mode & kTypeBits;
    default:
      return kSubmodule;
  }
}

}  // namespace

std::optional<DifferingParts> differing_parts(const fs::path& objects, std::string_view old_tree,
                                              const TreeEntries& new_entries, const FolderIds& folders,
                                              std::size_t oid_bytes) {
  const auto root = bytes_of_hex(old_tree);
  if (!root || root->size() != oid_bytes) return std::nullopt;
  DifferingParts parts;
  std::vector<std::string> alike;  // "a/b/" for each folder both trees hold alike, in path order
  std::size_t items = 0;  // every item read counts, so that no tree naming one folder many times runs on
  // Depth first, each tree's items in its order: paths come out in index order.
  const auto walk = [&](const auto& self, std::string_view id, const std::string& base, int depth) -> bool {
    if (depth > kDeepestFolder) return false;
    const auto body = read_loose_object(objects, id, "tree");
    if (!body) return false;
    for (std::string_view rest = *body; !rest.empty();) {
      // "<octal mode> <name>", a NUL, then the id's bytes.
      const auto space = rest.find(' ');
      const auto nul = rest.find('\0');
      if (space == 0 || space == std::string_view::npos || nul == std::string_view::npos || nul < space + 2 ||
          rest.size() - nul - 1 < oid_bytes)
        return false;
      std::uint32_t mode = 0;
      for (const char c : rest.substr(0, space)) {
        if (c < '0' || c > '7' || mode > 0777777) return false;
        mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
      }
      const std::string_view name = rest.substr(space + 1, nul - space - 1);
      const std::string_view oid = rest.substr(nul + 1, oid_bytes);
      rest.remove_prefix(nul + 1 + oid_bytes);
      if (name.find('/') != std::string_view::npos || ++items > kMostItemsRead) return false;
      mode = canonical_mode(mode);
      std::string path = base;
      path.append(name);
      if (mode == kFolderTree) {
        path.push_back('/');
        if (auto same = folders.find(path); same != folders.end() && same->second == oid) {
          alike.push_back(std::move(path));
          continue;
        }
        if (!self(self, oid, path, depth + 1)) return false;
        continue;
      }
      parts.old_part.push_back(TreeEntry{std::move(path), mode, std::string(oid)});
    }
    return true;
  };
  if (!walk(walk, *root, std::string(), 0)) return std::nullopt;
  // A tree out of git's order, or naming an item twice, is left to git.
  if (std::adjacent_find(parts.old_part.begin(), parts.old_part.end(),
                         [](const TreeEntry& a, const TreeEntry& b) { return !(a.path < b.path); }) !=
      parts.old_part.end())
    return std::nullopt;
  auto at = new_entries.begin();
  for (const auto& folder : alike) {
    const auto from = std::lower_bound(at, new_entries.end(), folder,
                                       [](const TreeEntry& entry, const std::string& path) { return entry.path < path; });
    parts.new_part.insert(parts.new_part.end(), at, from);
    at = from;
    while (at != new_entries.end() && at->path.starts_with(folder)) ++at;
  }
  parts.new_part.insert(parts.new_part.end(), at, new_entries.end());
  return parts;
}

}  // namespace quarro::changes
