#pragma once
// The one exception of the QSI kit: a failure the caller cannot miss (the version texts of a
// camera that cannot be read while connecting). Carries the kit's 32-bit result code.

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>

class QSIException : public std::runtime_error {
public:
    QSIException(const std::string &message, uint32_t code) : std::runtime_error(message), code_(code) {}
    int64_t Code() const { return code_; }

private:
    int64_t code_;
};

// The message, ": " and the code's text ("EEPROM read error", "OK", "unspecified error" ...).
std::ostream &operator<<(std::ostream &out, const QSIException &exception);
