#pragma once
// The base of every managed-object wrapper: the object's reference, the API client that carries
// its calls, and the object's path in the inventory when a caller knows it. A wrapper holds no
// server state; copies of one wrapper name the same server object.

#include <memory>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"

namespace stratolink::oxla25 {
class Client;
}  // namespace stratolink::oxla25

namespace stratolink::object {

namespace errors = ::platform::errors;
namespace oxtypes = ::stratolink::oxla25::types;
using ::platform::context::Context;

/// Any managed-object wrapper.
class Reference {
 public:
  virtual ~Reference() = default;
  /// The managed object the wrapper stands for.
  virtual oxtypes::ManagedObjectReference GetReference() const = 0;

 protected:
  Reference() = default;
  Reference(const Reference&) = default;
  Reference& operator=(const Reference&) = default;
};

class Task;

/// The shared handle of the API client that every wrapper made from it holds; a wrapper never
/// closes it.
using ClientRef = std::shared_ptr<::stratolink::oxla25::Client>;

class Common : public Reference {
 public:
  /// A wrapper on no object, on a client of its own that carries no call.
  Common() : c_(NoClient()) {}
  /// What NewCommon gives. Without a client (null) the wrapper has a client of its own that
  /// carries no call: its operations fail instead of reaching through null.
  Common(ClientRef c, const oxtypes::ManagedObjectReference& ref) : c_(c ? std::move(c) : NoClient()), r_(ref) {}

  /// The object's slash-separated inventory path (/dc1/vm/web); empty unless set.
  std::string InventoryPath;

  /// "Type:Value", followed by " @ " and the inventory path when there is one.
  std::string String() const;
  /// A copy of the held reference.
  oxtypes::ManagedObjectReference Reference() const { return r_; }
  oxtypes::ManagedObjectReference GetReference() const override { return r_; }
  const ClientRef& Client() const { return c_; }
  /// The last element of the inventory path (trailing slashes ignored, "/" for slashes only);
  /// empty without a path. No remote call.
  std::string Name() const;
  void SetInventoryPath(std::string p) { InventoryPath = std::move(p); }

  /// One retrieval of the paths of the object ref (this one or any other) through the client's
  /// property collector, loaded into dst: a managed-object record of the object's kind (or of
  /// a kind it is built on) or a list of ObjectContent. dst_type is a pointer type and dst the
  /// storage of a pointer to the destination. An empty ref is an error before any call. A reply
  /// about any other object is an error, and so is one that holds ref or one of its properties
  /// twice, or, when a record is to be loaded, does not hold ref.
  errors::Status Properties(const Context& ctx, const oxtypes::ManagedObjectReference& ref,
                            const ::platform::rtype::List<std::string>& paths, ::platform::rtype::Type dst_type,
                            void* dst) const;
  template <class T>
  errors::Status Properties(const Context& ctx, const oxtypes::ManagedObjectReference& ref,
                            const ::platform::rtype::List<std::string>& paths, T* dst) const {
    ::platform::rtype::PtrData p{dst};
    return Properties(ctx, ref, paths, ::platform::rtype::PointerTo(::platform::rtype::TypeOf<T>()), &p);
  }
  /// The object's "name" on the server (not its inventory path). A reply without the object or
  /// without its name (the fault of a name the server could not read), with the name twice, or
  /// with a name that is not text is an error.
  errors::Result<std::string> ObjectName(const Context& ctx) const;

  /// Starts the destruction of the object (Destroy_Task).
  errors::Result<std::shared_ptr<Task>> Destroy(const Context& ctx) const;
  /// Starts renaming the object (Rename_Task).
  errors::Result<std::shared_ptr<Task>> Rename(const Context& ctx, std::string_view name) const;
  /// Sets the custom field key of the object to value.
  errors::Status SetCustomValue(const Context& ctx, std::string_view key, std::string_view value) const;

 protected:
  ClientRef c_;
  oxtypes::ManagedObjectReference r_;

 private:
  /// A new client with neither SOAP client nor round tripper.
  static ClientRef NoClient();
};

/// A Common with an empty inventory path on the client and a copy of ref.
Common NewCommon(ClientRef c, const oxtypes::ManagedObjectReference& ref);

/// The base of a wrapper that is another wrapper W and refers to it: it offers W's Common
/// operations as its own, on W's client and reference. The inner wrapper is made from the one
/// given, on the heap, and shared by copies of the outer one (an inventory path set on one copy
/// is every copy's); it is never null.
template <class W>
class Holding : public Reference {
 public:
  explicit Holding(const W& inner) : inner_(std::make_shared<W>(inner)) {}

  oxtypes::ManagedObjectReference GetReference() const override { return inner_->Reference(); }
  std::string String() const { return inner_->String(); }
  oxtypes::ManagedObjectReference Reference() const { return inner_->Reference(); }
  const ClientRef& Client() const { return inner_->Client(); }
  std::string Name() const { return inner_->Name(); }
  void SetInventoryPath(std::string p) { inner_->SetInventoryPath(std::move(p)); }
  errors::Status Properties(const Context& ctx, const oxtypes::ManagedObjectReference& ref,
                            const ::platform::rtype::List<std::string>& paths, ::platform::rtype::Type dst_type,
                            void* dst) const {
    return inner_->Properties(ctx, ref, paths, dst_type, dst);
  }
  template <class T>
  errors::Status Properties(const Context& ctx, const oxtypes::ManagedObjectReference& ref,
                            const ::platform::rtype::List<std::string>& paths, T* dst) const {
    return inner_->Properties(ctx, ref, paths, dst);
  }
  errors::Result<std::string> ObjectName(const Context& ctx) const { return inner_->ObjectName(ctx); }
  errors::Result<std::shared_ptr<Task>> Destroy(const Context& ctx) const { return inner_->Destroy(ctx); }
  errors::Result<std::shared_ptr<Task>> Rename(const Context& ctx, std::string_view name) const {
    return inner_->Rename(ctx, name);
  }
  errors::Status SetCustomValue(const Context& ctx, std::string_view key, std::string_view value) const {
    return inner_->SetCustomValue(ctx, key, value);
  }

 protected:
  std::shared_ptr<W> inner_;  ///< never null: set only by the constructor
};

}  // namespace stratolink::object
