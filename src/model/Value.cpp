/*
 * Answers questions about the variant inside a `Value`. `kind` maps each alternative to a
 * category: both integer widths count as integer, and both date forms count as date. The accessors
 * return a value only when the stored alternative fits and nothing otherwise.
 */
#include "pulsegram/Value.h"

namespace pulsegram {

Value::Kind Value::kind() const noexcept {
  struct Visitor {
    Kind operator()(const std::monostate&) const { return Kind::null; }
    Kind operator()(const std::string&) const { return Kind::text; }
    Kind operator()(bool) const { return Kind::boolean; }
    Kind operator()(std::int64_t) const { return Kind::integer; }
    Kind operator()(std::uint64_t) const { return Kind::integer; }
    Kind operator()(double) const { return Kind::floatingPoint; }
    Kind operator()(const Timestamp&) const { return Kind::date; }
    Kind operator()(const detail::OutOfRangeDate&) const { return Kind::date; }
    Kind operator()(const Array&) const { return Kind::array; }
    Kind operator()(const Dictionary&) const { return Kind::dictionary; }
    Kind operator()(const std::any&) const { return Kind::object; }
  };
  return std::visit(Visitor{}, storage_);
}

std::optional<bool> Value::boolean() const noexcept {
  if (const auto* flag = std::get_if<bool>(&storage_)) return *flag;
  return std::nullopt;
}

// Integers are widened to double and can lose precision above 2^53; for example 2^53 + 1 comes
// back as 2^53.
std::optional<double> Value::number() const noexcept {
  if (const auto* number = std::get_if<double>(&storage_)) return *number;
  if (const auto* number = std::get_if<std::int64_t>(&storage_)) return static_cast<double>(*number);
  if (const auto* number = std::get_if<std::uint64_t>(&storage_)) return static_cast<double>(*number);
  return std::nullopt;
}

// An out-of-range date gives nothing here, even though `kind` reports it as a date.
std::optional<Value::Timestamp> Value::date() const noexcept {
  if (const auto* date = std::get_if<Timestamp>(&storage_)) return *date;
  return std::nullopt;
}

}  // namespace pulsegram
