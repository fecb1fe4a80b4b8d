/*
 * Turns logger key/value pairs into one line of text and appends text to a log file. BuildLine
 * first sorts the pairs into the message, the error and the remaining keys, then joins them,
 * calling Value::JSON for the remaining values. Value::GoString serves the failure texts for pairs
 * of the wrong type. AppendToFile is separate from this and has no error result: it ends the
 * process when it fails.
 */
#include "pkg/log/line.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "platform/fileio/fileio.h"
#include "platform/gojson/floatfmt.h"
#include "platform/gojson/gojson.h"

namespace pkg::log {

std::string Value::GoString() const {
  switch (kind_) {
    case Kind::kString:
      return str_;
    case Kind::kError:
      return err_->Message();
    case Kind::kBool:
      // A bool is kept in int_, so 0 and 1 choose the word here and in JSON.
      return fmt::format("%!s(bool={})", int_ ? "true" : "false");
    case Kind::kInt:
      return fmt::format("%!s(int={})", int_);
    case Kind::kUint:
      return fmt::format("%!s(uint={})", uint_);
    case Kind::kFloat:
      return fmt::format("%!s(float64={})", platform::gojson::FormatFloatShortest(float_, 'g'));
    case Kind::kJson:
      return fmt::format("%!s(json={})", platform::gojson::Marshal(json_));
    case Kind::kNull:
      break;
  }
  return "%!s(<nil>)";
}

errors::Result<std::string> Value::JSON() const {
  switch (kind_) {
    case Kind::kString:
      return platform::gojson::Marshal(str_);
    case Kind::kError:
      return std::string("{}");
    case Kind::kBool:
      return std::string(int_ ? "true" : "false");
    case Kind::kInt:
      return std::to_string(int_);
    case Kind::kUint:
      return std::to_string(uint_);
    case Kind::kFloat:
      return platform::gojson::TryMarshal(float_);
    case Kind::kJson:
      return platform::gojson::TryMarshal(json_);
    case Kind::kNull:
      break;
  }
  return std::string("null");
}

errors::Result<std::string> BuildLine(std::string_view prefix, const std::vector<Value>& pairs) {
  if (pairs.size() % 2 != 0)
    return errors::Fail(errors::New("log entry cannot have odd number off keyAndValues"));
  std::string msg;
  std::optional<errors::Error> err;
  std::vector<std::string> keys;
  std::vector<const Value*> values;
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    const Value& k = pairs[i];
    const Value& v = pairs[i + 1];
    if (k.kind() != Value::Kind::kString)
      return errors::Fail(errors::New("WARNING: key is not a string: " + k.GoString()));
    // msg and error never reach the key list; if one is repeated, the last value counts.
    if (k.str() == "msg") {
      if (v.kind() != Value::Kind::kString)
        return errors::Fail(
            errors::New("WARNING: the msg value is not of type string: " + v.GoString()));
      msg = v.str();
      continue;
    }
    if (k.str() == "error") {
      if (v.kind() != Value::Kind::kError)
        return errors::Fail(
            errors::New("WARNING: the error value is not of type error: " + v.GoString()));
      err = *v.err();
      continue;
    }
    bool seen = false;
    // A repeated key keeps its first place and takes its latest value: a=1, b=2, a=3 ends as a=3
    // b=2.
    for (std::size_t j = 0; j < keys.size(); ++j)
      if (keys[j] == k.str()) {
        values[j] = &v;
        seen = true;
      }
    if (!seen) {
      keys.push_back(k.str());
      values.push_back(&v);
    }
  }
  std::string line;
  if (!prefix.empty()) line += fmt::format("[{}] ", prefix);
  line += msg;
  // Message "x" with error "y" gives "x: y"; with an empty message the error stands without the
  // colon.
  if (err) {
    if (!msg.empty()) line += ": ";
    line += err->Message();
  }
  for (std::size_t j = 0; j < keys.size(); ++j) {
    auto json = values[j]->JSON();
    if (!json) return errors::Fail(errors::New("Failed to marshal " + json.error().Message()));
    line += fmt::format(" {}={}", keys[j], *json);
  }
  // A break is added only if the line lacks one at its end, and an empty line becomes just the
  // break.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void AppendToFile(const std::string& path, std::string_view text, unsigned dir_mode) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      std::string cur;
      bool failed = false;
      for (const auto& part : dir) {
        // For /var/log the steps are /, /var and /var/log; the test for "/" avoids a doubled
        // slash.
        cur = cur.empty() || cur == "/" ? cur + part.string() : cur + "/" + part.string();
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), dir_mode) != 0 && errno != EEXIST) failed = true;
      }
      // A failed mkdir does not stop the loop, but any failure other than an existing name ends
      // the process here.
      if (failed || !std::filesystem::is_directory(dir, ec)) {
        std::cerr << "Unable to create log directory: " << dir.string() << std::flush;
        std::exit(1);
      }
    }
  }
  auto opened = platform::fileio::OpenAppending(path, 0600);
  if (!opened) {
    std::cerr << opened.error().Message() << std::flush;
    std::exit(1);
  }
  auto written = platform::fileio::WriteAll(*opened, text, path);
  // The file is closed even after a failed write, and the write's error is the one reported when
  // both fail.
  auto closed = platform::fileio::Close(*opened, path);
  if (!written || !closed) {
    std::cerr << (!written ? written : closed).error().Message() << std::flush;
    std::exit(1);
  }
}

}  // namespace pkg::log
