/*
 * Builds the text from each kind of argument, turning a null pointer or a length below one into
 * the empty text.
 */
#include "kernel/ku_str.h"

#include <string>

ku_str::ku_str(const char* text) : text_(text ? text : "") {}

ku_str::ku_str(char c) : text_(1, c) {}

ku_str::ku_str(int value) : text_(std::to_string(value)) {}

ku_str::ku_str(int length, const char* bytes)
    : text_(bytes && length > 0 ? std::string(bytes, static_cast<size_t>(length)) : std::string()) {}

ku_str& ku_str::append(ku_str const& tail) {
  text_.append(tail.text_);
  return *this;
}
