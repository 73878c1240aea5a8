#pragma once

// The way the reference peers serve: on a loopback port of the system's
// choosing, which they report on standard output as "listening <port>",
// until their standard input closes. Header only, so the peers stay free of
// everything else the benchmarks link.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <iostream>
#include <string>

namespace tazro::bench {

// Returns the peer's exit code.
inline int servePeer(grpc::Service *service)
{
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service);
    auto server = builder.BuildAndStart();
    if (!server || port == 0) {
        std::cout << "error\tcannot listen" << std::endl;
        return 1;
    }
    std::cout << "listening\t" << port << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    return 0;
}

} // namespace tazro::bench
