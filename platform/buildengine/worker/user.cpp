/*
 * Turns the user and owner of a build step into numeric ids, using the tables inside the step's
 * own root file system. ResolveUser splits its text at the colon, while ResolveChown gets parts
 * already typed as number or name; both pass names to LookupUser and LookupGroup, which scan what
 * ReadTable parsed. Nothing is cached, so a lookup that needs a table sees the tree as it is at
 * that moment.
 */
#include "platform/buildengine/worker/user.h"

#include <cstddef>
#include <sstream>
#include <vector>

#include "platform/buildengine/fsutil/path.h"
#include "platform/fileio/fileio.h"

namespace platform::buildengine::worker {

namespace {

struct Entry {
  std::string name;
  uint32_t id = 0;
  uint32_t gid = 0;
};

/// Largest passwd or group file read from an image.
constexpr std::size_t kMaxTableBytes = std::size_t{16} << 20;

/// The entries of the table at path in rootfs; none when it does not exist. The image decides
/// what is there: a FIFO, device or huge file is an error, not a hang or a flood.
errors::Result<std::vector<Entry>> ReadTable(const std::string& rootfs, const std::string& path, bool passwd) {
  std::vector<Entry> out;
  auto host = fsutil::ResolveInRoot(rootfs, path, true);
  if (!host) return out;
  auto text = fileio::ReadFile(*host, kMaxTableBytes);
  if (!text) {
    if (fileio::IsNotExist(text.error())) return out;
    return errors::Fail(errors::Errorf("{}: {}", path, text.error()));
  }
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, ':')) f.push_back(part);
    // Passwd and group lines both hold the id in the third field. getline yields no field after a
    // final colon, so "staff:x:50:" gives just three and still passes.
    if (f.size() < 3 || f[0].empty() || f[0][0] == '#') continue;
    // stoul throws when a field holds no number; that line is dropped whole and the rest of the
    // table still counts.
    try {
      Entry e{f[0], static_cast<uint32_t>(std::stoul(f[2])), 0};
      if (passwd && f.size() > 3) e.gid = static_cast<uint32_t>(std::stoul(f[3]));
      out.push_back(e);
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::optional<uint32_t> Number(const std::string& s) {
  // Ten digits fit a 64-bit unsigned long, so stoul cannot throw here. 4294967295 passes the check
  // below; 4294967296 does not and is then treated as a name.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 10) return std::nullopt;
  unsigned long v = std::stoul(s);
  if (v > 0xffffffffUL) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// A number matches by id alone and falls back to group 0 without an entry. The table is read for
// numbers too, so an unreadable passwd fails them as well.
errors::Result<Entry> LookupUser(const std::string& rootfs, const std::string& user) {
  auto n = Number(user);
  auto table = ReadTable(rootfs, "/etc/passwd", true);
  if (!table) return errors::Fail(errors::Errorf("unable to find user {}: {}", user, table.error()));
  for (const auto& e : *table)
    if (n ? e.id == *n : e.name == user) return e;
  if (n) return Entry{user, *n, 0};
  if (user == "root") return Entry{"root", 0, 0};
  return errors::Fail(errors::Errorf("unable to find user {}: no matching entries in passwd file", user));
}

errors::Result<uint32_t> LookupGroup(const std::string& rootfs, const std::string& group) {
  if (auto n = Number(group)) return *n;
  auto table = ReadTable(rootfs, "/etc/group", false);
  if (!table) return errors::Fail(errors::Errorf("unable to find group {}: {}", group, table.error()));
  for (const auto& e : *table)
    if (e.name == group) return e.id;
  if (group == "root") return 0u;
  return errors::Fail(errors::Errorf("unable to find group {}: no matching entries in group file", group));
}

}  // namespace

errors::Result<Identity> ResolveUser(const std::string& rootfs, const std::string& spec) {
  if (spec.empty()) return Identity{};
  auto colon = spec.find(':');
  // Without a colon, substr takes the whole text. An empty part is an error: ":staff" finds no
  // user, since ReadTable drops entries without a name.
  auto user = LookupUser(rootfs, spec.substr(0, colon));
  if (!user) return errors::Fail(user.error());
  Identity id{user->id, user->gid};
  if (colon != std::string::npos) {
    auto g = LookupGroup(rootfs, spec.substr(colon + 1));
    if (!g) return errors::Fail(g.error());
    id.gid = *g;
  }
  return id;
}

errors::Result<Identity> ResolveChown(const std::string& rootfs, const std::optional<definition::ChownOpt>& owner) {
  Identity id;
  if (!owner) return id;
  if (owner->user) {
    if (auto* n = std::get_if<uint32_t>(&*owner->user)) {
      // A number skips the passwd table here, so 55 gives 55:55 even when an entry names another
      // group.
      id = {*n, *n};
    } else {
      auto u = LookupUser(rootfs, std::get<std::string>(*owner->user));
      if (!u) return errors::Fail(u.error());
      id = {u->id, u->gid};
    }
  }
  if (owner->group) {
    if (auto* n = std::get_if<uint32_t>(&*owner->group)) {
      id.gid = *n;
    } else {
      auto g = LookupGroup(rootfs, std::get<std::string>(*owner->group));
      if (!g) return errors::Fail(g.error());
      id.gid = *g;
    }
  }
  return id;
}

}  // namespace platform::buildengine::worker
