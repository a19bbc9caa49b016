// The smallest host program: links the library and prints its version.
#include <pulsegram/Version.h>

#include <iostream>

int main() {
  std::cout << "Pulsegram " << pulsegram::versionString() << " is linked and ready.\n";
  return 0;
}
