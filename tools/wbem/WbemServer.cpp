#include "tools/wbem/WbemServer.h"

#include <stdexcept>

WbemServerOptions ParseServeAddress(const std::string& value) {
    throw std::invalid_argument("--serve is not available yet: " + value);
}

int RunWbemServer(const WbemServerOptions&, const WbemRequestRunner&, std::ostream& err) {
    err << "hvk-inventory: --serve is not available yet\n";
    return 2;
}
