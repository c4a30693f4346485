// Errors and messages: raising under a tag, operands, delivery.
//
//   xn_err.ku_raiseErr("xnTimeoutError") << 10;
//
// The report is delivered when the temporary dies at the end of the full
// expression. Its text is the tag's template (ku_setTagTemplate) filled with
// the operands; a tag without a template gives "tag: op1 op2".
//
// An error goes to the innermost console handler of this thread
// (ku_sysErrors()). If that handler calls ku_errHandled(), the kernel pops it
// and the raise ends by throwing PROTECTEXCEPTION; otherwise the raise returns.
// With no handler pushed, the error goes to the error sink and returns.
// Messages go to the message sink and always return.
//
// A report has a kind (kernel/ku_errKind.h): the one its raise gives, else
// the one registered for its tag (ku_setTagKind), else ku_errKind::failed.
// A sink or handler asks ku_reportKind() while it runs.
//
//   xn_err.ku_raiseErr(tag, ku_errKind::timeout) << 10;
#pragma once

#include <string>
#include <vector>

#include "kernel/ku_errKind.h"
#include "kernel/ku_str.h"

typedef int ku_errSev;
typedef int ku_msgClass;
typedef int ku_msgProj;

// Thrown at the end of a raise that a console handler marked handled.
struct ku_protectException {};
#define PROTECTEXCEPTION ku_protectException

class ku_report {
 public:
  enum Kind { kError, kMessage };
  ku_report(Kind kind, int level, ku_msgProj project, ku_str tag, bool flag);
  ku_report(ku_report&& other) noexcept;
  ku_report(const ku_report&) = delete;
  ku_report& operator=(const ku_report&) = delete;
  ku_report& operator=(ku_report&&) = delete;
  ~ku_report() noexcept(false);

  ku_report& operator<<(int value);
  ku_report& operator<<(ku_str const& value);
  ku_report& operator<<(const char* value);
  // The report's kind, in place of the one its tag has.
  void ku_setKind(ku_errKind kind) {
    kindGiven_ = true;
    errKind_ = kind;
  }

 private:
  Kind kind_;
  int level_;
  ku_msgProj project_;
  ku_str tag_;
  bool flag_;
  bool armed_;
  // In what was padding after armed_: the layout and size stay as they were.
  bool kindGiven_ = false;
  ku_errKind errKind_ = ku_errKind::failed;
  std::vector<ku_str> operands_;
};

class ku_err {
 public:
  ku_err(ku_errSev severity, ku_msgProj project) : severity_(severity), project_(project) {}
  ku_report ku_raiseErr(ku_str const& tag) const {
    return ku_report(ku_report::kError, severity_, project_, tag, false);
  }
  ku_report ku_raiseErr(ku_str const& tag, ku_errKind kind) const {
    ku_report report(ku_report::kError, severity_, project_, tag, false);
    report.ku_setKind(kind);
    return report;
  }
  ku_errSev severity() const { return severity_; }
  ku_msgProj project() const { return project_; }

 private:
  ku_errSev severity_;
  ku_msgProj project_;
};

class ku_msg {
 public:
  ku_msg(ku_msgClass msgClass, ku_msgProj project) : class_(msgClass), project_(project) {}
  ku_report ku_sendMsg(ku_str const& tag, bool flag) const {
    return ku_report(ku_report::kMessage, class_, project_, tag, flag);
  }
  ku_report ku_sendMsg(ku_str const& tag, bool flag, ku_errKind kind) const {
    ku_report report(ku_report::kMessage, class_, project_, tag, flag);
    report.ku_setKind(kind);
    return report;
  }
  ku_msgClass msgClass() const { return class_; }
  ku_msgProj project() const { return project_; }

 private:
  ku_msgClass class_;
  ku_msgProj project_;
};

// What the reports raised on this thread are about, while a ku_reportAbout
// lives (the innermost one): the address of the server concerned, as its
// caller gave it, and the object concerned. A sink or handler asks
// ku_reportSubject() while it runs; null when no scope is open. The text of
// a report is not changed by it.
struct ku_reportSubjectInfo {
  ku_str server;
  const void* about;
};
class ku_reportAbout {
 public:
  ku_reportAbout(ku_str const& server, const void* about);
  ~ku_reportAbout();
  ku_reportAbout(const ku_reportAbout&) = delete;
  ku_reportAbout& operator=(const ku_reportAbout&) = delete;

 private:
  ku_reportSubjectInfo info_;
  const ku_reportSubjectInfo* outer_;
};
const ku_reportSubjectInfo* ku_reportSubject();

// The kind of the report being delivered on this thread, while its sink or
// handler runs; ku_errKind::failed when none is.
ku_errKind ku_reportKind();

// The kind a report under `tag` has when its raise gives none (registered
// beside the tag's template); ku_errKind::failed for a tag without one.
void ku_setTagKind(ku_str const& tag, ku_errKind kind);
ku_errKind ku_tagKind(ku_str const& tag);

// The catalogue of tag templates ("%d" and "%s" take the operands in order).
void ku_setTagTemplate(ku_str const& tag, ku_str const& templ);
// The text a report under `tag` with these operands has.
ku_str ku_formatReport(ku_str const& tag, std::vector<ku_str> const& operands);
