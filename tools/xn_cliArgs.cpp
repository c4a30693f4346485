/*
 * Steps through a command line word by word and turns words into checked numbers, ranges and
 * time-outs. The position moves on only when a call takes a word, so a caller can try flag() and
 * option() in turn on the same word. word(), take() and isOption() index without a check, so
 * done() must be false before them. The parsers store a result only on success; otherwise they
 * return false with the reason in *why.
 */
#include "tools/xn_cliArgs.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const double kMaxSeconds = 24.0 * 3600.0;

// A digit or point after the optional sign is enough: "-5", "-.5" and even "-5x" are not options.
// The rest of the word is not looked at here.
bool looksNumeric(std::string const& text) {
  size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  return i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.');
}

}  // namespace

xn_cliArgs::xn_cliArgs(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) words_.emplace_back(argv[i]);
}

bool xn_cliArgs::isOption() const {
  std::string const& w = word();
  return w.size() > 1 && w[0] == '-' && !looksNumeric(w);
}

bool xn_cliArgs::flag(const char* name) {
  if (done() || word() != name) return false;
  ++pos_;
  return true;
}

bool xn_cliArgs::option(const char* name, std::string* value) {
  if (done()) return false;
  std::string const& w = word();
  size_t n = std::strlen(name);
  if (w.compare(0, n, name) != 0) return false;
  if (w.size() == n) {
    ++pos_;
    // Still true without a value: a false would send the caller's chain on to isOption(), which
    // would read past the last word.
    if (done()) {
      fail(std::string(name) + " needs a value");
      value->clear();
      return true;
    }
    *value = take();
    return true;
  }
  // "--batches" begins with "--batch" but is another option. "--batch=" is accepted with an empty
  // value.
  if (w[n] != '=') return false;
  *value = w.substr(n + 1);
  ++pos_;
  return true;
}

bool xn_cliArgs::endOfOptions() {
  if (done() || word() != "--") return false;
  ++pos_;
  return true;
}

bool xn_cliArgs::fail(std::string const& text) {
  if (failure_.empty()) failure_ = text;
  return false;
}

bool xn_parseInt(std::string const& text, int* value, std::string* why) {
  size_t i = 0;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  bool digits = i < text.size();
  for (size_t k = i; k < text.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(text[k]))) digits = false;
  }
  if (!digits) {
    *why = "'" + text + "' is not a number";
    return false;
  }
  // strtoll sets errno on overflow but never clears it, so an older ERANGE would reject a good
  // number.
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
    *why = "'" + text + "' is out of range (" + std::to_string(INT_MIN) + " to " + std::to_string(INT_MAX) + ")";
    return false;
  }
  *value = static_cast<int>(v);
  return true;
}

bool xn_parseCount(std::string const& text, int minimum, int* value, std::string* why) {
  int v = 0;
  if (!xn_parseInt(text, &v, why)) return false;
  if (v < minimum) {
    *why = "'" + text + "' is below " + std::to_string(minimum);
    return false;
  }
  *value = v;
  return true;
}

bool xn_parseCrefRange(std::string const& text, int* first, int* last, std::string* why) {
  // The separator is the first ':' after the first character, so that
  // "-5:-1" splits after the sign of the first number.
  size_t colon = text.find(':', 1);
  if (text.empty() || colon == std::string::npos) {
    *why = "'" + text + "' is not a range A:B";
    return false;
  }
  int a = 0;
  int b = 0;
  // An empty half, as in "5:", fails here. The order of the ends is not checked, so "10:1" passes.
  if (!xn_parseInt(text.substr(0, colon), &a, why) || !xn_parseInt(text.substr(colon + 1), &b, why)) return false;
  *first = a;
  *last = b;
  return true;
}

bool xn_parseSeconds(std::string const& text, double* seconds, std::string* why) {
  bool digit = false;
  bool dot = false;
  bool ok = !text.empty();
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      ok = false;
    }
  }
  if (!ok || !digit) {
    *why = "'" + text + "' is not a number of seconds";
    return false;
  }
  double v = std::strtod(text.c_str(), nullptr);
  if (!(v <= kMaxSeconds)) {
    *why = "'" + text + "' seconds is more than a day";
    return false;
  }
  *seconds = v;
  return true;
}

long xn_timeoutUs(double seconds) {
  if (seconds <= 0) return -1;
  double us = seconds * 1e6;
  // Compared as double because long may have 32 bits: 3600 s is 3.6e9 us and becomes 2147483647,
  // while 0.5 s gives 500000.
  return us > static_cast<double>(INT_MAX) ? INT_MAX : static_cast<long>(us);
}

std::string xn_secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}
