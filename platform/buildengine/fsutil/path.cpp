/*
 * Resolves paths inside a root directory by walking them element by element in user space, and
 * gives the error and link-reading helpers that the walk needs. ResolveInRoot keeps a queue of
 * elements still to visit and a list of those settled; a link's target goes back to the front of
 * the queue.
 */
#include "platform/buildengine/fsutil/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/gocompat/strconv.h"

namespace platform::buildengine::fsutil {

namespace {

// "/a//./b/" gives a and b; ".." is kept, for the caller to apply.
std::deque<std::string> Elements(const std::string& p) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    i = j + 1;
  }
  return out;
}

std::string Join(const std::string& root, const std::vector<std::string>& parts) {
  std::string out = root;
  for (const auto& p : parts) out += "/" + p;
  return out;
}

}  // namespace

errors::Error SysError(const std::string& what, const std::string& path, int err) {
  // The path may be an image's file name: shown quoted where it holds what is not printable.
  return errors::Errorf("{} {}: {}", what, gocompat::QuoteIfUnprintable(path), std::strerror(err));
}

errors::Result<std::string> ReadLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return errors::Fail(SysError("readlink", path, errno));
    // readlink cuts a long target without notice, so a full buffer proves nothing: a target of 256
    // bytes is read again with 512.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

errors::Result<std::string> ResolveInRoot(const std::string& root, const std::string& path, bool follow_final) {
  auto todo = Elements(path);
  std::vector<std::string> done;
  int links = 0;
  bool missing = false;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == "..") {
      // At the root ".." does nothing, which keeps the path inside.
      if (!done.empty()) done.pop_back();
      continue;
    }
    // After a missing element the rest is taken by name alone, without looking at the disk.
    if (missing || (todo.empty() && !follow_final)) {
      done.push_back(std::move(c));
      continue;
    }
    done.push_back(c);
    std::string host = Join(root, done);
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return errors::Fail(SysError("lstat", host, errno));
      missing = true;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    // Ends link cycles, which would refill the queue forever.
    if (++links > 255) return errors::Fail(SysError("resolve", path, ELOOP));
    auto target = ReadLink(host);
    if (!target) return errors::Fail(target.error());
    // The target replaces the link's own name: a relative one continues from the link's directory,
    // an absolute one from the root.
    done.pop_back();
    if (!target->empty() && (*target)[0] == '/') done.clear();
    auto more = Elements(*target);
    todo.insert(todo.begin(), more.begin(), more.end());
  }
  return Join(root, done);
}

}  // namespace platform::buildengine::fsutil
