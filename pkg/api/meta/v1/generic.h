#pragma once
// The record types of generic objects (Unstructured, UnstructuredList in unstructured.h), for
// packages that register kinds by name.

#include <memory>

#include "pkg/api/runtime/codec.h"

namespace pkg::api::meta::v1 {

/// The factory of generic record types: an Unstructured, or an UnstructuredList for a list
/// kind, made for `type`.
std::unique_ptr<runtime::Object> MakeUnstructured(const runtime::RecordType& type);

namespace codec {
extern const runtime::FieldType kUnstructured;
extern const runtime::FieldType kUnstructuredList;
extern const runtime::RecordType kUnstructuredRecord;
extern const runtime::RecordType kUnstructuredListRecord;
}  // namespace codec

}  // namespace pkg::api::meta::v1
