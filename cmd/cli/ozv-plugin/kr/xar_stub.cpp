// The XAR reader and writer are the only parts of libarchive that need libxml2 (and through it
// ICU and the shared C++ runtime). The plug-in reads and writes tar archives only, so both answer
// as in a libarchive built without XML support.

#include <archive.h>

extern "C" int archive_read_support_format_xar(struct archive* a) {
  archive_set_error(a, -1, "Xar not supported on this platform");
  return ARCHIVE_WARN;
}

extern "C" int archive_write_set_format_xar(struct archive* a) {
  archive_set_error(a, -1, "Xar not supported on this platform");
  return ARCHIVE_FATAL;
}
