/*
 * Turns outside text into a JSON value or nullopt, checking for NUL bytes before parsing.
 */
#include "Settings/JsonText.h"

namespace Tamsel {

std::optional<nlohmann::json> ParseStrictJsonTextQ(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false,
                                               /*ignore_comments=*/false);
  // With exceptions off, a syntax error gives a discarded value; the text "null" is valid and
  // passes.
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace Tamsel
