// JSON texts that come from outside the plug-in: the settings file, the body of "/set-config" and
// the stream-key service's reply. Each is read whole and strictly, by this one reader.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace Tamsel {

// The value that `text` holds, when the whole text is one strict JSON value (no comments, nothing
// but white space around it); none otherwise. A text with a NUL byte anywhere is refused: JSON has
// none outside escapes, and nlohmann's reader takes one for the end of its input, so whatever
// follows it would be dropped unseen and the text would pass for what comes before it.
std::optional<nlohmann::json> ParseStrictJsonTextQ(std::string_view text);

}  // namespace Tamsel
