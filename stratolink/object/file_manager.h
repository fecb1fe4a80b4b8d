#pragma once
// The server's file manager, and the file browser of a datastore. The long-running operations
// start a server task and return it without waiting.

#include <memory>
#include <string_view>

#include "platform/rtype/value.h"
#include "stratolink/object/common.h"
#include "stratolink/oxla25/types/records/HostDatastoreBrowserSearchSpec.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"

namespace stratolink::object {

class Datacenter;

/// The server's one file manager: copies, moves and deletes datastore files and makes folders.
/// Names are in bracket form ("[ds1] vm1/vm1.log"); a datacenter is sent only when given, the
/// flags always (false too).
class FileManager : public Common {
 public:
  using Common::Common;

  errors::Result<std::shared_ptr<Task>> CopyDatastoreFile(const Context& ctx, std::string_view source_name,
                                                          const Datacenter* source_dc, std::string_view destination_name,
                                                          const Datacenter* destination_dc, bool force) const;
  errors::Result<std::shared_ptr<Task>> MoveDatastoreFile(const Context& ctx, std::string_view source_name,
                                                          const Datacenter* source_dc, std::string_view destination_name,
                                                          const Datacenter* destination_dc, bool force) const;
  errors::Result<std::shared_ptr<Task>> DeleteDatastoreFile(const Context& ctx, std::string_view name,
                                                            const Datacenter* dc) const;
  errors::Status MakeDirectory(const Context& ctx, std::string_view name, const Datacenter* dc,
                               bool create_parent_directories) const;
};

/// The browser of a datastore's files.
class HostDatastoreBrowser : public Common {
 public:
  using Common::Common;

  /// Searches one folder (bracket form); an absent spec is not sent.
  errors::Result<std::shared_ptr<Task>> SearchDatastore(
      const Context& ctx, std::string_view datastore_path,
      const ::platform::rtype::Opt<oxtypes::HostDatastoreBrowserSearchSpec>& spec) const;
  /// Searches a folder and all its subfolders.
  errors::Result<std::shared_ptr<Task>> SearchDatastoreSubFolders(
      const Context& ctx, std::string_view datastore_path,
      const ::platform::rtype::Opt<oxtypes::HostDatastoreBrowserSearchSpec>& spec) const;
};

/// The file manager that the client's service content names. A service content without one
/// gives a wrapper on an empty reference, whose operations fail without a call ("the service
/// content names no file manager").
std::shared_ptr<FileManager> NewFileManager(ClientRef c);
std::shared_ptr<HostDatastoreBrowser> NewHostDatastoreBrowser(ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object
