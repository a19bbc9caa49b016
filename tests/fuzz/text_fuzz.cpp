// UTF-8 repair and the grapheme cut of event names, on arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzInput.h"
#include "support/Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pulsegram;
  fuzz::FuzzInput input(data, size);
  // The grapheme limit ranges from 0 to 47.
  const std::size_t limit = input.byte() % 48;
  const std::string text = input.rest();

  const std::string repaired = repairUtf8(text);
  if (!isValidUtf8(repaired)) std::abort();
  // Repair must change the text exactly when it was ill-formed, and repairing a second time must
  // change nothing.
  if (isValidUtf8(text) != (repaired == text)) std::abort();
  if (repairUtf8(repaired) != repaired) std::abort();

  bool wasCut = false;
  const std::string cut = cutToGraphemes(repaired, limit, wasCut);
  if (!isValidUtf8(cut)) std::abort();
  // The cut must be valid on its own and a prefix of the repaired text, and a result reported as
  // uncut must be the whole text.
  if (repaired.compare(0, cut.size(), cut) != 0) std::abort();  // a prefix
  if (!wasCut && cut != repaired) std::abort();
  return 0;
}
