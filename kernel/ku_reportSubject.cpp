// The subject of the reports raised on a thread: a stack of scopes, one per thread.
#include "kernel/ku_err.h"

namespace {

thread_local const ku_reportSubjectInfo* currentSubject = nullptr;

}  // namespace

ku_reportAbout::ku_reportAbout(ku_str const& server, const void* about) : info_{server, about}, outer_(currentSubject) {
  currentSubject = &info_;
}

ku_reportAbout::~ku_reportAbout() { currentSubject = outer_; }

const ku_reportSubjectInfo* ku_reportSubject() { return currentSubject; }
