/*
 * Turns the text of a configuration file, JSON or YAML, into an Image. CodecFactory::Decode parses
 * the text to a JSON value, settles version and kind against the scheme, and then walks the value
 * with one Decoder, which a chain of small functions shares, one for each record type. The Decoder
 * carries the current position and two kinds of findings: the first type error, which fails the
 * decoding after the walk, and unknown fields, which do not. Unknown and repeated fields travel
 * beside the finished object as a strict error, so the caller decides whether they matter. Disk
 * sizes and Debian snapshot values stop the walk at once when they are bad.
 */
#include "api/v1alpha1/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "api/v1alpha1/defaults.h"
#include "api/v1alpha1/register.h"
#include "api/v1alpha1/yaml_json.h"
#include "pkg/api/runtime/codec.h"
#include "platform/gocompat/strconv.h"
#include "platform/gojson/gojson.h"
#include "platform/gojson/parse.h"
#include "platform/gojson/raw.h"

namespace api::v1alpha1 {

namespace errors = platform::errors;
using Json = nlohmann::ordered_json;
using platform::gocompat::Quote;

// Joins the problems in the order they were added; two problems a and b give "strict decoding
// error: a, b".
std::string StrictDecodingError::Message() const {
  std::string out = "strict decoding error: ";
  for (size_t i = 0; i < problems_.size(); ++i) {
    if (i > 0) out += ", ";
    out += problems_[i];
  }
  return out;
}

// Lets a caller tell tolerable findings, such as unknown fields, from errors that left no usable
// object.
bool IsStrictDecodingError(const errors::Error& err) {
  return errors::As<StrictDecodingError>(err) != nullptr;
}

namespace {

// Used only as the scheme's name, which appears in the message for an unregistered kind; the group
// and version compared come from GroupName and Version.
constexpr char kSchemeName[] = "imageconfiguration.corvan.com/v1alpha1";

std::string KindOf(const Json& v) { return std::string(platform::gojson::KindName(v)); }

// The text of a number as the decoder saw it.
std::string NumberText(const Json& v) {
  // Three forms of number arrive here: floats are formatted again, numbers too large for a double
  // still have their original text, and integers print their digits.
  if (v.is_number_float()) return platform::gojson::FormatFloat(v.get<double>());
  if (platform::gojson::IsRaw(v)) return std::string(platform::gojson::RawText(v));
  return v.dump();
}

// A number beyond float64, which the parser keeps as its text.
bool IsWideNumber(const Json& v) { return platform::gojson::IsRaw(v) && KindOf(v) == "number"; }

// Walks a JSON value into the records, as Go's strict JSON decoder does: unknown keys are
// collected and skipped, the first value of a wrong type is kept as the error to return after
// the walk, and errors of the values with their own readers (quantities, snapshots) stop it.
class Decoder {
 public:
  using Status = errors::Status;

  // Holds the first type error only. The walk continues after it, so the unknown fields are still
  // collected, but the callers return this error and drop those.
  std::optional<errors::Error> saved;
  // Unknown fields in the order they are met, each with its full path and list indexes.
  std::vector<std::string> strict;

  // A record: each key is handed to field, which returns nothing for a key it does not know.
  template <typename F>
  Status Record(const Json& in, std::string_view go_type, std::string_view name, F&& field) {
    // A null record leaves the target as it was, so a plain member keeps its default values.
    if (in.is_null()) return {};
    if (!in.is_object()) {
      // A type error is noted and success returned, so the caller goes on with the next key.
      TypeError(KindOf(in), go_type);
      return {};
    }
    // Kept because a nested record replaces struct_ with its own name; without restoring it, a
    // later error in the enclosing record would name the wrong one.
    const std::string_view outer = struct_;
    for (const auto& [key, value] : in.items()) {
      struct_ = name;
      keys_.push_back(key);
      const size_t mark = path_.size();
      // The path is built for messages about unknown fields. At the top level it is the key alone,
      // and below that a dot is added, giving for example spec.services[1].foo.
      path_ += path_.empty() ? key : "." + key;
      // There are three outcomes: no value for a key the record does not know, a success that
      // includes noted type errors, and a failure that ends the walk.
      std::optional<Status> st = field(std::string_view(key), value);
      if (!st) strict.push_back("unknown field " + Quote(path_));
      // The position is restored before a possible early return. Cutting back to the marked length
      // also removes the dot added with the key.
      path_.resize(mark);
      keys_.pop_back();
      if (st && !*st) return *st;
    }
    struct_ = outer;
    return {};
  }

  template <typename T, typename F>
  Status ListOf(const Json& in, List<T>& out, std::string_view go_type, F&& elem) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    if (!in.is_array()) {
      TypeError(KindOf(in), go_type);
      return {};
    }
    // All elements are created first with default values, so one of a wrong type keeps its place
    // and the indexes still match the input. An empty array gives a list that is present but
    // empty, unlike null above.
    out.emplace(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      const size_t mark = path_.size();
      // The index goes into path_ but not keys_. An unknown field is reported as
      // spec.sysctls[2].x, whereas a type error names only the keys, as in spec.sysctls.value.
      path_ += fmt::format("[{}]", i);
      Status st = elem(in[i], (*out)[i]);
      path_.resize(mark);
      if (!st) return st;
    }
    return {};
  }

  template <typename T, typename F>
  Status OptionalOf(const Json& in, std::optional<T>& out, F&& elem) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    // The value is created before elem runs, so an empty object makes the section present with
    // default contents. An existing value is kept and filled further.
    if (!out) out.emplace();
    return elem(in, *out);
  }

  // The type name serves only the error message; fields of a named string type pass that name, and
  // the text itself is not checked against any allowed values.
  Status String(const Json& in, std::string& out, std::string_view go_type = "string") {
    if (in.is_string()) {
      out = in.get<std::string>();
    } else if (!in.is_null()) {
      TypeError(KindOf(in), go_type);
    }
    return {};
  }

  Status Bool(const Json& in, bool& out) {
    if (in.is_boolean()) {
      out = in.get<bool>();
    } else if (!in.is_null()) {
      TypeError(KindOf(in), "bool");
    }
    return {};
  }

  template <typename T>
  Status Int(const Json& in, T& out, std::string_view go_type) {
    if (in.is_null()) return {};
    if (!in.is_number() && !IsWideNumber(in)) {
      TypeError(KindOf(in), go_type);
      return {};
    }
    // Going through the text gives one rule for all number forms: 1.5 is refused because it is no
    // whole number, and a number too wide for 64 bits fails in the parser.
    const std::string text = NumberText(in);
    auto v = platform::gocompat::ParseInt(text, 10, 64);
    // The limits are those of the target type. For an int32 field 3000000000 parses well as 64
    // bits but exceeds 2147483647, and is reported with its digits.
    if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
      TypeError("number " + text, go_type);
      return {};
    }
    out = static_cast<T>(*v);
    return {};
  }

  Status StringMap(const Json& in, std::optional<std::map<std::string, std::string>>& out) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    if (!in.is_object()) {
      TypeError(KindOf(in), "map[string]string");
      return {};
    }
    if (!out) out.emplace();
    for (const auto& [k, v] : in.items()) {
      keys_.push_back(k);
      // The entry is created before the value is read, so a null value gives an empty string. The
      // status can be ignored because String records type errors in saved and returns success.
      String(v, (*out)[k]);
      keys_.pop_back();
    }
    return {};
  }

  // A value that is read for its type only: any of the JSON kinds in ok, or null.
  Status Shape(const Json& in, std::initializer_list<Json::value_t> ok, std::string_view go_type) {
    if (in.is_null()) return {};
    // The JSON library stores a non-negative integer as unsigned, so a field that allows integers
    // has to accept that kind too. A float matches neither and is refused.
    for (auto t : ok)
      if (in.type() == t || (t == Json::value_t::number_integer && in.is_number_unsigned()))
        return {};
    // A number field names the number it cannot hold.
    const bool number_field = std::find(ok.begin(), ok.end(), Json::value_t::number_integer) != ok.end();
    TypeError(number_field && IsWideNumber(in) ? "number " + NumberText(in) : KindOf(in), go_type);
    return {};
  }

  Status Strings(const Json& in, List<std::string>& out) {
    return ListOf(in, out, "[]string", [&](const Json& e, std::string& s) { return String(e, s); });
  }

 private:
  void TypeError(std::string_view what, std::string_view go_type) {
    // Later type errors are discarded, so the message is about the first one in document order.
    if (saved) return;
    std::string field;
    // For a bad priority in a repomd entry the keys join to spec.repositorySpec.repomds.priority,
    // and with the record name in front the message says
    // Repomd.spec.repositorySpec.repomds.priority.
    for (const auto& k : keys_) field += field.empty() ? k : "." + k;
    // With no keys the walk is still at the document itself, so there is no field to name.
    if (keys_.empty()) {
      saved = errors::New(
          fmt::format("json: cannot unmarshal {} into Go value of type {}", what, go_type));
    } else {
      saved =
          errors::New(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                  what, struct_, field, go_type));
    }
  }

  // Keys from the document root down to the current value, without list indexes; used for type
  // errors.
  std::vector<std::string> keys_;
  // The same position with list indexes; used for unknown fields. Each method that extends it cuts
  // it back after the nested call.
  std::string path_;
  // A view of the name passed to Record. The names are string literals, so it stays valid after
  // the call that set it.
  std::string_view struct_;
};

using Status = errors::Status;

// The smallest disk size: a smaller one that is not zero is refused as it is read, for the
// conversion would silently give the default size in its place.
constexpr int64_t kMinDiskSizeBytes = int64_t{1} << 20;

// A size beyond 64 bits is refused here, where the text as written is still known: the value
// read is capped, and a message with the cap would name a size nobody wrote.
Status DecodeDiskSize(std::string_view key, const Json& in,
                      std::optional<platform::quantity::Quantity>& out) {
  if (in.is_null()) {
    out.reset();
    return {};
  }
  std::string text;
  if (in.is_string()) {
    text = in.get<std::string>();
    // Blanks around the text are ignored, so " 20Gi " reads as 20Gi. Text of blanks alone becomes
    // empty and is left to the parser to judge.
    const size_t b = text.find_first_not_of(" \t\r\n\v\f");
    const size_t e = text.find_last_not_of(" \t\r\n\v\f");
    text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  } else if (in.is_number() || IsWideNumber(in)) {
    // A bare number has no unit and therefore counts bytes.
    text = NumberText(in);
  } else {
    // Booleans, lists and objects are handed on as their JSON text, so the quantity parser gives
    // the verdict on them and no separate type error is needed.
    text = platform::gojson::Marshal(in);
  }
  auto q = platform::quantity::Parse(text);
  if (!q) return errors::Fail(q.error());
  auto bytes = q->Int64();
  if (!bytes) return errors::Fail(errors::Errorf("{} {}: {}", key, Quote(text), bytes.error()));
  // Zero passes, since it asks for the default. 512Ki is 524288 bytes, below 1048576, and is
  // refused, as is a plain 20 written without a unit, which means 20 bytes. Negative sizes fall
  // under the same test.
  if (!q->IsZero() && *bytes < kMinDiskSizeBytes)
    return errors::Fail(errors::New(fmt::format(
        "{} {}: a disk size must be at least 1Mi (leave it out or write 0 for the default, {})", key, Quote(text),
        platform::quantity::Quantity::FromInt64(DefaultDiskSizeBytes, platform::quantity::Format::kBinarySI).String())));
  out = std::move(*q);
  return {};
}

// The target holds text, so the boolean forms are mapped to it: true becomes "yes" and false
// becomes "no". Any string is kept as written. Other kinds end the walk with an error instead of
// being noted, so this function needs no Decoder.
Status DecodeDebSnapshot(const Json& in, DebSnapshot& out) {
  if (in.is_boolean()) {
    out = in.get<bool>() ? "yes" : "no";
  } else if (in.is_null()) {
    out = "no";  // null reads as the boolean false
  } else if (in.is_string()) {
    out = in.get<std::string>();
  } else {
    return errors::Fail(
        errors::Errorf("DebSnapshot: {}",
                       errors::New(fmt::format(
                           "json: cannot unmarshal {} into Go value of type string", KindOf(in)))));
  }
  return {};
}

Status DecodeObjectMeta(Decoder& d, const Json& in, ObjectMeta& m) {
  using T = Json::value_t;
  // The two names given to Record are used in different messages: the first when the whole value
  // is no object, the second as the prefix of a field with a wrong type.
  return d.Record(in, "v1.ObjectMeta", "ObjectMeta",
                  [&](std::string_view k, const Json& v) -> std::optional<Status> {
                    if (k == "name") return d.String(v, m.Name);
                    if (k == "generateName") return d.String(v, m.GenerateName);
                    if (k == "namespace") return d.String(v, m.Namespace);
                    if (k == "uid") return d.String(v, m.UID, "types.UID");
                    if (k == "resourceVersion") return d.String(v, m.ResourceVersion);
                    if (k == "generation") return d.Int(v, m.Generation, "int64");
                    if (k == "labels") return d.StringMap(v, m.Labels);
                    if (k == "annotations") return d.StringMap(v, m.Annotations);
                    if (k == "finalizers") return d.Strings(v, m.Finalizers);
                    // Known to object metadata, not used by the image: read for their type only.
                    if (k == "selfLink") return d.Shape(v, {T::string}, "string");
                    // Null passes, which matters because the writer emits
                    // "creationTimestamp":null. A string is accepted whatever it contains, for the
                    // time is not parsed.
                    if (k == "creationTimestamp" || k == "deletionTimestamp")
                      return d.Shape(v, {T::string}, "v1.Time");
                    if (k == "deletionGracePeriodSeconds")
                      return d.Shape(v, {T::number_integer}, "int64");
                    if (k == "ownerReferences")
                      return d.Shape(v, {T::array}, "[]v1.OwnerReference");
                    if (k == "managedFields")
                      return d.Shape(v, {T::array}, "[]v1.ManagedFieldsEntry");
                    // An empty optional tells Record that the key is unknown; returning a success
                    // here would hide misspelled keys.
                    return std::nullopt;
                  });
}

// The members are plain strings, so a missing key and an empty one look the same after reading.
Status DecodeOSSpec(Decoder& d, const Json& in, OSSpec& o) {
  return d.Record(in, "v1alpha1.OSSpec", "OSSpec",
                  [&](std::string_view k, const Json& v) -> std::optional<Status> {
                    if (k == "name") return d.String(v, o.Name);
                    if (k == "version") return d.String(v, o.Version);
                    if (k == "image") return d.String(v, o.Image);
                    if (k == "gandrelPath") return d.String(v, o.GandrelPath);
                    if (k == "virtualSwitch") return d.String(v, o.VirtualSwitch);
                    return std::nullopt;
                  });
}

Status DecodePackage(Decoder& d, const Json& in, Package& p) {
  return d.Record(in, "v1alpha1.Package", "Package",
                  [&](std::string_view k, const Json& v) -> std::optional<Status> {
                    if (k == "name") return d.String(v, p.Name);
                    if (k == "version") return d.String(v, p.Version);
                    return std::nullopt;
                  });
}

Status DecodePackageSpec(Decoder& d, const Json& in, PackageSpec& p) {
  // Both lists hold the same record, so they share this reader; only the key in the reported
  // position differs.
  auto pkg = [&](const Json& e, Package& out) { return DecodePackage(d, e, out); };
  return d.Record(in, "v1alpha1.PackageSpec", "PackageSpec",
                  [&](std::string_view k, const Json& v) -> std::optional<Status> {
                    if (k == "present") return d.ListOf(v, p.Present, "[]v1alpha1.Package", pkg);
                    if (k == "absent") return d.ListOf(v, p.Absent, "[]v1alpha1.Package", pkg);
                    return std::nullopt;
                  });
}

Status DecodeRepomd(Decoder& d, const Json& in, Repomd& r) {
  return d.Record(in, "v1alpha1.Repomd", "Repomd",
                  [&](std::string_view k, const Json& v) -> std::optional<Status> {
                    if (k == "name") return d.String(v, r.Name);
                    if (k == "baseURL") return d.String(v, r.BaseURL);
                    // Kept optional so that a missing key can be told from an explicit false. The
                    // flags below are plain booleans, and a missing one reads as false.
                    if (k == "enabled")
                      return d.OptionalOf(v, r.Enabled,
                                          [&](const Json& e, bool& b) { return d.Bool(e, b); });
                    if (k == "sslVerify") return d.Bool(v, r.SSLVerify);
                    // The type name must agree with the member's own width, because the range test
                    // uses the member's type and only the message uses this text.
                    if (k == "priority") return d.Int(v, r.Priority, "int32");
                    if (k == "snapshot") return d.String(v, r.Snapshot);
                    if (k == "skipMdFilelists") return d.Bool(v, r.SkipMdFilelists);
                    return std::nullopt;
                  });
}

Status DecodeDeb(Decoder& d, const Json& in, Deb& r) {
  return d.Record(in, "v1alpha1.Deb", "Deb",
                  [&](std::string_view k, const Json& v) -> std::optional<Status> {
                    if (k == "name") return d.String(v, r.Name);
                    if (k == "url") return d.String(v, r.URL);
                    if (k == "suites") return d.Strings(v, r.Suites);
                    if (k == "components") return d.Strings(v, r.Components);
                    if (k == "gpgKey") return d.String(v, r.GPGKey);
                    // Unlike its neighbours, this value can stop the whole walk: a number here
                    // fails the decoding at once.
                    if (k == "snapshot") return DecodeDebSnapshot(v, r.Snapshot);
                    return std::nullopt;
                  });
}

// These entries can be read from a file even though the conversion from a specification never
// writes them.
Status DecodeNuGet(Decoder& d, const Json& in, NuGet& r) {
  return d.Record(in, "v1alpha1.NuGet", "NuGet",
                  [&](std::string_view k, const Json& v) -> std::optional<Status> {
                    if (k == "name") return d.String(v, r.Name);
                    if (k == "location") return d.String(v, r.Location);
                    return std::nullopt;
                  });
}

Status DecodeRepositorySpec(Decoder& d, const Json& in, RepositorySpec& r) {
  return d.Record(
      in, "v1alpha1.RepositorySpec", "RepositorySpec",
      [&](std::string_view k, const Json& v) -> std::optional<Status> {
        if (k == "repomds")
          return d.ListOf(v, r.Repomds, "[]v1alpha1.Repomd",
                          [&](const Json& e, Repomd& out) { return DecodeRepomd(d, e, out); });
        if (k == "debs")
          return d.ListOf(v, r.Debs, "[]v1alpha1.Deb",
                          [&](const Json& e, Deb& out) { return DecodeDeb(d, e, out); });
        if (k == "nugets")
          return d.ListOf(v, r.NuGets, "[]v1alpha1.NuGet",
                          [&](const Json& e, NuGet& out) { return DecodeNuGet(d, e, out); });
        if (k == "snapshotPin") return d.String(v, r.SnapshotPin);
        // The lifecycle is stored as any text that was given; only its being a string is checked
        // here.
        if (k == "customRepoLifecycle")
          return d.String(v, r.CustomRepoLifecycle, "v1alpha1.RepositoryLifecycle");
        if (k == "baseRepoLifecycle")
          return d.String(v, r.BaseRepoLifecycle, "v1alpha1.RepositoryLifecycle");
        return std::nullopt;
      });
}

Status DecodeServiceOpts(Decoder& d, const Json& in, ServiceOpts& s) {
  return d.Record(in, "v1alpha1.ServiceOpts", "ServiceOpts",
                  [&](std::string_view k, const Json& v) -> std::optional<Status> {
                    if (k == "name") return d.String(v, s.Name);
                    // Status and mask are likewise taken as text, so an unlisted word passes this
                    // stage.
                    if (k == "status") return d.String(v, s.Status, "v1alpha1.StatusType");
                    if (k == "mask") return d.String(v, s.Mask, "v1alpha1.MaskType");
                    if (k == "override") return d.Bool(v, s.Override);
                    return std::nullopt;
                  });
}

Status DecodeSysctl(Decoder& d, const Json& in, Sysctl& s) {
  return d.Record(in, "v1alpha1.Sysctl", "Sysctl",
                  [&](std::string_view k, const Json& v) -> std::optional<Status> {
                    if (k == "key") return d.String(v, s.Key);
                    if (k == "value") return d.String(v, s.Value);
                    return std::nullopt;
                  });
}

Status DecodeKernelParameter(Decoder& d, const Json& in, KernelParameter& p) {
  return d.Record(in, "v1alpha1.KernelParameter", "KernelParameter",
                  [&](std::string_view k, const Json& v) -> std::optional<Status> {
                    // The first field is spelled "name" here, while the sysctl record above spells
                    // its own "key"; using one for the other is reported as an unknown field.
                    if (k == "name") return d.String(v, p.Name);
                    if (k == "value") return d.String(v, p.Value);
                    return std::nullopt;
                  });
}

Status DecodeWindowsRegistry(Decoder& d, const Json& in, WindowsRegistry& r) {
  return d.Record(in, "v1alpha1.WindowsRegistry", "WindowsRegistry",
                  [&](std::string_view k, const Json& v) -> std::optional<Status> {
                    if (k == "key") return d.String(v, r.Key);
                    if (k == "name") return d.String(v, r.Name);
                    if (k == "type") return d.String(v, r.Type, "v1alpha1.WindowsRegistryType");
                    if (k == "stringValue") return d.String(v, r.StringValue);
                    // Optional because 0 is a meaningful value: "integerValue":0 gives a value
                    // that is set, while a missing key or null gives none.
                    if (k == "integerValue")
                      return d.OptionalOf(v, r.IntegerValue, [&](const Json& e, int64_t& i) {
                        return d.Int(e, i, "int64");
                      });
                    return std::nullopt;
                  });
}

Status DecodeCustomOVFProperties(Decoder& d, const Json& in, CustomOVFProperties& c) {
  return d.Record(in, "v1alpha1.CustomOVFProperties", "CustomOVFProperties",
                  [&](std::string_view k, const Json& v) -> std::optional<Status> {
                    if (k != "dravo") return std::nullopt;
                    // The inner record is a plain member, not an optional one, so null or an empty
                    // object leaves the version as it was. Its reader is written in place because
                    // it has a single key.
                    return d.Record(
                        v, "v1alpha1.Dravo", "Dravo",
                        [&](std::string_view k2, const Json& v2) -> std::optional<Status> {
                          if (k2 == "version") return d.Int(v2, c.Dravo.Version, "int64");
                          return std::nullopt;
                        });
                  });
}

Status DecodeWindowsLocalAccount(Decoder& d, const Json& in, WindowsLocalAccount& a) {
  return d.Record(in, "v1alpha1.WindowsLocalAccount", "WindowsLocalAccount",
                  [&](std::string_view k, const Json& v) -> std::optional<Status> {
                    if (k == "name") return d.String(v, a.Name);
                    if (k == "password") return d.String(v, a.Password);
                    if (k == "description") return d.String(v, a.Description);
                    if (k == "displayName") return d.String(v, a.DisplayName);
                    if (k == "group") return d.String(v, a.Group);
                    return std::nullopt;
                  });
}

Status DecodeWindowsProperties(Decoder& d, const Json& in, WindowsProperties& w) {
  return d.Record(in, "v1alpha1.WindowsProperties", "WindowsProperties",
                  [&](std::string_view k, const Json& v) -> std::optional<Status> {
                    if (k == "localAccounts")
                      return d.ListOf(v, w.LocalAccounts, "[]v1alpha1.WindowsLocalAccount",
                                      [&](const Json& e, WindowsLocalAccount& out) {
                                        return DecodeWindowsLocalAccount(d, e, out);
                                      });
                    if (k == "ignoreGossFailures") return d.Bool(v, w.IgnoreGossFailures);
                    return std::nullopt;
                  });
}

Status DecodeDiskLayout(Decoder& d, const Json& in, DiskLayout& l) {
  return d.Record(in, "v1alpha1.DiskLayout", "DiskLayout",
                  [&](std::string_view k, const Json& v) -> std::optional<Status> {
                    if (k != "usr") return std::nullopt;
                    // An empty usr object makes the partition present with empty mode and file
                    // system, while null removes it.
                    return d.OptionalOf(v, l.Usr, [&](const Json& e, PartitionSpec& p) {
                      return d.Record(
                          e, "v1alpha1.PartitionSpec", "PartitionSpec",
                          [&](std::string_view k2, const Json& v2) -> std::optional<Status> {
                            if (k2 == "mode") return d.String(v2, p.Mode, "v1alpha1.PartitionMode");
                            if (k2 == "filesystem")
                              return d.String(v2, p.Filesystem, "v1alpha1.PartitionFilesystem");
                            return std::nullopt;
                          });
                    });
                  });
}

Status DecodeSpec(Decoder& d, const Json& in, Spec& s) {
  return d.Record(
      in, "v1alpha1.Spec", "Spec", [&](std::string_view k, const Json& v) -> std::optional<Status> {
        // The OS and Kubernetes parts are plain members and exist in every Image; the sections
        // further down are optional or lists, and their absence can be seen after reading.
        if (k == "osSpec") return DecodeOSSpec(d, v, s.OSSpec);
        if (k == "kubernetesSpec")
          return d.Record(v, "v1alpha1.KubernetesSpec", "KubernetesSpec",
                          [&](std::string_view k2, const Json& v2) -> std::optional<Status> {
                            if (k2 == "image") return d.String(v2, s.KubernetesSpec.Image);
                            return std::nullopt;
                          });
        if (k == "packages")
          return d.OptionalOf(v, s.Packages, [&](const Json& e, PackageSpec& p) {
            return DecodePackageSpec(d, e, p);
          });
        if (k == "repositorySpec")
          return d.OptionalOf(v, s.RepositorySpec, [&](const Json& e, RepositorySpec& r) {
            return DecodeRepositorySpec(d, e, r);
          });
        if (k == "services")
          return d.ListOf(
              v, s.Services, "[]v1alpha1.ServiceOpts",
              [&](const Json& e, ServiceOpts& o) { return DecodeServiceOpts(d, e, o); });
        if (k == "sysctls")
          return d.ListOf(v, s.Sysctls, "[]v1alpha1.Sysctl",
                          [&](const Json& e, Sysctl& o) { return DecodeSysctl(d, e, o); });
        if (k == "kernelParameters")
          return d.ListOf(
              v, s.KernelParameters, "[]v1alpha1.KernelParameter",
              [&](const Json& e, KernelParameter& o) { return DecodeKernelParameter(d, e, o); });
        if (k == "windowsRegistries")
          return d.ListOf(
              v, s.WindowsRegistries, "[]v1alpha1.WindowsRegistry",
              [&](const Json& e, WindowsRegistry& o) { return DecodeWindowsRegistry(d, e, o); });
        if (k == "customOVFProperties")
          return d.OptionalOf(v, s.CustomOVFProperties, [&](const Json& e, CustomOVFProperties& o) {
            return DecodeCustomOVFProperties(d, e, o);
          });
        if (k == "windowsProperties")
          return d.OptionalOf(v, s.WindowsProperties, [&](const Json& e, WindowsProperties& o) {
            return DecodeWindowsProperties(d, e, o);
          });
        // The key is passed on for the error text, because this reader does not use the Decoder's
        // position. Its failures end the walk.
        if (k == "diskSize") return DecodeDiskSize(k, v, s.DiskSize);
        if (k == "diskLayout")
          return d.OptionalOf(v, s.DiskLayout, [&](const Json& e, DiskLayout& o) {
            return DecodeDiskLayout(d, e, o);
          });
        return std::nullopt;
      });
}

Status DecodeImage(Decoder& d, const Json& in, Image& img) {
  return d.Record(in, "v1alpha1.Image", "Image",
                  [&](std::string_view k, const Json& v) -> std::optional<Status> {
                    // Version and kind are stored as the document gives them. Decode fills in
                    // defaults only for its own lookup, so an Image read without these keys has
                    // them empty.
                    if (k == "apiVersion") return d.String(v, img.TypeMeta.APIVersion);
                    if (k == "kind") return d.String(v, img.TypeMeta.Kind);
                    if (k == "metadata") return DecodeObjectMeta(d, v, img.ObjectMeta);
                    if (k == "spec") return DecodeSpec(d, v, img.Spec);
                    return std::nullopt;
                  });
}

// The apiVersion and kind a document names, read before the rest.
errors::Result<std::pair<std::string, std::string>> Interpret(const Json& doc) {
  constexpr std::string_view kPrefix = "couldn't get version/kind; json parse error: ";
  std::pair<std::string, std::string> out;
  // A null document names nothing, and both texts stay empty; Decode then takes it as an Image of
  // the current version with default contents.
  if (doc.is_null()) return out;
  if (!doc.is_object())
    return errors::Fail(errors::New(fmt::format(
        "{}json: cannot unmarshal {} into Go value of type struct {{ APIVersion string "
        "\"json:\\\"apiVersion,omitempty\\\"\"; Kind string \"json:\\\"kind,omitempty\\\"\" }}",
        kPrefix, KindOf(doc))));
  // Each key is paired with a pointer to its half of the result, so both go through the same
  // checks.
  for (auto [key, slot] : {std::pair{"apiVersion", &out.first}, std::pair{"kind", &out.second}}) {
    auto it = doc.find(key);
    // A missing key and a null are the same here: the text stays empty and a default is chosen
    // later.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string())
      return errors::Fail(errors::New(
          fmt::format("{}json: cannot unmarshal {} into Go struct field .{} of type string",
                      kPrefix, KindOf(*it), key)));
    *slot = it->get<std::string>();
  }
  return out;
}

}  // namespace

// Works in a fixed order: parse, read version and kind, check them against the scheme, then decode
// the fields. A document of another kind is therefore refused before its fields are reported as
// unknown. Repeated keys found while parsing are kept in strict until the end.
errors::Result<Decoded> CodecFactory::Decode(std::string_view data) const {
  std::vector<std::string> strict;
  Json doc;
  // Text whose first character after blanks is an opening brace is read as JSON; everything else,
  // including empty text, goes to the YAML reader.
  const size_t first = data.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && data[first] == '{') {
    // A number beyond float64 is judged where a field reads it: one in a member the records do
    // not know is skipped, as the API kinds' reader skips it.
    auto parsed = pkg::api::runtime::ParseJSON(data);
    if (!parsed)
      return errors::Fail(
          errors::New("couldn't get version/kind; json parse error: " + parsed.error().Message()));
    doc = std::move(*parsed);
    // This second parse serves only to find repeated keys; its value is discarded, and doc keeps
    // what the first parse gave.
    if (auto dup = platform::gojson::Parse(data, {.reject_duplicate_keys = true, .keep_out_of_range_numbers = true}); !dup) {
      // The YAML reader accepts JSON and tells where each repeated key is.
      auto y = YAMLToJSON(data);
      // The paths can be missing when the YAML reader rejects the text or sees no repeats; the
      // JSON parser's own message is then used, so the finding is not lost.
      if (y && !y->duplicates.empty()) {
        for (const auto& d : y->duplicates) strict.push_back("duplicate field " + Quote(d.path));
      } else {
        strict.push_back(dup.error().Message());
      }
    }
  } else {
    auto y = YAMLToJSON(data);
    if (!y) return errors::Fail(y.error());
    doc = std::move(y->value);
    // All repeated YAML keys form one strict problem with a line for each, unlike the JSON branch,
    // which adds one problem per key.
    if (!y->duplicates.empty()) {
      std::string msg = "error converting YAML to JSON: yaml: unmarshal errors:";
      for (const auto& d : y->duplicates)
        msg += fmt::format("\n  line {}: key {} already set in map", d.line, Quote(d.key));
      strict.push_back(std::move(msg));
    }
  }

  auto named = Interpret(doc);
  if (!named) return errors::Fail(named.error());
  auto [api_version, kind] = *named;
  std::string group, version;
  // The text splits at a single slash: "a/b" gives group a and version b, "b" gives version b with
  // no group, and "a/b/c" is refused. Empty text and a lone slash leave both parts empty.
  if (!api_version.empty() && api_version != "/") {
    const size_t slash = api_version.find('/');
    if (slash == std::string::npos) {
      version = api_version;
    } else if (api_version.find('/', slash + 1) != std::string::npos) {
      return errors::Fail(errors::New("unexpected GroupVersion string: " + api_version));
    } else {
      group = api_version.substr(0, slash);
      version = api_version.substr(slash + 1);
    }
  }
  if (kind.empty()) kind = KindImage;
  // Applies only when neither part was named. A version without a group is left as it is, and the
  // scheme decides whether it is known.
  if (version.empty() && group.empty()) {
    group = GroupName;
    version = Version;
  }
  // Covers a group followed by a slash and nothing more, which leaves the version empty.
  if (version.empty() && group == GroupName) version = Version;
  const pkg::api::runtime::GroupVersionKind gvk{group, version, kind};
  if (!scheme_->Recognizes(gvk)) {
    const std::string gv = group.empty() ? version : group + "/" + version;
    return errors::Fail(
        errors::New(fmt::format("no kind {} is registered for version {} in scheme {}", Quote(kind),
                                Quote(gv), Quote(scheme_->name()))));
  }
  // The scheme may know other kinds too. Comparing the registered record's address makes sure the
  // type is Image before its fields are decoded into one.
  if (scheme_->TypeFor(gvk) != &ImageObject::Record())
    return errors::Fail(
        errors::New(fmt::format("decoded object is of kind {}, not Image", Quote(kind))));

  Decoded out;
  Decoder d;
  // A failure that stopped the walk is returned before the saved type error is looked at, so a bad
  // disk size is reported even when a wrong type came first.
  if (auto st = DecodeImage(d, doc, out.Object); !st) return errors::Fail(st.error());
  if (d.saved) return errors::Fail(*d.saved);
  // Repeated keys come first and unknown fields after them, which sets their order in the message.
  strict.insert(strict.end(), d.strict.begin(), d.strict.end());
  // Strict problems do not fail the call: the object is complete and returned with them. With
  // none, Strict stays unset.
  if (!strict.empty())
    out.Strict = errors::Error(std::make_shared<StrictDecodingError>(std::move(strict)));
  return out;
}

// Decodes a value that is already parsed, with no check of version or kind and no search for
// repeated keys. Unknown fields are appended to what strict already holds, and only on success;
// after a failure img may be partly filled.
errors::Status DecodeImageJSON(const Json& in, Image& img, std::vector<std::string>& strict) {
  Decoder d;
  if (auto st = DecodeImage(d, in, img); !st) return st;
  if (d.saved) return errors::Fail(*d.saved);
  strict.insert(strict.end(), d.strict.begin(), d.strict.end());
  return {};
}

errors::Result<CodecFactory> NewSchemeAndCodecs() {
  auto scheme = std::make_shared<pkg::api::runtime::Scheme>(kSchemeName);
  // The kinds must be registered before the factory is built, since Decode refuses each kind the
  // scheme does not recognise.
  if (auto st = AddToScheme(*scheme); !st) return errors::Fail(st.error());
  return CodecFactory(std::move(scheme));
}

}  // namespace api::v1alpha1
