/*
 * Turns a thrown error into the text the user reads, trying the project's own error types before
 * std::exception.
 */
#include "hardware_interfaces/ErrorText.hpp"

#include "core/GuideOutputError.hpp"
#include "hardware_interfaces/CameraError.hpp"

namespace tessarune {

std::string errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const CameraError& e) {
        return description(e);
    } catch (const GuideOutputError& e) {
        return description(e);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string driverErrorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const GuideOutputError& e) {
        if (const auto* hardware = e.as<GuideOutputError::Hardware>()) return hardware->detail;
        // Every other guide-output case keeps its full description; only Hardware is unwrapped to
        // its detail.
        return description(e);
    } catch (...) {
        // current_exception hands the same object to errorText, so every other type gets the
        // ordinary text.
        return errorText(std::current_exception());
    }
}

}  // namespace tessarune
