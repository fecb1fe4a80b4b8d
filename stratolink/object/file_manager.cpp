/*
 * Turns file operations on a datastore into server calls. Each method fills a request record with
 * the wrapper's own reference and its arguments, sends it through the shared client, and converts
 * the reply: into a Task for copying, moving, deleting and searching, into a plain status for
 * making a folder. The file manager's methods first check that their reference names an object,
 * because a client without a file manager still gets a wrapper. Nothing here waits for a task, so
 * a successful result means only that the work was started.
 */
#include "stratolink/object/file_manager.h"

#include "stratolink/object/calls.h"
#include "stratolink/object/datacenter.h"
#include "stratolink/object/task.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/types/records/CopyDatastoreFile_Task.gen.h"
#include "stratolink/oxla25/types/records/CopyDatastoreFile_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/DeleteDatastoreFile_Task.gen.h"
#include "stratolink/oxla25/types/records/DeleteDatastoreFile_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/MakeDirectory.gen.h"
#include "stratolink/oxla25/types/records/MakeDirectoryResponse.gen.h"
#include "stratolink/oxla25/types/records/MoveDatastoreFile_Task.gen.h"
#include "stratolink/oxla25/types/records/MoveDatastoreFile_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/SearchDatastoreSubFolders_Task.gen.h"
#include "stratolink/oxla25/types/records/SearchDatastoreSubFolders_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/SearchDatastore_Task.gen.h"
#include "stratolink/oxla25/types/records/SearchDatastore_TaskResponse.gen.h"
#include "stratolink/oxla25/types/values.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;
namespace rt = ::platform::rtype;

namespace {

// Copy and move use separate record types whose fields have the same names, so one template fills
// both. Req appears only as the return type and cannot be deduced; the caller has to name it.
template <class Req>
Req Transfer(const oxtypes::ManagedObjectReference& self, std::string_view source_name, const Datacenter* source_dc,
             std::string_view destination_name, const Datacenter* destination_dc, bool force) {
  Req req;
  req.This = self;
  req.SourceName = source_name;
  // RefOf takes the pointer as it is: a null datacenter leaves the field absent, and source and
  // destination are independent of each other.
  req.SourceDatacenter = detail::RefOf(source_dc);
  req.DestinationName = destination_name;
  req.DestinationDatacenter = detail::RefOf(destination_dc);
  // The field is an optional boolean, so false has to be set explicitly to be sent; left alone, it
  // would be absent from the request.
  req.Force = oxtypes::NewBool(force);
  return req;
}

}  // namespace

errors::Result<std::shared_ptr<Task>> FileManager::CopyDatastoreFile(const Context& ctx, std::string_view source_name,
                                                                     const Datacenter* source_dc,
                                                                     std::string_view destination_name,
                                                                     const Datacenter* destination_dc, bool force) const {
  // Comes before the request is built, so an empty reference ends here with an error of its own
  // and no call goes out.
  if (auto st = detail::Named(r_, "file manager"); !st) return errors::Fail(std::move(st.error()));
  auto req = Transfer<oxtypes::CopyDatastoreFile_Task>(r_, source_name, source_dc, destination_name, destination_dc, force);
  // The string is the wire name that prefixes the error when the reply holds no task, so it must
  // change together with the method called.
  return detail::Started(c_, methods::CopyDatastoreFile_Task(ctx, *c_, req), "CopyDatastoreFile_Task");
}

errors::Result<std::shared_ptr<Task>> FileManager::MoveDatastoreFile(const Context& ctx, std::string_view source_name,
                                                                     const Datacenter* source_dc,
                                                                     std::string_view destination_name,
                                                                     const Datacenter* destination_dc, bool force) const {
  if (auto st = detail::Named(r_, "file manager"); !st) return errors::Fail(std::move(st.error()));
  // Differs from the copy only in the record type, the generated method and the name in the error;
  // these three have to agree.
  auto req = Transfer<oxtypes::MoveDatastoreFile_Task>(r_, source_name, source_dc, destination_name, destination_dc, force);
  return detail::Started(c_, methods::MoveDatastoreFile_Task(ctx, *c_, req), "MoveDatastoreFile_Task");
}

errors::Result<std::shared_ptr<Task>> FileManager::DeleteDatastoreFile(const Context& ctx, std::string_view name,
                                                                       const Datacenter* dc) const {
  if (auto st = detail::Named(r_, "file manager"); !st) return errors::Fail(std::move(st.error()));
  oxtypes::DeleteDatastoreFile_Task req;
  req.This = r_;
  req.Name = name;
  req.Datacenter = detail::RefOf(dc);
  return detail::Started(c_, methods::DeleteDatastoreFile_Task(ctx, *c_, req), "DeleteDatastoreFile_Task");
}

// Unlike its neighbours this is no task on the server: the reply itself says whether the folder
// was made, and StatusOf keeps just that.
errors::Status FileManager::MakeDirectory(const Context& ctx, std::string_view name, const Datacenter* dc,
                                          bool create_parent_directories) const {
  if (auto st = detail::Named(r_, "file manager"); !st) return errors::Fail(std::move(st.error()));
  oxtypes::MakeDirectory req;
  req.This = r_;
  req.Name = name;
  req.Datacenter = detail::RefOf(dc);
  // Set even when false, like the force flag of a transfer.
  req.CreateParentDirectories = oxtypes::NewBool(create_parent_directories);
  return detail::StatusOf(methods::MakeDirectory(ctx, *c_, req));
}

errors::Result<std::shared_ptr<Task>> HostDatastoreBrowser::SearchDatastore(
    const Context& ctx, std::string_view datastore_path,
    const rt::Opt<oxtypes::HostDatastoreBrowserSearchSpec>& spec) const {
  oxtypes::SearchDatastore_Task req;
  // The reference is the one the browser was made on, and it goes into the request as it is,
  // without the check that the file manager's methods make.
  req.This = r_;
  req.DatastorePath = datastore_path;
  req.SearchSpec = spec;
  return detail::Started(c_, methods::SearchDatastore_Task(ctx, *c_, req), "SearchDatastore_Task");
}

errors::Result<std::shared_ptr<Task>> HostDatastoreBrowser::SearchDatastoreSubFolders(
    const Context& ctx, std::string_view datastore_path,
    const rt::Opt<oxtypes::HostDatastoreBrowserSearchSpec>& spec) const {
  // The same fields as for a single folder, but a record type of its own, which selects the
  // recursive operation; a field added to one search has to be added here as well.
  oxtypes::SearchDatastoreSubFolders_Task req;
  req.This = r_;
  req.DatastorePath = datastore_path;
  req.SearchSpec = spec;
  return detail::Started(c_, methods::SearchDatastoreSubFolders_Task(ctx, *c_, req),
                         "SearchDatastoreSubFolders_Task");
}

}  // namespace stratolink::object
