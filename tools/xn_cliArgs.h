// Reading the command lines of the host programs: options, numbers, ranges.
//
//   xn_cliArgs args(argc, argv);
//   while (!args.done()) {
//     std::string value;
//     if (args.flag("--count")) ...
//     else if (args.option("--batch", &value)) ...  // "--batch 50" or "--batch=50"
//     else if (args.isOption()) return args.fail("unknown option " + args.word());
//     else positional.push_back(args.take());
//   }
//
// Numbers are strict: an optional sign and decimal digits, nothing else, within
// the range of the type.
#pragma once

#include <string>
#include <vector>

class xn_cliArgs {
 public:
  // `valuedShort`: the letters of the short options that take a value ("sb"
  // for -s ADDR and -b N). With them a short option takes its value attached
  // ("-s127.0.0.1:7300"), and short flags bundle ("-cs ADDR" is "-c -s ADDR").
  xn_cliArgs(int argc, char** argv, const char* valuedShort = "");

  bool done() const { return pos_ >= words_.size(); }
  // The current word.
  const std::string& word() const { return words_[pos_]; }
  // Takes the current word.
  std::string take() { return words_[pos_++]; }
  // The current word begins with '-' and is not a lone "-" or a negative number.
  bool isOption() const;
  // Takes the current word when it is exactly `name`.
  bool flag(const char* name);
  // Takes "name VALUE" or "name=VALUE". A missing value is recorded as a
  // failure (see failed()) and the option is still taken.
  bool option(const char* name, std::string* value);
  // "--" ends the options: every later word is positional.
  bool endOfOptions();

  // "unknown option --cuont (did you mean --count?)": the current word, and
  // the closest of the options asked for so far when one is close.
  std::string unknownOption() const;
  // Whether flag() or option() was asked about `name` ("--listen") so far:
  // after a word that matched nothing, every option of the program was.
  bool askedFlag(std::string const& name) const;
  bool askedOption(std::string const& name) const;

  // Records a usage failure; the first one is kept. Returns false.
  bool fail(std::string const& text);
  bool failed() const { return !failure_.empty(); }
  const std::string& failure() const { return failure_; }

 private:
  std::vector<std::string> words_;
  size_t pos_ = 0;
  // Every option name flag() and option() were asked about: what a misspelt one is compared with.
  std::vector<std::string> known_;
  // Those of them asked for by flag(): options without a value.
  std::vector<std::string> flags_;
  void note(const char* name);
  std::string failure_;
};

// Of `candidates`, the one closest to `word` (a misspelt option or name): an
// edit distance below 3, the first of the closest; empty when none is close.
std::string xn_closestName(std::string const& word, std::vector<std::string> const& candidates);

// Strict decimal int; false (with *why) for anything else, overflow included.
bool xn_parseInt(std::string const& text, int* value, std::string* why);
// A count of at least `minimum`.
bool xn_parseCount(std::string const& text, int minimum, int* value, std::string* why);
// "A:B", two crefs.
bool xn_parseCrefRange(std::string const& text, int* first, int* last, std::string* why);
// Seconds, a decimal number >= 0 ("2", "0.5"); at most a day.
bool xn_parseSeconds(std::string const& text, double* seconds, std::string* why);
// A time-out of `seconds` as a wait takes it, in microseconds: -1 (no limit)
// for 0 or less, and at most INT_MAX (a client enumerator keeps it in an int).
long xn_timeoutUs(double seconds);
// "2 s", "0.5 s".
std::string xn_secondsText(double seconds);
