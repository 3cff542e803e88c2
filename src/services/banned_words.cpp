/*
 * Decodes the stored JSON list into words, keeping its order and marking which elements were text.
 */
#include "services/banned_words.hpp"

#include "core/value_text.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace ombrix::services {

using Json = nlohmann::json;

std::vector<BannedWord> parse_banned_words(const std::optional<std::string>& stored) {
  std::vector<BannedWord> words;
  if (!stored || stored->empty()) return words;
  // With exceptions turned off, broken JSON comes back as a discarded value, which is then
  // reported like a non-list.
  const Json parsed = Json::parse(*stored, nullptr, false);
  if (parsed.is_discarded()) throw std::invalid_argument("la liste n'est pas du JSON");
  if (!parsed.is_array()) throw std::invalid_argument("la liste n'est pas un tableau JSON");
  for (const Json& item : parsed) words.push_back({value_text(item), item.is_string()});
  return words;
}

}  // namespace ombrix::services
