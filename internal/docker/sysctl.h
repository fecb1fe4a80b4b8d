#pragma once
// Kernel tunables: the base set of each flavour and the merge with the specification's own.

#include <string>
#include <string_view>

#include "pkg/types/records.h"

namespace internal::docker {

/// The base kernel-tunable files of the flavours, made at start-up and never changed. Lumora's
/// and Ubuntu's end without a line break, RHEL's with one; Ubuntu's keep its blanks and tabs.
extern const std::string kLumoraBaseSysctls;
extern const std::string kRhelBaseSysctls;
extern const std::string kUbuntuBaseSysctls;

/// The kernel-tunables file of a flavour. Without custom tunables: base, byte for byte. Otherwise
/// a header line, then one "key=value" line per key, sorted by key: the base lines (trimmed,
/// without comments and lines that have no "="), with each custom tunable added or replacing
/// the base value as given (custom keys and values are not trimmed).
std::string MergeSysctls(std::string_view base, const pkg::types::List<pkg::types::Sysctl>& custom);

}  // namespace internal::docker
