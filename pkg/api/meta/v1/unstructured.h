#pragma once
// Generic objects: kinds registered by name whose members the program does not model. The
// object metadata is typed; every other top-level member is kept as JSON and written back with
// its keys in byte order, as Go writes its generic maps.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/api/meta/v1/generic.h"
#include "pkg/api/meta/v1/object.h"

namespace pkg::api::meta::v1 {

class Unstructured final : public MetaObject {
 public:
  /// `type` is the record type the object was made for; none gives the generic one.
  explicit Unstructured(const runtime::RecordType* type = nullptr) : type_(type) {}

  runtime::TypeMeta type_meta;
  ObjectMeta metadata;
  /// The members other than apiVersion, kind and metadata.
  std::map<std::string, runtime::Json> content;

  const runtime::RecordType& Type() const override;
  runtime::TypeMeta& GetObjectKind() override { return type_meta; }
  const runtime::TypeMeta& GetObjectKind() const override { return type_meta; }
  ObjectMeta& GetObjectMeta() override { return metadata; }
  const ObjectMeta& GetObjectMeta() const override { return metadata; }
  /// A copy that shares nothing with this object (a plain copy shares the metadata's lists and maps).
  std::unique_ptr<runtime::Object> DeepCopyObject() const override;

 private:
  const runtime::RecordType* type_;
};

class UnstructuredList final : public ListObject {
 public:
  explicit UnstructuredList(const runtime::RecordType* type = nullptr) : type_(type) {}

  runtime::TypeMeta type_meta;
  ListMeta metadata;
  std::vector<Unstructured> items;
  /// The members other than apiVersion, kind, metadata and items.
  std::map<std::string, runtime::Json> content;

  const runtime::RecordType& Type() const override;
  runtime::TypeMeta& GetObjectKind() override { return type_meta; }
  const runtime::TypeMeta& GetObjectKind() const override { return type_meta; }
  ListMeta& GetListMeta() override { return metadata; }
  const ListMeta& GetListMeta() const override { return metadata; }
  /// As Unstructured::DeepCopyObject, for the list and each item.
  std::unique_ptr<runtime::Object> DeepCopyObject() const override;

 private:
  const runtime::RecordType* type_;
};


}  // namespace pkg::api::meta::v1
