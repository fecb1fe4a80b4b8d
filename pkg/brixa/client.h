/*
 * Declares an abstract interface: apart from the defaulted destructor its methods are pure
 * virtual, so callers work through a Client reference or pointer and a derived class supplies the
 * behaviour. Failures come back in the returned Result or Status. The class has no data members,
 * so any session or connection state belongs to the derived class, and lookups receive their
 * datacenter, path or cluster as arguments on the call.
 */
#pragma once
// The client of the virtualization platform's management server: inventory lookups, sessions
// and template checks.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/frontendtypes/types.h"
#include "pkg/models/models.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "stratolink/object/object.h"
#include "stratolink/oxla25/types/forward.h"

namespace pkg::brixa {

namespace errors = ::platform::errors;
namespace object = ::stratolink::object;
using ::platform::context::Context;

// A pure virtual method added here, or a changed signature, leaves derived classes abstract until
// they override it, so they have to change together with this class.
class Client {
 public:
  // Virtual so that deleting a derived client through a Client pointer runs the derived
  // destructor.
  virtual ~Client() = default;

  virtual errors::Result<std::string> AcquireTicket() = 0;
  // A Result of bool carries two answers: whether the call succeeded, and the value itself. Check
  // for an error first, then dereference; testing only the Result would take a successful "false"
  // for yes. The same holds for DetectSoloria and HasTag.
  virtual errors::Result<bool> CheckUserSessionActive() = 0;
  // Takes the cluster as an object, not a path; FindClusterComputeResource returns that type, so
  // its result can be passed on here.
  virtual errors::Result<::stratolink::oxla25::types::ClusterConfigInfoEx>
  ClusterComputeResourceConfigure(const Context& ctx,
                                  const object::ClusterComputeResource& cluster) = 0;
  virtual errors::Result<bool> DetectSoloria(const Context& ctx) = 0;
  // The path comes before the datacenter, as in the other Find methods that take both. Both are
  // strings, so swapped arguments still compile.
  virtual errors::Result<object::ClusterComputeResource> FindClusterComputeResource(
      const Context& ctx, const std::string& path, const std::string& datacenter) = 0;
  // Differs from FindDatacenter by one letter's case: this one takes a name and returns a string,
  // the other takes a path and returns an object.
  virtual errors::Result<std::string> FindDataCenter(const Context& ctx,
                                                     const std::string& name) = 0;
  virtual errors::Result<object::Datacenter> FindDatacenter(const Context& ctx,
                                                            const std::string& path) = 0;
  virtual errors::Result<std::string> FindDatastore(const Context& ctx, const std::string& path,
                                                    const std::string& datacenter) = 0;
  virtual errors::Result<std::string> FindFolder(const Context& ctx, const std::string& path,
                                                 const std::string& datacenter) = 0;
  virtual errors::Result<std::string> FindNetwork(const Context& ctx, const std::string& path,
                                                  const std::string& datacenter) = 0;
  virtual errors::Result<std::string> FindResourcePool(const Context& ctx, const std::string& path,
                                                       const std::string& datacenter) = 0;
  virtual errors::Result<object::VirtualMachine> FindVirtualMachine(
      const Context& ctx, const std::string& path, const std::string& datacenter) = 0;
  // Takes no Context, so a caller cannot pass its own for this call. Three of the four parameters
  // are strings, and the compiler will not notice the template path, datacenter and Kubernetes
  // version being mixed up.
  virtual errors::Result<::pkg::frontendtypes::NimbaraVirtualMachine>
  GetAndValidateOVAVersionFromTemplatePath(const std::string& template_path,
                                           const std::vector<std::string>& ova_versions,
                                           const std::string& datacenter,
                                           const std::string& kubernetes_version) = 0;
  // The cluster comes first here, and the datacenter may be left out with std::nullopt, which is
  // distinct from an empty string.
  virtual errors::Result<std::vector<models::NimbaraDatastore>> GetClusterDatastores(
      const Context& ctx, const std::string& cluster,
      const std::optional<std::string>& datacenter) = 0;
  // The datacenter comes before the path, the reverse of the Find methods.
  virtual errors::Result<std::vector<models::NimbaraCluster>> GetClusters(
      const Context& ctx, const std::string& datacenter, const std::string& path) = 0;
  virtual errors::Result<std::vector<models::NimbaraManagementObject>> GetComputeResources(
      const Context& ctx, const std::string& datacenter) = 0;
  // Has the same parameters and return type as FindDataCenter, so calling one in place of the
  // other compiles without complaint.
  virtual errors::Result<std::string> GetDataCenterMOID(const Context& ctx,
                                                        const std::string& name) = 0;
  virtual errors::Result<std::vector<models::NimbaraDatacenter>> GetDatacenters(
      const Context& ctx) = 0;
  virtual errors::Result<std::vector<models::NimbaraDatastore>> GetDatastores(
      const Context& ctx, const std::string& datacenter) = 0;
  virtual errors::Result<std::vector<models::NimbaraFolder>> GetFolders(
      const Context& ctx, const std::string& datacenter) = 0;
  virtual errors::Result<std::vector<models::NimbaraNetwork>> GetNetworks(
      const Context& ctx, const std::string& datacenter) = 0;
  // Both parts arrive in one tuple, the string first and the list of objects second; they can be
  // unpacked once the Result is known to hold a value.
  virtual errors::Result<std::tuple<std::string, std::vector<models::NimbaraManagementObject>>>
  GetPath(const Context& ctx, const std::string& moid) = 0;
  virtual errors::Result<std::vector<models::NimbaraResourcePool>> GetResourcePools(
      const Context& ctx, const std::string& datacenter) = 0;
  // The datacenter precedes the cluster, the opposite of GetClusterDatastores; GetNimbaraVMGroups
  // and GetNimbaraZones use this order too.
  virtual errors::Result<std::vector<models::NimbaraHostGroup>> GetNimbaraHostGroups(
      const Context& ctx, const std::string& datacenter, const std::string& cluster) = 0;
  virtual errors::Result<std::vector<models::NimbaraRegion>> GetNimbaraRegions(
      const Context& ctx, const std::string& datacenter) = 0;
  virtual errors::Result<std::vector<models::NimbaraVMGroup>> GetNimbaraVMGroups(
      const Context& ctx, const std::string& datacenter, const std::string& cluster) = 0;
  /// The server's version and build.
  virtual errors::Result<std::tuple<std::string, std::string>> GetNimbaraVersion() = 0;
  virtual errors::Result<std::vector<models::NimbaraZone>> GetNimbaraZones(
      const Context& ctx, const std::string& datacenter, const std::string& cluster) = 0;
  // The elements are frontendtypes::NimbaraVirtualMachine, while GetVirtualMachines returns
  // models::NimbaraVirtualMachine. The types share a name but live in different namespaces, so
  // keep the qualifier when overriding either method.
  virtual errors::Result<std::vector<::pkg::frontendtypes::NimbaraVirtualMachine>>
  GetVirtualMachineImages(const Context& ctx, const std::string& datacenter) = 0;
  virtual errors::Result<std::vector<models::NimbaraVirtualMachine>> GetVirtualMachines(
      const Context& ctx, const std::string& datacenter) = 0;
  virtual errors::Result<bool> HasTag(const Context& ctx, const object::Reference& ref,
                                      const std::string& tag) = 0;
  /// Opens a session with a user name and password.
  virtual errors::Result<std::string> Login(const Context& ctx, const std::string& user,
                                            const std::string& password) = 0;
  // Returns a Status because there is no value to hand back, only success or an error.
  virtual errors::Status Logout(const Context& ctx) = 0;
};

}  // namespace pkg::brixa
