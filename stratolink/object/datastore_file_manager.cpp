/*
 * Runs copies, moves and deletions on a datastore as server tasks and waits for each to end. A
 * name is first made a full datastore path; virtual disks then go to the virtual disk manager and
 * other files to the file manager, and the resulting task, or the error that kept it from
 * starting, ends up in Wait. Progress sinks travel inside the context as a chain of entries marked
 * with a manager's number, in which Wait looks for its own. A forced disk deletion first tries to
 * rewrite the disk's descriptor without its deletable marker, which has to happen before the
 * deletion task is asked for.
 */
#include "stratolink/object/datastore_file_manager.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "platform/gocompat/path.h"
#include "platform/slog/logger.h"
#include "stratolink/object/datacenter.h"
#include "stratolink/object/file_manager.h"
#include "stratolink/object/task.h"
#include "stratolink/object/virtual_disk_manager.h"
#include "stratolink/oxla25/progress/progress.h"
#include "stratolink/task/task.h"

namespace stratolink::object {

namespace progress = ::stratolink::oxla25::progress;
namespace soap = ::stratolink::oxla25::soap;

namespace {

/// The key of the sinks that managers put into contexts; only this file can make one. Each
/// entry names its manager and hides nothing of the others'.
struct datastoreFileManagerProgressKey {};

// Entries form a chain from the newest to the oldest and are not changed once made, so contexts
// derived from one another can share the tail.
struct ProgressEntry {
  std::uint64_t manager;
  std::shared_ptr<progress::Sinker> sink;
  std::shared_ptr<const ProgressEntry> next;
};

std::shared_ptr<const ProgressEntry> Entries(const Context& ctx) {
  const std::any* v = ctx.Value<datastoreFileManagerProgressKey>();
  if (v == nullptr) return nullptr;
  // The cast names the exact type WithProgress stores, const included; storing another pointer
  // type there would make it throw std::bad_any_cast.
  return std::any_cast<std::shared_ptr<const ProgressEntry>>(*v);
}

std::uint64_t NewManagerID() {
  // Relaxed order is enough: the numbers have to differ, but they order no other memory.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

/// How much of a disk descriptor is read; the descriptors the server writes are well below it.
constexpr std::size_t kDescriptorLimit = 2048;

}  // namespace

DatastoreFileManager::DatastoreFileManager() : id_(NewManagerID()) {}

// A copy shares the managers but takes its own number, so a sink put into a context through the
// original is not used by the copy's operations.
DatastoreFileManager::DatastoreFileManager(const DatastoreFileManager& other)
    : Datacenter(other.Datacenter),
      Datastore(other.Datastore),
      FileManager(other.FileManager),
      VirtualDiskManager(other.VirtualDiskManager),
      Force(other.Force),
      DatacenterTarget(other.DatacenterTarget),
      id_(NewManagerID()) {}

// The number stays as it was: contexts made by this manager's WithProgress go on working after the
// assignment.
DatastoreFileManager& DatastoreFileManager::operator=(const DatastoreFileManager& other) {
  Datacenter = other.Datacenter;
  Datastore = other.Datastore;
  FileManager = other.FileManager;
  VirtualDiskManager = other.VirtualDiskManager;
  Force = other.Force;
  DatacenterTarget = other.DatacenterTarget;
  return *this;
}

std::shared_ptr<DatastoreFileManager> Datastore::NewFileManager(
    std::shared_ptr<object::Datacenter> dc, bool force) const {
  auto m = std::make_shared<DatastoreFileManager>();
  // Source and target start as the same datacenter. The pointer is copied here and moved on the
  // next line, so the two lines cannot change places.
  m->Datacenter = dc;
  m->DatacenterTarget = std::move(dc);
  m->Datastore = *this;
  // The namespace is spelled out because the member function of the same name would hide the free
  // one.
  m->FileManager = object::NewFileManager(c_);
  m->VirtualDiskManager = object::NewVirtualDiskManager(c_);
  m->Force = force;
  return m;
}

Context DatastoreFileManager::WithProgress(const Context& ctx,
                                           std::shared_ptr<progress::Sinker> sink) const {
  // The new entry goes in front of those ctx already carries, so a later call for the same manager
  // takes precedence over an earlier one.
  auto entry =
      std::make_shared<const ProgressEntry>(ProgressEntry{id_, std::move(sink), Entries(ctx)});
  return ctx.WithValue<datastoreFileManagerProgressKey>(std::move(entry));
}

// A name that parses as a datastore path keeps the datastore it gives; any other is taken as a
// path on this manager's datastore. So "[ds2] a/b.txt" stays on ds2, while "a/b.txt" gets the name
// of Datastore.
DatastorePath DatastoreFileManager::Path(std::string_view name) const {
  DatastorePath p;
  if (p.FromString(name)) return p;
  return DatastorePath{Datastore.Name(), std::string(name)};
}

namespace {

/// The error of an operation that needs a manager the record does not hold (one made without
/// NewFileManager, say).
template <class M>
errors::Status Holds(const std::shared_ptr<M>& manager, std::string_view what) {
  if (!manager) return errors::Fail(errors::Errorf("datastore file manager: it holds no {}", what));
  return {};
}

}  // namespace

// Takes the result of starting a task as it is, so callers need not look at a start error
// themselves.
errors::Status DatastoreFileManager::Wait(const Context& ctx,
                                          const errors::Result<std::shared_ptr<Task>>& task) const {
  Sinks sinks;
  for (auto e = Entries(ctx); e; e = e->next) {
    // The search ends at the first entry of this manager, so at most one sink is used. A null sink
    // there also ends it, which turns reports off even if an older entry has one.
    if (e->manager != id_) continue;
    if (e->sink) sinks.push_back(e->sink);
    break;
  }
  if (!task) {
    // A task that did not start ends its sink's reports too, with the same error.
    if (!sinks.empty()) progress::Failed(ctx, sinks.front(), task.error());
    return errors::Fail(task.error());
  }
  auto done = (*task)->WaitForResult(ctx, sinks);
  if (done.Err) return errors::Fail(std::move(*done.Err));
  return {};
}

errors::Status DatastoreFileManager::DeleteFile(const Context& ctx, std::string_view name) const {
  // The check has to come first, since building the argument of Wait already goes through the
  // pointer.
  if (auto st = Holds(FileManager, "file manager"); !st) return st;
  return Wait(ctx, FileManager->DeleteDatastoreFile(ctx, Path(name).String(), Datacenter.get()));
}

errors::Status DatastoreFileManager::CopyFile(const Context& ctx, std::string_view source,
                                              std::string_view destination) const {
  if (auto st = Holds(FileManager, "file manager"); !st) return st;
  return Wait(ctx, FileManager->CopyDatastoreFile(ctx, Path(source).String(), Datacenter.get(),
                                                  Path(destination).String(),
                                                  DatacenterTarget.get(), Force));
}

errors::Status DatastoreFileManager::MoveFile(const Context& ctx, std::string_view source,
                                              std::string_view destination) const {
  if (auto st = Holds(FileManager, "file manager"); !st) return st;
  return Wait(ctx, FileManager->MoveDatastoreFile(ctx, Path(source).String(), Datacenter.get(),
                                                  Path(destination).String(),
                                                  DatacenterTarget.get(), Force));
}

errors::Status DatastoreFileManager::Copy(const Context& ctx, std::string_view source,
                                          std::string_view destination) const {
  // The source alone decides which manager does the work; the destination's name is not looked at.
  const DatastorePath src = Path(source);
  if (!src.IsVMDK()) return CopyFile(ctx, source, destination);
  if (auto st = Holds(VirtualDiskManager, "virtual disk manager"); !st) return st;
  return Wait(ctx, VirtualDiskManager->CopyVirtualDisk(ctx, src.String(), Datacenter.get(),
                                                       Path(destination).String(),
                                                       DatacenterTarget.get(), {}, Force));
}

errors::Status DatastoreFileManager::Move(const Context& ctx, std::string_view source,
                                          std::string_view destination) const {
  const DatastorePath src = Path(source);
  if (!src.IsVMDK()) return MoveFile(ctx, source, destination);
  if (auto st = Holds(VirtualDiskManager, "virtual disk manager"); !st) return st;
  return Wait(ctx, VirtualDiskManager->MoveVirtualDisk(ctx, src.String(), Datacenter.get(),
                                                       Path(destination).String(),
                                                       DatacenterTarget.get(), Force));
}

errors::Status DatastoreFileManager::Delete(const Context& ctx, std::string_view name) const {
  // The extension is taken from what follows the last slash, or from the whole name without one:
  // "[ds1] vm/disk.vmdk" gives "disk.vmdk" and so ".vmdk". The comparison is case-sensitive, so
  // "disk.VMDK" is deleted as a plain file.
  const std::string_view base =
      name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  if (::platform::gocompat::PathExt(base) == ".vmdk") return DeleteVirtualDisk(ctx, name);
  return DeleteFile(ctx, name);
}

errors::Status DatastoreFileManager::DeleteVirtualDisk(const Context& ctx,
                                                       std::string_view name) const {
  if (auto st = Holds(VirtualDiskManager, "virtual disk manager"); !st) return st;
  const DatastorePath p = Path(name);
  std::optional<errors::Error> marker;
  // A marker that cannot be removed does not stop the deletion; its error is kept for the log line
  // below.
  if (Force) {
    if (auto st = markDiskAsDeletable(ctx, p); !st) marker = st.error();
  }
  auto task = VirtualDiskManager->DeleteVirtualDisk(ctx, p.String(), Datacenter.get());
  // Logged only when the task did not start, to show whether the marker step had failed before it;
  // "none" also stands for a deletion without Force. The start error itself is returned by Wait.
  if (!task)
    ::platform::slog::Info(fmt::format("markDiskAsDeletable({}): {}", p.String(),
                                       marker ? marker->Message() : std::string("none")));
  return Wait(ctx, task);
}

errors::Status DatastoreFileManager::markDiskAsDeletable(const Context& ctx,
                                                         const DatastorePath& p) const {
  // The descriptor is read and written on this manager's datastore: a disk named on another one
  // is left as it is rather than having a file of the same path here rewritten.
  if (p.Datastore != Datastore.Name())
    return errors::Fail(
        errors::Errorf("[{}] is not the datastore [{}] of this manager; marker left in place",
                       p.Datastore, Datastore.Name()));
  auto body = Datastore.Download(ctx, p.Path);
  if (!body) return errors::Fail(std::move(body.error()));
  auto& res = *body->Body;
  // One byte past the limit tells a longer descriptor, which is never rewritten shortened.
  std::string text;
  text.resize(kDescriptorLimit + 1);
  std::size_t have = 0;
  // A read may give fewer bytes than asked for, so reading goes on until the end or a full buffer.
  // A descriptor of exactly 2048 bytes passes, as the read for the one byte left gives 0; one of
  // 2049 fills the buffer and is refused below.
  while (have < text.size()) {
    auto n = res.Read(text.data() + have, text.size() - have);
    if (!n) {
      res.Close();
      return errors::Fail(std::move(n.error()));
    }
    if (*n == 0) break;
    have += *n;
  }
  res.Close();
  if (have > kDescriptorLimit)
    return errors::Fail(errors::Errorf("descriptor {} is longer than {} bytes; left unchanged",
                                       p.String(), kDescriptorLimit));
  // Cuts off the unused zero bytes of the buffer, which would otherwise be written back as part of
  // the last line.
  text.resize(have);

  std::string kept;
  bool dropped = false;
  std::size_t at = 0;
  // Copies the lines to keep, each ended by a single line feed: "a\r\nddb.deletable = x\r\nb"
  // becomes "a\nb\n". The last line gains a line feed if it had none, and a text that ends with
  // one gets no extra empty line.
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + at, end - at);
    if (nl != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
    at = nl == std::string::npos ? text.size() : nl + 1;
    // Only the start of the line is compared, so the entry goes whatever its value.
    if (line.starts_with("ddb.deletable")) {
      dropped = true;
      continue;
    }
    kept.append(line);
    kept.push_back('\n');
  }
  // Without a marker nothing is uploaded, even where the line ends in kept differ from those on
  // the server.
  if (!dropped) return {};

  std::size_t sent = 0;
  // Hands out kept piece by piece and gives 0 once all is sent, which ends the upload. It refers
  // to the local kept and sent, so it must not be called after this function has returned.
  soap::Reader r = [&kept, &sent](char* buf, std::size_t n) -> errors::Result<std::size_t> {
    const std::size_t k = std::min(n, kept.size() - sent);
    std::memcpy(buf, kept.data() + sent, k);
    sent += k;
    return k;
  };
  return Datastore.Upload(ctx, std::move(r), p.Path);
}

}  // namespace stratolink::object
