#pragma once
// Conversion data: what an object of one version cannot hold of the object of another version
// it was converted from, kept in an annotation so that converting back restores it.

#include <string_view>

#include "pkg/api/meta/v1/object.h"

namespace apis::run::util::conversion {

namespace errors = ::platform::errors;
namespace metav1 = ::pkg::api::meta::v1;
namespace runtime = ::pkg::api::runtime;

/// The annotation that holds the release group's conversion data.
inline constexpr std::string_view kDataAnnotation = "run.mirel.corvan.com/conversion-data";

/// Writes the JSON form of `src` without its metadata (compact, the members of every object in
/// byte order, <, > and & escaped) into the annotation `key` of `dst`, replacing an earlier value
/// and starting an annotation set when `dst` has none.
errors::Status MarshalAnnotation(std::string_view key, const runtime::Object& src, metav1::MetaObject& dst);

/// Reads the annotation `key` of `src` into `target` (unknown members ignored, member names
/// matched exactly, then, when `fold_case`, without regard to case) and removes it from `src`.
/// Returns false, and changes nothing, when `src` has no such annotation. Text that does not read
/// fails with the reader's error and stays on `src`.
errors::Result<bool> UnmarshalAnnotation(std::string_view key, metav1::MetaObject& src, runtime::Object& target,
                                         bool fold_case = true);

/// MarshalAnnotation and UnmarshalAnnotation of the release group's annotation.
errors::Status MarshalData(const runtime::Object& src, metav1::MetaObject& dst);
errors::Result<bool> UnmarshalData(metav1::MetaObject& src, runtime::Object& target);

}  // namespace apis::run::util::conversion
