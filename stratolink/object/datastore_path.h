#pragma once
// The text form of a file on a datastore: the datastore's name in square brackets, then, when the
// path is not empty, a blank and the slash-separated path ("[ds1] vm1/vm1.log").

#include <string>
#include <string_view>

namespace stratolink::object {

/// A file or folder on a datastore.
struct DatastorePath {
  /// The datastore's name as written between the brackets (may be empty).
  std::string Datastore;
  /// The path inside the datastore, relative to its root (may be empty).
  std::string Path;

  /// Reads the bracket form, white space around it ignored; false and the record unchanged for
  /// text that is not in that form.
  bool FromString(std::string_view text);
  /// "[" Datastore "]", then " " Path when Path is not empty.
  std::string String() const;
  /// Whether Path names a virtual disk descriptor (its extension is ".vmdk" in this case).
  bool IsVMDK() const;
};

}  // namespace stratolink::object
