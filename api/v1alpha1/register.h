#pragma once
// The Image kind in a type registry: Image of imageconfiguration.corvan.com/v1alpha1, with the
// standard metadata kinds of that group version.

#include <memory>

#include "api/v1alpha1/types.h"
#include "pkg/api/runtime/scheme.h"
#include "platform/errors/errors.h"

namespace api::v1alpha1 {

/// imageconfiguration.corvan.com/v1alpha1
const pkg::api::runtime::GroupVersion& SchemeGroupVersion();

/// An Image as an object of the type registry. Its type metadata and the Image's own are kept
/// the same: reading sets both, writing takes the object's.
class ImageObject : public pkg::api::runtime::Object {
 public:
  v1alpha1::Image Image;

  pkg::api::runtime::TypeMeta& GetObjectKind() override { return meta_; }
  const pkg::api::runtime::TypeMeta& GetObjectKind() const override { return meta_; }
  std::unique_ptr<pkg::api::runtime::Object> DeepCopyObject() const override {
    return std::make_unique<ImageObject>(*this);
  }
  const pkg::api::runtime::RecordType& Type() const override { return Record(); }

  /// The record type of the kind: written by the Image writer, read by the Image decoder.
  static const pkg::api::runtime::RecordType& Record();

 private:
  pkg::api::runtime::TypeMeta meta_;
};

/// Registers Image under SchemeGroupVersion, together with the standard metadata kinds of
/// that group version.
platform::errors::Status addKnownTypes(pkg::api::runtime::Scheme& scheme);

/// The package's registration: runs addKnownTypes.
platform::errors::Status AddToScheme(pkg::api::runtime::Scheme& scheme);

}  // namespace api::v1alpha1
