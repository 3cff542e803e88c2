// The organiser's banned words as the settings store keeps them (a JSON list
// under `banned_words`), read in one place for their two users: the upload's
// refusal and the text scoring. Each applies its own matching rule.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ombrix::services {

struct BannedWord {
  // The element itself, or its literal form when it is not text ("5", "1.5",
  // "True", "None", "['a', 1]", "{'a': 1}").
  std::string text;
  bool is_text = true;
};

// The elements of the stored list, in stored order; none for an absent or
// empty value. Throws std::invalid_argument when the value is not a JSON
// list.
std::vector<BannedWord> parse_banned_words(const std::optional<std::string>& stored);

}  // namespace ombrix::services
