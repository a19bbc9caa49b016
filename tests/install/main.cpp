#include <pulsegram/Version.h>

#include <iostream>

int main() {
  std::cout << "pulsegram " << pulsegram::versionString() << '\n';
  return 0;
}
