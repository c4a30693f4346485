/*
 * Keeps the tag catalogue and carries a report from its raise to its delivery. Operands gather in
 * the ku_report, whose destructor formats the text, publishes the kind for this thread and calls
 * the message sink, a console handler or the error sink. Templates and kinds are shared between
 * threads under one mutex, released before a sink or handler runs, so those may register tags or
 * raise reports themselves.
 */
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "kernel/ku_assert.h"
#include "kernel/ku_err.h"
#include "kernel/ku_errHdlr.h"
#include "kernel/ku_strFormat.h"

namespace {

std::mutex& catalogueLock() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::string>& catalogue() {
  static std::map<std::string, std::string> templates;
  return templates;
}

// The tags' kinds, beside their templates and under the same lock.
std::map<std::string, ku_errKind>& tagKinds() {
  static std::map<std::string, ku_errKind> kinds;
  return kinds;
}

// The kind of the report this thread is delivering: a report raised inside a
// sink or handler has its own, and the outer one's comes back after it.
thread_local ku_errKind deliveringKind = ku_errKind::failed;

class DeliveringScope {
 public:
  // The outer kind is saved before it is overwritten. If a timeout's handler raises a refused
  // report, ku_reportKind() goes timeout, refused, then timeout again, even when the inner raise
  // throws.
  explicit DeliveringScope(ku_errKind kind) : outer_(deliveringKind) { deliveringKind = kind; }
  ~DeliveringScope() { deliveringKind = outer_; }
  DeliveringScope(const DeliveringScope&) = delete;
  DeliveringScope& operator=(const DeliveringScope&) = delete;

 private:
  ku_errKind outer_;
};

}  // namespace

void ku_setTagTemplate(ku_str const& tag, ku_str const& templ) {
  std::lock_guard<std::mutex> guard(catalogueLock());
  catalogue()[tag.str()] = templ.str();
}

void ku_setTagKind(ku_str const& tag, ku_errKind kind) {
  std::lock_guard<std::mutex> guard(catalogueLock());
  tagKinds()[tag.str()] = kind;
}

ku_errKind ku_tagKind(ku_str const& tag) {
  std::lock_guard<std::mutex> guard(catalogueLock());
  // find() rather than operator[], so asking about an unregistered tag adds no entry.
  auto it = tagKinds().find(tag.str());
  return it == tagKinds().end() ? ku_errKind::failed : it->second;
}

ku_errKind ku_reportKind() { return deliveringKind; }

const char* ku_errKindName(ku_errKind kind) {
  switch (kind) {
    case ku_errKind::failed: return "failed";
    case ku_errKind::protocol: return "protocol";
    case ku_errKind::badRequest: return "badRequest";
    case ku_errKind::timeout: return "timeout";
    case ku_errKind::disconnected: return "disconnected";
    case ku_errKind::refused: return "refused";
    case ku_errKind::unauthenticated: return "unauthenticated";
    case ku_errKind::overloaded: return "overloaded";
    case ku_errKind::unimplemented: return "unimplemented";
    case ku_errKind::threw: return "threw";
  }
  // Reached only by a value outside the enumerators.
  return "failed";
}

ku_str ku_formatReport(ku_str const& tag, std::vector<ku_str> const& operands) {
  std::string templ;
  // Tells a tag registered with an empty template from one not registered: with operand 10 the
  // first gives "10", the second "tag: 10".
  bool known = false;
  {
    std::lock_guard<std::mutex> guard(catalogueLock());
    auto it = catalogue().find(tag.str());
    if (it != catalogue().end()) {
      templ = it->second;
      known = true;
    }
  }
  if (!known) {
    std::string text = tag.str();
    for (size_t i = 0; i < operands.size(); ++i) {
      text += i == 0 ? ": " : " ";
      text += operands[i].str();
    }
    return ku_str(std::move(text));
  }
  ku_strFormat fmt;
  fmt >> templ.c_str();
  for (const ku_str& operand : operands) fmt << operand;
  return fmt.ku_flushStr();
}

ku_report::ku_report(Kind kind, int level, ku_msgProj project, ku_str tag, bool flag)
    : kind_(kind), level_(level), project_(project), tag_(std::move(tag)), flag_(flag), armed_(true) {}

ku_report::ku_report(ku_report&& other) noexcept
    : kind_(other.kind_),
      level_(other.level_),
      project_(other.project_),
      tag_(std::move(other.tag_)),
      flag_(other.flag_),
      armed_(other.armed_),
      kindGiven_(other.kindGiven_),
      errKind_(other.errKind_),
      operands_(std::move(other.operands_)) {
  // Only one object may deliver. Without this, a report moved out of a function would be sent by
  // the source's destructor as well.
  other.armed_ = false;
}

ku_report& ku_report::operator<<(int value) {
  operands_.emplace_back(value);
  return *this;
}

ku_report& ku_report::operator<<(ku_str const& value) {
  operands_.push_back(value);
  return *this;
}

ku_report& ku_report::operator<<(const char* value) {
  // A null pointer becomes an empty operand that still uses up a conversion.
  operands_.emplace_back(value);
  return *this;
}

// Destructors are noexcept by default, so without noexcept(false) the throw below would terminate
// the process. The throw still unwinds the delivering scope and destroys the members.
ku_report::~ku_report() noexcept(false) {
  if (!armed_) return;
  armed_ = false;
  ku_str text = ku_formatReport(tag_, operands_);
  DeliveringScope delivering(kindGiven_ ? errKind_ : ku_tagKind(tag_));
  if (kind_ == kMessage) {
    ku_sinkMessage(project_, tag_, text);
    return;
  }
  // Kept apart from the handled result, which is also false when a handler ran without marking the
  // error. Testing that instead would report such an error a second time through the sink.
  bool delivered = false;
  bool handled = ku_sysErrors().ku_deliver(project_, tag_, text, &delivered);
  if (!delivered) {
    ku_sinkError(project_, tag_, text);
    return;
  }
  // Never throw while another exception is already unwinding this frame.
  if (handled && std::uncaught_exceptions() == 0) throw PROTECTEXCEPTION();
}
