// ku_str: the platform's text value. Copies are independent values.
#pragma once

#include <string>

class ku_str {
 public:
  ku_str() = default;
  ku_str(const char* text);               // null gives the empty text
  explicit ku_str(char c);                // one character
  explicit ku_str(int value);             // signed decimal
  ku_str(int length, const char* bytes);  // exactly `length` raw bytes
  explicit ku_str(std::string text) : text_(std::move(text)) {}

  ku_str(const ku_str&) = default;
  ku_str(ku_str&&) noexcept = default;
  ku_str& operator=(const ku_str&) = default;
  ku_str& operator=(ku_str&&) noexcept = default;

  ku_str& append(ku_str const& tail);

  const char* c_str() const { return text_.c_str(); }
  int length() const { return static_cast<int>(text_.size()); }
  bool empty() const { return text_.empty(); }
  const std::string& str() const { return text_; }

  friend bool operator==(ku_str const& a, ku_str const& b) { return a.text_ == b.text_; }
  friend bool operator!=(ku_str const& a, ku_str const& b) { return a.text_ != b.text_; }

 private:
  std::string text_;
};
