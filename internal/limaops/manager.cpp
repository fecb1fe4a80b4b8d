#include "internal/limaops/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "internal/limaops/limactl.h"
#include "pkg/cmd/cmd.h"
#include "pkg/file/file.h"
#include "pkg/file/path.h"
#include "pkg/types/errors.h"
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/process/process.h"
#include "platform/slog/logger.h"
#include "platform/slog/time.h"

namespace internal::limaops {

namespace errors = platform::errors;
namespace slog = platform::slog;
namespace types = pkg::types;
using errors::Errorf;
using errors::Error;
using errors::Result;
using errors::Status;

namespace {

// The two results of an operation: the instance's status and its address.
using Outcome = Result<std::pair<std::string, std::string>>;

// Calls visit with each JSON value of a stream of values written one after another (as
// `limactl list --json` writes its instances) until visit returns true. False when the stream
// ends, or a value cannot be read, first.
template <typename Visit>
bool FindInJSONStream(const std::string& text, Visit visit) {
  std::istringstream in(text);
  for (;;) {
    in >> std::ws;
    if (in.peek() == std::char_traits<char>::eof()) return false;
    nlohmann::json value;
    try {
      in >> value;
    } catch (const nlohmann::json::exception&) {
      return false;
    }
    if (visit(value)) return true;
  }
}

Outcome getVMStatus(const std::string& limactl, const std::string& name) {
  auto run = RunProgram(limactl, {"list", "--json"}, true);
  if (run.error) return errors::Fail(Errorf("status check failed: {}, output: {}", *run.error, run.out));
  std::pair<std::string, std::string> found;
  bool readable = true;
  bool matched = FindInJSONStream(run.out, [&](const nlohmann::json& v) {
    // Each value is read into a map of names: null reads as an empty one, anything else that
    // is not an object cannot be read.
    if (v.is_null()) return false;
    if (!v.is_object()) {
      readable = false;
      return true;
    }
    auto n = v.find("name");
    if (n == v.end() || !n->is_string() || n->get_ref<const std::string&>() != name) return false;
    auto status = v.find("status");
    found.first = status != v.end() && status->is_string() ? status->get<std::string>() : "unknown";
    auto addresses = v.find("addresses");
    if (addresses != v.end() && addresses->is_array() && !addresses->empty() && addresses->front().is_string())
      found.second = addresses->front().get<std::string>();
    return true;
  });
  if (!matched || !readable) return errors::Fail(Errorf("vm not found: {}", platform::gocompat::QuoteIfUnprintable(name)));
  return found;
}

Outcome createVM(const std::string& limactl, const types::AnyVMManager& specs) {
  std::vector<std::string> args{"create", "--name=" + specs.GetVMName()};
  if (!specs.IsTty()) args.push_back("--tty=false");
  args.push_back(FileArg(specs.GetTemplatePath()));
  auto run = RunProgram(limactl, args, true);
  if (run.error) return errors::Fail(Errorf("create failed: {}, output: {}", *run.error, run.out));
  auto status = getVMStatus(limactl, specs.GetVMName());
  if (!status) return std::pair<std::string, std::string>{"created", ""};
  return status;
}

std::vector<std::string> buildStartArgs(const types::AnyVMManager& specs) {
  std::vector<std::string> args{"start"};
  if (!specs.IsTty()) args.push_back("--tty=false");
  if (auto timeout = specs.GetStartTimeout(); timeout > std::chrono::nanoseconds::zero())
    args.push_back("--timeout=" + slog::FormatDuration(timeout));
  args.push_back(specs.GetVMName());
  return args;
}

Outcome startVM(const std::string& limactl, const types::AnyVMManager& specs) {
  auto run = RunProgram(limactl, buildStartArgs(specs), true);
  if (run.error) return errors::Fail(Errorf("start failed: {}, output: {}", *run.error, run.out));
  auto status = getVMStatus(limactl, specs.GetVMName());
  if (!status) return std::pair<std::string, std::string>{"running", ""};
  return status;
}

Outcome stopVM(const std::string& limactl, const std::string& name) {
  auto run = RunProgram(limactl, {"stop", name}, true);
  if (run.error) return errors::Fail(Errorf("stop failed: {}, output: {}", *run.error, run.out));
  return std::pair<std::string, std::string>{"stopped", ""};
}

Outcome deleteVM(const std::string& limactl, const std::string& name) {
  auto run = RunProgram(limactl, {"delete", "--force", name}, true);
  if (run.error) return errors::Fail(Errorf("delete failed: {}, output: {}", *run.error, run.out));
  return std::pair<std::string, std::string>{"deleted", ""};
}

Outcome listVMs(const std::string& limactl) {
  auto run = RunProgram(limactl, {"list"}, true);
  if (run.error) return errors::Fail(Errorf("list failed: {}, output: {}", *run.error, run.out));
  return std::pair<std::string, std::string>{std::string(platform::gocompat::TrimSpace(run.out)), ""};
}

Outcome dispatchVMOperation(const std::string& limactl, const types::AnyVMManager& specs) {
  const auto op = specs.GetOperation();
  if (op == types::VMOperationCreate) return createVM(limactl, specs);
  if (op == types::VMOperationStart) return startVM(limactl, specs);
  if (op == types::VMOperationStop) return stopVM(limactl, specs.GetVMName());
  if (op == types::VMOperationDelete) return deleteVM(limactl, specs.GetVMName());
  if (op == types::VMOperationStatus) return getVMStatus(limactl, specs.GetVMName());
  if (op == types::VMOperationList) return listVMs(limactl);
  return errors::Fail(Errorf("unsupported operation: {}", op.value));
}

// Whether path holds a regular file (after links) that can be read without blocking; a FIFO or
// a device named like the log would otherwise hold the wait past its time-out.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether marker is in what was appended to the log at path since its first `seen` bytes,
// which are not read again; tail holds the last bytes searched, for a marker cut by a read.
// The log grows as fast as the guest writes to its console, so it is read in pieces rather
// than whole; one that shrank (replaced or truncated) is searched from its start again.
bool MarkerAppended(const std::string& path, const std::string& marker, uint64_t& seen, std::string& tail) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) < seen) {
    seen = 0;
    tail.clear();
  }
  const size_t keep = marker.empty() ? 0 : marker.size() - 1;
  std::string piece(1u << 16, '\0');
  bool found = false;
  while (!found) {
    ssize_t n = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(seen));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    seen += static_cast<uint64_t>(n);
    tail.append(piece.data(), static_cast<size_t>(n));
    found = tail.find(marker) != std::string::npos;
    if (tail.size() > keep) tail.erase(0, tail.size() - keep);
  }
  ::close(fd);
  return found;
}

}  // namespace

Result<VMManagerResponse> ManageVM(const types::AnyVMManager* specs) {
  if (!specs) return errors::Fail(types::ErrVMManagerSpecsValidationFailed);
  if (auto ok = specs->ValidateSpecs(); !ok)
    return errors::Fail(Errorf("{}: {}", types::ErrVMManagerOperationFailed, ok.error()));
  const std::string id = specs->GetSpecsID();
  const std::string name = specs->GetVMName();
  auto limactl = LookPath("limactl");
  if (!limactl) {
    slog::Error("limactl not found", "specsId", id, "vmName", name, "error", limactl.error());
    return errors::Fail(types::ErrVMManagerLimactlNotFound);
  }
  auto result = dispatchVMOperation(*limactl, *specs);
  if (!result) {
    slog::Error("VM operation failed", "specsId", id, "vmName", name, "operation",
                specs->GetOperation().value, "error", result.error());
    return errors::Fail(Errorf("{}: {}", types::ErrVMManagerOperationFailed, result.error()));
  }
  VMManagerResponse response;
  response.SpecsID = id;
  response.Status = "pass";
  response.VMName = name;
  response.VMStatus = std::move(result->first);
  response.VMIPAddress = std::move(result->second);
  return response;
}

Status StartVMBackground(const std::string& vm_name) {
  auto limactl = LookPath("limactl");
  if (!limactl) return errors::Fail(types::ErrVMManagerLimactlNotFound);
  // The reaper logs through the default logger; made now, it outlives the reaper's cut-off at
  // exit.
  (void)slog::Default();
  platform::process::Options opts;
  opts.path = *limactl;
  auto started = platform::process::StartBackground(
      {*limactl, "start", "--tty=false", vm_name}, opts, [vm_name](platform::process::ProcessResult r) {
        if (r.exit_code == 0 && r.signal == 0) return;
        Error err(std::make_shared<pkg::cmd::ExitError>(r.wait_status));
        slog::Info("background limactl start exited", "vmName", vm_name, "error", err, "output", r.out);
      });
  if (!started) return errors::Fail(Errorf("start failed to launch: {}", StartFailure(*limactl, started.error())));
  return {};
}

Status CleanupVM(const std::string& vm_name) {
  types::VMManagerSpecs stop;
  stop.VMName = vm_name;
  stop.Operation = types::VMOperationStop;
  (void)ManageVM(&stop);
  types::VMManagerSpecs del;
  del.VMName = vm_name;
  del.Operation = types::VMOperationDelete;
  auto deleted = ManageVM(&del);
  if (!deleted) return errors::Fail(deleted.error());
  return {};
}

namespace {
std::atomic<void (*)()> boot_marker_pause{nullptr};
}  // namespace

void SetBootMarkerPauseForTesting(void (*pause)()) { boot_marker_pause = pause; }

Status WaitForBootMarker(const std::string& vm_name, const std::string& marker,
                         std::chrono::nanoseconds timeout) {
  auto limactl = LookPath("limactl");
  if (!limactl) return errors::Fail(types::ErrVMManagerLimactlNotFound);
  auto dir = instanceDir(*limactl, vm_name);
  if (!dir) return errors::Fail(dir.error());
  const std::string log = pkg::file::Join(*dir, "serial.log");
  // A time-out too long to add to the clock waits without end rather than wrapping around.
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = timeout > std::chrono::steady_clock::time_point::max() - now
                            ? std::chrono::steady_clock::time_point::max()
                            : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  uint64_t seen = 0;
  std::string tail;
  for (;;) {
    if (IsRegularFile(log) && MarkerAppended(log, marker, seen, tail)) return {};
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (auto pause = boot_marker_pause.load()) pause();
    else std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return errors::Fail(Errorf("{}: {} in {} within {}", types::ErrVMBootMarkerTimeout,
                             platform::gocompat::Quote(marker), platform::gocompat::QuoteIfUnprintable(log), slog::FormatDuration(timeout)));
}

Result<std::string> instanceDir(const std::string& limactl_path, const std::string& vm_name) {
  auto run = RunProgram(limactl_path, {"list", "--json"}, true);
  if (run.error)
    return errors::Fail(
        Errorf("{}: list instances: {}, output: {}", types::ErrVMDiskCopyFailed, *run.error, run.out));
  std::string dir;
  bool matched = false;
  FindInJSONStream(run.out, [&](const nlohmann::json& v) {
    // Read into a record of "name" and "dir": keys match without regard to case, the last one
    // counts, null leaves a field empty, and a value of another kind cannot be read.
    if (v.is_null()) return false;
    if (!v.is_object()) return true;
    std::string name, d;
    for (const auto& [key, value] : v.items()) {
      std::string* field = platform::gocompat::EqualFold(key, "name")  ? &name
                           : platform::gocompat::EqualFold(key, "dir") ? &d
                                                                       : nullptr;
      if (!field || value.is_null()) continue;
      if (!value.is_string()) return true;
      *field = value.get<std::string>();
    }
    if (name != vm_name) return false;
    matched = true;
    dir = std::move(d);
    return true;
  });
  if (!matched) return errors::Fail(Errorf("{}: {}", types::ErrVMManagerVMNotFound, platform::gocompat::QuoteIfUnprintable(vm_name)));
  return dir;
}

}  // namespace internal::limaops
