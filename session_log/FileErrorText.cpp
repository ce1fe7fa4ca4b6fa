/*
 * Turns a std::error_code into a short lower-case phrase for user messages. Known errno values of
 * the generic and system categories map to fixed phrases; any other code falls back to its
 * category's message with the first letter lowered. writeErrorText reports an input/output error
 * as a full disk when the target folder's volume shows no available space.
 */
#include "session_log/FileErrorText.hpp"

#include <cctype>
#include <cerrno>

namespace tessarune {

std::string fileErrorText(std::error_code code) {
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        switch (code.value()) {
            case ENOSPC:
            case EDQUOT: return "the disk is full";
            case EROFS: return "the disk is read-only";
            case EACCES:
            case EPERM: return "permission was denied";
            case ENAMETOOLONG: return "a file name is too long";
            case ENOENT: return "a file or folder is missing";
            case ENOTDIR: return "a part of the path is a file, not a folder";
            case EISDIR: return "a folder stands where a file belongs";
            case EIO: return "the disk reported an input/output error";
            case EMFILE:
            case ENFILE: return "too many files are open";
            case ENOMEM: return "the computer ran out of memory";
            default: break;
        }
    }
    std::string text = code.message();
    // Only the first byte is lowered, so the text can follow "because"; the cast to unsigned char
    // keeps std::tolower defined for bytes above 127.
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string writeErrorText(std::error_code code, const std::filesystem::path& folder) {
    if (code == std::errc::io_error) {
        std::error_code ignored;
        // The space query gets its own error code, so a failed query falls through to the original
        // error instead of replacing it.
        const auto space = std::filesystem::space(folder, ignored);
        if (!ignored && space.available == 0) return fileErrorText(std::make_error_code(std::errc::no_space_on_device));
    }
    return fileErrorText(code);
}

}  // namespace tessarune
