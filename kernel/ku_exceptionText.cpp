/*
 * Rethrows the exception being handled so that catch clauses can sort it into std::exception,
 * whose dynamic type and what() are joined, or anything else, for which the C++ ABI supplies the
 * thrown type.
 */
#include "kernel/ku_exceptionText.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>

namespace {

std::string demangled(const char* mangled) {
  if (mangled == nullptr) return std::string();
  int status = 0;
  // The result comes from malloc, hence free rather than delete; on failure the mangled name is
  // used as it is.
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || readable == nullptr) {
    std::free(readable);
    return mangled;
  }
  std::string text(readable);
  std::free(readable);
  return text;
}

}  // namespace

ku_str ku_currentExceptionText() {
  std::exception_ptr current = std::current_exception();
  if (!current) return ku_str("no exception");
  try {
    std::rethrow_exception(current);
  } catch (std::exception const& e) {
    std::string type = demangled(typeid(e).name());
    const char* what = e.what();
    std::string reason = what != nullptr ? what : "";
    if (reason.empty() || reason == type) return ku_str(type);
    return ku_str(type + ": " + reason);
  } catch (...) {
    // A null type, as for an exception foreign to C++, leaves the name empty.
    std::type_info* type = abi::__cxa_current_exception_type();
    std::string name = type != nullptr ? demangled(type->name()) : std::string();
    if (name.empty()) return ku_str("an exception of unknown type");
    return ku_str(name);
  }
}
