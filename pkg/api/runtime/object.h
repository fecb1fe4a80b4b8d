#pragma once
// The object contract of the type registry: every kind and list kind carries its type metadata
// (kind and apiVersion, written at the top level of its JSON form), copies itself and names its
// record type.

#include <memory>
#include <string>

#include "pkg/api/runtime/codec.h"
#include "pkg/api/runtime/gvk.h"

namespace pkg::api::runtime {

/// The kind and apiVersion of an object; held inline by every kind.
struct TypeMeta {
  std::string kind;
  std::string api_version;

  /// Reads apiVersion as group and version (an unreadable apiVersion gives an empty group
  /// version) and adds the kind.
  GroupVersionKind GetGroupVersionKind() const;
  /// apiVersion is the group and version joined by "/", the version alone for the core group.
  void SetGroupVersionKind(const GroupVersionKind& gvk);

  static const FieldType& Codec();
};

namespace codec {
extern const RecordType kTypeMetaRecord;
extern const FieldType kTypeMeta;
}  // namespace codec

class Object {
 public:
  virtual ~Object() = default;

  /// The object's type metadata.
  virtual TypeMeta& GetObjectKind() = 0;
  virtual const TypeMeta& GetObjectKind() const = 0;
  /// A copy that shares nothing with this object.
  virtual std::unique_ptr<Object> DeepCopyObject() const = 0;
  /// The record type of the object (its table, its name and its factory).
  virtual const RecordType& Type() const = 0;

  GroupVersionKind GetGroupVersionKind() const { return GetObjectKind().GetGroupVersionKind(); }
  void SetGroupVersionKind(const GroupVersionKind& gvk) { GetObjectKind().SetGroupVersionKind(gvk); }

 protected:
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
};

/// The JSON form of an object.
Json ToJSON(const Object& obj);
/// The JSON text of an object, as Go's json.Marshal writes it (platform::gojson::Marshal of
/// ToJSON writes other forms).
std::string Marshal(const Object& obj);
/// Reads a JSON value into an object.
errors::Status FromJSON(const Json& in, Object& obj);
/// As Marshal, but a value that cannot be written (raw JSON text set by code that is not JSON, a
/// NaN) fails with Go's error instead of being written as null.
errors::Result<std::string> TryMarshal(const Object& obj);
/// Reads JSON text into an object; malformed text and wrong types are errors with Go's texts.
errors::Status Unmarshal(std::string_view text, Object& obj, const DecodeOptions& opts = {});

/// DeepCopy of a record that may be absent: absent for absent.
template <typename T>
std::unique_ptr<T> DeepCopy(const T* v) {
  return v ? v->DeepCopy() : nullptr;
}

/// DeepCopyObject of an object that may be absent: no object for absent.
template <typename T>
std::unique_ptr<Object> DeepCopyObject(const T* v) {
  return v ? v->DeepCopyObject() : nullptr;
}

}  // namespace pkg::api::runtime
