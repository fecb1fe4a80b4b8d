#pragma once
// The client side of a disk-transfer lease: the handle on the server's HttpNfcLease object with
// its remote methods, the wait until the lease is ready, the file items of its device URLs, the
// transfer of one item, and the updater that reports the overall progress to the server every 2
// seconds while the items move.
//
//   nfc::Lease lease = nfc::NewLease(client, ref);
//   auto info = lease.Wait(ctx, items);                  // ready: one FileItem per file
//   auto updater = lease.StartUpdater(ctx, *info);       // takes the items' progress
//   for (auto& item : info->Items) lease.Upload(ctx, item, source_of(item), {});
//   updater->Done();
//   lease.Complete(ctx);

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/gourl/url.h"
#include "platform/rtype/value.h"
#include "platform/wait/chan.h"
#include "platform/wait/clock.h"
#include "stratolink/nfc/device_files.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/progress/progress.h"
#include "stratolink/oxla25/soap/transfer.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseInfo.gen.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseManifestEntry.gen.h"
#include "stratolink/oxla25/types/records/LocalizedMethodFault.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/OvfFile.gen.h"
#include "stratolink/oxla25/types/records/OvfFileItem.gen.h"

namespace stratolink::nfc {

namespace rt = ::platform::rtype;
namespace progress = ::stratolink::oxla25::progress;
namespace soap = ::stratolink::oxla25::soap;
using ::platform::context::Context;

/// One file of a transfer. It is a sink: its reports go to its own channel (without buffer),
/// which a LeaseUpdater for the lease takes, so a transfer that reports to its item must run
/// while one runs.
class FileItem : public types::OvfFileItem, public progress::Sinker {
 public:
  ::platform::gourl::URL URL;
  /// The certificate thumbprint of the device URL (imports only).
  std::string Thumbprint;

  /// The item's report channel (the same one on every call, also for copies of the item).
  progress::Channel Sink() override { return ch_; }
  const progress::Channel& ReportChannel() const { return ch_; }
  /// The file: the item's device, path and size.
  types::OvfFile File() const;

 private:
  friend FileItem NewFileItem(::platform::gourl::URL u, types::OvfFileItem item);
  friend class Lease;
  progress::Channel ch_;
  /// The thumbprint the lease named for the item's host (imports and exports): the item's
  /// transfers trust it, where the user pinned none for that host.
  std::string trusted_;
};

/// An item of a file with a new report channel and no thumbprint.
FileItem NewFileItem(::platform::gourl::URL u, types::OvfFileItem item);

/// A ready lease: its info and one item per file, in the order of its device URLs.
struct LeaseInfo : types::HttpNfcLeaseInfo {
  std::vector<FileItem> Items;
};

class LeaseUpdater;

/// A handle on a lease object ("HttpNfcLease"). Every call goes through its API client, and
/// errors of the server and the transport come back unchanged.
class Lease : public types::ManagedObjectReference {
 public:
  Lease(std::shared_ptr<oxla25::Client> c, types::ManagedObjectReference ref)
      : types::ManagedObjectReference(std::move(ref)), c_(std::move(c)) {}

  const std::shared_ptr<oxla25::Client>& Client() const { return c_; }
  types::ManagedObjectReference Reference() const { return *this; }

  /// HttpNfcLeaseAbort, with the fault when one is given.
  errors::Status Abort(const Context& ctx, const types::LocalizedMethodFault* fault = nullptr) const;
  /// HttpNfcLeaseComplete.
  errors::Status Complete(const Context& ctx) const;
  /// HttpNfcLeaseGetManifest: its entries (none when the reply held no response).
  errors::Result<rt::List<types::HttpNfcLeaseManifestEntry>> GetManifest(const Context& ctx) const;
  /// HttpNfcLeaseProgress with percent.
  errors::Status Progress(const Context& ctx, std::int32_t percent) const;
  /// Retrieves the named properties (without names: "initializeProgress", "transferProgress",
  /// "mode", "capabilities", "info", "state" and "error") into out through the client's default
  /// collector; out holds what the retrieval left also when it fails.
  errors::Status Properties(const Context& ctx, oxla25::mo::HttpNfcLease& out,
                            const rt::List<std::string>& names = {}) const;

  /// Waits until the lease leaves "initializing". "ready" gives its info with the items of its
  /// device URLs (items: an import's files, matched by device; none: an export, every device URL a
  /// file), each carrying its device URL's thumbprint for its own transfers (the client's pins
  /// are left as they are); an error value of the lease gives
  /// the task error of its fault; any other end "unexpected nfc lease state: <state>". A ready
  /// lease without info, and a value of another type than the property's, end the wait with an
  /// error.
  errors::Result<LeaseInfo> Wait(const Context& ctx, const std::vector<types::OvfFileItem>& items) const;

  /// Starts the updater of info's items (ctx is not used: the updater ends with Done).
  std::unique_ptr<LeaseUpdater> StartUpdater(const Context& ctx, const LeaseInfo& info,
                                             const ::platform::wait::Clock& clock = ::platform::wait::SystemClock()) const;

  /// Uploads what f gives as the item: a new file ("create") with "PUT" and the one extra header
  /// "Overwrite: t", else a stream-optimised disk with "POST" of
  /// "application/x-vnd.corvan-streamVmdk"; without a sink in param, the item is the sink. The
  /// transfer trusts the item's thumbprint for its host, in place of any in param
  /// (soap::TransferClient).
  errors::Status Upload(const Context& ctx, const FileItem& item, soap::Reader f, soap::Upload param) const;
  /// Downloads the item into the file at path, which its caller chooses; without a sink in
  /// param, the item is the sink. Trust as for Upload.
  errors::Status DownloadFile(const Context& ctx, std::string_view path, const FileItem& item, soap::Download param) const;

 private:
  std::shared_ptr<oxla25::Client> c_;
};

/// A handle on the lease ref of c.
Lease NewLease(std::shared_ptr<oxla25::Client> c, types::ManagedObjectReference ref);

/// Reports the progress of a lease's transfers to the server: one task per item adds what its
/// item's reports say to the bytes moved, and a reporting task sends the share of the total every
/// 2 seconds (from 2 seconds after the start) with HttpNfcLeaseProgress. A failing report is
/// logged once ("NFC lease progress: <error>") and ends the reporting; the transfers go on.
class LeaseUpdater {
 public:
  /// Stops every task of the updater and waits until they ended: no report starts after it. A
  /// report in flight is cut, not waited for, so its request, when it had already left, may
  /// still reach the server after Done returned.
  void Done();
  /// Done, when it was not called.
  ~LeaseUpdater();
  LeaseUpdater(const LeaseUpdater&) = delete;
  LeaseUpdater& operator=(const LeaseUpdater&) = delete;

  /// The bytes moved so far over all items, as the item tasks counted them.
  std::int64_t Pos() const;
  /// The sum of the items' sizes.
  std::int64_t Total() const;

  /// The percentage reported for pos bytes of total: 100 × pos / total in single precision, cut
  /// toward zero; 0 for a total of 0 or less, bounded to the range of the result.
  static std::int32_t Percent(std::int64_t pos, std::int64_t total);

 private:
  friend class Lease;
  struct State;
  explicit LeaseUpdater(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  std::vector<std::thread> threads_;
  std::mutex done_mu_;
};

}  // namespace stratolink::nfc
