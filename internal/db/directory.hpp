// The directory that holds the database file: its path, cleaned lexically,
// and its making, with every missing directory above it.
#pragma once

#include <expected>
#include <string>

#include "internal/errors/error.hpp"

namespace vantorel::db {

// Creates directory, a cleaned path, and every missing directory above it.
std::expected<void, errors::Error> makeDirectories(const std::string& directory);

}  // namespace vantorel::db
