#include "kernel/ku_strFormat.h"

#include <string>

ku_strFormat& ku_strFormat::operator>>(const char* templ) {
  templ_ = templ ? templ : "";
  pos_ = 0;
  out_.clear();
  return *this;
}

// Copies template text to the output, turning "%%" into '%'. With
// stopAtConversion, stops at the next "%d" or "%s", which it consumes;
// otherwise copies to the end, dropping conversions that got no operand.
void ku_strFormat::copyLiteral(bool stopAtConversion) {
  while (pos_ < templ_.size()) {
    char c = templ_[pos_];
    if (c == '%' && pos_ + 1 < templ_.size()) {
      char k = templ_[pos_ + 1];
      if (k == '%') {
        out_ += '%';
        pos_ += 2;
        continue;
      }
      if (k == 'd' || k == 's') {
        pos_ += 2;
        if (stopAtConversion) return;
        continue;  // a conversion left without an operand gives nothing
      }
    }
    out_ += c;
    ++pos_;
  }
}

// The literal text up to the next conversion, then the operand in its place;
// with no conversion left, the rest of the template and then the operand.
void ku_strFormat::fill(const std::string& operand) {
  copyLiteral(true);
  out_ += operand;
}

ku_strFormat& ku_strFormat::operator<<(int value) {
  fill(std::to_string(value));
  return *this;
}

ku_strFormat& ku_strFormat::operator<<(ku_str const& value) {
  fill(value.str());
  return *this;
}

ku_strFormat& ku_strFormat::operator<<(const char* value) {
  fill(value ? value : "");
  return *this;
}

ku_str ku_strFormat::ku_flushStr() {
  copyLiteral(false);
  ku_str result(std::move(out_));
  templ_.clear();
  pos_ = 0;
  out_.clear();
  return result;
}
