#pragma once
// File operations on one datastore that run to completion: each starts a server task and waits
// for its end. Virtual disks (".vmdk") go to the server's virtual disk manager, other files to its
// file manager; relative names are completed with the datastore's name. A forced delete of a disk
// first clears the marker in its descriptor that keeps the server from deleting it.
//
//   auto fm = ds->NewFileManager(dc, /*force=*/true);
//   auto ctx2 = fm->WithProgress(ctx, sink);
//   auto st = fm->Delete(ctx2, "vm1/disk.vmdk");

#include <cstdint>
#include <memory>
#include <string_view>

#include "stratolink/object/common.h"
#include "stratolink/object/datastore.h"
#include "stratolink/object/datastore_path.h"

namespace stratolink::oxla25::progress {
class Sinker;
}  // namespace stratolink::oxla25::progress

namespace stratolink::object {

class Datacenter;
class FileManager;
class VirtualDiskManager;

class DatastoreFileManager {
 public:
  DatastoreFileManager();
  /// A copy is another manager: the sinks given to the original's WithProgress are not its own.
  DatastoreFileManager(const DatastoreFileManager& other);
  DatastoreFileManager& operator=(const DatastoreFileManager& other);

  /// Named with source paths and with deletes; none: no datacenter is sent.
  std::shared_ptr<object::Datacenter> Datacenter;
  /// Its name completes relative paths; disk descriptors are read and written on it.
  object::Datastore Datastore;
  std::shared_ptr<object::FileManager> FileManager;
  std::shared_ptr<object::VirtualDiskManager> VirtualDiskManager;
  /// Copies and moves overwrite; deletes of disks clear the deletable marker first.
  bool Force = false;
  /// Named with the destinations of copies and moves.
  std::shared_ptr<object::Datacenter> DatacenterTarget;

  /// A child of ctx whose waits in this manager report to sink; other managers do not see it.
  Context WithProgress(const Context& ctx,
                       std::shared_ptr<::stratolink::oxla25::progress::Sinker> sink) const;
  /// The bracket form of name as it is, or name on this manager's datastore.
  DatastorePath Path(std::string_view name) const;

  /// A disk (".vmdk") through DeleteVirtualDisk, any other file through DeleteFile.
  errors::Status Delete(const Context& ctx, std::string_view name) const;
  errors::Status DeleteFile(const Context& ctx, std::string_view name) const;
  /// With Force, clears the descriptor's deletable marker first; that step's failure never stops
  /// the delete, and is logged when the delete call fails.
  errors::Status DeleteVirtualDisk(const Context& ctx, std::string_view name) const;
  /// Through the file manager, disks too.
  errors::Status CopyFile(const Context& ctx, std::string_view source,
                          std::string_view destination) const;
  errors::Status MoveFile(const Context& ctx, std::string_view source,
                          std::string_view destination) const;
  /// A disk source through the virtual disk manager, any other through the file manager.
  errors::Status Copy(const Context& ctx, std::string_view source,
                      std::string_view destination) const;
  errors::Status Move(const Context& ctx, std::string_view source,
                      std::string_view destination) const;

 private:
  errors::Status Wait(const Context& ctx, const errors::Result<std::shared_ptr<Task>>& task) const;
  /// Rewrites the disk descriptor of p without its "ddb.deletable" lines.
  errors::Status markDiskAsDeletable(const Context& ctx, const DatastorePath& p) const;

  /// Who this manager is, for the progress it carries in contexts.
  std::uint64_t id_;
};

}  // namespace stratolink::object
