#pragma once
// Decoding JSON objects into records the way Go's decoder does, for the records of the
// server-test tools.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/gocompat/strings.h"
#include "platform/gojson/parse.h"
#include "platform/gojson/raw.h"

namespace internal::goss::detail {

using platform::errors::Error;
using nlohmann::ordered_json;

// Parses a document for the decoders below: a number beyond float64 is kept as its text (a raw
// value) for the field that reads it to judge, so that one in a member the record does not know
// is skipped as Go's decoder skips it.
inline platform::errors::Result<ordered_json> ParseRecord(std::string_view text) {
  return platform::gojson::Parse(text, {.keep_out_of_range_numbers = true});
}

// Decodes the members of one JSON object into a record's fields, as Go's decoder does: keys
// match a field exactly or else ignoring ASCII case, unknown keys are skipped, a null leaves the
// field as it is, and a value of the wrong type is the error.
class ObjectDecoder {
 public:
  using Setter = std::function<std::optional<Error>(const ordered_json&, const std::string& path)>;

  ObjectDecoder(std::string record, std::string path) : record_(std::move(record)), path_(std::move(path)) {}

  ObjectDecoder& Field(std::string key, Setter set) {
    fields_.push_back({std::move(key), std::move(set)});
    return *this;
  }

  std::optional<Error> Decode(const ordered_json& obj) const {
    for (const auto& [key, value] : obj.items()) {
      const Entry* hit = nullptr;
      for (const auto& f : fields_)
        if (f.key == key) hit = &f;
      if (!hit)
        for (const auto& f : fields_)
          if (!hit && platform::gocompat::EqualFold(f.key, key)) hit = &f;
      if (!hit || value.is_null()) continue;
      if (auto err = hit->set(value, path_.empty() ? hit->key : path_ + "." + hit->key)) return err;
    }
    return std::nullopt;
  }

  const std::string& Record() const { return record_; }

 private:
  struct Entry {
    std::string key;
    Setter set;
  };
  std::string record_, path_;
  std::vector<Entry> fields_;
};

inline Error TypeError(const ordered_json& v, const std::string& record, const std::string& path, std::string_view type) {
  std::string what(platform::gojson::KindName(v));
  if (v.is_number()) what += " " + v.dump();
  if (platform::gojson::IsRaw(v) && what == "number") what += " " + std::string(platform::gojson::RawText(v));
  return platform::errors::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what, record, path, type);
}

inline ObjectDecoder::Setter Int(int64_t& out, const std::string& record) {
  return [&out, record](const ordered_json& v, const std::string& path) -> std::optional<Error> {
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
      out = v.get<int64_t>();
      return std::nullopt;
    }
    return TypeError(v, record, path, "int64");
  };
}

inline ObjectDecoder::Setter Text(std::string& out, const std::string& record) {
  return [&out, record](const ordered_json& v, const std::string& path) -> std::optional<Error> {
    if (!v.is_string()) return TypeError(v, record, path, "string");
    out = v.get<std::string>();
    return std::nullopt;
  };
}

inline ObjectDecoder::Setter Bool(bool& out, const std::string& record) {
  return [&out, record](const ordered_json& v, const std::string& path) -> std::optional<Error> {
    if (!v.is_boolean()) return TypeError(v, record, path, "bool");
    out = v.get<bool>();
    return std::nullopt;
  };
}

}  // namespace internal::goss::detail
