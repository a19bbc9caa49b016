#pragma once

// Reads typed pieces off a fuzzer's input, front to back; past the end everything is zero or
// empty, so a target never has to check what is left.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace pulsegram::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto value = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
  }

  template <class T>
  T number() {
    T value{};
    const std::size_t taken = rest_.size() < sizeof value ? rest_.size() : sizeof value;
    std::memcpy(&value, rest_.data(), taken);
    rest_.remove_prefix(taken);
    return value;
  }

  /// Text of up to `longest` bytes, its length chosen by the input.
  std::string text(std::size_t longest = 64) {
    const std::size_t wanted = byte() % (longest + 1);
    const std::size_t taken = wanted < rest_.size() ? wanted : rest_.size();
    std::string piece(rest_.substr(0, taken));
    rest_.remove_prefix(taken);
    return piece;
  }

  /// Whatever is left.
  std::string rest() {
    std::string all(rest_);
    rest_ = {};
    return all;
  }

 private:
  std::string_view rest_;
};

}  // namespace pulsegram::fuzz
