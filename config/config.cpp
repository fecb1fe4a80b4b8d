/*
 * Finds the ozv configuration file, reads it into a node tree, decodes that into a ClientConfig
 * and guards it with a two-level lock. Readers go from the path lookup through ReadConfigNode to
 * DecodeClientConfig and take no lock themselves. The lock lives in one process-wide LockState
 * whose file path is fixed by the first acquire, so a later change of OZV_CONFIG moves the reads
 * but not the lock. A lock failure goes to AbortProcess instead of being returned to the caller.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>

#include "config/nodeutils/nodeutils.h"
#include "platform/fileio/fileio.h"
#include "platform/filelock/filelock.h"
#include "platform/gocompat/strconv.h"

namespace config {

namespace fs = std::filesystem;
using nodeutils::Kind;
using nodeutils::Node;

std::chrono::milliseconds LockTimeout = std::chrono::minutes(10);
// The message carries a lock file's path and the system's error: a line of it holding what a
// terminal would act on is shown quoted.
std::function<void(const std::string&)> AbortProcess = [](const std::string& msg) {
  std::cerr << platform::gocompat::QuoteLinesIfUnprintable(msg) << "\n";
  std::exit(1);
};

namespace {

errors::Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return errors::Fail(errors::New("$HOME is not defined"));
  return std::string(home);
}

// Go's filepath.Dir: the path without its last element, cleaned; "." for a bare name.
std::string DirOf(const std::string& path) {
  fs::path p(path);
  std::string parent = p.parent_path().string();
  // A bare "config.yaml", like an empty OZV_CONFIG, has no parent and gives ".", which puts the
  // lock file in the working directory.
  if (parent.empty()) return path.starts_with("/") ? "/" : ".";
  return parent;
}

// One instance serves the whole process. held has a value from a successful acquire until a
// successful release; lock_path, once filled, is kept.
struct LockState {
  std::mutex process_mu;  // serialises holders inside this process
  std::mutex state_mu;    // guards the fields below
  std::optional<std::string> lock_path;
  std::optional<platform::filelock::FileLock> held;
};

LockState& State() {
  static LockState s;
  return s;
}

}  // namespace

errors::Result<std::string> LocalDir() {
  auto home = HomeDir();
  if (!home) return errors::Fail(errors::Errorf("could not locate local ozv dir: {}", home.error()));
  return (fs::path(*home) / ".config" / "ozv").string();
}

errors::Result<std::string> ClientConfigPath() {
  // The home directory is resolved before OZV_CONFIG is looked at, so an undefined HOME is an
  // error even when the override is set.
  auto dir = LocalDir();
  if (!dir) return errors::Fail(dir.error());
  if (const char* env = std::getenv("OZV_CONFIG")) return std::string(env);
  return (fs::path(*dir) / "config.yaml").string();
}

// The file lock keeps out other processes, process_mu other threads; LockTimeout limits only the
// wait for the file. process_mu is a plain mutex, so the thread that acquires must also be the one
// that releases, and must do so before it acquires again.
void AcquireOzvConfigLock() {
  auto& st = State();
  std::string path;
  {
    std::lock_guard<std::mutex> lk(st.state_mu);
    if (!st.lock_path) {
      auto cfg = ClientConfigPath();
      if (!cfg) {
        AbortProcess(fmt::format("cannot get config path while acquiring lock on ozv config file, reason: {}",
                                 cfg.error().Message()));
        // AbortProcess can be replaced by a handler that returns, so the function leaves here with
        // no lock taken.
        return;
      }
      st.lock_path = (fs::path(DirOf(*cfg)) / ".ozv.lock").string();
    }
    path = *st.lock_path;
  }
  auto fail = [](const std::string& reason) {
    AbortProcess(fmt::format("cannot acquire lock for ozv config file, reason: {}", reason));
  };
  std::string dir = DirOf(path);
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    // Every directory made on the way is the user's alone, not only the last one.
    fs::path made;
    // Walks from the root down: for /a/b it tries /, /a and /a/b. EEXIST is accepted, which passes
    // over the parts already there and a directory that another process makes in the meantime.
    for (const auto& part : fs::path(dir)) {
      made /= part;
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("mkdir {}: {}", made.string(), std::strerror(errno)));
    }
    // The umask can take bits away from mkdir's mode, so the last directory has its owner bits set
    // explicitly; an error here is ignored.
    fs::permissions(dir, fs::perms::owner_all, ec);
  }
  auto lock = platform::filelock::FileLock::Open(path, 0750);
  if (!lock) return fail(lock.error().Message());
  if (auto r = lock->LockWithTimeout(LockTimeout); !r) return fail(r.error().Message());
  // state_mu must not be held during this wait: the releasing thread needs it before it can unlock
  // process_mu, and the two would block each other.
  st.process_mu.lock();
  std::lock_guard<std::mutex> lk(st.state_mu);
  st.held = std::move(*lock);
}

void ReleaseOzvConfigLock() {
  auto& st = State();
  std::unique_lock<std::mutex> lk(st.state_mu);
  if (!st.held) return;
  if (auto r = st.held->Unlock(); !r) {
    // state_mu is let go first so that the handler does not run under it.
    lk.unlock();
    AbortProcess(fmt::format("cannot release lock for ozv config file, reason: {}", r.error().Message()));
    return;
  }
  st.held.reset();
  st.process_mu.unlock();
}

errors::Result<Node> ReadConfigNode() {
  auto path = ClientConfigPath();
  if (!path) return errors::Fail(errors::Errorf("failed getting client config path: {}", path.error()));
  Node root = nodeutils::EmptyMapping();
  // A file that cannot be opened is an empty configuration; one that is not a regular file (a
  // FIFO would hold every command up) or is too large to be a configuration is refused.
  auto data = platform::fileio::ReadFile(*path, kMaxConfigFileBytes);
  if (!data) {
    const auto* e = errors::As<platform::fileio::PathError>(data.error());
    if (e && e->Op() == "open") return root;
    return errors::Fail(errors::Errorf("failed to read config file {}: {}", *path, data.error()));
  }
  const std::string& text = *data;
  if (text.empty()) return root;
  auto doc = nodeutils::Parse(text);
  if (!doc) return errors::Fail(errors::Errorf("failed to construct struct from config data: {}", doc.error()));
  if (doc->content.empty()) return root;
  Node& file_root = doc->content[0];
  if (file_root.kind == Kind::Mapping) {
    // Just the entries are taken over, so root keeps its block style and !!map tag even when the
    // file is written in flow style, such as {cli: {}}.
    root.content = std::move(file_root.content);
  } else if (file_root.kind == Kind::Sequence) {
    // Not a mapping: keep it so that decoding reports what the document holds.
    file_root.style = nodeutils::Style::Block;
    return file_root;
  }
  return root;
}

errors::Result<ClientConfig> GetClientConfigNoLock() {
  auto node = ReadConfigNode();
  if (!node) return errors::Fail(node.error());
  auto cfg = DecodeClientConfig(*node);
  if (!cfg) return errors::Fail(errors::Errorf("failed to convert node to ClientConfig: {}", cfg.error()));
  return cfg;
}

errors::Result<std::map<ContextType, Context>> GetAllActiveContextsMap() {
  auto cfg = GetClientConfigNoLock();
  if (!cfg) return errors::Fail(cfg.error());
  std::map<ContextType, Context> out;
  // Each context is copied by value because cfg is destroyed on return.
  for (const auto& [type, ctx] : cfg->GetAllActiveContextsMap()) out[type] = *ctx;
  return out;
}

errors::Status ConfigureDefaultFeatureFlagsIfMissing(const std::string& plugin,
                                                     const std::map<std::string, bool>& defaults) {
  AcquireOzvConfigLock();
  // A destructor gives the lock back on each return below, the error returns included.
  struct Release {
    ~Release() { ReleaseOzvConfigLock(); }
  } release;
  auto root = ReadConfigNode();
  if (!root) return errors::Fail(root.error());
  // Walks clientOptions, features and the plug-in's name, adding a missing level as an empty
  // mapping. The pointer leads into root, which must outlive it.
  Node* node = nodeutils::FindNode(*root, nodeutils::WithForceCreate(),
                                   nodeutils::WithKeys({{"clientOptions", "", Kind::Mapping},
                                                        {"features", "", Kind::Mapping},
                                                        {plugin, "", Kind::Mapping}}));
  if (!node) return errors::Fail(errors::New("node not found"));
  for (const auto& [flag, value] : defaults) {
    std::string text = value ? "true" : "false";
    int idx = nodeutils::GetNodeIndex(node->content, flag);
    if (idx != -1) {
      node->content[static_cast<size_t>(idx)].value = text;
    } else {
      auto kv = nodeutils::CreateScalarNode(flag, text);
      // Key and value go in side by side, which keeps the alternation that GetNodeIndex steps
      // through.
      node->content.insert(node->content.end(), kv.begin(), kv.end());
    }
  }
  // The edited document is dropped: the configuration file is never written.
  return {};
}

}  // namespace config
