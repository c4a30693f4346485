/*
 * Turns a command line into a list of plain words, lets a program take them from the front one at
 * a time, and checks the numbers, ranges and times among them. The constructor does all the
 * splitting of short options, so the later calls compare whole words. flag() and option() also
 * record each name they are asked about, and unknownOption() draws its suggestion from that
 * record, so it is of use only after the program has tried its options on the word. The parsers
 * write their result on success alone and otherwise put the reason in *why.
 */
#include "tools/xn_cliArgs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const double kMaxSeconds = 24.0 * 3600.0;

bool looksNumeric(std::string const& text) {
  size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  return i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.');
}

}  // namespace

xn_cliArgs::xn_cliArgs(int argc, char** argv, const char* valuedShort) {
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    // The "--" stays in the list for endOfOptions() to find; the words after it are no longer
    // split.
    if (w == "--") options = false;
    // "-cs", "-s127.0.0.1:1", "-cb10": short options written together.
    bool shortGroup = options && w.size() > 2 && w[0] == '-' && w[1] != '-' && !looksNumeric(w);
    if (!shortGroup) {
      words_.push_back(w);
      continue;
    }
    for (size_t k = 1; k < w.size(); ++k) {
      words_.push_back(std::string("-") + w[k]);
      // A letter that takes a value ends the group: with "b" among them, "-cb10" becomes -c, -b
      // and 10, where going on would make options of the digits. "-s=" yields an empty value, so
      // the next word is not taken for it.
      if (std::strchr(valuedShort, w[k]) != nullptr) {
        // The rest of the word, if any, is its value ("-s=ADDR" as "-sADDR").
        if (k + 1 < w.size()) words_.push_back(w.substr(w[k + 1] == '=' ? k + 2 : k + 1));
        break;
      }
    }
  }
}

void xn_cliArgs::note(const char* name) {
  for (std::string const& k : known_) {
    if (k == name) return;
  }
  known_.emplace_back(name);
}

namespace {

// The edit distance of two short texts (insertions, deletions, changes, swaps of neighbours).
size_t distance(std::string const& a, std::string const& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. Row 0 is
  // pure insertions, column 0 pure deletions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t change = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min(std::min(d[i - 1][j] + 1, d[i][j - 1] + 1), change);
      // A swap costs 1 where two changes would cost 2, so --cuont is 1 away from --count.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string xn_closestName(std::string const& word, std::vector<std::string> const& candidates) {
  std::string best;
  size_t bestDistance = 3;  // closer than this, or no suggestion
  for (std::string const& k : candidates) {
    if (k.size() < 3) continue;  // too short to guess from
    size_t d = distance(word, k);
    if (d < bestDistance) {
      bestDistance = d;
      best = k;
    }
  }
  return best;
}

std::string xn_cliArgs::unknownOption() const {
  // word() must not be read past the last word. The empty text used instead gets no suggestion, as
  // a candidate of 3 or more characters is at least 3 edits away from it.
  std::string w = done() ? std::string() : word();
  std::string text = "unknown option " + w;
  std::string best = xn_closestName(w.substr(0, w.find('=')), known_);
  if (!best.empty()) text += " (did you mean " + best + "?)";
  return text;
}

// "--" counts as an option here, so endOfOptions() has to be asked first.
bool xn_cliArgs::isOption() const {
  std::string const& w = word();
  return w.size() > 1 && w[0] == '-' && !looksNumeric(w);
}

bool xn_cliArgs::askedFlag(std::string const& name) const {
  return std::find(flags_.begin(), flags_.end(), name) != flags_.end();
}

bool xn_cliArgs::askedOption(std::string const& name) const {
  return !askedFlag(name) && std::find(known_.begin(), known_.end(), name) != known_.end();
}

bool xn_cliArgs::flag(const char* name) {
  // Noted before the comparison, so that names which do not match are known too.
  note(name);
  if (!askedFlag(name)) flags_.emplace_back(name);
  if (done() || word() != name) return false;
  ++pos_;
  return true;
}

bool xn_cliArgs::option(const char* name, std::string* value) {
  note(name);
  if (done()) return false;
  std::string const& w = word();
  size_t n = std::strlen(name);
  // A matching beginning is not enough: "--batches" begins with "--batch", and the test for '='
  // below turns it away.
  if (w.compare(0, n, name) != 0) return false;
  if (w.size() == n) {
    ++pos_;
    // The result is true even without a value, so that the caller does not go on to report an
    // unknown option. A next word is taken as the value whatever it looks like, a leading '-'
    // included.
    if (done()) {
      fail(std::string(name) + " needs a value");
      value->clear();
      return true;
    }
    *value = take();
    return true;
  }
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
  // strtoll sets errno on overflow but does not clear it on success. 3000000000 fits a long long
  // and is caught by the comparison with INT_MAX instead.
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
  // ":5" has no separator after its first character and fails here; "1:2:3" fails below, as "2:3"
  // is not a number. The order of the two crefs is not checked, so "9:3" passes.
  if (text.empty() || colon == std::string::npos) {
    *why = "'" + text + "' is not a range A:B";
    return false;
  }
  int a = 0;
  int b = 0;
  if (!xn_parseInt(text.substr(0, colon), &a, why) || !xn_parseInt(text.substr(colon + 1), &b, why)) return false;
  *first = a;
  *last = b;
  return true;
}

bool xn_parseSeconds(std::string const& text, double* seconds, std::string* why) {
  bool digit = false;
  bool dot = false;
  bool ok = !text.empty();
  // strtod would also take signs, exponents and "inf", so the characters are checked before it
  // runs.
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
  // Compared before the cast, as the value may not fit a long of 32 bits. INT_MAX microseconds is
  // about 2147 s, so an hour is cut to that.
  return us > static_cast<double>(INT_MAX) ? INT_MAX : static_cast<long>(us);
}

std::string xn_secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}
