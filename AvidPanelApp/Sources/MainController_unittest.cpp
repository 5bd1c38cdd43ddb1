/*
 * Checks which link addresses go to the browser, through a static function alone, so no web view
 * or server is needed.
 */
#include "MainController.h"

#include <gtest/gtest.h>

namespace Tamsel {
namespace {

TEST(MainControllerTest, OnlyWebAddressesGoToTheBrowser) {
  struct Case {
    const char* uriText;
    bool isBrowserAddress;
  };
  // Covers a scheme in capitals, web schemes with an empty or absent host, text that is no
  // address, and null.
  const Case cases[] = {
      {"http://127.0.0.1:62015/elsewhere", true},
      {"https://example.com/docs?page=1#top", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"file:///etc/passwd", false},
      {"mailto:someone@example.com", false},
      {"javascript:alert(1)", false},
      {"tel:+123", false},
      {"smb://server/share", false},
      {"http:///no-host", false},
      {"http:", false},
      {"not an address", false},
      {"", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MainController::IsBrowserAddress(c.uriText), c.isBrowserAddress)
        << (c.uriText ? c.uriText : "(null)");
  }
}

}  // namespace
}  // namespace Tamsel
