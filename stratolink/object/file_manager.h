#pragma once
// The server's file manager, and the file browser of a datastore.

#include <memory>

#include "stratolink/object/common.h"

namespace stratolink::object {

/// The server's one file manager: copies, moves and deletes datastore files.
class FileManager : public Common {
 public:
  using Common::Common;
};

/// The browser of a datastore's files.
class HostDatastoreBrowser : public Common {
 public:
  using Common::Common;
};

/// The file manager that the client's service content names. A service content without one
/// gives a wrapper on an empty reference, whose calls the server refuses.
std::shared_ptr<FileManager> NewFileManager(ClientRef c);
std::shared_ptr<HostDatastoreBrowser> NewHostDatastoreBrowser(ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object
