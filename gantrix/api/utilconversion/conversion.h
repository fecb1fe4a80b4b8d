#pragma once
// Conversion data of the operator API: the hub object that a spoke object was converted from, kept
// in an annotation of the spoke so that converting back puts back what the spoke cannot hold.

#include <string_view>

#include "pkg/api/meta/v1/object.h"

namespace gantrix::api::utilconversion {

namespace errors = ::platform::errors;
namespace metav1 = ::pkg::api::meta::v1;
namespace runtime = ::pkg::api::runtime;

/// The annotation that holds the conversion data.
inline constexpr std::string_view kDataAnnotation = "gantrix.corvan.com/conversion";

/// Stores the JSON form of `src` without its metadata (compact, members in key order) in the
/// conversion-data annotation of `dst`, replacing an earlier value; `dst` gains an annotation set
/// when it has none.
errors::Status MarshalData(const runtime::Object& src, metav1::MetaObject& dst);

/// Reads the conversion-data annotation of `src` into `target` and removes it from `src`. Member
/// names match exactly; members `target` does not know are ignored, members the text lacks stay
/// as they are. Returns false and changes nothing when `src` has no such annotation; text that
/// does not read fails with the reader's error and stays on `src`.
errors::Result<bool> UnmarshalData(metav1::MetaObject& src, runtime::Object& target);

}  // namespace gantrix::api::utilconversion
