// ku_strFormat: printf-style text building in a chain.
//   fmt >> "slot %d of %s" << 3 << name;  ku_str t = fmt.ku_flushStr();
// Each operand fills the next %d or %s of the template; an operand with no
// conversion left is appended, a conversion left without an operand gives
// nothing. "%%" stands for one '%'.
#pragma once

#include <string>

#include "kernel/ku_str.h"

class ku_strFormat {
 public:
  ku_strFormat& operator>>(const char* templ);  // starts over with a new template
  ku_strFormat& operator<<(int value);
  ku_strFormat& operator<<(ku_str const& value);
  ku_strFormat& operator<<(const char* value);

  // The text built so far with the rest of the template; then starts over empty.
  ku_str ku_flushStr();

 private:
  void fill(const std::string& operand);
  void copyLiteral(bool stopAtConversion);

  std::string templ_;
  size_t pos_ = 0;
  std::string out_;
};
