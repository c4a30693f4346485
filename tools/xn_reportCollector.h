// Catches what the kernel reports (errors and messages) while it lives, so a
// program can tell its user one clear line instead of the kernel's raw ones.
//
//   xn_reportCollector reports;
//   ko_File* f = xn_connectToService(server);
//   if (f == nullptr) fail(reports.firstText());   // "Cannot connect to ...: ..."
//
// The first report is kept (later ones usually follow from it); every report
// also goes to the optional observer. The previous sinks come back at the end.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "kernel/ku_assert.h"
#include "kernel/ku_err.h"

class xn_reportCollector {
 public:
  typedef std::function<void(std::string const& tag, std::string const& text, bool isError)> Observer;

  explicit xn_reportCollector(Observer observer = Observer());
  ~xn_reportCollector();
  xn_reportCollector(const xn_reportCollector&) = delete;
  xn_reportCollector& operator=(const xn_reportCollector&) = delete;

  bool any() const;
  std::string firstTag() const;
  std::string firstText() const;
  // The first report's kind (kernel/ku_errKind.h).
  ku_errKind firstKind() const;
  // Forgets what was caught so far.
  void clear();

 private:
  void take(std::string const& tag, std::string const& text, bool isError);

  mutable std::mutex lock_;
  bool any_ = false;
  std::string tag_;
  std::string text_;
  ku_errKind kind_ = ku_errKind::failed;
  Observer observer_;
  ku_reportSink previousErrors_;
  ku_reportSink previousMessages_;
};

// A text from a peer made fit for one log line: control characters shown as
// \xNN, and at most `limit` bytes (then "...").
std::string xn_printable(std::string const& text, size_t limit = 300);
