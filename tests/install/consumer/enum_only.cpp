// Uses only the enumerators: the linker may drop the platform layer beneath.
#include <cstdio>
#include <string>

#include "enum/xn_enum.h"
#include "qorxn_version.h"

int main() {
  int odd[] = {5, 1, 3};
  xn_Enum* e = xn_cEnumSubtract(xn_cEnumDummy(nullptr, 1, 6), xn_cEnumArray(nullptr, odd, 3, 0, 0));
  std::string crefs;
  for (short ok = e->first(); ok; ok = e->next()) crefs += std::to_string(e->cref()) + " ";
  xn_krEnum(e);
  bool ok = crefs == "2 4 6 " && std::string(QORXN_VERSION).find('.') != std::string::npos;
  std::printf("consumer: %s (enum only, %s, QORxn %s)\n", ok ? "ok" : "WRONG", crefs.c_str(), QORXN_VERSION);
  return ok ? 0 : 1;
}
