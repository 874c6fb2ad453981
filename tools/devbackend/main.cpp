// velkor-devbackend: the development backend of the demo, and the command that sends a running
// one commands for its player.
//
//   velkor-devbackend [serve] [--dir DIR] [--port N] [--approve-after SECONDS] [--content KIND]
//   velkor-devbackend send [--dir DIR] [--no-wait] ACTION [ARGUMENT]
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "dev_backend.h"

namespace {

const char* kUsage =
    "usage:\n"
    "  velkor-devbackend [serve] [--dir DIR] [--port N] [--approve-after SECONDS] [--content KIND]\n"
    "      serve the device API on https://127.0.0.1:N (a free port by default) with the\n"
    "      development CA of DIR/ca, sample media of DIR/media, screenshots into DIR/screenshots;\n"
    "      every output plays KIND: playlist (the sample media through mpv, the default) or\n"
    "      layout (a browser layout of the same media)\n"
    "  velkor-devbackend send [--dir DIR] [--no-wait] ACTION [ARGUMENT]\n"
    "      queue a command for the player of the backend running for DIR; ACTION is one of\n"
    "      sync, identify, screenshot [OUTPUT], maintenance MINUTES, restart_output [OUTPUT],\n"
    "      restart_application, quit_application, retry_media MEDIA, update_application RELEASE\n"
    "      (RELEASE: VERSION/FILE.zip under DIR/releases)\n"
    "DIR is demo by default.\n";

int usageError(const std::string& message) {
    std::cerr << "velkor-devbackend: " << message << "\n" << kUsage;
    return 2;
}

bool number(const std::string& text, long& out) {
    char* end = nullptr;
    out = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && end && !*end && out >= 0;
}

int serve(const velkor::devbackend::DevOptions& options) {
    // Signals are taken by sigwait below; block them before any server thread exists, so that
    // every thread inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    try {
        auto media = velkor::devbackend::prepareSampleMedia(options.dir + "/media", std::cout);
        velkor::devbackend::DevBackend backend(options, std::move(media));
        std::cout << "velkor development backend on " << backend.origin() << " (its CA: " << backend.caFile()
                  << "), sample content: " << velkor::devbackend::sampleContentName(options.content) << std::endl;
        int sig = 0;
        sigwait(&stop, &sig);
        std::cout << "velkor development backend stopping" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "velkor-devbackend: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string mode = "serve";
    if (!args.empty() && (args[0] == "serve" || args[0] == "send")) {
        mode = args[0];
        args.erase(args.begin());
    }
    velkor::devbackend::DevOptions options;
    bool wait = true;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v;
        long n = 0;
        if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (a == "--dir") {
            if (!value(options.dir)) return usageError("--dir needs a folder");
        } else if (a == "--port" && mode == "serve") {
            if (!value(v) || !number(v, n) || n > 65535) return usageError("--port needs a port number");
            options.port = int(n);
        } else if (a == "--approve-after" && mode == "serve") {
            if (!value(v) || !number(v, n)) return usageError("--approve-after needs seconds");
            options.approveAfter = std::chrono::seconds(n);
        } else if (a == "--content" && mode == "serve") {
            if (!value(v) || !velkor::devbackend::parseSampleContent(v, options.content))
                return usageError("--content needs playlist or layout");
        } else if (a == "--no-wait" && mode == "send") {
            wait = false;
        } else if (a.starts_with("-")) {
            return usageError("unknown option " + a);
        } else {
            rest.push_back(a);
        }
    }
    if (mode == "serve") {
        if (!rest.empty()) return usageError("serve takes no arguments");
        return serve(options);
    }
    if (rest.empty() || rest.size() > 2) return usageError("send needs ACTION [ARGUMENT]");
    return velkor::devbackend::sendCommand(options.dir, rest[0], rest.size() > 1 ? rest[1] : "", wait, std::cout,
                                           std::cerr);
}
