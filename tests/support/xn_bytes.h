// Building and showing exact wire bytes in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xnt {

// Bytes().s16(1).i32(7).str("range") gives the big-endian wire form.
class Bytes {
 public:
  Bytes& s16(int v) {
    uint16_t u = static_cast<uint16_t>(v);
    b_.push_back(static_cast<char>(u >> 8));
    b_.push_back(static_cast<char>(u));
    return *this;
  }
  Bytes& i32(int v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int shift = 24; shift >= 0; shift -= 8) b_.push_back(static_cast<char>(u >> shift));
    return *this;
  }
  // A string item: int length then the bytes; the empty text is the int -1.
  Bytes& str(const std::string& s) {
    if (s.empty()) return i32(-1);
    i32(static_cast<int>(s.size()));
    b_ += s;
    return *this;
  }
  Bytes& ints(const std::vector<int>& v) {
    for (int x : v) i32(x);
    return *this;
  }
  Bytes& counted(const std::vector<int>& v) { return i32(static_cast<int>(v.size())).ints(v); }
  Bytes& raw(const std::string& s) {
    b_ += s;
    return *this;
  }
  const std::string& bytes() const { return b_; }
  operator std::string() const { return b_; }

 private:
  std::string b_;
};

// The crefs first..last, in order (empty when last < first).
inline std::vector<int> iota(int first, int last) {
  std::vector<int> v;
  for (int c = first; c <= last; ++c) v.push_back(c);
  return v;
}

// "00 01 ff ..." for failure messages.
inline std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out += ' ';
    unsigned char c = static_cast<unsigned char>(s[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace xnt
