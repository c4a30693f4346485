/*
 * Puts itself in place of the kernel's error and message sinks for its lifetime, and keeps the
 * first report under a lock. Both sinks lead to take(), which also passes each report to the
 * observer. Collectors must end in the reverse order of their creation, since each one restores
 * the sinks it found.
 */
#include "tools/xn_reportCollector.h"

#include <cstdio>

xn_reportCollector::xn_reportCollector(Observer observer) : observer_(std::move(observer)) {
  previousErrors_ =
      ku_setErrorSink([this](ku_msgProj, ku_str const& tag, ku_str const& text) { take(tag.str(), text.str(), true); });
  previousMessages_ = ku_setMessageSink(
      [this](ku_msgProj, ku_str const& tag, ku_str const& text) { take(tag.str(), text.str(), false); });
}

xn_reportCollector::~xn_reportCollector() {
  ku_setErrorSink(previousErrors_);
  ku_setMessageSink(previousMessages_);
}

void xn_reportCollector::take(std::string const& tag, std::string const& text, bool isError) {
  Observer observer;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!any_) {
      any_ = true;
      tag_ = tag;
      text_ = text;
      // The kind is not an argument of the sink, so it is read here, while the report is being
      // delivered.
      kind_ = ku_reportKind();
    }
    observer = observer_;
  }
  // Called after the lock is released, so an observer may itself call firstText() or clear()
  // without deadlock.
  if (observer) observer(tag, text, isError);
}

bool xn_reportCollector::any() const {
  std::lock_guard<std::mutex> guard(lock_);
  return any_;
}

std::string xn_reportCollector::firstTag() const {
  std::lock_guard<std::mutex> guard(lock_);
  return tag_;
}

std::string xn_reportCollector::firstText() const {
  std::lock_guard<std::mutex> guard(lock_);
  return text_;
}

ku_errKind xn_reportCollector::firstKind() const {
  std::lock_guard<std::mutex> guard(lock_);
  return kind_;
}

void xn_reportCollector::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  any_ = false;
  tag_.clear();
  text_.clear();
  kind_ = ku_errKind::failed;
}

std::string xn_printable(std::string const& text, size_t limit) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
