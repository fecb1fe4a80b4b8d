#pragma once
// The type registry: maps each group, version and kind to its record type and back, and makes
// and decodes objects by kind.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/api/runtime/gvk.h"
#include "pkg/api/runtime/object.h"

namespace pkg::api::runtime {

/// What a conversion hands to the conversions it calls; opaque, and may be absent.
struct ConversionScope;

/// Converts the record at `in` into the record at `out`, both of the types it was registered for.
using ConversionFunc = errors::Status (*)(const void* in, void* out, ConversionScope* scope);

/// One entry of a registry's conversion table.
struct Conversion {
  const RecordType* in;
  const RecordType* out;
  ConversionFunc fn;
  /// Written by hand (AddConversionFunc) rather than generated.
  bool handwritten;
};

class Scheme {
 public:
  /// `name` appears in the registry's error texts.
  explicit Scheme(std::string name = "scheme");

  /// Registers `type` under its own name as the kind in `gv`.
  errors::Status AddKnownType(const GroupVersion& gv, const RecordType& type);
  /// Registers `type` under `gvk`. Registering the same type again is a no-op; a different type
  /// under a known kind is an error. A type may be known under several kinds.
  errors::Status AddKnownTypeWithName(const GroupVersionKind& gvk, const RecordType& type);

  /// Whether a type is registered under `gvk`.
  bool Recognizes(const GroupVersionKind& gvk) const;
  /// The record type of `gvk`; nullptr when none.
  const RecordType* TypeFor(const GroupVersionKind& gvk) const;
  /// The kinds of one group version with their types, ordered by kind.
  std::map<std::string, const RecordType*> KnownTypes(const GroupVersion& gv) const;
  /// The kinds under which a record type is registered, in registration order.
  std::vector<GroupVersionKind> KindsFor(const RecordType& type) const;
  /// Every group version in the order of its first registration.
  const std::vector<GroupVersion>& GroupVersions() const { return versions_; }

  /// A new empty object of `gvk` with its type metadata set, or "no kind "K" is registered for
  /// version "g/v" in scheme "name"".
  errors::Result<std::unique_ptr<Object>> New(const GroupVersionKind& gvk) const;
  /// The kinds of an object: those of its record type; for a type registered under several
  /// kinds (the generic objects), the one its type metadata names.
  errors::Result<std::vector<GroupVersionKind>> ObjectKinds(const Object& obj) const;

  /// Reads JSON text into a new object of the kind that its apiVersion and kind name.
  errors::Result<std::unique_ptr<Object>> Decode(std::string_view text) const;

  /// Adds a generated conversion from records of type `in` to records of type `out` (the two
  /// versions' tables, which tell versions apart even where they share a C++ type). A later
  /// generated conversion of the same pair replaces the earlier one.
  errors::Status AddGeneratedConversionFunc(const RecordType& in, const RecordType& out, ConversionFunc fn);
  /// Adds a conversion written by hand; it is preferred over a generated one of the same pair.
  errors::Status AddConversionFunc(const RecordType& in, const RecordType& out, ConversionFunc fn);
  /// The conversion table, in the order of first registration.
  const std::vector<Conversion>& Conversions() const { return conversions_; }
  /// Converts `in` (of type `in_type`) into `out` (of `out_type`) by the registered conversion,
  /// or fails with "converting (v1alpha2.A) to (v1alpha3.A): unknown conversion".
  errors::Status Convert(const void* in, const RecordType& in_type, void* out, const RecordType& out_type,
                         ConversionScope* scope = nullptr) const;
  /// As above, for generated records (their own tables).
  template <typename In, typename Out>
  errors::Status Convert(const In& in, Out* out, ConversionScope* scope = nullptr) const {
    return Convert(&in, *In::Codec().record, out, *Out::Codec().record, scope);
  }

  const std::string& name() const { return name_; }

 private:
  errors::Status AddConversion(const RecordType& in, const RecordType& out, ConversionFunc fn, bool handwritten);

  std::string name_;
  std::map<GroupVersionKind, const RecordType*> types_;
  std::unordered_map<const RecordType*, std::vector<GroupVersionKind>> kinds_;
  std::vector<GroupVersion> versions_;
  std::vector<Conversion> conversions_;
};

/// A registration step of one group version.
using AddFunc = errors::Status (*)(Scheme& scheme);

/// The registration steps of an API package, run in order by AddToScheme.
class SchemeBuilder {
 public:
  SchemeBuilder(std::initializer_list<AddFunc> funcs) : funcs_(funcs) {}
  void Register(AddFunc f) { funcs_.push_back(f); }
  /// Runs the steps in order and stops at the first error, which it returns.
  errors::Status AddToScheme(Scheme& scheme) const;

 private:
  std::vector<AddFunc> funcs_;
};

}  // namespace pkg::api::runtime
