/*
 * Rethrows the exception being handled so that catch clauses can choose its text by type.
 */
#include "01-Base1/ExceptionText.h"

#include <exception>

#include "01-Base1/Check.h"

namespace Tamsel {

const char* GetCurrentExceptionText() noexcept {
  try {
    // With no exception being handled, this calls std::terminate.
    throw;
  } catch (const CheckException&) {
    return "failed check";
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "unexpected exception";
  }
}

}  // namespace Tamsel
