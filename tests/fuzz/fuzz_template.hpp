// The template fuzz target, shared by its libFuzzer entry point and the
// standalone driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::size_t kFuzzMaxInput = 4096;

// Renders the input as a template. False when it ends in a TemplateError
// (its text goes to `error`); any other exception propagates.
bool fuzz_render_template(const std::uint8_t* data, std::size_t size, std::string* error);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
