#include "api/v1alpha1/yaml_json.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/gojson/gojson.h"
#include "platform/goyaml/resolve.h"

namespace api::v1alpha1 {

namespace errors = platform::errors;
using Json = nlohmann::ordered_json;

namespace {

constexpr char kPrefix[] = "error converting YAML to JSON: ";
// Bounds on the expanded document: aliases can make a small text into a huge tree.
constexpr size_t kMaxNodes = 1'000'000;
constexpr int kMaxDepth = 1000;

class Converter {
 public:
  errors::Status Convert(const YAML::Node& node, Json& out, int depth) {
    if (++nodes_ > kMaxNodes) return Fail("yaml: document contains excessive aliasing");
    if (depth > kMaxDepth) return Fail("yaml: exceeded max depth");
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out = nullptr;
        return {};
      case YAML::NodeType::Scalar:
        return Scalar(node, out);
      case YAML::NodeType::Sequence: {
        out = Json::array();
        size_t i = 0;
        for (const auto& item : node) {
          const size_t mark = path_.size();
          path_ += fmt::format("[{}]", i++);
          Json v;
          auto st = Convert(item, v, depth + 1);
          path_.resize(mark);
          if (!st) return st;
          out.push_back(std::move(v));
        }
        return {};
      }
      case YAML::NodeType::Map: {
        out = Json::object();
        for (const auto& kv : node) {
          auto key = Key(kv.first);
          if (!key) return errors::Fail(key.error());
          if (out.contains(*key)) {
            duplicates_.push_back({Join(*key), *key, kv.first.Mark().line + 1});
          }
          const size_t mark = path_.size();
          path_ = Join(*key);
          Json v;
          auto st = Convert(kv.second, v, depth + 1);
          path_.resize(mark);
          if (!st) return st;
          out[*key] = std::move(v);
        }
        // Go writes the keys of a map in byte order.
        Json sorted = Json::object();
        std::vector<std::string> keys;
        for (const auto& [k, v] : out.items()) keys.push_back(k);
        std::sort(keys.begin(), keys.end());
        for (const auto& k : keys) sorted[k] = std::move(out[k]);
        out = std::move(sorted);
        return {};
      }
    }
    return {};
  }

  std::vector<DuplicateKey> TakeDuplicates() { return std::move(duplicates_); }

 private:
  static errors::Status Fail(std::string_view msg) {
    return errors::Fail(errors::New(std::string(kPrefix) + std::string(msg)));
  }

  std::string Join(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }

  static bool Plain(const YAML::Node& node) { return node.Tag() == "?"; }

  // The JSON key of a mapping key: the text of a string, or the text Go gives a number or a
  // boolean.
  errors::Result<std::string> Key(const YAML::Node& node) {
    if (node.IsNull()) return std::string("null");
    if (!node.IsScalar())
      return errors::Fail(errors::New(fmt::format("{}yaml: line {}: mapping keys must be scalars",
                                                  kPrefix, node.Mark().line + 1)));
    Json v;
    if (auto st = Scalar(node, v); !st) return errors::Fail(st.error());
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
    if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
    if (v.is_number_float()) return platform::gojson::FormatFloat(v.get<double>());
    return std::string("null");
  }

  errors::Status Scalar(const YAML::Node& node, Json& out) {
    const std::string& s = node.Scalar();
    const std::string& tag = node.Tag();
    if (!Plain(node) && tag != "tag:yaml.org,2002:int" && tag != "tag:yaml.org,2002:float" &&
        tag != "tag:yaml.org,2002:bool" && tag != "tag:yaml.org,2002:null") {
      out = s;
      return {};
    }
    using platform::goyaml::PlainTag;
    switch (platform::goyaml::ResolvePlain(s)) {
      case PlainTag::kNull:
        out = nullptr;
        return {};
      case PlainTag::kBool: {
        const std::string lower = platform::gocompat::ToLower(s);
        out = lower == "y" || lower == "yes" || lower == "true" || lower == "on";
        return {};
      }
      case PlainTag::kInt: {
        if (auto i = platform::gocompat::ParseInt(s, 0, 64)) {
          out = *i;
          return {};
        }
        if (auto u = platform::gocompat::ParseUint(s, 0, 64)) {
          out = *u;
          return {};
        }
        return Float(s, out);
      }
      case PlainTag::kFloat:
        return Float(s, out);
      case PlainTag::kTimestamp:
      case PlainTag::kStr:
        out = s;
        return {};
    }
    out = s;
    return {};
  }

  static errors::Status Float(const std::string& s, Json& out) {
    std::string plain;
    for (char c : s)
      if (c != '_') plain += c;
    double f = 0;
    const std::string lower = platform::gocompat::ToLower(plain);
    if (lower == ".nan") {
      return Fail("json: unsupported value: NaN");
    } else if (lower == ".inf" || lower == "+.inf") {
      return Fail("json: unsupported value: +Inf");
    } else if (lower == "-.inf") {
      return Fail("json: unsupported value: -Inf");
    }
    f = std::strtod(plain.c_str(), nullptr);
    if (!std::isfinite(f))
      return Fail(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    out = f;
    return {};
  }

  std::string path_;
  size_t nodes_ = 0;
  std::vector<DuplicateKey> duplicates_;
};

}  // namespace

errors::Result<YAMLDocument> YAMLToJSON(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return errors::Fail(
        errors::New(fmt::format("{}yaml: line {}: {}", kPrefix, e.mark.line + 1, e.msg)));
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(fmt::format("{}yaml: {}", kPrefix, e.what())));
  }
  Converter c;
  YAMLDocument doc;
  try {
    if (auto st = c.Convert(root, doc.value, 0); !st) return errors::Fail(st.error());
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(fmt::format("{}yaml: {}", kPrefix, e.what())));
  }
  doc.duplicates = c.TakeDuplicates();
  return doc;
}

}  // namespace api::v1alpha1
