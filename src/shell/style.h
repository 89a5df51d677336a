#pragma once

#include <string>

namespace tolvo {

// The palette: the style sheet, the status dot and the drawn icon share these colours.
inline constexpr const char* BG_DARK = "#15110d";
inline constexpr const char* BG_CARD = "#1f1c18";
inline constexpr const char* BG_INPUT = "#26221d";
inline constexpr const char* TERRA = "#d97757";
inline constexpr const char* TERRA_HOVER = "#e88864";
inline constexpr const char* TERRA_PRESS = "#c46647";
inline constexpr const char* CREAM = "#faf9f5";
inline constexpr const char* MUTED = "#8a857a";
inline constexpr const char* BORDER = "#332e28";
inline constexpr const char* OK_GREEN = "#7ab988";
inline constexpr const char* AMBER = "#e0a96c";
inline constexpr const char* ERR_RED = "#d96666";

// The application style sheet, applied to the whole application before any widget is built.
extern const std::string STYLESHEET;

}  // namespace tolvo
