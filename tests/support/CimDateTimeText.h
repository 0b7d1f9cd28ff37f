#pragma once

#include <ctime>
#include <stdexcept>
#include <string>

// Seconds since the epoch (microseconds as the fraction) of a CIM datetime
// point "yyyymmddhhmmss.mmmmmmsutc", e.g. "20261222165634.340000+060".
// Independent of the host's own datetime code, so tests can check it.
inline double CimDateTimeToEpoch(const std::string& cim) {
    if (cim.size() != 25 || cim[14] != '.' || (cim[21] != '+' && cim[21] != '-'))
        throw std::invalid_argument("not a CIM datetime point: " + cim);
    std::tm fields{};
    fields.tm_year = std::stoi(cim.substr(0, 4)) - 1900;
    fields.tm_mon = std::stoi(cim.substr(4, 2)) - 1;
    fields.tm_mday = std::stoi(cim.substr(6, 2));
    fields.tm_hour = std::stoi(cim.substr(8, 2));
    fields.tm_min = std::stoi(cim.substr(10, 2));
    fields.tm_sec = std::stoi(cim.substr(12, 2));
    const double micro = std::stoi(cim.substr(15, 6)) / 1e6;
    const int offset = std::stoi(cim.substr(22, 3)) * (cim[21] == '-' ? -1 : 1);
    return static_cast<double>(timegm(&fields)) + micro - offset * 60.0;
}
