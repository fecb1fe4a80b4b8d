#include "internal/ova/yaml/yaml.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/fileio/fileio.h"
#include "platform/gocompat/strings.h"
#include "platform/gojson/parse.h"
#include "platform/goyaml/decode.h"
#include "platform/goyaml/goyaml.h"

namespace internal::ova::yaml {

namespace errors = platform::errors;
using Json = nlohmann::ordered_json;

namespace {

// A line that opens ("---") or closes ("...") a document: the marker at column 0, then a
// blank, a line end or the end of the text.
bool IsMarker(std::string_view line, std::string_view marker) {
  if (!line.starts_with(marker)) return false;
  if (line.size() == marker.size()) return true;
  const char c = line[marker.size()];
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where the line that starts at pos ends, its line break included: after a line feed, a
// carriage return and a line feed, or a carriage return alone (YAML's three line breaks), or at
// the end of the text.
std::size_t NextLine(std::string_view text, std::size_t pos) {
  const std::size_t end = text.find_first_of("\r\n", pos);
  if (end == std::string_view::npos) return text.size();
  return text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? end + 2 : end + 1;
}

// Whether a part holds nothing but blanks, comments and directives.
bool HoldsNoContent(std::string_view part) {
  while (!part.empty()) {
    const std::size_t next = NextLine(part, 0);
    std::string_view line = part.substr(0, next);
    part.remove_prefix(next);
    const std::size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) continue;
    if (line[first] == '#' || (first == 0 && line[0] == '%')) continue;
    return false;
  }
  return true;
}

}  // namespace

errors::Result<std::vector<RawDocument>> DecodeDocuments(std::string_view text) {
  // A document marker at the start of a line always ends the document before it (it cannot
  // be content of a scalar), so the stream is cut at those lines and each part read alone, as
  // soon as it is cut: a file of many tiny documents stops at the bound below, not after all
  // of them are listed.
  std::vector<RawDocument> docs;
  // One bound on alias growth and on the decoded size for the whole file, not one per document.
  platform::goyaml::AliasBudget budget(text.size());
  budget.LimitDecodedSize(kMaxDecodedBytes);
  std::optional<errors::Error> failure;
  std::size_t start = 0;
  bool explicit_start = false;
  bool closed = false;  // the current part ended with "..."
  auto close_part = [&](std::size_t end) {
    if (failure) return;
    const std::string_view part = text.substr(start, end - start);
    if (!explicit_start && HoldsNoContent(part)) return;
    auto v = platform::goyaml::Decode(part, budget);
    if (!v) {
      failure = v.error();
      return;
    }
    docs.push_back({std::string(part), std::move(v->value)});
  };
  for (std::size_t pos = 0; pos < text.size() && !failure;) {
    const std::size_t next = NextLine(text, pos);
    const std::string_view line = text.substr(pos, next - pos);
    if (IsMarker(line, "---")) {
      if (!closed) close_part(pos);
      start = pos;
      explicit_start = true;
      closed = false;
    } else if (IsMarker(line, "...")) {
      if (!closed) close_part(next);
      closed = true;
      start = next;
      explicit_start = false;
    } else if (closed && !HoldsNoContent(line)) {
      closed = false;
    }
    pos = next;
  }
  if (!closed) close_part(text.size());
  if (failure) return errors::Fail(*failure);
  return docs;
}

errors::Result<std::string> Encode(const YAMLDocument& doc) {
  platform::goyaml::Options opts;
  opts.indent = 4;
  return platform::goyaml::Marshal(doc, opts);
}

errors::Result<std::string> EncodeDocuments(const std::vector<YAMLDocument>& docs) {
  platform::goyaml::Options opts;
  opts.indent = 4;
  return platform::goyaml::MarshalDocuments(docs, opts);
}

bool IsWriteScratch(std::string_view name) { return platform::fileio::IsTemporaryName(name); }

errors::Result<std::string> ReadMetadataFile(const std::string& path) {
  return platform::fileio::ReadFile(path, kMaxMetadataFileBytes, platform::fileio::FinalLink::kRefuse);
}

errors::Result<nlohmann::ordered_json> ParseMetadataJSON(std::string_view text) {
  // At most one value starts at the top and after each "[", "{", "," and ":" outside strings
  // (keys count as values): an upper bound found in one pass, without building anything.
  std::size_t values = 1;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{' || c == ',' || c == ':') {
      ++values;
    }
  }
  if (values > (kMaxDecodedBytes - std::min(text.size(), kMaxDecodedBytes)) / kDecodedValueBytes)
    return errors::Fail(errors::New(fmt::format("json: document decodes to more than {} bytes", kMaxDecodedBytes)));
  return platform::gojson::Parse(text);
}

errors::Result<Manager> Manager::New(const std::string& path) {
  auto content = ReadMetadataFile(path);
  if (!content) return errors::Fail(errors::Errorf("failed to read YAML file {}: {}", path, content.error()));
  Manager m(path);
  m.Content = std::move(*content);
  return m;
}

errors::Result<std::vector<RawDocument>> Manager::ReadDocuments() {
  auto content = ReadMetadataFile(filename_);
  if (!content)
    return errors::Fail(errors::Errorf("failed to read YAML file {}: {}", filename_, content.error()));
  Content = std::move(*content);
  auto docs = DecodeDocuments(Content);
  if (!docs) return errors::Fail(errors::Errorf("failed to unmarshal YAML content: {}", docs.error()));
  if (!docs->empty() && !docs->front().value.is_object() && !docs->front().value.is_null())
    return errors::Fail(errors::New("failed to unmarshal YAML content: document is not a mapping"));
  return docs;
}

errors::Result<YAMLDocument> Manager::ParseYAML() {
  auto docs = ReadDocuments();
  if (!docs) return errors::Fail(docs.error());
  if (docs->empty()) return Json(nullptr);
  return std::move(docs->front().value);
}

errors::Status Manager::WriteYAML(const std::string& path, const YAMLDocument& doc) {
  auto text = Encode(doc);
  if (!text) return errors::Fail(errors::Errorf("failed to marshal YAML content: {}", text.error()));
  if (auto st = WriteFile(path, *text, platform::fileio::FileMode::KeepExisting(0644)); !st)
    return errors::Fail(errors::Errorf("failed to write YAML file {}: {}", path, st.error()));
  return {};
}

std::optional<YAMLDocument> Manager::GetNestedField(const std::vector<std::string>& keys) {
  if (keys.empty()) return std::nullopt;
  auto doc = ParseYAML();
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* cur = &*doc;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(keys[i]);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
  }
  return *cur;
}

errors::Status Manager::SetNestedField(const std::vector<std::string>& keys, YAMLDocument value) {
  if (keys.empty()) return errors::Fail(errors::New("failed to set field: empty key path"));
  auto docs = ReadDocuments();
  if (!docs) return errors::Fail(errors::Errorf("failed to parse YAML before setting field: {}", docs.error()));
  Json top = docs->empty() || docs->front().value.is_null() ? Json::object()
                                                             : std::move(docs->front().value);
  Json* cur = &top;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    Json& next = (*cur)[keys[i]];
    if (!next.is_object()) next = Json::object();
    cur = &next;
  }
  (*cur)[keys.back()] = std::move(value);
  auto text = Encode(top);
  if (!text) return errors::Fail(errors::Errorf("failed to marshal YAML content: {}", text.error()));
  // Later documents go back byte for byte; only the first is re-encoded.
  std::string out = std::move(*text);
  for (std::size_t i = 1; i < docs->size(); ++i) {
    const std::string& raw = (*docs)[i].text;
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (!IsMarker(raw, "---")) out += "---\n";
    out += raw;
  }
  if (auto st = WriteFile(filename_, out, platform::fileio::FileMode::KeepExisting(0644)); !st)
    return errors::Fail(errors::Errorf("failed to write YAML file {}: {}", filename_, st.error()));
  return {};
}

errors::Result<std::vector<YAMLDocument>> Manager::UnmarshalYAMLDocuments() const {
  auto content = ReadMetadataFile(filename_);
  if (!content)
    return errors::Fail(errors::Errorf("failed to open YAML file {}: {}", filename_, content.error()));
  auto docs = DecodeDocuments(*content);
  if (!docs) return errors::Fail(errors::Errorf("failed to decode YAML document: {}", docs.error()));
  std::vector<YAMLDocument> out;
  out.reserve(docs->size());
  for (auto& d : *docs) out.push_back(std::move(d.value));
  return out;
}

errors::Result<std::string> Manager::MarshalYAMLDocuments(const std::vector<YAMLDocument>& docs) {
  auto text = EncodeDocuments(docs);
  if (!text)
    return errors::Fail(errors::New(fmt::format("failed to encode yaml document: {}", text.error().Message())));
  return text;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  return platform::gocompat::ReplaceAll(s, from, to);
}

YAMLDocument ReplaceStringInDoc(const YAMLDocument& value, std::string_view old_text,
                                std::string_view new_text) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[it.key()] = ReplaceStringInDoc(it.value(), old_text, new_text);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(ReplaceStringInDoc(item, old_text, new_text));
    return out;
  }
  if (value.is_string()) return ReplaceAll(value.get_ref<const std::string&>(), old_text, new_text);
  return value;
}

}  // namespace internal::ova::yaml
