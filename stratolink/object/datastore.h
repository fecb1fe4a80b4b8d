#pragma once
// A datastore of the inventory: the inventory path of its datacenter, the file-service URLs of
// its files, the hosts that mount it, one file's information, and transfers of its files over
// the server's HTTP file service, straight to a host with a service ticket when asked.
//
//   auto ds = NewDatastore(client, ref);
//   ds->DatacenterPath = "/dc1";
//   auto st = ds->UploadFile(ctx, "local.log", "vm1/vm1.log", nullptr);

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gourl/url.h"
#include "platform/http/cookie.h"
#include "stratolink/object/common.h"
#include "stratolink/oxla25/soap/transfer.h"
#include "stratolink/oxla25/types/records/FileInfo.gen.h"
#include "stratolink/oxla25/types/records/HostFileSystemVolumeFileSystemType.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"

namespace stratolink::object {

class ComputeResource;
class Datacenter;
class DatastoreFile;
class DatastoreFileManager;
class HostDatastoreBrowser;
class HostSystem;

/// "cannot <verb> '<subject>': No such directory".
class DatastoreNoSuchDirectoryError : public errors::ErrorImpl {
 public:
  DatastoreNoSuchDirectoryError(std::string verb, std::string subject)
      : verb(std::move(verb)), subject(std::move(subject)) {}
  std::string Message() const override;
  std::string verb;
  std::string subject;
};

/// "cannot <verb> '<subject>': No such file".
class DatastoreNoSuchFileError : public errors::ErrorImpl {
 public:
  DatastoreNoSuchFileError(std::string verb, std::string subject)
      : verb(std::move(verb)), subject(std::move(subject)) {}
  std::string Message() const override;
  std::string verb;
  std::string subject;
};

/// What a ticket step gives: the URL of the transfer, the cookie that authorises it and the
/// certificate thumbprint the ticket names for the URL's host, which that transfer alone trusts
/// where the user pinned none (it never joins the client's pins).
struct ServiceTicketURL {
  ::platform::gourl::URL URL;
  std::optional<::platform::http::Cookie> Cookie;
  std::string Thumbprint = {};
};

class Datastore : public Common {
 public:
  using Common::Common;

  /// The inventory path of the datacenter the datastore is seen from; empty unless set. The
  /// "dcPath" of the datastore's file URLs.
  std::string DatacenterPath;

  /// Fills InventoryPath and DatacenterPath from the datastore's ancestors; on error the wrapper
  /// stays as it was.
  errors::Status FindInventoryPath(const Context& ctx);
  /// The bracket form of path on this datastore; a path in bracket form comes back normalised.
  std::string Path(std::string_view path) const;
  /// The file-service URL of path on the client's endpoint.
  ::platform::gourl::URL NewURL(std::string_view path) const;

  /// The datastore's browser.
  errors::Result<std::shared_ptr<HostDatastoreBrowser>> Browser(const Context& ctx) const;
  /// The hosts that are connected, powered on and have the datastore mounted, accessible and
  /// writable, in the order the server lists them.
  errors::Result<std::vector<std::shared_ptr<HostSystem>>> AttachedHosts(const Context& ctx) const;
  /// The resource's hosts that are among the attached hosts, in the resource's order.
  errors::Result<std::vector<std::shared_ptr<HostSystem>>> AttachedClusterHosts(const Context& ctx,
                                                                                const ComputeResource& resource) const;
  /// The information of one file (a path relative to the datastore's root). A missing folder
  /// gives DatastoreNoSuchDirectoryError, a missing file DatastoreNoSuchFileError.
  errors::Result<::platform::rtype::Iface<oxtypes::FileInfo>> Stat(const Context& ctx, std::string_view file) const;
  /// The file-system type.
  errors::Result<oxtypes::HostFileSystemVolumeFileSystemType> Type(const Context& ctx) const;

  /// A child of ctx whose transfers get their ticket for host.
  static Context HostContext(const Context& ctx, std::shared_ptr<HostSystem> host);
  /// The URL of a transfer of path with the HTTP method, and the ticket's cookie when the
  /// transfer goes to a host.
  errors::Result<ServiceTicketURL> ServiceTicket(const Context& ctx, std::string_view path, std::string_view method) const;

  /// Sends what r gives to path; param: none for the defaults; never modified.
  errors::Status Upload(const Context& ctx, ::stratolink::oxla25::soap::Reader r, std::string_view path,
                        const ::stratolink::oxla25::soap::Upload* param = nullptr) const;
  errors::Status UploadFile(const Context& ctx, std::string_view file, std::string_view path,
                            const ::stratolink::oxla25::soap::Upload* param = nullptr) const;
  errors::Result<::stratolink::oxla25::soap::DownloadBody> Download(
      const Context& ctx, std::string_view path, const ::stratolink::oxla25::soap::Download* param = nullptr) const;
  errors::Status DownloadFile(const Context& ctx, std::string_view path, std::string_view file,
                              const ::stratolink::oxla25::soap::Download* param = nullptr) const;

  /// The ticket steps: the URL and a copy of the parameters (the defaults for none) carrying
  /// the ticket, its thumbprint and the close flag when a ticket came back.
  errors::Result<std::pair<::platform::gourl::URL, ::stratolink::oxla25::soap::Upload>> UploadTicket(
      const Context& ctx, std::string_view path, const ::stratolink::oxla25::soap::Upload* param) const;
  errors::Result<std::pair<::platform::gourl::URL, ::stratolink::oxla25::soap::Download>> DownloadTicket(
      const Context& ctx, std::string_view path, const ::stratolink::oxla25::soap::Download* param) const;

  /// A reader of the file at path (relative to the datastore's root) on a copy of this wrapper,
  /// whose requests are bound to ctx. Nothing is asked of the server yet: a missing file shows at
  /// the first read or Stat.
  std::shared_ptr<DatastoreFile> Open(const Context& ctx, std::string_view path) const;
  /// A file manager of this datastore (a copy of the wrapper) that names dc (may be none) with
  /// sources, destinations and deletes; no remote call.
  std::shared_ptr<DatastoreFileManager> NewFileManager(std::shared_ptr<Datacenter> dc, bool force) const;
};

std::shared_ptr<Datastore> NewDatastore(ClientRef c, const oxtypes::ManagedObjectReference& ref);

/// The file-service URL of path on the datastore named ds of the datacenter at dc_path: u's
/// host, port, user and fragment, the scheme of STRATOLINK_DATASTORE_ACCESS_SCHEME when that is
/// set, the path "/folder/<path>" and the query "dcPath=…&dsName=…".
::platform::gourl::URL NewDatastoreURL(const ::platform::gourl::URL& u, std::string_view dc_path, std::string_view ds,
                                       std::string_view path);

}  // namespace stratolink::object
