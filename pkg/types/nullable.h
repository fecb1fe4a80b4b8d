#pragma once
// Lists and maps that remember whether they were ever set: the serialised specification writes
// one that was never set as null and one set to nothing as [] or {}.

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pkg::types {

template <typename C>
class Nullable {
 public:
  using value_type = typename C::value_type;
  using const_iterator = typename C::const_iterator;

  /// Never set: null.
  Nullable() = default;
  /// Set, possibly to nothing.
  Nullable(C items) : items_(std::move(items)), set_(true) {}
  Nullable(std::initializer_list<value_type> items) : items_(items), set_(true) {}

  /// Set to nothing: [] or {}.
  static Nullable Empty() { return Nullable(C{}); }

  /// Never set and holding nothing.
  bool IsNull() const { return !set_ && items_.empty(); }

  const C& Items() const { return items_; }
  /// Access for filling; the container counts as set from here on.
  C& Mutable() {
    set_ = true;
    return items_;
  }

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  /// Element i of a list.
  const auto& operator[](size_t i) const { return items_[i]; }

  /// Appends to a list, which counts as set from here on.
  void push_back(value_type v) { Mutable().push_back(std::move(v)); }

 private:
  C items_;
  bool set_ = false;
};

template <typename T>
using List = Nullable<std::vector<T>>;

using StringMap = Nullable<std::map<std::string, std::string>>;

}  // namespace pkg::types
