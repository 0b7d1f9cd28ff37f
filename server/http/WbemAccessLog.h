#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

namespace hvk::server {

// One answered request, as the access log shows it.
struct WbemAccessRecord {
    std::chrono::system_clock::time_point time;  // its first byte
    std::string client;                          // address of the peer
    std::string user;                            // authenticated user; empty: none
    std::string method;                          // HTTP method
    std::string path;                            // target without the query
    std::string operation;                       // CIM method; empty without one
    std::string nameSpace;
    std::string className;
    int httpStatus = 0;
    std::optional<unsigned> cimStatus;  // of a CIM-XML answer; 0 is success
    std::size_t instances = 0;
    std::size_t bytes = 0;  // of the response, as written
    double milliseconds = 0;
    // What the server did beyond the status, as one word ("auth-throttled"):
    // a fourteenth field, on this line only.
    std::string note;
};

// "TIME CLIENT USER METHOD PATH OPERATION NAMESPACE CLASS STATUS CIMSTATUS
// INSTANCES BYTES MS [NOTE]": space-separated, "-" for an empty field, bytes
// of client text outside printable ASCII (and space, backslash) as \xHH.
std::string FormatAccessLine(const WbemAccessRecord& record);

// Writes one line per record, to a stream (standard error) or a file.
class WbemAccessLog {
public:
    explicit WbemAccessLog(std::ostream& out);
    // Appends to the file; throws std::runtime_error when it cannot be
    // opened or is refused (TOSSpecific::OpenAppendFile: a FIFO or a device).
    explicit WbemAccessLog(const std::string& path);
    ~WbemAccessLog();
    WbemAccessLog(const WbemAccessLog&) = delete;
    WbemAccessLog& operator=(const WbemAccessLog&) = delete;

    void Write(const WbemAccessRecord& record);
    void Flush();

private:
    std::mutex mutex_;
    std::ostream* stream_ = nullptr;
    std::FILE* file_ = nullptr;
};

}  // namespace hvk::server
