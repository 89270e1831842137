// What a scalar's text means: the implicit types of plain scalars (null,
// booleans, integers, floats, timestamps), explicit tags, and !!binary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::yaml {

// Short forms of the tags the decoder speaks of.
inline constexpr std::string_view nullTag = "!!null";
inline constexpr std::string_view boolTag = "!!bool";
inline constexpr std::string_view intTag = "!!int";
inline constexpr std::string_view floatTag = "!!float";
inline constexpr std::string_view timestampTag = "!!timestamp";
inline constexpr std::string_view strTag = "!!str";
inline constexpr std::string_view binaryTag = "!!binary";
inline constexpr std::string_view mapTag = "!!map";
inline constexpr std::string_view seqTag = "!!seq";
inline constexpr std::string_view mergeTag = "!!merge";

// "tag:yaml.org,2002:int" -> "!!int"; other tags unchanged.
std::string shortTag(std::string_view tag);

// The tag a plain scalar with this text resolves to: one of nullTag,
// boolTag, intTag, floatTag, timestampTag or strTag.
std::string_view plainTag(std::string_view text);

// A plain integer's value. Magnitudes beyond 64 bits saturate.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;  // the magnitude did not fit in 64 bits

  // The value when it fits a signed 64-bit integer; values below that range
  // saturate to its minimum, values above it give nullopt.
  std::optional<std::int64_t> toInt64() const;
};

std::optional<Integer> parseInteger(std::string_view text);
std::optional<double> parseFloat(std::string_view text);

// Standard base64; line breaks are ignored, padding is required.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace vantorel::yaml
