// Events typed from parameters of every kind made from arbitrary bytes: texts, numbers (NaN and
// infinities included), dates of many durations. A typed event must always be writable as JSON,
// and its journal record must read back as the same event and be written by the batcher's
// record writer exactly as the event renders itself. The raw bytes themselves, read as a record,
// must never crash the reader, and reader and writer must agree on whether they are one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ratio>
#include <span>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "model/AttributeValue.h"
#include "model/Event.h"

namespace {

using namespace std::chrono;
using pulsegram::Value;

template <class Duration, class Rep>
Value dateOf(Rep count) {
  return Value(time_point<system_clock, Duration>(Duration(count)));
}

Value valueFrom(pulsegram::fuzz::FuzzInput& input, int depth) {
  switch (input.byte() % 17) {
    case 0: return Value(input.text());
    case 1: return Value(input.byte() % 2 == 1);
    case 2: return Value(input.number<std::int64_t>());
    case 3: return Value(input.number<std::uint64_t>());
    case 4: return Value(input.number<double>());  // any bit pattern: NaN, infinities, subnormals
    case 5: return Value(input.number<float>());
    case 6: return dateOf<nanoseconds>(input.number<std::int64_t>());
    case 7: return dateOf<seconds>(input.number<std::int64_t>());
    case 8: return dateOf<days>(input.number<std::int32_t>());
    case 9: return dateOf<duration<std::int64_t, std::ratio<31'556'952>>>(input.number<std::int64_t>());
    case 10: return dateOf<duration<double>>(input.number<double>());
    case 11: return dateOf<duration<std::uint64_t, std::ratio<1, 111>>>(input.number<std::uint64_t>());
    case 12: return dateOf<duration<std::int64_t, std::atto>>(input.number<std::int64_t>());
    case 13: {
      if (depth > 2) return Value();
      Value::Array array;
      for (int count = input.byte() % 3; count > 0; --count) array.push_back(valueFrom(input, depth + 1));
      return Value(std::move(array));
    }
    case 14: return Value(static_cast<long double>(input.number<double>()) * 1e300L);
    case 15:
      return dateOf<duration<std::int64_t, std::ratio<999'999'937, 999'999'929>>>(
          input.number<std::int64_t>());
    default: return Value();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pulsegram;
  fuzz::FuzzInput input(data, size);
  const std::string name = input.text(48);
  Parameters parameters;
  for (int count = input.byte() % 8; count > 0; --count) {
    auto key = input.text(16);
    parameters.emplace_back(std::move(key), valueFrom(input, 0));
  }

  for (const auto& [key, value] : parameters) {
    const auto typed = AttributeValue::make(value);
    if (typed.ok() && typed->valueType() == AttributeValue::ServerAttributeValueType::date &&
        typed->stringValue()->size() != 24) {
      std::abort();  // always "yyyy-MM-ddTHH:mm:ss.SSSZ"
    }
  }
  const auto event = Event::make(name, parameters);
  if (event.ok()) {
    const auto rendered = event->renderedParams();  // strict: throws on anything JSON can't carry
    std::vector<std::byte> record(event->recordSize());
    event->writeRecord(record.data());
    const auto restored = Event::fromRecord(record);
    if (!restored || restored->renderedParams() != rendered) std::abort();
    std::string written;
    if (!Event::RecordWriter().append(record, written) || written != rendered) std::abort();
  }
  (void)Event::make(name).params().dump();

  const auto raw = std::as_bytes(std::span(data, size));
  std::string written;
  if (Event::fromRecord(raw).has_value() != Event::RecordWriter().append(raw, written)) std::abort();
  return 0;
}
