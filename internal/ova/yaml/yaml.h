#pragma once
// Generic editing of the release metadata files: read a YAML file, get or set the value at a
// path of mapping keys, read and write multi-document files, and replace text inside every
// string of a decoded value. Values are JSON values as the YAML reader types them; a mapping is
// a JSON object. Files are written with four-space indentation and sorted keys; comments,
// anchors, key order and quoting do not survive a rewrite.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"

namespace internal::ova::yaml {

/// A mapping of text keys (a JSON object); null stands for a document that is absent.
using YAMLDocument = nlohmann::ordered_json;

/// The documents of a YAML stream, each with the raw text it was read from (its "---" line
/// included), so that documents not edited can be written back unchanged.
struct RawDocument {
  std::string text;
  YAMLDocument value;
};

/// Most the documents of one file may decode to, counted as 64 bytes a value plus the bytes of
/// its text (a 64 MiB file of tiny values would otherwise take gigabytes).
inline constexpr std::size_t kMaxDecodedBytes = std::size_t{128} << 20;
/// What one decoded value counts for against kMaxDecodedBytes, besides its text.
inline constexpr std::size_t kDecodedValueBytes = 64;

/// Splits text into its documents and decodes each. A part before the first "---" that holds
/// only blanks and comments is no document. Fails past kMaxDecodedBytes ("yaml: document
/// decodes to more than 134217728 bytes").
platform::errors::Result<std::vector<RawDocument>> DecodeDocuments(std::string_view text);

/// Encodes one value as a YAML document (four-space indentation, sorted keys).
platform::errors::Result<std::string> Encode(const YAMLDocument& doc);

/// Encodes documents as one stream, "---" between them.
platform::errors::Result<std::string> EncodeDocuments(const std::vector<YAMLDocument>& docs);

/// A YAML file and its content as last read.
class Manager {
 public:
  /// Reads the whole file; "failed to read YAML file <path>: <cause>".
  static platform::errors::Result<Manager> New(const std::string& path);

  /// The value at the key path; nothing for an unreadable or undecodable file, an empty path,
  /// a missing key or a step through a non-mapping. A key holding null gives a null value.
  std::optional<YAMLDocument> GetNestedField(const std::vector<std::string>& keys);

  /// Stores value at the key path of the first document, replacing every non-mapping on the
  /// way by a new mapping, and rewrites the file; later documents are written back as read.
  platform::errors::Status SetNestedField(const std::vector<std::string>& keys, YAMLDocument value);

  /// Every document of the file.
  platform::errors::Result<std::vector<YAMLDocument>> UnmarshalYAMLDocuments() const;

  /// The documents as one multi-document text; the file is not written.
  static platform::errors::Result<std::string> MarshalYAMLDocuments(
      const std::vector<YAMLDocument>& docs);

  /// Reads the file again into Content and decodes its first document (null when it has none).
  platform::errors::Result<YAMLDocument> ParseYAML();

  /// Writes doc as one document to path (mode 0644).
  static platform::errors::Status WriteYAML(const std::string& path, const YAMLDocument& doc);

  const std::string& Filename() const { return filename_; }

  /// The file's raw content as last read (before the last change made by SetNestedField).
  std::string Content;

 private:
  explicit Manager(std::string filename) : filename_(std::move(filename)) {}
  platform::errors::Result<std::vector<RawDocument>> ReadDocuments();

  std::string filename_;
};

/// A copy of value with every non-overlapping occurrence of old_text in its strings replaced
/// from left to right; keys, numbers and booleans are kept. An empty old_text changes nothing.
YAMLDocument ReplaceStringInDoc(const YAMLDocument& value, std::string_view old_text,
                                std::string_view new_text);

/// Largest metadata file read.
inline constexpr std::size_t kMaxMetadataFileBytes = std::size_t{64} << 20;

/// The content of a metadata file. The folder comes from the distribution image, so the file
/// must be a regular file of at most kMaxMetadataFileBytes reached without a symbolic link as
/// its last element: a FIFO or device fails at once ("open <path>: not a regular file") instead
/// of blocking, and a link cannot pull a host file into the image's properties.
platform::errors::Result<std::string> ReadMetadataFile(const std::string& path);

/// The JSON value of a metadata file's text, read as Go reads it, within kMaxDecodedBytes
/// counted as for YAML: a text of more values than that fails at once with "json: document
/// decodes to more than 134217728 bytes", before any is read.
platform::errors::Result<nlohmann::ordered_json> ParseMetadataJSON(std::string_view text);

/// Replaces the file at path with data atomically, its mode as the FileMode given says; a
/// process killed while writing leaves the old file and, as a rule, nothing else. A link or
/// special file at path is refused. Errors name the failing call and the path ("open <path>:
/// <cause>"). See platform::fileio::WriteFile.
using platform::fileio::WriteFile;

/// Whether a file name is that of WriteFile's visible temporary file, which a crash can leave
/// behind; folder walks skip such files.
bool IsWriteScratch(std::string_view name);

/// Every non-overlapping occurrence of from in s replaced by to, left to right.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace internal::ova::yaml
