#pragma once
// Data files compiled into the program (see EmbedFiles.cmake), found by their file name.
#include <optional>
#include <string_view>

namespace orvik {

std::optional<std::string_view> FindEmbeddedFile(std::string_view name);

}  // namespace orvik
