#pragma once
// Reading YAML as Go's YAML-to-JSON conversion does, within bounds that hostile input cannot
// break. Plain scalars take the YAML 1.1 types Go's reader gives them (yes/no/on/off are
// booleans, 0x1F an integer, 1.5e3 a float, timestamps stay text); a !!binary scalar is the
// bytes of its Base64, which is how Marshal writes text that is not UTF-8, so such text reads
// back unchanged; the escapes \N and \_ are U+0085 and U+00A0 (LoadNode's tree and
// DecodeScalarTexts keep the parser's lone bytes 0x85 and 0xA0); merge keys ("<<") pull in the keys of another mapping; the keys of every mapping come out in byte order. Keys given twice
// are reported, not refused: the last value is kept.
//
// Every reader here first checks the text with CheckPrintable (printable.h): a control character
// or bytes that are not a character of the text's encoding fail with their line before anything
// is read. A carriage return alone ends a line as a line feed does
// (LoneCarriageReturnsAsLineFeeds).
//
// Bounds: nesting deeper than kMaxDepth fails with "exceeded max depth"; aliases may not grow
// the document (counted in nodes and in bytes of text) beyond what its own text gives plus a
// fixed allowance, which stops "billion laughs" and long strings repeated through aliases before
// the memory is spent.

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::goyaml {

/// Deepest nesting of collections read.
inline constexpr int kMaxDepth = 400;
/// Most entries of one flow collection ("[a, b]", "{a: 1, b: 2}"; a collection inside it is one
/// of its entries): the parser holds a flow collection in memory whole before it reports any of it.
inline constexpr std::size_t kMaxFlowEntries = 100000;
/// Most entries of one outermost flow collection with those of all the collections inside it,
/// which the parser holds at once (some tens of bytes each).
inline constexpr std::size_t kMaxFlowEntriesInAll = 500000;

/// A key given twice in one mapping.
struct DuplicateKey {
  std::string path;  ///< the key's path from the top: "spec.osSpec.name", "spec.sysctls[1].key"
  std::string key;
  int line = 0;  ///< line of the second occurrence, from 1
};

/// Most repeated keys reported; a document that repeats more reports the first ones.
inline constexpr std::size_t kMaxReportedDuplicates = 100;

struct DecodedYAML {
  nlohmann::ordered_json value;  ///< null for an empty document
  std::vector<DuplicateKey> duplicates;  ///< at most kMaxReportedDuplicates, in document order
};

/// What aliases may still add to the documents of one stream that a caller cuts into parts and
/// reads part by part: the fixed allowance plus four times the whole stream, shared by every
/// part, so that many small documents cannot each spend a full allowance.
class AliasBudget {
 public:
  explicit AliasBudget(std::size_t stream_size);

  /// Also bounds what the parts read with this budget decode to, aliases aside: each value
  /// counts as 64 bytes plus the bytes of its text. Past it the read stops with "yaml: document
  /// decodes to more than <bytes> bytes". Unbounded unless set.
  void LimitDecodedSize(std::size_t bytes) { decoded_limit_ = bytes; }

 private:
  friend class DecodeAccess;
  std::size_t limit_;
  std::size_t spent_ = 0;
  std::size_t decoded_limit_ = static_cast<std::size_t>(-1);
  std::size_t decoded_ = 0;
};

/// Reads the first document of text, its aliases charged to budget ("yaml: document contains
/// excessive aliasing" once it is spent). Otherwise as Decode below.
errors::Result<DecodedYAML> Decode(std::string_view text, AliasBudget& budget);

/// Reads the first document of text. Errors are Go's: "yaml: line N: <problem>" for syntax
/// errors, "yaml: line N: exceeded max depth of 400", "yaml: document contains excessive
/// aliasing", "yaml: line N: map merge requires map or sequence of maps as the value",
/// "yaml: line N: mapping keys must be scalars", and "json: unsupported value: NaN" (+Inf,
/// -Inf) for floats JSON cannot hold, "yaml: line N: flow collection holds more than
/// 100000 entries", and "yaml: !!binary value contains invalid base64 data".
errors::Result<DecodedYAML> Decode(std::string_view text);

/// Reads the first document of text within the bounds of Decode and with its messages, but
/// gives what a reader of LoadNode's tree sees, in one pass over the text: every scalar as the
/// text it was written with ("0x1F", "yes", "1.10"; a null scalar stays null) and, of a key
/// given twice in one mapping, the first value, unless the mapping holds a merge key ("<<"):
/// then every entry and every entry of a merged mapping is set in document order and the last
/// one stays.
errors::Result<nlohmann::ordered_json> DecodeScalarTexts(std::string_view text);

/// Checks text against the bounds of Decode (depth, aliasing) and loads it as a node tree in
/// which merge keys are resolved. Fails with the messages of Decode.
errors::Result<YAML::Node> LoadNode(std::string_view text);

}  // namespace platform::goyaml
