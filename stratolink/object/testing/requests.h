#pragma once
// Tables of requests for the wrappers' tests: each row calls one operation on the bench and pins
// the method element the encoder wrote and what the call gave, as text. Header only: it asserts
// with GoogleTest, which the testing library does not link.
//
//   Check(*bench, {
//     {"PowerOn sends no host", "PowerOnVM_Task", kTaskReturned, [&] { return
//     Text(vm->PowerOn(Bg())); },
//      NS("PowerOnVM_Task") + "<_this type=\"VirtualMachine\">vm-7</_this></PowerOnVM_Task>",
//      "Task:task-1"},
//   });

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/errors/errors.h"
#include "stratolink/object/testing/bench.h"

namespace stratolink::object::testing {

/// The content of a response element that names the task "task-1".
inline constexpr const char* kTaskReturned = "<returnval type=\"Task\">task-1</returnval>";

/// A reply of method whose response element holds inner.
inline Answer ResponseOf(const std::string& method, const std::string& inner = "") {
  return Answer::Body("<" + method + "Response xmlns=\"urn:oxla25\">" + inner + "</" + method +
                      "Response>");
}
/// The start tag of a method element: <method xmlns="urn:oxla25">.
inline std::string NS(const std::string& method) { return "<" + method + " xmlns=\"urn:oxla25\">"; }

/// What a call gave, as text: "ok", "error: " and the error's message, the text form of a
/// returned wrapper or reference ("none" for no wrapper), or "record" for a returned record.
inline std::string Text(const errors::Status& st) {
  return st ? "ok" : "error: " + st.error().Message();
}
template <class T>
std::string Text(const errors::Result<T>& r) {
  if (!r) return "error: " + r.error().Message();
  if constexpr (std::is_convertible_v<const T&, const oxtypes::ManagedObjectReference&>) {
    return oxtypes::String(static_cast<const oxtypes::ManagedObjectReference&>(*r));
  } else if constexpr (requires { (*r)->GetReference(); }) {
    if (!*r) return "none";
    return oxtypes::String((*r)->GetReference());
  } else if constexpr (requires { (*r).get(); }) {
    return *r ? "record" : "none";
  } else if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else {
    return std::to_string(*r);
  }
}

struct Row {
  std::string name;
  /// The method answered, and the content of its response element.
  std::string method;
  std::string returned;
  std::function<std::string()> call;
  /// The method element the call sent, and what the call gave.
  std::string element;
  std::string result;
};

/// Runs each row on a bench whose only answer to its method is the row's: one call of the
/// method with the row's element, and the row's result.
inline void Check(Bench& bench, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bench.ClearCalls();
    bench.On(row.method, ResponseOf(row.method, row.returned));
    EXPECT_EQ(row.call(), row.result);
    auto calls = bench.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, row.method);
    EXPECT_EQ(calls[0].element, row.element);
  }
}

}  // namespace stratolink::object::testing
