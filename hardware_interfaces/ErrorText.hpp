#pragma once

#include <exception>
#include <string>

namespace tessarune {

// The text by which the user reads a thrown error: the description of a CameraError or a
// GuideOutputError, what() of a std::exception, "unknown error" otherwise.
std::string errorText(std::exception_ptr error);

// The same for an error a line driver threw, as it follows "could not activate line N: ": a
// hardware guide-output error gives only its detail, since the pulse's own failure is a hardware
// error whose description wraps this text once more.
std::string driverErrorText(std::exception_ptr error);

}  // namespace tessarune
