#pragma once
// The resource API's quantity as a member of API records: written as its canonical text in
// quotes ("500m", "2Gi"; a quantity never set is "0"), read from a text or a bare number.

#include "pkg/api/runtime/codec.h"
#include "platform/quantity/quantity.h"

namespace pkg::api::resource {

using Quantity = ::platform::quantity::Quantity;

namespace codec {
extern const runtime::FieldType kQuantity;
}  // namespace codec

}  // namespace pkg::api::resource
