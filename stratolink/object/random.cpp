#include "stratolink/object/random.h"

#include <mutex>
#include <random>

namespace stratolink::object {

namespace {

struct Source {
  std::mutex mu;
  std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<std::int32_t> draw{0, INT32_MAX};
};

Source& TheSource() {
  static Source* source = new Source;  // never destroyed: threads may draw while the process ends
  return *source;
}

}  // namespace

std::int32_t RandomInt31() {
  Source& s = TheSource();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.draw(s.engine);
}

}  // namespace stratolink::object
