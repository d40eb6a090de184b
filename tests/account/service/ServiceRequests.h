#pragma once

// The requests a loopback service received from the account client under test. Other test
// programs on this machine may send to the same port while it is held here (a report upload
// that expects nobody to listen), so only the account service's own paths are counted.

#include <string>
#include <vector>

#include "support/TestHttpServer.h"

namespace TessivaneSensors::Testing {

inline std::vector<HttpRequest> accountRequests(const TestHttpServer& server) {
    std::vector<HttpRequest> found;
    for (auto& request : server.requests())
        if (request.target.rfind("/access/auth/", 0) == 0) found.push_back(request);
    return found;
}

}  // namespace TessivaneSensors::Testing
