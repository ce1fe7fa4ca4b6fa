#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace tessarune {

// A file-system failure in the words a user understands, to follow "because" or to stand in
// parentheses: "the disk is full", "the disk is read-only", "permission was denied". Failures
// without words of their own give the system's text, starting in lower case.
std::string fileErrorText(std::error_code code);

// The same for a failed write into `folder`: a write that failed with an input/output error on a
// volume without free space says that the disk is full, which is what happened.
std::string writeErrorText(std::error_code code, const std::filesystem::path& folder);

}  // namespace tessarune
