/*
 * Gives every kind one set of metadata getters and setters, so that code can work on an object
 * without knowing its concrete type. A concrete kind supplies only the virtual GetObjectMeta or
 * GetListMeta pair; the accessors are generated by macro and reach the member through that pair.
 * Nothing is stored in these base classes.
 */
#pragma once
// The metadata-object and list contracts: every kind offers the accessors of its object
// metadata as its own, every list kind those of its list metadata.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/meta/v1/types.gen.h"
#include "pkg/api/runtime/object.h"

namespace pkg::api::meta::v1 {

// The getter returns a reference into the object's own metadata, so it lives no longer than the
// object and shows later changes. The setter takes its value by copy and moves it in; for a
// SharedMap or SharedList, passing a holder still shares its content with the caller. `Type` must
// have no top-level comma, since the preprocessor would split it into two arguments.
#define OZV_META_ACCESSOR(Name, member, Type)                           \
  const Type& Get##Name() const { return GetObjectMeta().member; }      \
  void Set##Name(Type v) { GetObjectMeta().member = std::move(v); }

/// A kind: an object with object metadata.
class MetaObject : public runtime::Object {
 public:
  // Both overloads must return the same member, because setters write through this one and getters
  // read through the const one.
  virtual ObjectMeta& GetObjectMeta() = 0;
  virtual const ObjectMeta& GetObjectMeta() const = 0;

  OZV_META_ACCESSOR(Name, name, std::string)
  OZV_META_ACCESSOR(GenerateName, generate_name, std::string)
  OZV_META_ACCESSOR(Namespace, namespace_, std::string)
  OZV_META_ACCESSOR(SelfLink, self_link, std::string)
  OZV_META_ACCESSOR(UID, uid, std::string)
  OZV_META_ACCESSOR(ResourceVersion, resource_version, std::string)
  OZV_META_ACCESSOR(Generation, generation, std::int64_t)
  OZV_META_ACCESSOR(CreationTimestamp, creation_timestamp, Time)
  OZV_META_ACCESSOR(DeletionTimestamp, deletion_timestamp, std::optional<Time>)
  OZV_META_ACCESSOR(DeletionGracePeriodSeconds, deletion_grace_period_seconds, std::optional<std::int64_t>)
  OZV_META_ACCESSOR(Labels, labels, runtime::SharedMap<std::string>)
  OZV_META_ACCESSOR(Annotations, annotations, runtime::SharedMap<std::string>)
  OZV_META_ACCESSOR(OwnerReferences, owner_references, runtime::SharedList<OwnerReference>)
  OZV_META_ACCESSOR(Finalizers, finalizers, runtime::SharedList<std::string>)
  OZV_META_ACCESSOR(ManagedFields, managed_fields, runtime::SharedList<ManagedFieldsEntry>)

 protected:
  // Protected so that only derived kinds can copy: assigning through two MetaObject references
  // would copy the base part alone and leave the metadata behind.
  MetaObject() = default;
  MetaObject(const MetaObject&) = default;
  MetaObject& operator=(const MetaObject&) = default;
};

#undef OZV_META_ACCESSOR
#define OZV_LIST_ACCESSOR(Name, member, Type)                         \
  const Type& Get##Name() const { return GetListMeta().member; }      \
  void Set##Name(Type v) { GetListMeta().member = std::move(v); }

/// A list kind: an object with list metadata.
class ListObject : public runtime::Object {
 public:
  virtual ListMeta& GetListMeta() = 0;
  virtual const ListMeta& GetListMeta() const = 0;

  OZV_LIST_ACCESSOR(ResourceVersion, resource_version, std::string)
  OZV_LIST_ACCESSOR(SelfLink, self_link, std::string)
  OZV_LIST_ACCESSOR(Continue, continue_, std::string)
  OZV_LIST_ACCESSOR(RemainingItemCount, remaining_item_count, std::optional<std::int64_t>)
  OZV_LIST_ACCESSOR(ShardInfo, shard_info, std::optional<ShardInfo>)

 protected:
  ListObject() = default;
  ListObject(const ListObject&) = default;
  ListObject& operator=(const ListObject&) = default;
};

#undef OZV_LIST_ACCESSOR

}  // namespace pkg::api::meta::v1
