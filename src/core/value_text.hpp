// The text of a JSON value as the system has always printed it, in Python's
// spelling: a string as it stands, None, True and False, numbers in their
// shortest round-trip form, lists and objects in repr() form ("['a', 1]",
// "{'k': None}"). Templates print values this way, and a banned word stored
// as something other than text is matched in this form.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace ombrix {

// str(value)
void append_value_text(std::string& out, const nlohmann::json& value);
std::string value_text(const nlohmann::json& value);

// repr(value)
void append_value_repr(std::string& out, const nlohmann::json& value);

}  // namespace ombrix
