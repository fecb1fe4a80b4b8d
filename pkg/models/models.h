#pragma once
// The records in which the management-server client returns the virtualization platform's
// inventory. Each record is written and read as JSON with fixed keys, validated by the rules of
// its fields, and offers its JSON as its byte form.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace pkg::models {

namespace errors = ::platform::errors;

/// The formats of string fields a validation may consult; no record here reads it.
struct FormatRegistry;

/// One failed rule of a field: a required field that is missing, or a value outside its
/// allowed values. Its text is "<name> in <in> is required" or "<name> in <in> should be one
/// of [<values>]" (without the name when it is empty).
class ValidationError final : public errors::ErrorImpl {
 public:
  enum class Rule { kRequired, kEnum };
  ValidationError(Rule rule, std::string name, std::string in, std::vector<std::string> values = {})
      : rule_(rule), name_(std::move(name)), in_(std::move(in)), values_(std::move(values)) {}
  std::string Message() const override;
  Rule rule() const { return rule_; }
  const std::string& name() const { return name_; }
  const std::string& in() const { return in_; }
  const std::vector<std::string>& values() const { return values_; }

 private:
  Rule rule_;
  std::string name_;
  std::string in_;
  std::vector<std::string> values_;
};

/// The failures of one record: "validation failure list:" and one line per failure.
class CompositeValidationError final : public errors::ErrorImpl {
 public:
  explicit CompositeValidationError(std::vector<errors::Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override;
  std::vector<errors::Error> Unwrap() const override { return errs_; }

 private:
  std::vector<errors::Error> errs_;
};

/// The error with `prefix` put before the field name of every failure it holds.
errors::Error PrefixFieldName(const errors::Error& err, std::string_view prefix);

/// The allowed values of the enumerations.
const std::vector<std::string>& IdentityManagementTypes();
const std::vector<std::string>& NimbaraAZTypeValues();
const std::vector<std::string>& ManagementObjectResourceTypes();
const std::vector<std::string>& RegionalClusterZoneTypes();

/// How a cluster's availability zones map onto the platform: "none", "cluster", "hostgroup".
struct NimbaraAZType {
  std::string value;
  errors::Status Validate(const FormatRegistry* formats = nullptr) const;
};

#define OZV_MODEL_OPERATIONS(Record)                                        \
  errors::Status Validate(const FormatRegistry* formats = nullptr) const;   \
  /** The record's JSON. */                                                 \
  errors::Result<std::string> MarshalBinary() const;                        \
  /** Reads the record from JSON; on error the record is left as it was. */ \
  errors::Status UnmarshalBinary(std::string_view data);                    \
  bool operator==(const Record&) const = default;

struct OSInfo {
  std::string arch;
  std::string name;
  std::string version;
  OZV_MODEL_OPERATIONS(OSInfo)
};

struct NimbaraResourcePool {
  std::string moid;
  std::string name;
  OZV_MODEL_OPERATIONS(NimbaraResourcePool)
};

struct NimbaraCluster {
  std::string moid;
  std::string name;
  /// Written as null when absent; an absent item is written as null.
  std::optional<std::vector<std::shared_ptr<NimbaraResourcePool>>> resource_pools;
  bool operator==(const NimbaraCluster& o) const;
  errors::Status Validate(const FormatRegistry* formats = nullptr) const;
  errors::Result<std::string> MarshalBinary() const;
  errors::Status UnmarshalBinary(std::string_view data);
};

struct NimbaraDatacenter {
  std::string moid;
  std::string name;
  OZV_MODEL_OPERATIONS(NimbaraDatacenter)
};

struct NimbaraDatastore {
  std::string moid;
  std::string name;
  OZV_MODEL_OPERATIONS(NimbaraDatastore)
};

struct NimbaraFolder {
  std::string moid;
  std::string name;
  OZV_MODEL_OPERATIONS(NimbaraFolder)
};

struct NimbaraHostGroup {
  std::string cluster;
  std::string cluster_moid;
  std::string name;
  OZV_MODEL_OPERATIONS(NimbaraHostGroup)
};

struct NimbaraManagementObject {
  std::string moid;
  std::string name;
  std::string parent_moid;
  std::string path;
  std::string resource_type;  ///< one of ManagementObjectResourceTypes(), or empty
  OZV_MODEL_OPERATIONS(NimbaraManagementObject)
};

struct NimbaraNetwork {
  std::string display_name;
  std::string moid;
  std::string name;
  OZV_MODEL_OPERATIONS(NimbaraNetwork)
};

struct NimbaraTag {
  std::string name;
  std::string uid;
  OZV_MODEL_OPERATIONS(NimbaraTag)
};

struct NimbaraRegion {
  std::string name;
  std::optional<std::vector<std::shared_ptr<NimbaraTag>>> tags;  ///< written as null when absent
  std::string uid;
  bool operator==(const NimbaraRegion& o) const;
  errors::Status Validate(const FormatRegistry* formats = nullptr) const;
  errors::Result<std::string> MarshalBinary() const;
  errors::Status UnmarshalBinary(std::string_view data);
};

struct NimbaraVMGroup {
  std::string cluster;
  std::string cluster_moid;
  std::string name;
  OZV_MODEL_OPERATIONS(NimbaraVMGroup)
};

struct NimbaraVirtualMachine {
  std::optional<bool> is_template;  ///< required; written as null when absent
  std::string k8s_version;
  std::string moid;
  std::string name;
  std::optional<OSInfo> os_info;  ///< left out when absent
  OZV_MODEL_OPERATIONS(NimbaraVirtualMachine)
};

struct NimbaraZone {
  std::string name;
  std::optional<std::vector<std::shared_ptr<NimbaraTag>>> tags;  ///< written as null when absent
  std::string uid;
  bool operator==(const NimbaraZone& o) const;
  errors::Status Validate(const FormatRegistry* formats = nullptr) const;
  errors::Result<std::string> MarshalBinary() const;
  errors::Status UnmarshalBinary(std::string_view data);
};

#undef OZV_MODEL_OPERATIONS

/// The byte form of an absent record: no bytes and no error.
template <typename Record>
errors::Result<std::string> MarshalBinary(const Record* record) {
  if (!record) return std::string();
  return record->MarshalBinary();
}

}  // namespace pkg::models
